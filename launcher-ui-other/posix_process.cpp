/*
 * Starts children through posix_spawn and collects their output through pipes, and probes loopback
 * ports with a non-blocking connect. Both ways of running a child go through spawn, which puts it
 * in its own process group. runPosixProcess does everything on the calling thread, alternating
 * between a check of the child and a short read. startPosixProcess returns a PosixChild instead,
 * whose threads copy the streams to a file until wait has reaped the child. In both cases reading
 * ends at end of file or, once the child is gone, after outputGrace.
 */
#include "launcher-ui-other/posix_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher-src/format.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still copied after the child ended: long enough for what it wrote just
// before its end, short enough that a grandchild holding the pipe does not hold the launcher.
constexpr milliseconds outputGrace{500};
// Upper bound for one poll, and so for how late a reading loop notices that the child ended or the
// deadline passed.
constexpr int pollStep = 20;  // ms

// Owns one descriptor. A move leaves -1 behind and reset skips negative values, so each number is
// closed once. spawn receives plain numbers from get(), so the owner has to live until spawn
// returns.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The code is passed in because posix_spawn returns its error instead of setting errno.
Error startError(const ProcessCommand& command, int code) {
  return Error(format("start %s: %s", command.program, std::strerror(code)));
}

// First is the read end, second the write end. Both are close-on-exec, so that a program started
// elsewhere in the process at the same time doesn't inherit them and hold the pipe open.
Result<std::pair<Descriptor, Descriptor>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(format("pipe: %s", std::strerror(errno)));
  return std::make_pair(Descriptor(fds[0]), Descriptor(fds[1]));
}

// Spawns the child in a new process group with `out` and `err` as its standard output and error.
Result<pid_t> spawn(const ProcessCommand& command, int out, int err) {
  // File actions run in the child in the order they are added. The dup2 copies on 1 and 2 lose the
  // close-on-exec flag and stay open, and closing from 3 upwards has to follow them, because it
  // also closes the originals of out and err.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.workingDirectory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid; this is what lets runPosixProcess
  // signal the group with the negated pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  // Blocked and ignored signals are inherited across exec. The empty mask and the default handling
  // listed below keep the launcher's own settings from changing how the child reacts, for instance
  // to SIGPIPE.
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &signals);

  // argv points into these strings, so the vector must not grow or change once the pointers have
  // been taken. The program path becomes argv[0], and the list ends with a null pointer.
  std::vector<std::string> texts;
  texts.reserve(command.arguments.size() + 1);
  texts.push_back(command.program);
  texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The inherited environment with the command's own variables in place of those of the same name.
  std::vector<std::string> variables;
  // Names are compared as a whole up to the first '=', so replacing PATH leaves a variable such as
  // PATHEXT alone.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(command.extraEnvironment.begin(), command.extraEnvironment.end(),
                                      [&](const auto& extra) { return extra.first == name; });
    if (!replaced) variables.emplace_back(text);
  }
  for (const auto& [name, value] : command.extraEnvironment) variables.push_back(name + "=" + value);
  // As with argv, the pointers refer to the strings in variables, which stay untouched until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int code = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return startError(command, code);
  return pid;
}

// Follows the shell's convention for a child ended by a signal: SIGKILL is 9 and gives 128 + 9 =
// 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is available on `fd` within `timeoutMs`; false at end of file or on an error.
bool readSome(int fd, int timeoutMs, std::string& into) {
  pollfd entry{fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeoutMs);
  // An interrupted poll, like one that ran out of time, counts as still open, and the caller
  // simply tries again.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[8192];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  // When the writers are gone, poll reports the descriptor as ready and read returns 0; that is
  // how end of file shows up here.
  if (got == 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// A running child with one copying thread per output pipe. ended_ is the signal from wait to those
// threads: 0 while the child has not been reaped, afterwards the steady clock's count at that
// moment.
class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, std::vector<Descriptor> outputs, AppendFile* file) : pid_(pid) {
    for (Descriptor& fd : outputs) {
      // Each thread owns its read end through the lambda, so the descriptor is closed when the
      // thread is done. file is dereferenced only here, which is why a null file has to come with
      // an empty list.
      copiers_.emplace_back([this, file, source = std::move(fd)] { copy(source.get(), *file); });
    }
  }
  // Blocks until the child ends; it does not kill it. The threads have to be joined first, since
  // destroying a joinable std::thread terminates the program.
  ~PosixChild() override { (void)wait(); }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  std::uint32_t processId() const override { return static_cast<std::uint32_t>(pid_); }

  ProcessExit wait() override {
    // The lock makes concurrent callers queue up: the first one reaps the child, later ones get
    // the stored result, because a pid can be reaped just once. kill does not take this lock, so
    // it isn't held up by a thread blocked in here.
    std::lock_guard lock(mutex_);
    if (exit_) return *exit_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Has to be stored before the join, because it starts the grace period after which the copiers
    // give up on a pipe that a grandchild still holds.
    ended_.store(Clock::now().time_since_epoch().count());
    for (std::thread& copier : copiers_) copier.join();
    exit_ = ProcessExit{false, exitCodeOf(status)};
    return *exit_;
  }

  Status kill() override {
    // Once waitpid reaped the child its id may belong to another process.
    if (ended_.load() != 0) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Error(std::string("kill: ") + std::strerror(errno));
    return {};
  }

 private:
  void copy(int fd, AppendFile& file) {
    std::string chunk;
    while (true) {
      // Loaded once per round, so that the test for 0 and the subtraction use the same value.
      const auto ended = ended_.load();
      if (ended != 0 && Clock::now().time_since_epoch().count() - ended > Clock::duration(outputGrace).count()) return;
      chunk.clear();
      const bool open = readSome(fd, pollStep, chunk);
      // A failed write is ignored and reading goes on; if it stopped, the pipe would fill up and
      // the child would block on its output.
      if (!chunk.empty()) (void)file.write(chunk);
      if (!open) return;
    }
  }

  pid_t pid_;
  std::vector<std::thread> copiers_;
  std::atomic<Clock::rep> ended_{0};
  std::mutex mutex_;
  std::optional<ProcessExit> exit_;
};

}  // namespace

