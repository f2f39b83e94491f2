#include "updates/update_package.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "updates/update_rules.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace studio {
namespace {

constexpr std::size_t CHUNK_BYTES = 1024 * 1024;
constexpr std::int64_t LAUNCHER_MIN_BYTES = 4096;
// The new launcher waits in the root under this name, and the installed zivurerored.exe is left
// alone. Its version file has the same name with ".version" added.
constexpr std::string_view LAUNCHER_UPDATE = "zivurerored.exe.update";
constexpr std::string_view LAUNCHER_IN_TRANSIT = "zivurerored.exe.new";

// Lets the unique_ptr free the libarchive reader on each way out, including the exceptions thrown
// by fail and fail_damaged.
struct ReadFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;

[[noreturn]] void fail(const std::string& reason) { throw UpdateFailure(reason); }

// The reason text belongs to the handle, so it is copied into the message before unwinding frees
// the reader. It is null when libarchive has recorded no error.
[[noreturn]] void fail_damaged(archive* handle) {
  const char* reason = archive_error_string(handle);
  fail(std::string("Das Updatepaket ist beschädigt: ") + (reason != nullptr ? reason : "unbekannter Fehler"));
}

ArchiveReader open_archive(const fs::path& file) {
  ArchiveReader handle(archive_read_new());
  if (!handle) fail("Das Updatepaket kann nicht gelesen werden: kein Speicher.");
  // ZIP is the one format enabled, so another archive type fails here instead of being unpacked.
  // The seekable reader works from the central directory, which holds the sizes and Unix modes
  // used below.
  archive_read_support_format_zip_seekable(handle.get());
  if (archive_read_open_filename(handle.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) fail_damaged(handle.get());
  return handle;
}

// The UTF-8 form is null when the stored name cannot be converted; the raw bytes are used then. An
// entry without a name gives an empty string, which split_entry_path refuses.
std::string entry_name(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  if (utf8 != nullptr) return utf8;
  const char* raw = archive_entry_pathname(entry);
  return raw != nullptr ? raw : "";
}

// A trailing slash or backslash also marks a folder, for archives whose entries carry no folder
// type.
bool is_folder_entry(archive_entry* entry, const std::string& name) {
  return archive_entry_filetype(entry) == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
}

// One file entry of the package, in archive order.
struct Entry {
  // Ties the entry to the same header in the second pass, even after the list has lost elements.
  std::size_t index = 0;  // position among all entries of the archive, folders included
  std::string name;       // as stored
  std::vector<std::string> components;
  std::int64_t declared = 0;
  unsigned mode = 0644;
  // Empty until check_entries has accepted the path; extract_entries relies on it being set.
  std::optional<EntryTarget> target;
};

std::string join(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) path += (path.empty() ? "" : "/") + component;
  return path;
}

// First pass: reads headers and writes nothing. The limits on file count and total size are
// applied while listing, so an oversized package stops early.
std::vector<Entry> list_entries(const fs::path& file) {
  const ArchiveReader handle = open_archive(file);
  std::vector<Entry> entries;
  std::int64_t declared_sum = 0;
  archive_entry* header = nullptr;
  for (std::size_t index = 0;; ++index) {
    const int status = archive_read_next_header(handle.get(), &header);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_damaged(handle.get());
    const std::string name = entry_name(header);
    // Folder entries are dropped without a path check because nothing is created from them.
    // write_entry makes the parent folders from the checked file paths.
    if (is_folder_entry(header, name)) continue;
    // Tested before the entry is added, so a package with exactly UPDATE_MAX_FILES files still
    // passes.
    if (entries.size() == UPDATE_MAX_FILES) fail("Das Updatepaket enthält zu viele Dateien.");
    auto components = split_entry_path(name);
    if (!components) fail("Unsicherer Dateipfad im Updatepaket: " + name);
    // A link in the staging folder could redirect a later entry to a place outside it, so links
    // are refused whatever their target.
    if (archive_entry_filetype(header) == AE_IFLNK) fail("Symlinks sind im Updatepaket nicht erlaubt: " + name);
    // An unset size counts as 0, and write_entry then refuses the entry as soon as it yields a
    // byte.
    const std::int64_t declared = archive_entry_size_is_set(header) ? archive_entry_size(header) : 0;
    // A negative size adds nothing, so it cannot lower the sum and make room for other entries.
    declared_sum += std::max<std::int64_t>(declared, 0);
    if (declared_sum > UPDATE_UNPACKED_MAX_BYTES) fail("Das entpackte Updatepaket überschreitet die zulässige Größe.");
    Entry entry;
    entry.index = index;
    entry.name = name;
    entry.components = std::move(*components);
    entry.declared = declared;
    // Never setuid, setgid or sticky; an execute bit makes a program file, anything else plain data.
    entry.mode = (archive_entry_perm(header) & 0111) != 0 ? 0755 : 0644;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Release packages wrap everything in one folder "ZivurErored-<version>".
void remove_wrapper_folder(std::vector<Entry>& entries) {
  if (entries.empty()) return;
  const std::string first = entries.front().components.front();
  // The version in the folder name is not compared here; VERSION.txt decides that later. A package
  // without such a folder keeps its paths.
  if (match_prefix_ignoring_case(first, "zivurerored-") == std::string_view::npos) return;
  bool below = false;
  for (const auto& entry : entries) {
    // One entry outside the folder leaves the whole list unchanged. The paths then still begin
    // with the wrapper name, which allowed_entry_target does not accept.
    if (entry.components.front() != first) return;
    below = below || entry.components.size() > 1;
  }
  if (!below) return;
  std::vector<Entry> kept;
  for (auto& entry : entries) {
    // Drops a file that bears the wrapper's own name. For the others, "ZivurErored-1.2.0/app/main"
    // becomes "app/main", while index and name keep their archive values.
    if (entry.components.size() < 2) continue;
    entry.components.erase(entry.components.begin());
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

void check_entries(std::vector<Entry>& entries) {
  std::set<std::string> seen;
  for (auto& entry : entries) {
    const std::string path = join(entry.components);
    if (!seen.insert(case_fold(path)).second) fail("Doppelter Dateipfad im Updatepaket: " + path);
    if (has_forbidden_component(entry.components)) {
      fail("Laufzeit- oder Modelldaten dürfen nicht aktualisiert werden: " + path);
    }
    entry.target = allowed_entry_target(entry.components);
    if (!entry.target) fail("Nicht freigegebener Dateipfad im Updatepaket: " + path);
    // Both accepted launcher names are staged as the one launcher file.
    if (*entry.target == EntryTarget::launcher && !seen.insert("\n launcher").second) {
      fail("Das Updatepaket enthält mehr als eine Windows-Launcherdatei: " + path);
    }
    if (entry.declared > UPDATE_PACKAGE_MAX_BYTES) fail("Eine Datei im Updatepaket ist größer als 350 MB: " + path);
  }
}

void write_entry(archive* handle, const Entry& entry, const fs::path& destination) {
  const std::string path = join(entry.components);
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(error.value()) + ")");
  const Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(errno) + ")");
  const std::int64_t limit = std::min(entry.declared, UPDATE_PACKAGE_MAX_BYTES);
  std::vector<char> buffer(CHUNK_BYTES);
  std::int64_t written = 0;
  while (true) {
    const la_ssize_t got = archive_read_data(handle, buffer.data(), buffer.size());
    if (got < 0) fail_damaged(handle);
    if (got == 0) break;
    if (written + got > limit) fail("Datei überschreitet ihre angegebene Größe: " + path);
    for (la_ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(errno) + ")");
      done += put;
    }
    written += got;
  }
  if (written < entry.declared) fail("Datei konnte nicht vollständig gelesen werden: " + path);
  if (::fchmod(out.fd, entry.mode) != 0 || ::fsync(out.fd) != 0) {
    fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(errno) + ")");
  }
}

// Second pass over the same archive file. The list is in ascending index order, so one forward
// walk finds each wanted entry, and the walk ends after the last of them.
void extract_entries(const fs::path& file, const std::vector<Entry>& entries, const fs::path& stage,
                     const fs::path& launcher) {
  const ArchiveReader handle = open_archive(file);
  archive_entry* header = nullptr;
  auto next = entries.begin();
  for (std::size_t index = 0; next != entries.end(); ++index) {
    const int status = archive_read_next_header(handle.get(), &header);
    // The first pass saw these entries, so reaching the end early means that the archive no longer
    // reads the same way.
    if (status == ARCHIVE_EOF) fail_damaged(handle.get());
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_damaged(handle.get());
    // Passes over folders and dropped wrapper entries. libarchive skips their unread data at the
    // next header.
    if (index != next->index) continue;
    fs::path destination = launcher;
    if (next->target == EntryTarget::tree) {
      destination = stage;
      for (const auto& component : next->components) destination /= component;
    }
    write_entry(handle.get(), *next, destination);
    if (next->target == EntryTarget::launcher) {
      std::ifstream in(launcher, std::ios::binary);
      char magic[2] = {};
      in.read(magic, 2);
      // Checks the two-byte signature of a Windows executable and the minimum size, which also
      // catches an empty or cut file.
      if (in.gcount() != 2 || magic[0] != 'M' || magic[1] != 'Z' || static_cast<std::int64_t>(fs::file_size(launcher)) < LAUNCHER_MIN_BYTES) {
        fail("Die Windows-Launcherdatei im Updatepaket ist keine gültige EXE.");
      }
    }
    ++next;
  }
}

// Gives an empty string when the file cannot be opened; the caller has already checked that the
// files it reads exist.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

void check_staged_content(const fs::path& stage, const fs::path& launcher, const std::string& version) {
  std::vector<std::string> missing;
  for (const auto& file : required_package_files()) {
    // symlink_status does not follow links, so a link to a file counts as missing.
    if (!fs::is_regular_file(fs::symlink_status(stage / file))) missing.push_back(file);
  }
  if (!fs::is_regular_file(fs::symlink_status(launcher))) missing.push_back("zivurerored.exe");
  // Sorted so that the message does not depend on the order of the required list.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    std::string list;
    for (const auto& file : missing) list += (list.empty() ? "" : ", ") + file;
    fail("Das Updatepaket ist unvollständig. Es fehlen: " + list);
  }
  if (trim(read_text(stage / "VERSION.txt")) != version) {
    fail("Die Versionsnummer im Updatepaket stimmt nicht mit dem Manifest überein.");
  }
  const std::string build_id = read_text(stage / "BUILD_ID.txt");
  const std::string embedded = read_text(stage / "embedded_payload" / "BUILD_ID.txt");
  // The build id must extend the version: for 1.2.0, "1.2.0-test-build" passes and a bare "1.2.0"
  // does not. Both copies must agree, apart from surrounding whitespace.
  if (!is_ascii(build_id) || !is_ascii(embedded) || trim(build_id).rfind(version + "-", 0) != 0 ||
      trim(build_id) != trim(embedded)) {
    fail("Die Backend-Buildkennung im Updatepaket fehlt oder stimmt nicht mit dem eingebetteten Launcher-Payload überein.");
  }
  // The studio must be able to start from the new tree after the restart.
  if (::access((stage / "app" / "main").c_str(), X_OK) != 0) {
    fail("Der Studio-Server im Updatepaket ist nicht ausführbar: app/main");
  }
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 15 characters plus the terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Looks at the path itself, so a dangling link counts as present and is moved aside like a file. A
// path that cannot be examined counts as absent.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A rename moves a whole folder in one step without copying, but works only within one file
// system. The staging and backup folders must therefore share one with the root.
void move_path(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) fail("Verschieben von " + from.string() + " nach " + to.string() + " fehlgeschlagen: " + error.message());
}

