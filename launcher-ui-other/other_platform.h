#pragma once
// The launcher's platform on systems other than Windows (POSIX calls). It lets the launcher's
// logic run and be tested on the development machines; message boxes become a question on the
// terminal and the file manager is reached through xdg-open.

#include <span>
#include <string>
#include <vector>

#include "launcher-src/platform.h"

namespace launcher {

struct OtherPlatformOptions {
  // Where programs of the operating system are looked up, in this order. A folder that stands
  // for the Windows system folder (with wsl.exe, taskkill.exe, WindowsPowerShell\v1.0) may be
  // put first to run the launcher against stand-ins of those programs.
  std::vector<std::string> systemFolders = {"/usr/local/bin", "/usr/bin", "/bin"};
  std::span<const PayloadEntry> payload;
};

class OtherPlatform : public Platform {
 public:
  explicit OtherPlatform(OtherPlatformOptions options = {});

  PathStyle pathStyle() const override { return PathStyle::posix; }
  Result<std::string> executablePath() override;
  std::optional<std::string> environmentVariable(std::string_view name) override;
  Result<std::string> homeDirectory() override;
  std::string temporaryDirectory() override;
  WallClock now() override;
  Result<FileInfo> fileStatus(const std::string& path) override;
  Status createDirectories(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override;
  Status writeFile(const std::string& path, std::string_view bytes) override;
  Status removeFile(const std::string& path) override;
  Status renameFile(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<AppendFile>> openAppend(const std::string& path) override;
  Result<std::string> absolutePath(const std::string& path) override;
  bool pathsEqualIgnoringCase(const std::string& a, const std::string& b) override;
  Result<std::string> systemProgramPath(std::string_view fileName) override;
  Status showFolder(const std::string& path) override;
  // There is no Start menu here: always an error, which the caller logs.
  Status createStartMenuShortcut(const std::string& name, const std::string& target,
                                 const std::string& workingDirectory) override;
  // Children run in a process group of their own; a time limit kills the whole group.
  Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessCommand& command, AppendFile* output) override;
  Result<ProcessRun> runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) override;
  Status startDetached(const ProcessCommand& command) override;
  // The windows of the X display named by DISPLAY (libX11 is loaded when first needed): the mapped
  // children of the root window with their _NET_WM_NAME or WM_NAME and _NET_WM_PID. A close
  // request is the WM_DELETE_WINDOW message a window manager sends. Without a display there are
  // no windows.
  std::vector<TopLevelWindow> visibleWindows() override;
  bool postCloseRequest(std::uint64_t handle) override;
  // From /proc/<id>/cmdline, the arguments joined with blanks.
  std::optional<std::string> processCommandLine(std::uint32_t processId) override;
  ConnectAttempt connectLoopback(int port, std::chrono::milliseconds limit) override;
  std::chrono::milliseconds steadyTime() override;
  void sleepFor(std::chrono::milliseconds duration) override;
  // Prints the box on standard error and reads the answer from standard input: "j" or "ja" (also
  // "y", "yes") answers Yes (6), anything else No (7); an OK box waits for a line and answers 1.
  // End of input answers 0.
  int messageBox(const std::string* title, const std::string* text, unsigned flags) override;
  void writeStandardOutput(std::string_view text) override;
  std::span<const PayloadEntry> payload() override { return options_.payload; }

 private:
  OtherPlatformOptions options_;
};

}  // namespace launcher
