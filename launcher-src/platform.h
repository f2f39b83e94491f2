#pragma once
// The one door from the launcher's logic to the operating system. launcher-ui-windows implements
// it with Win32 calls, launcher-ui-other with POSIX calls, and the unit tests with an in-memory
// fake that follows the Windows rules. Paths are UTF-8 text in the platform's path style.
//
// File operations report a missing file or folder with ErrorCode::notFound; their error texts
// name the operation and the path ("remove C:\x\y: <reason>") because they end up in dialogs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher-src/paths.h"
#include "launcher-src/result.h"

namespace launcher {

struct FileInfo {
  bool isDirectory = false;
  std::uint64_t size = 0;
};

// A moment as seconds since 1970-01-01 UTC together with the local zone's offset from UTC at
// that moment.
struct WallClock {
  std::int64_t unixSeconds = 0;
  int utcOffsetSeconds = 0;
};

// A file opened for appending. Each write() appends its bytes in one system call, so lines
// written by several threads (and by child processes sharing the file) do not interleave.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// One entry of the product tree compiled into the executable. Paths use "/" and begin with
// "embedded_payload"; the root entry is "embedded_payload" itself.
struct PayloadEntry {
  std::string_view path;
  bool isDirectory = false;
  std::string_view bytes;
};

// A child program to start. It is never looked up: `program` is the full path of the file.
struct ProcessCommand {
  std::string program;
  // The arguments after the program name. On Windows they are written into one command line by
  // the C runtime's quoting rules, so that the child reads back exactly these texts.
  std::vector<std::string> arguments;
  // Empty: the launcher's own current directory.
  std::string workingDirectory;
  // No console window and a hidden main window (Windows); see hiddenProcess().
  bool hidden = false;
  // Variables added to (or replacing in) the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> extraEnvironment;
};

// A visible top-level window: a handle that postCloseRequest takes, its title (UTF-8, at most 512
// UTF-16 units on Windows; empty when it has none) and the process that owns it (0 when unknown).
struct TopLevelWindow {
  std::uint64_t handle = 0;
  std::string title;
  std::uint32_t processId = 0;
};

// How a child ended.
struct ProcessExit {
  // The time limit passed and the child (with the processes it started in its group or job) was
  // ended; exitCode is then meaningless.
  bool timedOut = false;
  int exitCode = 0;
};

// A child run to its end with its standard output and standard error collected together, in the
// order the child wrote them.
struct ProcessRun : ProcessExit {
  std::string output;
};

// A started child.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t processId() const = 0;
  // Waits for the child's end and for the copy of its output. Output that a grandchild keeps
  // writing after the child ended is copied for a short grace period only. Calling it again gives
  // the same answer. Destroying a child that was not waited for waits for it.
  virtual ProcessExit wait() = 0;
  // Ends the child itself (not what it started) without waiting; a child that already ended is
  // left alone.
  virtual Status kill() = 0;
};

// One TCP connection attempt to 127.0.0.1.
struct ConnectAttempt {
  bool connected = false;
  // When not connected: the system's error code (Windows socket errors such as 10061 for a
  // refused connection, errno elsewhere; 0 for a time-out of the attempt) and its text.
  int errorCode = 0;
  std::string errorText;
  // When not connected: the system's own table of listening sockets shows nobody on the port.
  // That proves the port closed as surely as a refusal, where a refusal cannot come in time.
  bool noListener = false;
};

// Message-box flags and answers, as the Windows message box defines them.
inline constexpr unsigned messageBoxErrorOk = 0x10;
inline constexpr unsigned messageBoxErrorYesNo = 0x14;
inline constexpr unsigned messageBoxInfoOk = 0x40;
inline constexpr unsigned messageBoxInfoYesNo = 0x44;
inline constexpr int messageBoxAnswerYes = 6;

class Platform {
 public:
  virtual ~Platform() = default;

  virtual PathStyle pathStyle() const = 0;