constexpr std::string_view JOURNAL_FILE = "install-journal.json";

std::string success_message(const std::string& version) {
  return "ZivurErored " + version +
         " wurde vorbereitet. Bitte ZivurErored neu starten, um die Aktualisierung zu aktivieren.";
}

// Who a file or folder is, across renames within one file system.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// One program folder or file of the installation: the new one comes from the staging folder, the
// installed one (when there was one) goes into the backup.
struct Item {
  std::string name;
  bool had_old = false;
  Identity new_identity;
};

// The journal of one installation, as written before its first move.
struct Journal {
  std::string version;
  std::string stage;   // folder name in the runtime folder
  std::string backup;  // folder name in runtime/backups
  std::vector<Item> items;
  bool undoing = false;  // a failed installation whose moves are being undone
};

nlohmann::json journal_document(const Journal& journal) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : journal.items) {
    items.push_back({{"name", item.name},
                     {"had_old", item.had_old},
                     {"device", item.new_identity.device},
                     {"inode", item.new_identity.inode}});
  }
  return {{"version", journal.version}, {"stage", journal.stage},   {"backup", journal.backup},
          {"items", items},             {"undoing", journal.undoing}};
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The names an installation may move: a journal that names anything else was not written here.
bool movable_item(const std::string& name) {
  const auto items = replaced_items();
  return std::find(items.begin(), items.end(), name) != items.end() || name == LAUNCHER_UPDATE ||
         name == std::string(LAUNCHER_UPDATE) + ".version";
}

