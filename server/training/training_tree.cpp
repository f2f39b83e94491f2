/*
 * Opens, reads, writes, hands over and removes entries of the training tree through folder
 * descriptors instead of full paths. TrainingFolder::open splits a path into names below the root
 * and walks down them one descriptor at a time; the other functions then act on a single name
 * relative to the folder they got. Handing over means changing the owner to the service account,
 * which takes effect only when the server runs as root and the account exists. Errors throw where
 * the caller needs the result (open, write, log) and are swallowed where the work is best effort
 * (hand over, remove).
 */
#include "training/training_tree.h"

#include "core/files.h"
#include "core/service_account.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Far above any document the server writes here (a dataset of 200 samples is a few hundred KiB).
constexpr std::size_t MAX_JSON_BYTES = 16 * 1024 * 1024;
// Deeper trees than this are not the server's own (tensors and outputs nest a few levels).
constexpr int MAX_TREE_DEPTH = 32;

// The error code is read from errno here, so this has to follow the failed call directly, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

fs::path normal(const fs::path& path) { return path.lexically_normal(); }

// The names of `path` below the training root.
std::vector<std::string> names_below_root(const Config& config, const fs::path& path) {
  // With the root /data/training, the path /data/training/a/./b/ becomes the relative path "a/b/"
  // and gives the names "a" and "b"; the empty part after the last slash is dropped. The root
  // itself gives ".", so the list is empty and open() stops at the root.
  if (!in_training_tree(config, path)) throw std::invalid_argument("not in the training tree: " + path.string());
  std::vector<std::string> names;
  const fs::path relative = normal(path).lexically_relative(normal(config.training_root));
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(name);
  }
  return names;
}

void hand_over_fd(const Config& config, int fd) {
  // The result is ignored on purpose: an entry that keeps its owner is still usable by the server,
  // so the work goes on.
  if (const auto ids = training_hand_over_ids(config)) static_cast<void>(::fchown(fd, ids->first, ids->second));
}

// Opens the folder `name` of `parent`, making it first when `create` is set and it is missing.
int open_folder_at(int parent, const std::string& name, bool create, const fs::path& shown) {
  int fd = ::openat(parent, name.c_str(), FOLDER_FLAGS);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST is no error, because someone else may have made the name since the first open. The
    // second open then decides: a link or a file under that name is still refused by the flags.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) fail("Ordner kann nicht angelegt werden:", shown);
    fd = ::openat(parent, name.c_str(), FOLDER_FLAGS);
  }
  if (fd < 0) fail("Ordner kann nicht geöffnet werden:", shown);
  return fd;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw std::system_error(errno, std::generic_category(), "JSON-Datei kann nicht geschrieben werden");
    done += static_cast<std::size_t>(written);
  }
}

// The names in `folder` ("." and ".." left out); none when it cannot be listed.
std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  // closedir() also closes the descriptor it was given, so a copy is listed and `folder` stays
  // open for the caller. The copy shares its read position with `folder`, so one descriptor can be
  // listed only once this way; the callers here do just that.
  const int listing = ::dup(folder);
  if (listing < 0) return names;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  return names;
}

void hand_over_below(int folder, uid_t uid, gid_t gid, int depth) {
  if (depth > MAX_TREE_DEPTH) return;
  for (const std::string& name : entry_names(folder)) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode)) continue;
    // The entry changes owner before it is opened and walked. If it was swapped for a link since
    // the fstatat, AT_SYMLINK_NOFOLLOW changes the link itself, and the open below refuses it.
    static_cast<void>(::fchownat(folder, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
    if (!S_ISDIR(info.st_mode)) continue;
    const Descriptor sub(::openat(folder, name.c_str(), FOLDER_FLAGS));
    if (sub.fd >= 0) hand_over_below(sub.fd, uid, gid, depth + 1);
  }
}