  // Process and environment.
  virtual Result<std::string> executablePath() = 0;
  // The value of an environment variable; nullopt when it is not set.
  virtual std::optional<std::string> environmentVariable(std::string_view name) = 0;
  virtual Result<std::string> homeDirectory() = 0;
  // The user's folder for temporary files, without a trailing separator.
  virtual std::string temporaryDirectory() = 0;
  virtual WallClock now() = 0;

  // Files and folders.
  virtual Result<FileInfo> fileStatus(const std::string& path) = 0;
  // Creates the folder and its missing parents; an existing folder is success, an existing file fails.
  virtual Status createDirectories(const std::string& path) = 0;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Creates or truncates an ordinary writable file and writes `bytes`.
  virtual Status writeFile(const std::string& path, std::string_view bytes) = 0;
  // Deletes a file or an empty folder.
  virtual Status removeFile(const std::string& path) = 0;
  // Renames a file or folder; an existing file at `to` is replaced.
  virtual Status renameFile(const std::string& from, const std::string& to) = 0;
  // Opens (creating it if missing) a file for appending.
  virtual Result<std::unique_ptr<AppendFile>> openAppend(const std::string& path) = 0;
  // The path made absolute against the current directory and cleaned lexically.
  virtual Result<std::string> absolutePath(const std::string& path) = 0;
  // Whether two cleaned absolute paths name the same place when letter case is ignored, by the
  // platform's own rules for file names.
  virtual bool pathsEqualIgnoringCase(const std::string& a, const std::string& b) = 0;

  // Programs. The full path of a program that belongs to the operating system, looked up only in
  // the system folders (never in the current directory, the executable's folder or PATH).
  virtual Result<std::string> systemProgramPath(std::string_view fileName) = 0;
  // Creates or replaces the shortcut `name` in the user's Start-menu programs folder, starting
  // `target` in `workingDirectory`.
  virtual Status createStartMenuShortcut(const std::string& name, const std::string& target,
                                         const std::string& workingDirectory) = 0;
  // Shows a folder in the system's file manager without waiting for it.
  virtual Status showFolder(const std::string& path) = 0;
  // Starts a child without waiting for it. Its standard input is empty; its standard output and
  // standard error are copied as raw bytes to `output` by two threads, or discarded when `output`
  // is null. `output` must stay open until wait() returned. The child inherits the environment
  // and no other handle or descriptor of the launcher.
  virtual Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessCommand& command, AppendFile* output) = 0;
  // Runs a child to its end with its output collected. When `limit` passes, the child and what it
  // started in its process group (job on Windows) are killed and the answer says timedOut, with
  // the output read so far; a pipe that a grandchild keeps open does not hold the call.
  virtual Result<ProcessRun> runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) = 0;
  // Starts a child that outlives the launcher: nothing waits for it, it gets no handle or
  // descriptor of the launcher (not even standard output) and inherits the environment as it is
  // (`extraEnvironment` is not used).
  virtual Status startDetached(const ProcessCommand& command) = 0;

  // Windows on screen. The visible top-level windows in the system's order; a request to close
  // one (WM_CLOSE on Windows), posted without waiting for it, true when it was posted.
  virtual std::vector<TopLevelWindow> visibleWindows() = 0;
  virtual bool postCloseRequest(std::uint64_t handle) = 0;
  // The command line of a running process as one text; nullopt when it cannot be read.
  virtual std::optional<std::string> processCommandLine(std::uint32_t processId) = 0;

  // Network. A TCP connection to 127.0.0.1:`port` that gives up after `limit`; a connection that
  // was made is closed again at once.
  virtual ConnectAttempt connectLoopback(int port, std::chrono::milliseconds limit) = 0;

  // Time that only moves forward, for deadlines; and a pause of the calling thread.
  virtual std::chrono::milliseconds steadyTime() = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;

  // User interface. A modal message box without owner window; a null title or text is passed on
  // as null. Returns the answer code, or 0 when no box could be shown.
  virtual int messageBox(const std::string* title, const std::string* text, unsigned flags) = 0;
  // Writes to standard output, if the process has one; a GUI process usually has none.
  virtual void writeStandardOutput(std::string_view text) = 0;

  // The product tree compiled into the executable, in no particular order.
  virtual std::span<const PayloadEntry> payload() = 0;
};

}  // namespace launcher
