// Preloaded into the server by tests to stand in for a full disk. While the file named by
// ZIVUR_FULL_DISK_SWITCH exists, it holds the path of a folder, and every write of data to a file
// below that folder fails with ENOSPC, as on a disk without a free block. Everything else goes on
// as it does on a real full disk: files are opened, created empty, renamed, removed and read.
//
// The C library's stdio reaches the kernel inside the C library: of its functions only fwrite() is
// refused here (returning 0 with errno ENOSPC), the others write through.
// The system headers are left out on purpose, as in refuse_chmod.cpp, so that these definitions
// need not match their declarations' exception specifications and large-file renamings.

#include <cerrno>
#include <cstddef>

extern "C" {

using ssize_t = long;
using off_t = long;
struct iovec {
  void* iov_base;
  std::size_t iov_len;
};

void* dlsym(void* handle, const char* name);
char* getenv(const char* name);
int open(const char* path, int flags, ...);
ssize_t read(int fd, void* buffer, std::size_t size);
int close(int fd);
ssize_t readlink(const char* path, char* buffer, std::size_t size);
int fileno(void* stream);  // FILE*, left opaque

}  // extern "C"

namespace {

void* const NEXT_LIBRARY = reinterpret_cast<void*>(-1L);  // RTLD_NEXT
constexpr int READ_ONLY_CLOSE_ON_EXEC = 02000000;          // O_RDONLY | O_CLOEXEC
constexpr std::size_t PATH_BYTES = 4096;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(NEXT_LIBRARY, name));
}

// The full folder named in the switch file, without a trailing "/"; false while there is none.
bool full_folder(char (&folder)[PATH_BYTES]) {
  const char* switch_file = getenv("ZIVUR_FULL_DISK_SWITCH");
  if (switch_file == nullptr) return false;
  const int fd = open(switch_file, READ_ONLY_CLOSE_ON_EXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, folder, PATH_BYTES - 1);
  close(fd);
  if (got <= 0) return false;
  std::size_t length = static_cast<std::size_t>(got);
  while (length > 0 && (folder[length - 1] == '\n' || folder[length - 1] == '/')) --length;
  folder[length] = '\0';
  return length > 0;
}

// True while the disk is full for the file open as `fd`.
bool refused(int fd) {
  const int saved_errno = errno;  // a write that goes through must not see errno changed
  bool full = false;
  char folder[PATH_BYTES];
  if (fd >= 0 && full_folder(folder)) {
    char link[32] = "/proc/self/fd/";
    std::size_t at = 14;
    char digits[12];
    std::size_t count = 0;
    for (int rest = fd; count == 0 || rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0) link[at++] = digits[--count];
    link[at] = '\0';
    char path[PATH_BYTES];
    const ssize_t length = readlink(link, path, PATH_BYTES - 1);
    if (length > 0) {
      path[length] = '\0';
      std::size_t i = 0;
      while (folder[i] != '\0' && folder[i] == path[i]) ++i;
      full = folder[i] == '\0' && path[i] == '/';
    }
  }
  errno = saved_errno;
  return full;
}

ssize_t no_space() {
  errno = ENOSPC;
  return -1;
}

std::size_t total(const iovec* pieces, int count) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
  return bytes;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, std::size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  return size > 0 && refused(fd) ? no_space() : real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite");
  return size > 0 && refused(fd) ? no_space() : real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, std::size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite64");
  return size > 0 && refused(fd) ? no_space() : real(fd, data, size, offset);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
  static const auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
  return total(pieces, count) > 0 && refused(fd) ? no_space() : real(fd, pieces, count);
}

ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
  return total(pieces, count) > 0 && refused(fd) ? no_space() : real(fd, pieces, count, offset);
}

ssize_t pwritev64(int fd, const iovec* pieces, int count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev64");
  return total(pieces, count) > 0 && refused(fd) ? no_space() : real(fd, pieces, count, offset);
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, void* stream) {
  static const auto real = next<std::size_t (*)(const void*, std::size_t, std::size_t, void*)>("fwrite");
  if (size > 0 && count > 0 && refused(fileno(stream))) {
    no_space();
    return 0;
  }
  return real(data, size, count, stream);
}

// File copies in the kernel (std::filesystem::copy_file uses them).
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, std::size_t size) {
  static const auto real = next<ssize_t (*)(int, int, off_t*, std::size_t)>("sendfile");
  return size > 0 && refused(out_fd) ? no_space() : real(out_fd, in_fd, offset, size);
}

ssize_t sendfile64(int out_fd, int in_fd, off_t* offset, std::size_t size) {
  static const auto real = next<ssize_t (*)(int, int, off_t*, std::size_t)>("sendfile64");
  return size > 0 && refused(out_fd) ? no_space() : real(out_fd, in_fd, offset, size);
}

ssize_t copy_file_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, std::size_t size,
                        unsigned int flags) {
  static const auto real = next<ssize_t (*)(int, off_t*, int, off_t*, std::size_t, unsigned int)>("copy_file_range");
  return size > 0 && refused(out_fd) ? no_space() : real(in_fd, in_offset, out_fd, out_offset, size, flags);
}

}  // extern "C"