void remove_below(int folder, int depth) {
  if (depth > MAX_TREE_DEPTH) return;
  for (const std::string& name : entry_names(folder)) {
    // Plain unlinking removes files and links but fails on a folder, so what gets past this line
    // is a folder or something that cannot be removed. The folder is emptied first, since
    // AT_REMOVEDIR works only on an empty one; a branch below the depth limit therefore stays,
    // along with its parents.
    if (::unlinkat(folder, name.c_str(), 0) == 0) continue;
    const Descriptor sub(::openat(folder, name.c_str(), FOLDER_FLAGS));
    if (sub.fd < 0) continue;
    remove_below(sub.fd, depth + 1);
    static_cast<void>(::unlinkat(folder, name.c_str(), AT_REMOVEDIR));
  }
}

}  // namespace

bool in_training_tree(const Config& config, const fs::path& path) {
  if (!path.is_absolute() || config.training_root.empty()) return false;
  // With the root /data/training, the path /data/training2 gives "../training2" and is outside,
  // although the text begins the same. The root itself gives "." and counts as inside. A ".."
  // within the path is resolved by name first.
  const fs::path relative = normal(path).lexically_relative(normal(config.training_root));
  return !relative.empty() && *relative.begin() != "..";
}

std::optional<std::pair<uid_t, gid_t>> training_hand_over_ids(const Config& config) {
  if (::geteuid() != 0) return std::nullopt;
  const auto account = find_account(config.service_user);
  if (!account) return std::nullopt;
  return std::make_pair(account->uid, account->gid);
}

TrainingFolder::~TrainingFolder() {
  if (fd_ >= 0) ::close(fd_);
}

