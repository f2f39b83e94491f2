#include "launcher-src/testing/fake_platform.h"

#include <algorithm>

#include "launcher-src/format.h"
#include "launcher-src/text.h"

namespace launcher::testing {

namespace {

constexpr PathStyle style = PathStyle::windows;

// Accepts a volume with or without its backslash: for C: the volume name has two characters, so
// sizes 2 and 3 match. Roots count as existing folders without an entry in nodes_, and they end
// the recursion in makeDirectories.
bool isVolumeRoot(const std::string& cleaned) {
  const std::size_t volume = volumeNameLength(style, cleaned);
  return volume > 0 && (cleaned.size() == volume || (cleaned.size() == volume + 1 && cleaned.back() == '\\'));
}

// `pathMissing` picks the wording for a missing parent folder instead of a missing file. Both
// carry ErrorCode::notFound, so callers can tell absence from other failures.
Error notFound(std::string_view operation, const std::string& path, bool pathMissing = false) {
  return Error(format("%s %s: %s", operation, path,
                      pathMissing ? "The system cannot find the path specified."
                                  : "The system cannot find the file specified."),
               ErrorCode::notFound);
}

Error failure(std::string_view operation, const std::string& path, std::string_view reason) {
  return Error(format("%s %s: %s", operation, path, reason));
}

}  // namespace

// Keeps the key of the file, not a pointer to its node, and looks it up again for each write.
// Removing the file in between therefore gives an error instead of a dangling pointer. The
// platform must outlive this object.
class FakeAppendFile : public AppendFile {
 public:
  FakeAppendFile(FakePlatform& platform, std::string key) : platform_(platform), key_(std::move(key)) {}
  Status write(std::string_view bytes) override {
    auto node = platform_.nodes_.find(key_);
    if (node == platform_.nodes_.end()) return Error("write: the file was deleted");
    node->second.bytes.append(bytes);
    return {};
  }