// With a null output both streams go to /dev/null and no threads are started. Otherwise each
// stream has its own pipe, and the launcher's write ends close when out and err go out of scope;
// until then the copiers could not see end of file.
Result<std::unique_ptr<ChildProcess>> startPosixProcess(const ProcessCommand& command, AppendFile* output) {
  if (output == nullptr) {
    Descriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() < 0) return Error(format("open /dev/null: %s", std::strerror(errno)));
    auto pid = spawn(command, null.get(), null.get());
    if (!pid) return pid.error();
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(*pid, std::vector<Descriptor>{}, nullptr));
  }
  auto out = makePipe();
  if (!out) return out.error();
  auto err = makePipe();
  if (!err) return err.error();
  auto pid = spawn(command, out->second.get(), err->second.get());
  if (!pid) return pid.error();
  std::vector<Descriptor> readEnds;
  readEnds.push_back(std::move(out->first));
  readEnds.push_back(std::move(err->first));
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(*pid, std::move(readEnds), output));
}

// A single pipe takes both streams, which keeps their output in the order it was written. A child
// that runs into the limit is reported through timedOut, and exitCode is then not set.
Result<ProcessRun> runPosixProcess(const ProcessCommand& command, milliseconds limit) {
  auto pipe = makePipe();
  if (!pipe) return pipe.error();
  auto pid = spawn(command, pipe->second.get(), pipe->second.get());
  if (!pid) return pid.error();
  // While the launcher held its own write end, the read end would never reach end of file.
  pipe->second.reset();

  ProcessRun run;
  const auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> endedAt;
  bool open = true;
  int status = 0;
  while (true) {
    const auto now = Clock::now();
    if (!endedAt) {
      // WNOHANG returns at once, so the loop keeps emptying the pipe while the child runs; a child
      // with much output would otherwise block on a full pipe.
      const pid_t done = ::waitpid(*pid, &status, WNOHANG);
      if (done == *pid) {
        endedAt = now;
        run.exitCode = exitCodeOf(status);
      } else if (now >= deadline) {
        // The whole group, so that nothing the child started keeps running or writing.
        ::kill(-*pid, SIGKILL);
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        endedAt = now;
        run.timedOut = true;
      }
    }
    // Two ways out once the child is gone: the pipe reached its end, or 500 ms have passed while
    // some other process still holds it.
    if (endedAt && (!open || now - *endedAt > outputGrace)) break;
    if (open) {
      open = readSome(pipe->first.get(), pollStep, run.output);
    } else {
      // The child may close its output and run on; without the pause this loop would spin until it
      // ends.
      std::this_thread::sleep_for(milliseconds(pollStep));
    }
  }
  return run;
}

// The socket is non-blocking, so connect returns EINPROGRESS instead of waiting, and poll applies
// the limit.
ConnectAttempt connectPosixLoopback(int port, milliseconds limit) {
  Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return {false, errno, std::strerror(errno)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {true, 0, ""};
  if (errno != EINPROGRESS) return {false, errno, std::strerror(errno)};
  pollfd entry{socket.get(), POLLOUT, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return {false, ETIMEDOUT, std::strerror(ETIMEDOUT)};
  // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for connected,
  // ECONNREFUSED for instance when nothing listens.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error == 0) return {true, 0, ""};
  return {false, error, std::strerror(error)};
}

}  // namespace launcher