TrainingFolder& TrainingFolder::operator=(TrainingFolder&& other) noexcept {
  // The old descriptor is closed before the new one is taken, and the source is set to -1 so that
  // its destructor does not close the same number again.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

TrainingFolder TrainingFolder::open(const Config& config, const fs::path& folder, bool create) {
  // The names are worked out before the disk is touched, so a path outside the tree throws without
  // leaving a folder behind.
  const std::vector<std::string> names = names_below_root(config, folder);
  // The data folder above the root is the server's own; the root is the first name it hands over.
  const fs::path root = normal(config.training_root);
  if (create) fs::create_directories(root.parent_path());
  const Descriptor data(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (data.fd < 0) fail("Ordner kann nicht geöffnet werden:", root.parent_path());
  TrainingFolder current(open_folder_at(data.fd, root.filename().string(), create, root), root);
  if (create) hand_over_fd(config, current.fd());
  // Each child is opened relative to the current folder before the assignment closes that folder's
  // descriptor, so at no point is a longer path resolved again.
  for (const std::string& name : names) current = current.child(name, create, config);
  return current;
}

TrainingFolder TrainingFolder::child(const std::string& name, bool create, const Config& config) const {
  // openat() would follow a slash through several folders and ".." out of this one, so only a
  // single plain name may pass.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw std::invalid_argument("not a folder name: " + name);
  }
  TrainingFolder sub(open_folder_at(fd_, name, create, path_ / name), path_ / name);
  if (create) hand_over_fd(config, sub.fd());
  return sub;
}

void training_create_folder(const Config& config, const fs::path& folder) {
  static_cast<void>(TrainingFolder::open(config, folder, true));
}

Json training_read_json(const Config& config, const fs::path& path, const Json& fallback) {
  std::optional<std::string> text;
  try {
    // A missing folder or a link on the way is a system_error and gives the fallback. A path
    // outside the tree is an invalid_argument, which is not caught here and reaches the caller.
    const TrainingFolder folder = TrainingFolder::open(config, path.parent_path(), false);
    text = read_file_end(path.filename(), MAX_JSON_BYTES, folder.fd());
  } catch (const std::system_error&) {
    return fallback;
  }
  if (!text) return fallback;
  Json parsed = Json::parse(*text, nullptr, false);
  return parsed.is_discarded() ? fallback : parsed;
}

void training_write_json(const Config& config, const fs::path& path, const Json& document) {
  const TrainingFolder folder = TrainingFolder::open(config, path.parent_path(), true);
  const std::string name = path.filename().string();
  const std::string temporary = name + ".tmp";
  // Invalid UTF-8 is replaced rather than making dump() throw, and the text is complete before the
  // old temporary file is touched.
  const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  // Whatever has the temporary name (a link planted there included) goes first; the new file is
  // created exclusively, so nothing is ever written through a name someone else prepared.
  if (::unlinkat(folder.fd(), temporary.c_str(), 0) != 0 && errno != ENOENT) fail("JSON-Datei kann nicht geschrieben werden:", path);
  const Descriptor file(
      ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (file.fd < 0) fail("JSON-Datei kann nicht geschrieben werden:", path);
  try {
    write_all(file.fd, text);
    // The umask may have narrowed the mode given to openat, so it is set again. The contents are
    // synced before the rename, so that a crash does not leave the target name on a file with
    // missing data.
    if (::fchmod(file.fd, 0640) != 0 || ::fsync(file.fd) != 0) fail("JSON-Datei kann nicht geschrieben werden:", path);
    hand_over_fd(config, file.fd);
    if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
      fail("JSON-Datei kann nicht geschrieben werden:", path);
    }
  } catch (...) {
    static_cast<void>(::unlinkat(folder.fd(), temporary.c_str(), 0));
    throw;
  }
}

void training_hand_over(const Config& config, const fs::path& path) {
  const auto ids = training_hand_over_ids(config);
  if (!ids) return;
  if (!in_training_tree(config, path)) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (folder.fd >= 0) static_cast<void>(::fchown(folder.fd, ids->first, ids->second));
    return;
  }
  try {
    // The root's parent lies outside the tree and would be refused by open(), so the root is
    // handed over through its own descriptor.
    if (normal(path) == normal(config.training_root)) {
      hand_over_fd(config, TrainingFolder::open(config, path, false).fd());
      return;
    }
    const TrainingFolder parent = TrainingFolder::open(config, path.parent_path(), false);
    static_cast<void>(
        ::fchownat(parent.fd(), path.filename().c_str(), ids->first, ids->second, AT_SYMLINK_NOFOLLOW));
  } catch (const std::system_error&) {
    // Nothing to hand over where the tree is not as the server made it.
  }
}

void training_hand_over_tree(const Config& config, const fs::path& path) {
  const auto ids = training_hand_over_ids(config);
  if (!ids) return;
  try {
    const TrainingFolder folder = TrainingFolder::open(config, path, false);
    static_cast<void>(::fchown(folder.fd(), ids->first, ids->second));
    hand_over_below(folder.fd(), ids->first, ids->second, 0);
  } catch (const std::system_error&) {
  }
}

int training_open_log(const Config& config, const TrainingFolder& folder, const std::string& name) {
  // The caller owns the returned descriptor and has to close it.
  const int fd = ::openat(folder.fd(), name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) fail("Protokoll kann nicht geöffnet werden:", folder.path() / name);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    // fstat may have succeeded on something that is no regular file, which leaves errno without a
    // meaning for fail(), so a fitting code is set.
    errno = EINVAL;
    fail("Protokoll ist keine Datei:", folder.path() / name);
  }
  // Appending writes need no O_NONBLOCK; it only kept a FIFO from blocking the open.
  static_cast<void>(::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND));
  hand_over_fd(config, fd);
  return fd;
}

void training_remove_tree(const TrainingFolder& folder, const std::string& name) {
  if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) return;
  const Descriptor sub(::openat(folder.fd(), name.c_str(), FOLDER_FLAGS));
  if (sub.fd < 0) return;
  remove_below(sub.fd, 0);
  static_cast<void>(::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR));
}

}  // namespace studio
