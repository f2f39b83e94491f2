#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Between fork and exec only async-signal-safe calls are allowed: no allocation, no locks. On any
// failure the errno travels back through the close-on-exec pipe.
[[noreturn]] void exec_child(const char* executable, char* const* argv, char* const* envp, const char* working_dir,
                             bool new_session, int output_fd, int error_pipe) {
  auto report = [error_pipe](int error) {
    ssize_t ignored = ::write(error_pipe, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  if (new_session && ::setsid() < 0) report(errno);
  if (working_dir[0] != '\0' && ::chdir(working_dir) != 0) report(errno);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) report(errno);
  if (::dup2(null_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) report(errno);
  // Every other descriptor is closed, except the error pipe, which closes itself on exec.
  for (int fd = 3; fd < error_pipe; ++fd) ::close(fd);
  ::syscall(SYS_close_range, static_cast<unsigned>(error_pipe) + 1, UINT_MAX, 0);
  ::execve(executable, argv, envp);
  report(errno);
  ::_exit(127);
}

ProcessIdentity spawn_with_output(const SpawnOptions& options, int output_fd) {
  std::string executable = options.executable.string();
  std::string working_dir = options.working_dir.string();
  std::vector<std::string> argv_text = options.argv;
  if (argv_text.empty()) argv_text.push_back(executable);
  std::vector<std::string> env_text = options.env;
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) fail(errno, "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    fail(error, "fork");
  }
  if (pid == 0) {
    ::close(error_pipe[0]);
    exec_child(executable.c_str(), argv.data(), envp.data(), working_dir.c_str(), options.new_session, output_fd,
               error_pipe[1]);
  }
  ProcessIdentity identity{pid, process_start_ticks(pid).value_or(0)};
  ::close(error_pipe[1]);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    ::waitpid(pid, nullptr, 0);
    fail(child_error, "cannot start " + executable);
  }
  return identity;
}

std::string read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ")".
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

}  // namespace

ProcessIdentity spawn_process(const SpawnOptions& options) {
  const std::string log = options.output_log.empty() ? "/dev/null" : options.output_log.string();
  const int output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output_fd < 0) fail(errno, "cannot open " + log);
  try {
    const ProcessIdentity identity = spawn_with_output(options, output_fd);
    ::close(output_fd);
    return identity;
  } catch (...) {
    ::close(output_fd);
    throw;
  }
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  // After the command name: state is field 3, start time field 22, so index 19 here.
  const auto fields = stat_fields(pid);
  if (fields.size() < 20) return std::nullopt;
  try {
    return std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_same_process(const ProcessIdentity& identity) {
  if (identity.pid <= 1) return false;
  const auto fields = stat_fields(identity.pid);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
  try {
    return std::stoull(fields[19]) == identity.start_ticks;
  } catch (const std::exception&) {
    return false;
  }
}

std::string process_command_line(pid_t pid) {
  std::string text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

fs::path process_working_dir(pid_t pid) {
  std::error_code error;
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
  if (error) return {};
  const fs::path canonical = fs::weakly_canonical(cwd, error);
  return error ? cwd : canonical;
}

int return_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::optional<int> poll_exit(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid) return return_code_from_wait_status(status);
  return std::nullopt;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (const auto code = poll_exit(pid)) return code;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CapturedRun run_captured(SpawnOptions options, std::chrono::milliseconds limit) {
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) fail(errno, "pipe");
  options.new_session = true;
  ProcessIdentity child;
  try {
    child = spawn_with_output(options, output_pipe[1]);
  } catch (...) {
    ::close(output_pipe[0]);
    ::close(output_pipe[1]);
    throw;
  }
  ::close(output_pipe[1]);

  CapturedRun run;
  const auto deadline = Clock::now() + limit;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd waiting{output_pipe[0], POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
    } else {
      run.output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(output_pipe[0]);
  if (run.timed_out) {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
  }
  // The output closes when the program ends (or hands it on); the exit may follow a moment later.
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto code = wait_exit(child.pid, run.timed_out ? std::chrono::milliseconds(2000) : left);
  if (!code) {
    run.timed_out = true;
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    code = wait_exit(child.pid, std::chrono::milliseconds(2000));
  }
  run.return_code = code.value_or(-SIGKILL);
  return run;
}

}  // namespace studio
