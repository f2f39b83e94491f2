/*
 * Runs a script as a child process behind two pipes and learns its port from the first line it
 * prints. The constructor makes the pipes, spawns the child, closes the child's ends and waits for
 * that line; the output pipe is then closed, while the input pipe stays open for the object's
 * life. A failed constructor never reaches the destructor, so each failure after the spawn calls
 * stop() itself. stop() resets what it has ended to -1 and can therefore run at any stage.
 */
#include "tests/integration/standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace studio::testing {
namespace {

constexpr std::chrono::seconds START_LIMIT{20};

// Debian's interpreter when present: it starts faster than a version manager's shim on PATH.
std::string python_interpreter() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string read_first_line(int fd, std::chrono::seconds limit, const std::string& name) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(name + " did not start: " + line);
    pollfd waiting{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline test, which alone decides
    // when to give up.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error(name + " ended during start: " + line);
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

StandinProcess::StandinProcess(const std::string& name, const std::string& script,
                               const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {python_interpreter(), script};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, the pipe ends themselves keep it. The child thus
  // holds no write end of its own input and sees its end once the parent closes it.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out_pipe[0]);
    stop();
    throw std::runtime_error("cannot start " + name);
  }
  try {
    const std::string line = read_first_line(out_pipe[0], START_LIMIT, name);
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  } catch (...) {
    ::close(out_pipe[0]);
    stop();
    throw;
  }
  ::close(out_pipe[0]);
}

StandinProcess::~StandinProcess() { stop(); }

void StandinProcess::stop() {
  // Its input first: a stand-in that reads it must not wait for it while we wait for the stand-in.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace studio::testing
