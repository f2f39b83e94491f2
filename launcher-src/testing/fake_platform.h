#pragma once
// An in-memory stand-in for the operating system that follows the Windows rules the launcher
// depends on: "\" paths with drive letters, file names that ignore letter case, a delete that also
// removes empty folders, a rename that replaces files but not folders. Tests arrange files,
// environment and answers, make single operations fail, and inspect what the launcher did.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher-src/platform.h"

namespace launcher::testing {

enum class FakeOperation { status, createDirectories, read, write, remove, rename, openAppend, absolute, showFolder, shortcut };

struct MessageBoxCall {
  std::optional<std::string> title;  // nullopt when the launcher passed a null pointer
  std::optional<std::string> text;
  unsigned flags = 0;
};

// The scripted answer to one started or run child, taken in turn.
struct FakeChild {
  std::optional<Error> startError;  // the start fails with this
  ProcessExit exit;                 // how it ends (timedOut: it outlived the limit)
  std::string output;               // written to the output file, or collected
  // How long it runs; runProcess advances the fake steady clock by this, or by the limit when it
  // times out.
  std::chrono::milliseconds runs{0};

  static FakeChild ending(int exitCode, std::string output = {}) {
    FakeChild child;
    child.exit.exitCode = exitCode;
    child.output = std::move(output);
    return child;
  }
  static FakeChild timingOut(std::string output = {}) {
    FakeChild child;
    child.exit.timedOut = true;
    child.output = std::move(output);
    return child;
  }
  static FakeChild failingToStart(Error error) {
    FakeChild child;
    child.startError = std::move(error);
    return child;
  }
};

struct StartedChild {
  ProcessCommand command;
  bool waited = false;  // runProcess (true) or startProcess/startDetached (false)
  std::optional<std::chrono::milliseconds> limit;
  bool outputToFile = false;
  bool detached = false;  // startDetached: nobody waits for it
};

class FakePlatform : public Platform {
 public:
  // A user "anna" on drive C: the executable in her Downloads folder, LOCALAPPDATA set, the
  // system folder C:\Windows\System32 with cmd.exe, and the clock at 2025-03-01T14:05:07+01:00.
  FakePlatform();

  // Arranging the file system. Parent folders are created as needed.
  void addFile(const std::string& path, std::string_view bytes);
  void addDirectory(const std::string& path);
  // The payload entry is stored by the fake; `path` is the embedded path ("embedded_payload/...").
  void addPayloadFile(std::string path, std::string bytes);
  void addPayloadDirectory(std::string path);
  // Makes every later call of `operation` on `path` fail with `error`.
  void failOn(FakeOperation operation, const std::string& path, Error error);
  // Lets `operation` on `path` succeed again.
  void stopFailing(FakeOperation operation, const std::string& path);

  // Inspecting the file system.
  bool isFile(const std::string& path) const;
  bool isDirectory(const std::string& path) const;
  std::optional<std::string> contentOf(const std::string& path) const;
  // Every path below `folder` (folder itself excluded) in the spelling it was created with.
  std::vector<std::string> pathsBelow(const std::string& folder) const;

  // What the launcher did besides appending to files: "mkdir P", "write P", "remove P", "rename A -> B".
  std::vector<std::string> mutations;
  std::vector<MessageBoxCall> messageBoxes;
  // Answers given to message boxes in turn; when none is left, `defaultAnswer`.
  std::deque<int> answers;
  int defaultAnswer = 7;
  std::vector<std::string> shownFolders;
  // Start-menu shortcuts created: name, target, working directory (FakeOperation::shortcut with
  // the name fails one).
  std::vector<std::vector<std::string>> shortcuts;
  std::string standardOutput;
  // Children: the answers in turn (a child without answer ends at once with 0 and no output), and
  // every start in order.
  std::deque<FakeChild> children;
  // Consulted first for every start: an answer chosen by the command, or nullopt to take the next
  // one of `children`.
  std::function<std::optional<FakeChild>(const ProcessCommand&)> childFor;
  std::vector<StartedChild> started;
  // The ids of started children that were killed, in order. A started child's id is 4000 plus
  // its position in `started`, counted from 1.
  std::vector<std::uint32_t> kills;
  // Connection attempts: the answer for a port (default: refused with 10061). The function may
  // move `steady` to model an attempt that waits for its limit. `connects` lists the ports tried.
  std::function<ConnectAttempt(int port, std::chrono::milliseconds limit)> connectAnswer;
  std::vector<int> connects;
  // The steady clock; sleepFor moves it, records the pause and then calls `afterSleep` (if set),
  // through which a test changes windows or files as time passes.
  std::chrono::milliseconds steady{1000000};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> afterSleep;
  // The visible top-level windows; close requests posted (a handle in `refusedCloses` is not
  // posted); command lines of processes by id.
  std::vector<TopLevelWindow> windows;
  std::vector<std::uint64_t> closeRequests;
  std::vector<std::uint64_t> refusedCloses;
  std::map<std::uint32_t, std::string> commandLines;

  std::string executable = R"(C:\Users\anna\Downloads\zivurerored.exe)";
  std::map<std::string, std::string> environment;
  std::optional<std::string> home = R"(C:\Users\anna)";
  std::string temporaryFolder = R"(C:\Users\anna\AppData\Local\Temp)";
  std::string currentDirectory = R"(C:\Users\anna)";
  std::string systemFolder = R"(C:\Windows\System32)";
  WallClock clock{1740834307, 3600};

  // Platform
  PathStyle pathStyle() const override { return PathStyle::windows; }
  Result<std::string> executablePath() override { return executable; }
  std::optional<std::string> environmentVariable(std::string_view name) override;
  Result<std::string> homeDirectory() override;
  std::string temporaryDirectory() override { return temporaryFolder; }
  WallClock now() override { return clock; }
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
  Status createStartMenuShortcut(const std::string& name, const std::string& target,
                                 const std::string& workingDirectory) override;
  Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessCommand& command, AppendFile* output) override;
  Result<ProcessRun> runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) override;
  Status startDetached(const ProcessCommand& command) override;
  ConnectAttempt connectLoopback(int port, std::chrono::milliseconds limit) override;
  std::chrono::milliseconds steadyTime() override { return steady; }
  void sleepFor(std::chrono::milliseconds duration) override {
    steady += duration;
    sleeps.push_back(duration);
    if (afterSleep) afterSleep();
  }
  std::vector<TopLevelWindow> visibleWindows() override { return windows; }
  bool postCloseRequest(std::uint64_t handle) override;
  std::optional<std::string> processCommandLine(std::uint32_t processId) override;
  int messageBox(const std::string* title, const std::string* text, unsigned flags) override;
  void writeStandardOutput(std::string_view text) override { standardOutput.append(text); }
  std::span<const PayloadEntry> payload() override { return payloadEntries_; }

 private:
  struct Node {
    std::string path;  // as created
    bool directory = false;
    std::string bytes;
  };
  friend class FakeAppendFile;

  static std::string key(const std::string& path);
  const Node* find(const std::string& path) const;
  std::optional<Error> injected(FakeOperation operation, const std::string& path) const;
  Status makeDirectories(const std::string& path);
  FakeChild nextChild(const ProcessCommand& command);

  std::map<std::string, Node> nodes_;
  std::map<std::pair<FakeOperation, std::string>, Error> failures_;
  std::deque<std::string> payloadStorage_;
  std::vector<PayloadEntry> payloadEntries_;
};

}  // namespace launcher::testing
