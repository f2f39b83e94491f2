/*
 * Replaces files by writing a temporary and renaming it over the target, reads the tail of regular
 * files, and sorts system error numbers into disk-full checks and German texts. Failures travel
 * through errno: the writing side turns it into a std::system_error, while the opening side
 * returns -1 and leaves it set. Both sides therefore put errno back after cleanup calls that could
 * overwrite it.
 */
#include "core/files.h"

#include "core/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace studio {
namespace {

// Takes the error number from errno, so a caller that cleans up first must restore it before
// calling.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

bool write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::filesystem::path& temporary, unsigned mode, Permissions permissions) {
  // O_TRUNC empties a leftover temporary, and O_NOFOLLOW refuses a link in its place. The umask
  // can narrow the mode given here, which the fchmod below undoes.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("cannot create", temporary);
  // The file may have existed with other permissions; the new content gets the intended ones.
  bool permissions_set = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  bool ok = permissions_set || permissions == Permissions::best_effort;
  std::size_t written = 0;
  // A write may take fewer bytes than offered: of 10 bytes, 4 may go first and the next call
  // offers 6 from offset 4. A return of 0 counts as failure, or the loop might never end.
  while (ok && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close() may overwrite the number left by a failed fchmod, write or fsync.
  int saved_errno = errno;
  // Some file systems (network drives above all) report a write that found no space only here.
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
    // With ok still true it was the rename that failed, so errno is current.
    const int error = ok ? errno : saved_errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("cannot write", target);
  }
  // A file system that refused them on the open file may still take them by name.
  if (!permissions_set) permissions_set = ::chmod(target.c_str(), static_cast<mode_t>(mode)) == 0;
  return permissions_set;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  // Appending to the path keeps the temporary in the target's folder, since rename cannot cross
  // file systems.
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  write_file_atomically(target, content, temporary, mode);
}

bool is_disk_full(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

bool is_disk_full(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = system->code().category();
    // The same number means something else in another category, so only errno-style categories
    // count.
    return (category == std::generic_category() || category == std::system_category()) &&
           is_disk_full(system->code().value());
  }
  if (const auto* database = dynamic_cast<const DbError*>(&error)) {
    // The system error number counts only beneath an I/O error: a connection keeps the last one.
    return database->primary_code() == SQLITE_FULL ||
           (database->primary_code() == SQLITE_IOERR && is_disk_full(database->system_errno));
  }
  return false;
}

int open_regular_file(const std::filesystem::path& path, int folder) {
  const int fd = ::openat(folder < 0 ? AT_FDCWD : folder, path.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    // close() may have changed errno, which callers read after -1.
    errno = error;
    return -1;
  }
  return fd;
}

std::optional<std::string> read_file_end(const std::filesystem::path& path, std::size_t limit, int folder) {
  const Descriptor file(open_regular_file(path, folder));
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  // With 1000 bytes and a limit of 300, reading starts at 700; a file within the limit is read
  // whole.
  const std::size_t start = size > limit ? size - limit : 0;
  std::string buffer(size - start, '\0');
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got =
        ::pread(file.fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(start + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // the file shrank meanwhile
    filled += static_cast<std::size_t>(got);
  }
  // Cuts off the zero bytes left when the file shrank during reading.
  buffer.resize(filled);
  return buffer;
}

std::string system_error_text(int error) {
  switch (error) {
    case ENOSPC: return "kein Speicherplatz mehr frei";
    case EDQUOT: return "Speicherkontingent erschöpft";
    case EEXIST: return "Datei existiert bereits";
    case ENOENT: return "Datei oder Ordner nicht gefunden";
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EROFS: return "Dateisystem ist schreibgeschützt";
    case EIO: return "Ein-/Ausgabefehler";
    case ENOTDIR: return "kein Ordner";
    case EISDIR: return "ist ein Ordner";
    // open_regular_file() yields this number for a link, hence the wording.
    case ELOOP: return "Verknüpfung nicht erlaubt";
    case ENAMETOOLONG: return "Name zu lang";
    case EMFILE:
    case ENFILE: return "zu viele offene Dateien";
    default: return "Systemfehler " + std::to_string(error);
  }
}

}  // namespace studio
