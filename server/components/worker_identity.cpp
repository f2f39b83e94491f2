#include "components/worker_identity.h"

#include "components/component_support.h"
#include "core/text.h"
#include "proc/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace studio {
namespace fs = std::filesystem;

namespace {

std::optional<long long> parse_pid(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty() || trimmed.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The live, non-zombie process that a pid file names.
std::optional<pid_t> live_process_in(const fs::path& pid_file) {
  const auto number = parse_pid(read_small_file(pid_file));
  if (!number || *number <= 1 || *number > 0x7fffffff) return std::nullopt;
  const auto pid = static_cast<pid_t>(*number);
  if (!exists_quietly("/proc/" + std::to_string(pid) + "/stat") || process_is_zombie(pid)) return std::nullopt;
  return pid;
}

// Whether "<pid file>.start" holds the start ticks of `pid`.
bool started_as_recorded(pid_t pid, const fs::path& pid_file) {
  const std::string recorded = trim(read_small_file(pid_file.string() + ".start"));
  const auto ticks = process_start_ticks(pid);
  return !recorded.empty() && ticks && std::to_string(*ticks) == recorded;
}

}  // namespace

WorkerActivity install_worker_active(const fs::path& lock_dir, std::string_view expected_script) {
  for (const char* name : {"pid", "launcher.pid"}) {
    const fs::path pid_file = lock_dir / name;
    const auto live = live_process_in(pid_file);
    if (!live) continue;
    const pid_t pid = *live;
    if (started_as_recorded(pid, pid_file)) return {true, pid};

    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string cmdline_file = proc + "/cmdline";
    if (!exists_quietly(cmdline_file)) return {true, pid};
    const int fd = ::open(cmdline_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The pid comes from the component's own lock: a command line hidden from us is still its worker.
      if (errno == EACCES || errno == EPERM) return {true, pid};
      continue;
    }
    std::string command_line;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) command_line.append(buffer, static_cast<std::size_t>(got));
    const bool read_failed = got < 0;
    ::close(fd);
    if (read_failed) continue;
    for (auto& c : command_line) {
      if (c == '\0') c = ' ';
    }
    if (command_line.find(expected_script) != std::string::npos) return {true, pid};
  }
  // A lock that no worker has taken yet (it has no `pid`) is held while the process that created it runs.
  if (exists_quietly(lock_dir / "pid")) return {};
  const fs::path starter_file = lock_dir / "starter.pid";
  const auto starter = live_process_in(starter_file);
  if (starter && started_as_recorded(*starter, starter_file)) return {true, *starter};
  return {};
}

}  // namespace studio