Journal journal_from_json(const nlohmann::json& document) {
  Journal journal;
  try {
    journal.version = document.at("version").get<std::string>();
    journal.stage = document.at("stage").get<std::string>();
    journal.backup = document.at("backup").get<std::string>();
    journal.undoing = document.at("undoing").get<bool>();
    for (const auto& entry : document.at("items")) {
      Item item;
      item.name = entry.at("name").get<std::string>();
      item.had_old = entry.at("had_old").get<bool>();
      item.new_identity = {entry.at("device").get<std::uint64_t>(), entry.at("inode").get<std::uint64_t>()};
      if (!movable_item(item.name)) fail("Das Installationsjournal nennt ein unbekanntes Element: " + item.name);
      journal.items.push_back(std::move(item));
    }
  } catch (const nlohmann::json::exception&) {
    fail("Das Installationsjournal ist unvollständig.");
  }
  if (!version_parts(journal.version) || journal.stage.rfind("stage-", 0) != 0 || !plain_name(journal.stage) ||
      !plain_name(journal.backup) || journal.items.empty()) {
    fail("Das Installationsjournal ist ungültig.");
  }
  return journal;
}

// Carries out the moves of one journal, in either direction, from wherever a crash left them.
class Mover {
 public:
  Mover(const UpdatePlaces& places, const Journal& journal, const ApplyOptions& options)
      : root_(places.root),
        stage_(places.runtime_dir / journal.stage),
        backup_(places.runtime_dir / "backups" / journal.backup),
        options_(options) {}

