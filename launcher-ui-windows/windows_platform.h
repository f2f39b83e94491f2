#pragma once
// The launcher's platform on Windows: wide-character Win32 calls with the file semantics the
// launcher's logic expects (delete removes empty folders too, rename replaces files). Child
// programs are started by their full path in the system folders only.

#include <span>

#include "launcher-src/platform.h"

namespace launcher {

class WindowsPlatform : public Platform {
 public:
  explicit WindowsPlatform(std::span<const PayloadEntry> payload) : payload_(payload) {}

  PathStyle pathStyle() const override { return PathStyle::windows; }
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
  // Looks in the System32 folder, then in the Windows folder (where explorer.exe lives).
  Result<std::string> systemProgramPath(std::string_view fileName) override;
  Status showFolder(const std::string& path) override;
  Status createStartMenuShortcut(const std::string& name, const std::string& target,
                                 const std::string& workingDirectory) override;
  // Hidden children get CREATE_NO_WINDOW and a hidden main window; a time limit ends the child's
  // job, so what it started ends with it.
  Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessCommand& command, AppendFile* output) override;
  Result<ProcessRun> runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) override;
  Status startDetached(const ProcessCommand& command) override;
  // A refused connection reports WSAECONNREFUSED (10061).
  // EnumWindows, IsWindowVisible, GetWindowTextW (512 units), GetWindowThreadProcessId and
  // PostMessageW(WM_CLOSE) of user32.dll, bound at run time.
  std::vector<TopLevelWindow> visibleWindows() override;
  bool postCloseRequest(std::uint64_t handle) override;
  std::optional<std::string> processCommandLine(std::uint32_t processId) override;
  ConnectAttempt connectLoopback(int port, std::chrono::milliseconds limit) override;
  std::chrono::milliseconds steadyTime() override;
  void sleepFor(std::chrono::milliseconds duration) override;
  // MessageBoxW, bound at first use from the system's user32.dll; 0 when it cannot be bound.
  int messageBox(const std::string* title, const std::string* text, unsigned flags) override;
  void writeStandardOutput(std::string_view text) override;
  std::span<const PayloadEntry> payload() override { return payload_; }

 private:
  std::span<const PayloadEntry> payload_;
};

// The system's text for a Win32 error code, without the trailing line break. Some texts name the
// file they are about with an insert ("%1 is not a valid Win32 application"); `subject` takes its
// place, or "(unbekannt)" when there is none, so that no bare "%1" reaches a dialog.
std::string windowsErrorText(unsigned long code, std::string_view subject = {});

// `path` in the form the wide file functions take: an absolute path of 248 characters or more
// gets the \\?\ prefix (\\?\UNC\ for a share), so that long paths do not fail at MAX_PATH.
std::wstring fileApiPath(const std::string& path);

}  // namespace launcher
