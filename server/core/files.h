#pragma once
// File writes that another process (or a crash) never sees half done, and an owned descriptor.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// An open file descriptor (negative: none), closed when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// Whether the write fails when the file system refuses to set the permissions. Some do (a Windows
// drive mounted into the distribution); where permissions only add protection, the write goes on.
enum class Permissions { required, best_effort };

// Writes `content` to `temporary` (beside `target`), flushes it to disk and renames it over
// `target`, so readers see either the old or the new file. `mode` sets the permissions of the new
// file before it becomes visible (when that fails with best_effort, again after the rename). Throws std::system_error when any
// step fails; the temporary file is removed then. Returns false when the permissions could not be
// set and `permissions` is best_effort (the content is written all the same).
bool write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::filesystem::path& temporary, unsigned mode = 0644,
                           Permissions permissions = Permissions::required);

// The same with the temporary file named after the target plus ".tmp".
void write_file_atomically(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644);

// Opens `path` for reading when it is a regular file, never through a link at its last component
// (O_NOFOLLOW) and never blocking on a FIFO or a device; a relative path is taken from the folder
// `folder` (a descriptor, or -1 for the working folder). Returns the descriptor, or -1 with errno
// set (ELOOP for a link, EINVAL for anything but a regular file).
int open_regular_file(const std::filesystem::path& path, int folder = -1);

// The last `limit` bytes of the regular file `path` (opened as open_regular_file() does), or
// nothing when it cannot be read.
std::optional<std::string> read_file_end(const std::filesystem::path& path, std::size_t limit, int folder = -1);

// True for the system error numbers of a write refused for want of space: a full disk (ENOSPC)
// or an exhausted quota (EDQUOT).
bool is_disk_full(int error_number);

// True when `error` is such a refusal: a std::system_error (file writes, std::filesystem) carrying
// one of these numbers, or a DbError of SQLite's SQLITE_FULL or of an I/O error with one of them.
bool is_disk_full(const std::exception& error);

// A German description of a system error number for texts users read ("kein Speicherplatz mehr
// frei"), in place of the C library's English one; an unlisted number as "Systemfehler <n>".
std::string system_error_text(int error);

}  // namespace studio