  // Brings the item to: the new one in the root, the old one (if any) in the backup.
  void finish(const Item& item) {
    const fs::path root = root_ / item.name, stage = stage_ / item.name, backup = backup_ / item.name;
    if (!is_new(root, item)) {
      if (!is_new(stage, item)) fail("Das neue Element fehlt im Staging-Ordner: " + item.name);
      if (present(root)) {
        if (!item.had_old || present(backup)) fail("Unerwartetes Element im Projektordner: " + root.string());
        if (!exchange("exchange " + item.name, stage, root)) {
          move("back up " + item.name, root, backup);
          move("place " + item.name, stage, root);
        }
      } else {
        move("place " + item.name, stage, root);
      }
    }
    // After an exchange the old item lies where the new one was staged.
    if (item.had_old && present(stage) && !is_new(stage, item) && !present(backup)) {
      move("back up " + item.name, stage, backup);
    }
  }

  // Brings the item back to: the old one (if any) in the root, the new one in the staging folder.
  void undo(const Item& item) {
    const fs::path root = root_ / item.name, stage = stage_ / item.name, backup = backup_ / item.name;
    if (is_new(root, item)) {
      std::optional<fs::path> old;
      if (item.had_old && present(stage) && !is_new(stage, item)) old = stage;
      if (!old && item.had_old && present(backup)) old = backup;
      if (old && exchange("exchange back " + item.name, *old, root)) {
        if (*old == backup) move_or_drop("unstage " + item.name, backup, stage);
        return;
      }
      if (old && *old == stage) move("back up " + item.name, stage, backup);
      move_or_drop("unstage " + item.name, root, stage);
    }
    if (item.had_old && !present(root) && present(backup)) move("restore " + item.name, backup, root);
  }

