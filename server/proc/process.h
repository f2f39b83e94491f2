#pragma once
// Child processes of long-running programs and their identity, shared by the studio server and the
// service supervisor.
//
// Every child starts from an argument vector (never through a shell), optionally in a session of
// its own (so that it leads its process group and one group signal reaches it with all its
// descendants), with standard input from /dev/null, standard output and error appended to a log
// (or /dev/null), every other descriptor closed, and default signal handling. A process is
// recognised again only by its id together with its start time in clock ticks
// (field 22 of /proc/<pid>/stat), so a recycled id is never mistaken for the child.
//
// A child that ends with its parent (SpawnOptions::ends_with_parent) is started through a keeper:
// a forked copy of this process (named "child-keeper", holding no descriptor) that leads the new
// session and process group, starts the program as its own child inside that group, waits for it
// and ends as it ended (exit code, or the same signal). The keeper asks the kernel for SIGHUP when
// its parent dies (PR_SET_PDEATHSIG) and then kills its whole group, itself included; the program
// gets SIGKILL should the keeper be killed alone. Only a group kill reaches the descendants (a
// runner's FFmpeg, a Python worker's own children), since a parent-death signal is not inherited,
// and only a member of the group can send one safely: the group's id stays reserved while the
// keeper is in it, whereas a watcher outside could hit a stranger once the id is reused. The
// returned identity is the keeper's; signalling its group reaches the program and its descendants.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct SpawnOptions {
  std::filesystem::path executable;  // the file that is executed
  std::vector<std::string> argv;     // argv[0] included; may differ from `executable`
  std::filesystem::path working_dir;  // empty: the parent's
  std::vector<std::string> env;      // "NAME=value" entries; the whole environment of the child
  std::filesystem::path output_log;  // opened for appending; empty: /dev/null
  int output_fd = -1;                 // when set, used instead of output_log (and left open)
  bool new_session = true;           // setsid(): the child leads its own session and group
  // The child and everything it starts that stays in its process group are killed when this
  // process dies in any way, SIGKILL included (a crash or kill -9 of a server must not leave work
  // running that nobody will take up), and what the child leaves running in its group when it
  // ends is killed before the child is reaped. For work whose result only this process can use.
  // Implies new_session. The kernel tells of the parent's death when the *thread* that started
  // the child ends, so that thread must wait for the child, as run_captured(), run_split() and
  // run_streamed() always do; a child started with spawn_process() from a thread that ends first
  // is killed with it.
  bool ends_with_parent = false;
};

// A started child: its id and the start time that identifies it.
struct ProcessIdentity {
  pid_t pid = -1;
  std::uint64_t start_ticks = 0;
};

// Starts the child. Throws std::system_error when the log cannot be opened or the program cannot
// be executed (the child's exec error is reported back before this returns).
ProcessIdentity spawn_process(const SpawnOptions& options);

// Start time of `pid` in clock ticks since boot, or nothing when the process does not exist.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// True when `pid` has ended but is not reaped yet (a zombie).
bool process_is_zombie(pid_t pid);

// True when `identity.pid` still names the same process (and it is not a zombie).
bool is_same_process(const ProcessIdentity& identity);

// True while the process group that `identity` started as its leader (a child spawned with
// new_session) has a live member: the leader itself, or, once the leader has ended, any process
// still in its group and session that started no earlier than it. A group whose leader's id now
// names another process is not the leader's any more.
bool process_group_alive(const ProcessIdentity& leader);

// The command line with the NUL separators turned into blanks ("" when unreadable).
std::string process_command_line(pid_t pid);
// The working directory with every link resolved (empty when unreadable).
std::filesystem::path process_working_dir(pid_t pid);

// The outcome of a child as Python's subprocess reports it: the exit status, or minus the signal
// number for a child ended by a signal.
int return_code_from_wait_status(int status);

// Reaps `pid` if it has ended. Returns its return code, or nothing while it runs.
std::optional<int> poll_exit(pid_t pid);

// Waits up to `limit` for `pid` to end (polling every 20 ms) and returns its return code.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Result of a program run to completion with its output collected.
struct CapturedRun {
  int return_code = 0;
  std::string output;  // standard output and error together
  bool timed_out = false;
};

// Runs the program in its own session with standard output and error captured, at most `limit`;
// when the limit passes, the whole process group is killed and `timed_out` is set. Throws
// std::system_error when it cannot be started.
CapturedRun run_captured(SpawnOptions options, std::chrono::milliseconds limit);

// Result of a program run with its standard output and error kept apart.
struct SplitRun {
  int return_code = 0;
  std::string standard_output;
  std::string standard_error;
  bool timed_out = false;
};

// As run_captured(), with standard output and error collected separately (both read at once, so a
// child that fills one of them never stalls).
SplitRun run_split(SpawnOptions options, std::chrono::milliseconds limit);

enum class OutputStream { standard_output, standard_error };
// Receives a child's output as it arrives, in pieces of any size (a piece may end mid-line).
using OutputReceiver = std::function<void(OutputStream stream, std::string_view piece)>;

// Result of a program whose output was handed on while it ran.
struct StreamedRun {
  int return_code = 0;
  bool timed_out = false;  // the limit passed and the group was killed
  bool stopped = false;    // `should_stop` asked for the end and the group was killed
};

// As run_captured() (or run_split() when `merge_error` is false), but the output is handed to
// `receive` from the calling thread while the child runs instead of being collected, so that a
// long-running child with a lot of output needs no more memory than the receiver keeps. Standard
// error merged into standard output arrives as OutputStream::standard_output. When `should_stop`
// returns true (asked at least every 200 ms) the whole group is killed, as past the limit; a
// receiver that throws kills it too before the exception goes on. Reading ends when the output
// closes or, should a descendant keep it open, once the program itself has ended and nothing more
// is waiting. Throws std::system_error when the program cannot be started.
StreamedRun run_streamed(SpawnOptions options, std::chrono::milliseconds limit, bool merge_error,
                         const OutputReceiver& receive, const std::function<bool()>& should_stop = {});

// The first executable regular file `name` in the absolute folders of `search_path` (a PATH value),
// or nothing. Relative and empty entries are skipped; a name holding "/" is never looked up.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search_path);

// The environment of this process as "NAME=value" entries, for children that should inherit it.
std::vector<std::string> current_environment();

}  // namespace studio