 private:
  FakePlatform& platform_;
  std::string key_;
};

FakePlatform::FakePlatform() {
  environment["LOCALAPPDATA"] = R"(C:\Users\anna\AppData\Local)";
  addDirectory(temporaryFolder);
  addDirectory(R"(C:\Users\anna\Downloads)");
  addFile(executable, "MZ launcher");
  addFile(systemFolder + R"(\cmd.exe)", "MZ cmd");
  // Must come last: adding the files and folders above logs their mkdir entries, and a test should
  // start with an empty log.
  mutations.clear();
}

// Two spellings of one path give the same key, as C:\Temp\A.txt and c:\temp\a.txt do. Only the
// letters A to Z are folded, so the length in bytes does not change, which renameFile relies on
// when it cuts off a prefix.
std::string FakePlatform::key(const std::string& path) {
  std::string k = cleanPath(style, path);
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

const FakePlatform::Node* FakePlatform::find(const std::string& path) const {
  const auto it = nodes_.find(key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

// The failure is not used up: it applies to each matching call until stopFailing removes it.
std::optional<Error> FakePlatform::injected(FakeOperation operation, const std::string& path) const {
  const auto it = failures_.find({operation, key(path)});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Sets up a file without asking for injected failures and replaces what was at the path. The write
// is not logged, though missing parent folders are logged as mkdir.
void FakePlatform::addFile(const std::string& path, std::string_view bytes) {
  (void)makeDirectories(parentDirectory(style, path));
  nodes_[key(path)] = Node{cleanPath(style, path), false, std::string(bytes)};
}

void FakePlatform::addDirectory(const std::string& path) { (void)makeDirectories(path); }

void FakePlatform::addPayloadFile(std::string path, std::string bytes) {
  // This reference is still used after the second emplace_back, so payloadStorage_ must be a
  // container that keeps references valid while it grows.
  const std::string& storedPath = payloadStorage_.emplace_back(std::move(path));
  const std::string& storedBytes = payloadStorage_.emplace_back(std::move(bytes));
  payloadEntries_.push_back({storedPath, false, storedBytes});
}

void FakePlatform::addPayloadDirectory(std::string path) {
  const std::string& storedPath = payloadStorage_.emplace_back(std::move(path));
  payloadEntries_.push_back({storedPath, true, {}});
}

void FakePlatform::failOn(FakeOperation operation, const std::string& path, Error error) {
  failures_.insert_or_assign({operation, key(path)}, std::move(error));
}

void FakePlatform::stopFailing(FakeOperation operation, const std::string& path) {
  failures_.erase({operation, key(path)});
}

bool FakePlatform::isFile(const std::string& path) const {
  const Node* node = find(path);
  return node != nullptr && !node->directory;
}

bool FakePlatform::isDirectory(const std::string& path) const {
  const Node* node = find(path);
  return isVolumeRoot(cleanPath(style, path)) || (node != nullptr && node->directory);
}

std::optional<std::string> FakePlatform::contentOf(const std::string& path) const {
  const Node* node = find(path);
  if (node == nullptr || node->directory) return std::nullopt;
  return node->bytes;
}

std::vector<std::string> FakePlatform::pathsBelow(const std::string& folder) const {
  // The added backslash keeps C:\ab out of the results for C:\a and also leaves out the folder
  // itself.
  const std::string prefix = key(folder) + "\\";
  std::vector<std::string> found;
  for (const auto& [k, node] : nodes_) {
    if (k.compare(0, prefix.size(), prefix) == 0) found.push_back(node.path);
  }
  return found;
}

std::optional<std::string> FakePlatform::environmentVariable(std::string_view name) {
  for (const auto& [variable, value] : environment) {
    if (equalFold(variable, name)) return value;
  }
  return std::nullopt;
}

Result<std::string> FakePlatform::homeDirectory() {
  if (!home) return Error("%USERPROFILE% is not defined");
  return *home;
}

// An injected failure wins even for a volume root, which otherwise reports as a folder of size 0.
Result<FileInfo> FakePlatform::fileStatus(const std::string& path) {
  if (auto error = injected(FakeOperation::status, path)) return *error;
  if (isVolumeRoot(cleanPath(style, path))) return FileInfo{true, 0};
  const Node* node = find(path);
  if (node == nullptr) return notFound("CreateFile", path);
  return FileInfo{node->directory, node->bytes.size()};
}

// Creates missing parents first, so a new C:\a\b logs C:\a and then C:\a\b. A folder that exists
// is a success and logs nothing; a file in the way is an error. Injected failures are checked in
// createDirectories, which lets the set-up methods use this one undisturbed.
Status FakePlatform::makeDirectories(const std::string& path) {
  const std::string cleaned = cleanPath(style, path);
  if (isVolumeRoot(cleaned)) return {};
  if (const Node* node = find(cleaned)) {
    if (node->directory) return {};
    return failure("mkdir", cleaned, "not a directory");
  }
  if (Status parent = makeDirectories(parentDirectory(style, cleaned)); !parent) return parent;
  nodes_[key(cleaned)] = Node{cleaned, true, {}};
  mutations.push_back("mkdir " + cleaned);
  return {};
}

Status FakePlatform::createDirectories(const std::string& path) {
  if (auto error = injected(FakeOperation::createDirectories, path)) return *error;
  return makeDirectories(path);
}

Result<std::string> FakePlatform::readFile(const std::string& path) {
  if (auto error = injected(FakeOperation::read, path)) return *error;
  const Node* node = find(path);
  if (node == nullptr) return notFound("open", path);
  if (node->directory) return failure("read", path, "Incorrect function.");
  return node->bytes;
}

// Replaces the whole content. The parent folder must exist already, as nothing is created on the
// way.
Status FakePlatform::writeFile(const std::string& path, std::string_view bytes) {
  if (auto error = injected(FakeOperation::write, path)) return *error;
  if (!isDirectory(parentDirectory(style, path))) return notFound("open", path, true);
  const Node* existing = find(path);
  if (existing != nullptr && existing->directory) return failure("open", path, "Access is denied.");
  // An existing file keeps the spelling it was created with, while the log shows the spelling of
  // this call.
  const std::string spelling = existing != nullptr ? existing->path : cleanPath(style, path);
  nodes_[key(path)] = Node{spelling, false, std::string(bytes)};
  mutations.push_back("write " + cleanPath(style, path));
  return {};
}

Status FakePlatform::removeFile(const std::string& path) {
  if (auto error = injected(FakeOperation::remove, path)) return *error;
  const Node* node = find(path);
  if (node == nullptr) return notFound("remove", path);
  // An empty folder can be removed like a file; one with entries below it is refused.
  if (node->directory && !pathsBelow(path).empty()) return failure("remove", path, "The directory is not empty.");
  nodes_.erase(key(path));
  mutations.push_back("remove " + cleanPath(style, path));
  return {};
}

// Moves a file or a folder with all that lies below it. An injected failure is looked up under the
// source path, not the target. An existing target file is replaced by a source file.
Status FakePlatform::renameFile(const std::string& from, const std::string& to) {
  if (auto error = injected(FakeOperation::rename, from)) return *error;
  const Node* source = find(from);
  if (source == nullptr) return notFound("rename " + from, to);
  if (!isDirectory(parentDirectory(style, to))) return notFound("rename " + from, to, true);
  const Node* target = find(to);
  // An existing target is refused if either side is a folder. Equal keys are let through so that a
  // rename can change just the letter case.
  if (target != nullptr && key(to) != key(from) && (target->directory || source->directory)) {
    return failure("rename " + from, to, "Access is denied.");
  }
  const std::string fromKey = key(from);
  const std::string toPath = cleanPath(style, to);
  // Renamed entries are gathered here and inserted after the walk, so the loop does not meet an
  // entry it has just moved.
  std::map<std::string, Node> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    const std::string& k = it->first;
    // Comparing one character more than the key, the backslash, keeps C:\ab in place when C:\a is
    // renamed.
    if (k == fromKey || k.compare(0, fromKey.size() + 1, fromKey + "\\") == 0) {
      Node node = it->second;
      // Keeps the part after the old path: from C:\a to C:\b, the entry C:\a\x.txt loses its first
      // 4 characters and becomes C:\b\x.txt.
      node.path = toPath + node.path.substr(cleanPath(style, from).size());
      moved[key(node.path)] = std::move(node);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, node] : moved) nodes_[k] = std::move(node);
  mutations.push_back("rename " + cleanPath(style, from) + " -> " + toPath);
  return {};
}

Result<std::unique_ptr<AppendFile>> FakePlatform::openAppend(const std::string& path) {
  if (auto error = injected(FakeOperation::openAppend, path)) return *error;
  if (!isDirectory(parentDirectory(style, path))) return notFound("open", path, true);
  const Node* existing = find(path);
  if (existing != nullptr && existing->directory) return failure("open", path, "Access is denied.");
  // Existing content stays, so writes continue at its end. A missing file is created empty at
  // once, without an entry in `mutations`.
  if (existing == nullptr) nodes_[key(path)] = Node{cleanPath(style, path), false, {}};
  return std::unique_ptr<AppendFile>(std::make_unique<FakeAppendFile>(*this, key(path)));
}

Result<std::string> FakePlatform::absolutePath(const std::string& path) {
  if (auto error = injected(FakeOperation::absolute, path)) return *error;
  if (isAbsolutePath(style, path)) return cleanPath(style, path);
  // A path with a leading slash but no volume takes the volume of the current folder: with C:\work
  // as current folder, \logs becomes C:\logs. Other relative paths are joined to the whole folder
  // below.
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) {
    return cleanPath(style, currentDirectory.substr(0, volumeNameLength(style, currentDirectory)) + path);
  }
  return joinPath(style, currentDirectory, path);
}

bool FakePlatform::pathsEqualIgnoringCase(const std::string& a, const std::string& b) { return equalFold(a, b); }

Result<std::string> FakePlatform::systemProgramPath(std::string_view fileName) {
  const std::string path = joinPath(style, systemFolder, fileName);
  if (isFile(path)) return path;
  return Error(format("%s wurde im Systemordner nicht gefunden", fileName), ErrorCode::notFound);
}

namespace {

// The result is fixed when the child is created: wait returns it at once, and kill only records
// the id without changing it. `kills_` refers to the platform's list, so the platform must outlive
// the child.
class FakeChildProcess : public ChildProcess {
 public:
  FakeChildProcess(std::uint32_t id, ProcessExit exit, std::vector<std::uint32_t>& kills)
      : id_(id), exit_(exit), kills_(kills) {}
  std::uint32_t processId() const override { return id_; }
  ProcessExit wait() override { return exit_; }
  Status kill() override {
    kills_.push_back(id_);
    return {};
  }

 private:
  std::uint32_t id_;
  ProcessExit exit_;
  std::vector<std::uint32_t>& kills_;
};

// With nothing queued, a default FakeChild is returned, so a test needs to queue only the children
// it cares about.
FakeChild nextQueued(std::deque<FakeChild>& children) {
  if (children.empty()) return {};
  FakeChild child = std::move(children.front());
  children.pop_front();
  return child;
}

}  // namespace

// childFor is asked first and may decline by returning no value. The queue is consumed only then,
// so children chosen by command do not disturb its order.
FakeChild FakePlatform::nextChild(const ProcessCommand& command) {
  if (childFor) {
    if (auto chosen = childFor(command)) return std::move(*chosen);
  }
  return nextQueued(children);
}

// The call is recorded before the outcome is known, so failed starts appear in `started` too. The
// child's output is written in full here, before anyone waits for it.
Result<std::unique_ptr<ChildProcess>> FakePlatform::startProcess(const ProcessCommand& command, AppendFile* output) {
  started.push_back({command, false, std::nullopt, output != nullptr, false});
  FakeChild child = nextChild(command);
  if (child.startError) return *child.startError;
  if (output != nullptr && !child.output.empty()) (void)output->write(child.output);
  return std::unique_ptr<ChildProcess>(
      std::make_unique<FakeChildProcess>(static_cast<std::uint32_t>(4000 + started.size()), child.exit, kills));
}

Status FakePlatform::startDetached(const ProcessCommand& command) {
  started.push_back({command, false, std::nullopt, false, true});
  FakeChild child = nextChild(command);
  if (child.startError) return *child.startError;
  return {};
}

// No real time passes. A child that runs 8 s under a limit of 5 s times out and moves `steady` by
// 5 s; one that runs exactly as long as the limit still finishes. The output is returned in both
// cases, the exit code only when it finishes.
Result<ProcessRun> FakePlatform::runProcess(const ProcessCommand& command, std::chrono::milliseconds limit) {
  started.push_back({command, true, limit, false, false});
  FakeChild child = nextChild(command);
  if (child.startError) return *child.startError;
  ProcessRun run;
  run.output = child.output;
  if (child.exit.timedOut || child.runs > limit) {
    run.timedOut = true;
    steady += limit;
  } else {
    run.exitCode = child.exit.exitCode;
    steady += child.runs;
  }
  return run;
}

// The port is recorded before the answer is chosen. Without connectAnswer the connection is
// refused, as if nothing listened there.
ConnectAttempt FakePlatform::connectLoopback(int port, std::chrono::milliseconds limit) {
  connects.push_back(port);
  if (connectAnswer) return connectAnswer(port, limit);
  return {false, 10061, "No connection could be made because the target machine actively refused it."};
}

Status FakePlatform::createStartMenuShortcut(const std::string& name, const std::string& target,
                                             const std::string& workingDirectory) {
  if (auto error = injected(FakeOperation::shortcut, name)) return *error;
  shortcuts.push_back({name, target, workingDirectory});
  return {};
}

Status FakePlatform::showFolder(const std::string& path) {
  if (auto error = injected(FakeOperation::showFolder, path)) return *error;
  shownFolders.push_back(path);
  return {};
}

// A null title or text is recorded as an absent value, which keeps it distinct from an empty one.
// Queued answers are used up in order, then defaultAnswer applies.
int FakePlatform::messageBox(const std::string* title, const std::string* text, unsigned flags) {
  messageBoxes.push_back({title ? std::optional<std::string>(*title) : std::nullopt,
                          text ? std::optional<std::string>(*text) : std::nullopt, flags});
  if (answers.empty()) return defaultAnswer;
  const int answer = answers.front();
  answers.pop_front();
  return answer;
}

// A refused handle returns false and is left out of closeRequests, so that list holds accepted
// requests only.
bool FakePlatform::postCloseRequest(std::uint64_t handle) {
  if (std::find(refusedCloses.begin(), refusedCloses.end(), handle) != refusedCloses.end()) return false;
  closeRequests.push_back(handle);
  return true;
}

// An id that the test did not enter in commandLines gives no value, not an empty command line.
std::optional<std::string> FakePlatform::processCommandLine(std::uint32_t processId) {
  auto found = commandLines.find(processId);
  if (found == commandLines.end()) return std::nullopt;
  return found->second;
}

}  // namespace launcher::testing
