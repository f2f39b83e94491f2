#include "launcher-ui-other/other_platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "launcher-src/format.h"
#include "launcher-src/text.h"
#include "launcher-ui-other/posix_process.h"
#include "launcher-ui-other/x11_windows.h"

extern char** environ;

namespace launcher {

namespace {

constexpr PathStyle style = PathStyle::posix;

// The code is a parameter, not read from errno here, because callers often have to close or stat
// something first, which can change errno. ENOENT alone becomes notFound, so callers can tell a
// missing path from other failures.
Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(format("%s %s: %s", operation, path, std::strerror(code)),
               code == ENOENT ? ErrorCode::notFound : ErrorCode::other);
}

// Writes all of `bytes`; a single write() normally takes them all.
bool writeAll(int fd, std::string_view bytes) {
  // A short write is continued with the rest, and a signal interruption is retried. On false,
  // errno still holds the reason, so the caller must read it before any other call.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Owns the descriptor and closes it when destroyed. Copying is forbidden since two copies would
// close the same number twice, perhaps after it was given to another file.
class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppendFile() override { ::close(fd_); }
  PosixAppendFile(const PosixAppendFile&) = delete;
  PosixAppendFile& operator=(const PosixAppendFile&) = delete;
  Status write(std::string_view bytes) override {
    if (!writeAll(fd_, bytes)) return systemError("write", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

OtherPlatform::OtherPlatform(OtherPlatformOptions options) : options_(std::move(options)) {}

Result<std::string> OtherPlatform::executablePath() {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return systemError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating null; its return value is the sole sign of where the path ends.
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::optional<std::string> OtherPlatform::environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> OtherPlatform::homeDirectory() {
  const auto home = environmentVariable("HOME");
  // An empty HOME counts as unset, as paths built on it would not lie in any home folder.
  if (!home || home->empty()) return Error("$HOME is not defined");
  return *home;
}

std::string OtherPlatform::temporaryDirectory() {
  const auto folder = environmentVariable("TMPDIR");
  return folder && !folder->empty() ? cleanPath(style, *folder) : std::string("/tmp");
}

WallClock OtherPlatform::now() {
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_gmtoff is the offset east of UTC in seconds with daylight saving included, for example 3600
  // for +01:00.
  return {static_cast<std::int64_t>(seconds), static_cast<int>(local.tm_gmtoff)};
}

Result<FileInfo> OtherPlatform::fileStatus(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder is reported as a folder.
  if (::stat(path.c_str(), &info) != 0) return systemError("stat", path, errno);
  return FileInfo{S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

Status OtherPlatform::createDirectories(const std::string& path) {
  const std::string cleaned = cleanPath(style, path);
  struct stat info {};
  if (::stat(cleaned.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    // stat succeeded and left no errno, so the reason for a file standing in the way is supplied
    // by hand.
    return systemError("mkdir", cleaned, ENOTDIR);
  }
  const std::string parent = parentDirectory(style, cleaned);
  // A path that is its own parent, such as the root, ends the recursion. With only /a present,
  // /a/b/c first recurses to /a/b and /a, then makes /a/b and finally /a/b/c.
  if (parent != cleaned) {
    if (Status made = createDirectories(parent); !made) return made;
  }
  if (::mkdir(cleaned.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno, and the error should name why mkdir
    // failed.
    const int code = errno;
    // Another process may have created it in the meantime.
    if (::stat(cleaned.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return systemError("mkdir", cleaned, code);
  }
  return {};
}

Result<std::string> OtherPlatform::readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return systemError("read", path, code);
    }
    // Reading goes on until read returns 0 and no size is asked beforehand, so a file that grows
    // or reports size 0 is still read to its end.
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return content;
}

Status OtherPlatform::writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("open", path, errno);
  const bool written = writeAll(fd, bytes);
  // Kept before close can change errno; it has meaning only when `written` is false. A write error
  // takes precedence, and a close error is reported only if all bytes were written.
  const int code = errno;
  if (::close(fd) != 0 && written) return systemError("close", path, errno);
  if (!written) return systemError("write", path, code);
  return {};
}

Status OtherPlatform::removeFile(const std::string& path) {
  // unlink handles files and links, rmdir then handles folders, and only empty ones. For a folder
  // with content the error is rmdir's "not empty", not unlink's refusal to remove a folder.
  if (::unlink(path.c_str()) == 0) return {};
  int code = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir's reason tells more, unless the path simply was not a folder.
  if (errno != ENOTDIR) code = errno;
  return systemError("remove", path, code);
}

Status OtherPlatform::renameFile(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced in one step. Both paths must be on the same file system.
  // `from` is put into the operation text so that the message names both.
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename " + from, to, errno);
  return {};
}

Result<std::unique_ptr<AppendFile>> OtherPlatform::openAppend(const std::string& path) {
  // O_APPEND moves each write to the current end of the file, so several writers to one log do not
  // overwrite each other.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("open", path, errno);
  return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(fd, path));
}

Result<std::string> OtherPlatform::absolutePath(const std::string& path) {
  if (isAbsolutePath(style, path)) return cleanPath(style, path);
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return systemError("getwd", path, errno);
  // Cuts the buffer at the null that getcwd wrote; otherwise the joined path would contain the
  // unused null bytes.
  buffer.resize(std::strlen(buffer.c_str()));
  return joinPath(style, buffer, path);
}

// Compares text alone: the file system is not asked, so two links to one file are unequal, and
// names that differ in case are equal even where they are separate files.
bool OtherPlatform::pathsEqualIgnoringCase(const std::string& a, const std::string& b) { return equalFold(a, b); }

Result<std::string> OtherPlatform::systemProgramPath(std::string_view fileName) {
  for (const std::string& folder : options_.systemFolders) {
    const std::string candidate = joinPath(style, folder, fileName);
    struct stat info {};
    // The first folder with a match wins, so the order of systemFolders matters. The regular-file
    // test is needed because access with X_OK also succeeds for a folder that may be entered.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Error(format("%s wurde in den Systemordnern nicht gefunden", fileName), ErrorCode::notFound);
}

Status OtherPlatform::createStartMenuShortcut(const std::string& name, const std::string&, const std::string&) {
  return errorf("Verknüpfung %q: ein Startmenü gibt es nur unter Windows", name);
}

Status OtherPlatform::showFolder(const std::string& path) {
  auto opener = systemProgramPath("xdg-open");
  if (!opener) return opener.error();
  // posix_spawn takes an array of non-const char pointers, hence the modifiable copies of both
  // strings.
  std::string program = *opener;
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno. Success means the opener was
  // started, not that a folder window appeared.
  const int code = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (code != 0) return systemError("start", program, code);
  // Not waited for by the caller; a detached waiter reaps it so that no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Status OtherPlatform::startDetached(const ProcessCommand& command) {
  // Only a failed start reaches the caller. Afterwards the waiter thread owns the child object,
  // which keeps it alive until the process ends; its exit result is dropped.
  auto child = startPosixProcess(command, nullptr);
  if (!child) return child.error();
  // Not waited for by the caller; a detached waiter reaps it so that no zombie stays behind.
  std::thread([started = std::move(*child)] { (void)started->wait(); }).detach();
  return {};
}

Result<std::unique_ptr<ChildProcess>> OtherPlatform::startProcess(const ProcessCommand& command, AppendFile* output) {
  return startPosixProcess(command, output);
}

Result<ProcessRun> OtherPlatform::runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) {
  return runPosixProcess(command, limit);
}

std::vector<TopLevelWindow> OtherPlatform::visibleWindows() { return x11VisibleWindows(); }

bool OtherPlatform::postCloseRequest(std::uint64_t handle) { return x11PostCloseRequest(handle); }

std::optional<std::string> OtherPlatform::processCommandLine(std::uint32_t processId) {
  std::ifstream file("/proc/" + std::to_string(processId) + "/cmdline", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Arguments in cmdline each end with a null: "a\0-b\0" becomes "a -b". The last null goes first,
  // or the text would end in a space. Spaces inside an argument cannot be told from separators
  // afterwards.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

ConnectAttempt OtherPlatform::connectLoopback(int port, std::chrono::milliseconds limit) {
  return connectPosixLoopback(port, limit);
}

std::chrono::milliseconds OtherPlatform::steadyTime() {
  // The clock has an arbitrary start, so just differences between two values mean something;
  // changes to the wall clock do not affect them.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void OtherPlatform::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

int OtherPlatform::messageBox(const std::string* title, const std::string* text, unsigned flags) {
  // The low four bits of Windows message box flags choose the buttons; 0x24 & 0x0F gives 0x04, yes
  // and no, whatever icon bits are set.
  const bool yesNo = (flags & 0x0F) == 0x04;
  std::cerr << "\n== " << (title ? *title : std::string()) << " ==\n"
            << (text ? *text : std::string()) << "\n"
            << (yesNo ? "[j/N] " : "[Eingabe] ") << std::flush;
  std::string answer;
  // At the end of input nobody can answer, and 0 keeps that apart from a yes, a no or a
  // confirmation.
  if (!std::getline(std::cin, answer)) return 0;
  if (!yesNo) return 1;
  answer = std::string(trimSpace(answer));
  for (const char* yes : {"j", "ja", "J", "Ja", "y", "yes", "Y", "Yes"}) {
    if (answer == yes) return messageBoxAnswerYes;
  }
  // Any other line, an empty one included, counts as no, matching the capital N in the prompt.
  return 7;
}

void OtherPlatform::writeStandardOutput(std::string_view text) {
  // The length is passed, so text with null bytes is written whole. The flush makes it appear at
  // once even when stdout is a pipe or file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace launcher