  bool is_new(const fs::path& path, const Item& item) const {
    const auto found = identity_of(path);
    return found && *found == item.new_identity;
  }

  void step(const std::string& name) const {
    if (options_.before_step) options_.before_step(name);
  }

 private:
  void move(const std::string& name, const fs::path& from, const fs::path& to) {
    step(name);
    move_path(from, to);
  }

  // The new item leaves the root; when its place in the staging folder is taken, it is deleted.
  void move_or_drop(const std::string& name, const fs::path& from, const fs::path& to) {
    step(name);
    std::error_code error;
    if (present(to)) {
      fs::remove_all(from, error);
      if (error) fail("Entfernen von " + from.string() + " fehlgeschlagen: " + error.message());
    } else {
      move_path(from, to);
    }
  }

  // Swaps `a` and `b` in one step; false when that failed and nothing was changed, and the caller
  // moves them one after the other (which reports the reason when that fails too).
  bool exchange(const std::string& name, const fs::path& a, const fs::path& b) {
    if (!options_.exchange || !exchange_works_) return false;
    step(name);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // A file system without the exchange (a Windows drive) refuses every one.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP) exchange_works_ = false;
    return false;
  }

  fs::path root_, stage_, backup_;
  const ApplyOptions& options_;
  bool exchange_works_ = true;
};

fs::path journal_file(const UpdatePlaces& places) { return places.runtime_dir / JOURNAL_FILE; }

void write_journal(const UpdatePlaces& places, const Journal& journal) {
  try {
    write_file_atomically(journal_file(places), journal_document(journal).dump(2) + "\n");
  } catch (const std::system_error& error) {
    fail("Installationsjournal konnte nicht geschrieben werden: " + system_error_text(error.code().value()));
  }
}

void remove_journal(const UpdatePlaces& places) {
  std::error_code error;
  fs::remove(journal_file(places), error);
  if (error) fail("Installationsjournal konnte nicht entfernt werden: " + error.message());
}

// Undoes every item in reverse order and removes what the installation left; the journal goes last.
void undo_all(const UpdatePlaces& places, Journal& journal, const ApplyOptions& options) {
  if (!journal.undoing) {
    journal.undoing = true;
    write_journal(places, journal);
  }
  Mover mover(places, journal, options);
  for (auto item = journal.items.rbegin(); item != journal.items.rend(); ++item) mover.undo(*item);
  std::error_code error;
  // Only new items can be left in the backup now.
  fs::remove_all(places.runtime_dir / "backups" / journal.backup, error);
  mover.step("remove journal");
  remove_journal(places);
  fs::remove_all(places.runtime_dir / journal.stage, error);
}

void finish_all(const UpdatePlaces& places, const Journal& journal, const ApplyOptions& options) {
  Mover mover(places, journal, options);
  for (const auto& item : journal.items) mover.finish(item);
  mover.step("remove journal");
  remove_journal(places);
  std::error_code error;
  fs::remove_all(places.runtime_dir / journal.stage, error);
}

