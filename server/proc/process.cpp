#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

extern char** environ;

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
[[noreturn]] void report_and_exit(int error_pipe, int error) {
  ssize_t ignored = ::write(error_pipe, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

void set_default_signal_handling() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
}

[[noreturn]] void exec_child(const char* executable, char* const* argv, char* const* envp, const char* working_dir,
                             bool new_session, int output_fd, int stderr_fd, int error_pipe) {
  auto report = [error_pipe](int error) { report_and_exit(error_pipe, error); };
  set_default_signal_handling();
  if (new_session && ::setsid() < 0) report(errno);
  if (working_dir[0] != '\0' && ::chdir(working_dir) != 0) report(errno);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) report(errno);
  if (::dup2(null_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) report(errno);
  // Every other descriptor is closed, except the error pipe, which closes itself on exec.
  for (int fd = 3; fd < error_pipe; ++fd) ::close(fd);
  ::syscall(SYS_close_range, static_cast<unsigned>(error_pipe) + 1, UINT_MAX, 0);
  ::execve(executable, argv, envp);
  report(errno);
  ::_exit(127);
}

// The keeper's parent-death signal, caught to end the group. No terminal sends it: leading a
// session of its own, the keeper has no controlling terminal that could hang up.
constexpr int PARENT_DEATH_SIGNAL = SIGHUP;

void kill_own_group(int) { ::kill(0, SIGKILL); }

// The keeper of a child that ends with its parent (see process.h), run in the forked copy of
// `parent`; as exec_child(), it makes async-signal-safe calls only. _Fork() runs no fork handlers,
// which in a copy of a multithreaded process could wait for locks held by threads that are gone.
[[noreturn]] void keep_child(pid_t parent, const char* executable, char* const* argv, char* const* envp,
                             const char* working_dir, int output_fd, int stderr_fd, int error_pipe) {
  set_default_signal_handling();
  if (::setsid() < 0) report_and_exit(error_pipe, errno);
  // Told apart from its parent by its name (top, ps -o comm); the command line stays the parent's.
  ::prctl(PR_SET_NAME, "child-keeper");
  struct sigaction on_parent_death {};
  on_parent_death.sa_handler = kill_own_group;
  sigemptyset(&on_parent_death.sa_mask);
  ::sigaction(PARENT_DEATH_SIGNAL, &on_parent_death, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, PARENT_DEATH_SIGNAL) != 0) report_and_exit(error_pipe, errno);
  // A parent that died before the request above sends nothing; the keeper has been handed to
  // another process by then.
  if (::getppid() != parent) ::_exit(127);
  const pid_t keeper = ::getpid();
  const pid_t child = ::_Fork();
  if (child < 0) report_and_exit(error_pipe, errno);
  if (child == 0) {
    // Should the keeper be killed alone, the program goes with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(error_pipe, errno);
    if (::getppid() != keeper) ::_exit(127);
    exec_child(executable, argv, envp, working_dir, false, output_fd, stderr_fd, error_pipe);
  }
  // The keeper holds nothing of its parent's: the output closes once the program and its
  // descendants close it, and only the program can report a failed exec.
  ::syscall(SYS_close_range, 0U, UINT_MAX, 0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  // The same end as the program's, without a core file of this copy of the parent.
  const int signal_number = WTERMSIG(status);
  const struct rlimit no_core_file {};
  ::setrlimit(RLIMIT_CORE, &no_core_file);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &default_action, nullptr);
  ::kill(keeper, signal_number);
  ::_exit(128 + signal_number);
}