// Stages the launcher and its version file beside the program files, records the journal, and
// moves everything into place.
void apply_staged(const UpdatePlaces& places, const fs::path& stage, const fs::path& launcher, const std::string& version,
                  const fs::path& backup, const ApplyOptions& options) {
  const std::string version_file = std::string(LAUNCHER_UPDATE) + ".version";
  move_path(launcher, stage / LAUNCHER_UPDATE);
  {
    std::ofstream out(stage / version_file, std::ios::binary | std::ios::trunc);
    out << version;
    out.close();
    if (!out) fail("Versionsdatei des Launchers konnte nicht geschrieben werden.");
  }
  std::error_code error;
  fs::create_directories(backup.parent_path(), error);
  if (error || !fs::create_directory(backup, error) || error) {
    fail("Sicherungsordner konnte nicht angelegt werden: " + backup.string());
  }

  Journal journal{version, stage.filename().string(), backup.filename().string(), {}, false};
  std::vector<std::string> names;
  for (const auto& name : replaced_items()) {
    if (present(stage / name)) names.push_back(name);
  }
  names.push_back(std::string(LAUNCHER_UPDATE));
  names.push_back(version_file);
  for (const auto& name : names) {
    const auto staged = identity_of(stage / name);
    if (!staged) fail("Staging-Element fehlt: " + name);
    journal.items.push_back({name, present(places.root / name), *staged});
  }
  if (options.before_step) options.before_step("write journal");
  write_journal(places, journal);
  try {
    finish_all(places, journal, options);
  } catch (const UpdateFailure&) {
    try {
      undo_all(places, journal, options);
    } catch (const UpdateFailure& undo_failure) {
      log_warning(std::string("Anwendungsupdate: Rückgängigmachen unvollständig, wird beim nächsten Start fortgesetzt: ") +
                  undo_failure.what());
    }
    throw;
  }
}

// libarchive reads an entry's file type from its external attributes only when the archive says it
// was made on Unix, while other unpackers honour those bits whatever the archive claims. So the
// type bits of every entry are read here from the central directory itself. A central directory
// that cannot be read is refused as damage.
std::uint64_t little_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void refuse_link_entries(const fs::path& file) {
  const auto damaged = [] { fail("Das Updatepaket ist beschädigt: Zentralverzeichnis nicht lesbar."); };
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  const std::uint64_t size = fs::file_size(file, error);
  if (!in || error) damaged();
  const auto read_at = [&](std::uint64_t offset, std::size_t length) {
    std::vector<unsigned char> bytes(length);
    if (offset > size || length > size - offset) damaged();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    if (static_cast<std::size_t>(in.gcount()) != length) damaged();
    return bytes;
  };
  // The end record: 22 bytes and a comment of up to 65535 bytes at the end of the file.
  const std::size_t tail_length = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  const auto tail = read_at(size - tail_length, tail_length);
  std::optional<std::size_t> end;
  for (std::size_t at = tail_length >= 22 ? tail_length - 22 + 1 : 0; at-- > 0;) {
    if (little_endian(&tail[at], 4) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (!end) damaged();
  const std::uint64_t end_offset = size - tail_length + *end;
  std::uint64_t directory_size = little_endian(&tail[*end + 12], 4);
  std::uint64_t directory_offset = little_endian(&tail[*end + 16], 4);
  if (directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF || little_endian(&tail[*end + 10], 2) == 0xFFFF) {
    // ZIP64: a locator right before the end record points to the larger end record.
    if (end_offset < 20) damaged();
    const auto locator = read_at(end_offset - 20, 20);
    if (little_endian(locator.data(), 4) != 0x07064b50) damaged();
    const auto record = read_at(little_endian(&locator[8], 8), 56);
    if (little_endian(record.data(), 4) != 0x06064b50) damaged();
    directory_size = little_endian(&record[40], 8);
    directory_offset = little_endian(&record[48], 8);
  }
  // 6000 entries with long names fit in far less; anything larger is not a release package.
  if (directory_size > 64 * 1024 * 1024) damaged();
  const auto directory = read_at(directory_offset, static_cast<std::size_t>(directory_size));
  for (std::size_t at = 0; at < directory.size();) {
    if (directory.size() - at < 46 || little_endian(&directory[at], 4) != 0x02014b50) damaged();
    const std::size_t name_length = little_endian(&directory[at + 28], 2);
    const std::size_t record_length =
        46 + name_length + little_endian(&directory[at + 30], 2) + little_endian(&directory[at + 32], 2);
    if (directory.size() - at < record_length) damaged();
    const auto attributes = static_cast<std::uint32_t>(little_endian(&directory[at + 38], 4));
    if (((attributes >> 16) & S_IFMT) == S_IFLNK) {
      fail("Symlinks sind im Updatepaket nicht erlaubt: " +
           std::string(reinterpret_cast<const char*>(&directory[at + 46]), name_length));
    }
    at += record_length;
  }
}

// Staging folders and a launcher in transit that an installation left before its journal existed.
void remove_leftovers(const UpdatePlaces& places) {
  std::error_code error;
  for (auto it = fs::directory_iterator(places.runtime_dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().rfind("stage-", 0) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  fs::remove(places.runtime_dir / LAUNCHER_IN_TRANSIT, error);
  // A backup folder is made before the journal; one that stayed empty holds nothing to keep.
  for (auto it = fs::directory_iterator(places.runtime_dir / "backups", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(it->path(), ignored)) && fs::is_empty(it->path(), ignored)) {
      fs::remove(it->path(), ignored);
    }
  }
}
}  // namespace

AppliedUpdate extract_and_apply_update_package(const fs::path& archive_file, const std::string& version,
                                               const std::string& installed_version, const UpdatePlaces& places,
                                               const ApplyOptions& options) {
  std::error_code error;
  fs::create_directories(places.runtime_dir, error);
  // "stage-<version>-<8 hex digits>".
  const fs::path stage = places.runtime_dir / ("stage-" + version + "-" + random_hex(4));
  const fs::path launcher = places.runtime_dir / LAUNCHER_IN_TRANSIT;
  if (!fs::create_directory(stage, error) || error) fail("Staging-Ordner konnte nicht angelegt werden: " + stage.string());
  // A launcher left in transit by an interrupted earlier installation.
  fs::remove(launcher, error);
  const fs::path backup = places.runtime_dir / "backups" / (installed_version + "-" + local_stamp());
  try {
    refuse_link_entries(archive_file);
    std::vector<Entry> entries = list_entries(archive_file);
    remove_wrapper_folder(entries);
    check_entries(entries);
    extract_entries(archive_file, entries, stage, launcher);
    check_staged_content(stage, launcher, version);
    apply_staged(places, stage, launcher, version, backup, options);
  } catch (...) {
    // With a journal left behind (an undo that could not finish), the next start completes it and
    // needs the staging folder.
    if (!present(journal_file(places))) {
      fs::remove_all(stage, error);
      fs::remove(launcher, error);
      if (fs::is_empty(backup, error)) fs::remove(backup, error);
    }
    throw;
  }
  return {version, backup, success_message(version)};
}

std::optional<RecoveredUpdate> recover_interrupted_update(const UpdatePlaces& places) {
  std::ifstream in(journal_file(places), std::ios::binary);
  if (!in) {
    remove_leftovers(places);
    return std::nullopt;
  }
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (document.is_discarded() || !document.is_object()) fail("Das Installationsjournal ist beschädigt.");
  Journal journal = journal_from_json(document);
  const ApplyOptions options;
  RecoveredUpdate recovered;
  recovered.version = journal.version;
  recovered.backup_path = places.runtime_dir / "backups" / journal.backup;
  // The server program decides: once the new app/ is in place, the server that runs is the new one.
  const Mover probe(places, journal, options);
  const bool finish = !journal.undoing && probe.is_new(places.root / journal.items.front().name, journal.items.front());
  if (finish) {
    try {
      finish_all(places, journal, options);
      recovered.outcome = RecoveredUpdate::Outcome::finished;
      recovered.message = success_message(journal.version);
      remove_leftovers(places);
      return recovered;
    } catch (const UpdateFailure& failure) {
      log_warning(std::string("Anwendungsupdate ließ sich nicht abschließen und wird rückgängig gemacht: ") +
                  failure.what());
    }
  }
  undo_all(places, journal, options);
  recovered.outcome = RecoveredUpdate::Outcome::undone;
  remove_leftovers(places);
  return recovered;
}

}  // namespace studio