ProcessIdentity spawn_with_output(const SpawnOptions& options, int output_fd, int stderr_fd) {
  std::string executable = options.executable.string();
  std::string working_dir = options.working_dir.string();
  std::vector<std::string> argv_text = options.argv;
  if (argv_text.empty()) argv_text.push_back(executable);
  std::vector<std::string> env_text = options.env;
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) fail(errno, "pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    fail(error, "fork");
  }
  if (pid == 0) {
    ::close(error_pipe[0]);
    if (options.ends_with_parent) {
      keep_child(parent, executable.c_str(), argv.data(), envp.data(), working_dir.c_str(), output_fd, stderr_fd,
                 error_pipe[1]);
    }
    exec_child(executable.c_str(), argv.data(), envp.data(), working_dir.c_str(), options.new_session, output_fd,
               stderr_fd, error_pipe[1]);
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
  if (options.output_fd >= 0) return spawn_with_output(options, options.output_fd, options.output_fd);
  const std::string log = options.output_log.empty() ? "/dev/null" : options.output_log.string();
  const int output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output_fd < 0) fail(errno, "cannot open " + log);
  try {
    const ProcessIdentity identity = spawn_with_output(options, output_fd, output_fd);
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

bool process_is_zombie(pid_t pid) {
  const auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] == "Z";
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

bool process_group_alive(const ProcessIdentity& leader) {
  if (leader.pid <= 1) return false;
  // The leader's id stays taken while any process of its group lives (the kernel gives out no id
  // that still names a group), so the members found under it descend from the leader; only once
  // the whole group has ended can the id come round again. The id naming a process with another
  // start time therefore means the group is gone.
  const auto leader_fields = stat_fields(leader.pid);
  if (leader_fields.size() >= 20) {
    try {
      if (std::stoull(leader_fields[19]) != leader.start_ticks) return false;
    } catch (const std::exception&) {
      return false;
    }
    if (leader_fields[0] != "Z" && leader_fields[0] != "X") return true;
  }
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return false;
  const std::string group = std::to_string(leader.pid);
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(error)) {
    if (error) return false;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == group) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
      continue;
    }
    // After the command name: state, parent, process group, session, ..., start time.
    const auto fields = stat_fields(pid);
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" || fields[2] != group || fields[3] != group) continue;
    try {
      if (std::stoull(fields[19]) >= leader.start_ticks) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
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

namespace {

// True once `pid` has ended, without reaping it: its id (and so its group) stays reserved until
// the caller collects it, so a group kill can never reach a stranger.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits up to `limit` for `pid` to end and returns its return code. With `end_group`, whatever it
// left running in its group is killed first, while the unreaped child still reserves the group's id.
std::optional<int> collect(pid_t pid, std::chrono::milliseconds limit, bool end_group) {
  if (!end_group) return wait_exit(pid, limit);
  const auto deadline = Clock::now() + limit;
  while (!has_ended(pid)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  return poll_exit(pid);
}

// Runs the child with its standard output on one pipe and its standard error on a second one (or
// on the same pipe when `split` is false) and reads both at once, so that neither can fill up and
// stall the child; every piece read goes to `receive`. Past the limit, or when `should_stop` asks
// for it, the whole group is killed. Reading also ends once the child itself has ended and nothing
// more is waiting, should a descendant keep the output open. The child is always reaped, also when
// `receive` throws.
StreamedRun run_with_pipes(SpawnOptions options, std::chrono::milliseconds limit, bool split,
                           const OutputReceiver& receive, const std::function<bool()>& should_stop) {
  constexpr std::chrono::milliseconds TICK{200};
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  auto close_all = [&pipes] {
    for (auto& pair : pipes) {
      for (int& fd : pair) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  };
  for (int i = 0; i < (split ? 2 : 1); ++i) {
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      const int error = errno;
      close_all();
      fail(error, "pipe");
    }
  }
  options.new_session = true;
  const bool end_group = options.ends_with_parent;
  ProcessIdentity child;
  try {
    child = spawn_with_output(options, pipes[0][1], split ? pipes[1][1] : pipes[0][1]);
  } catch (...) {
    close_all();
    throw;
  }
  for (auto& pair : pipes) {
    if (pair[1] >= 0) ::close(pair[1]);
    pair[1] = -1;
  }

  StreamedRun run;
  const auto deadline = Clock::now() + limit;
  int open = split ? 2 : 1;
  bool ended = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    if (should_stop && should_stop()) {
      run.stopped = true;
      break;
    }
    pollfd waiting[2];
    int streams[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i][0] >= 0) {
        waiting[count] = pollfd{pipes[i][0], POLLIN, 0};
        streams[count++] = i;
      }
    }
    const int ready = ::poll(waiting, count, static_cast<int>(std::min(left, TICK).count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // Nothing to read: a child that has ended while a descendant holds its output is done.
      if (ended) break;
      ended = has_ended(child.pid);
      continue;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (waiting[k].revents == 0) continue;
      const int i = streams[k];
      char buffer[8192];
      const ssize_t got = ::read(pipes[i][0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(pipes[i][0]);
        pipes[i][0] = -1;
        --open;
        continue;
      }
      try {
        receive(i == 0 ? OutputStream::standard_output : OutputStream::standard_error,
                std::string_view(buffer, static_cast<std::size_t>(got)));
      } catch (...) {
        // The caller gives up on the child: it must not run on unseen.
        close_all();
        kill_group(child.pid);
        wait_exit(child.pid, std::chrono::milliseconds(2000));
        throw;
      }
    }
  }
  close_all();
  if (run.timed_out || run.stopped) kill_group(child.pid);
  // The output closes when the program ends (or hands it on); the exit may follow a moment later.
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto code = collect(child.pid, run.timed_out || run.stopped ? std::chrono::milliseconds(2000) : left, end_group);
  if (!code) {
    run.timed_out = !run.stopped;
    kill_group(child.pid);
    code = wait_exit(child.pid, std::chrono::milliseconds(2000));
  }
  run.return_code = code.value_or(-SIGKILL);
  return run;
}

}  // namespace

CapturedRun run_captured(SpawnOptions options, std::chrono::milliseconds limit) {
  CapturedRun run;
  const StreamedRun streamed = run_with_pipes(
      std::move(options), limit, false, [&run](OutputStream, std::string_view piece) { run.output.append(piece); },
      {});
  run.return_code = streamed.return_code;
  run.timed_out = streamed.timed_out;
  return run;
}

SplitRun run_split(SpawnOptions options, std::chrono::milliseconds limit) {
  SplitRun run;
  const StreamedRun streamed = run_with_pipes(
      std::move(options), limit, true,
      [&run](OutputStream stream, std::string_view piece) {
        (stream == OutputStream::standard_output ? run.standard_output : run.standard_error).append(piece);
      },
      {});
  run.return_code = streamed.return_code;
  run.timed_out = streamed.timed_out;
  return run;
}

StreamedRun run_streamed(SpawnOptions options, std::chrono::milliseconds limit, bool merge_error,
                         const OutputReceiver& receive, const std::function<bool()>& should_stop) {
  return run_with_pipes(std::move(options), limit, !merge_error, receive, should_stop);
}

std::optional<fs::path> find_on_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(start, end - start);
    // An empty entry means the working directory, which a server must never search.
    if (!folder.empty() && folder.front() == '/') {
      const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace studio
