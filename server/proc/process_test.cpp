#include "proc/process.h"

#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace studio {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;

SpawnOptions shell(const std::string& script, const std::filesystem::path& log = {}) {
  SpawnOptions options;
  options.executable = "/bin/sh";
  options.argv = {"/bin/sh", "-c", script};
  options.env = {"PATH=/usr/bin:/bin"};
  options.output_log = log;
  return options;
}

// The child must lead a session of its own, read nothing, inherit no descriptor of the parent and
// append (not truncate) its output, in the given folder with exactly the given environment.
TEST(SpawnProcess, ChildIsIsolatedAndAppendsToItsLog) {
  TempDir temp;
  const auto log = temp / "child.log";
  testing::write_file(log, "earlier line\n");
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a careless library would
  ASSERT_GE(leaked, 3);

  SpawnOptions options = shell(
      "echo sid=$(ps -o sid= -p $$ | tr -d ' ') pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$; "
      "echo cwd=$(pwd); echo env=$MARKER; "
      "if read -r line; then echo stdin=data; else echo stdin=empty; fi; "
      "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; fi; echo to-stderr >&2",
      log);
  options.working_dir = temp.path();
  options.env.push_back("MARKER=from-parent");
  const ProcessIdentity child = spawn_process(options);
  ::close(leaked);
  ASSERT_EQ(wait_exit(child.pid, 10s), 0);

  const std::string pid = std::to_string(child.pid);
  const std::string output = read_file(log);
  EXPECT_EQ(output.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(output.find("sid=" + pid + " pgid=" + pid + " pid=" + pid), std::string::npos) << output;
  EXPECT_NE(output.find("cwd=" + temp.path().string()), std::string::npos) << output;
  EXPECT_NE(output.find("env=from-parent"), std::string::npos);
  EXPECT_NE(output.find("stdin=empty"), std::string::npos);
  EXPECT_EQ(output.find("leaked"), std::string::npos) << output;
  EXPECT_NE(output.find("to-stderr"), std::string::npos);
}

TEST(SpawnProcess, MissingProgramIsReportedToTheCaller) {
  SpawnOptions options;
  options.executable = "/nonexistent/program";
  EXPECT_THROW(spawn_process(options), std::system_error);
}

// A recycled process id must not count as the child: the start time tells them apart.
TEST(ProcessIdentity, StartTicksTellTheChildApart) {
  const ProcessIdentity child = spawn_process(shell("exec sleep 30"));
  EXPECT_TRUE(is_same_process(child));
  EXPECT_FALSE(is_same_process({child.pid, child.start_ticks + 1}));
  // The shell replaces itself with sleep; while that exec is under way the command line can read
  // empty for a moment, so it is read until it names the program (or for five seconds).
  std::string command_line;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    command_line = process_command_line(child.pid);
    if (command_line.find("sleep 30") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(command_line.find("sleep 30"), std::string::npos) << command_line;
  ::kill(-child.pid, SIGKILL);
  EXPECT_EQ(wait_exit(child.pid, 5s), -SIGKILL);
  EXPECT_FALSE(is_same_process(child));
}

// A group lives on after its leader: a wrapper that is killed while the program it started runs
// must not make the work look ended.
TEST(ProcessIdentity, TheGroupOutlivesItsLeader) {
  TempDir temp;
  const auto ready = temp / "member-started";
  const ProcessIdentity leader =
      spawn_process(shell("sleep 30 & touch " + ready.string() + "; wait"));
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_group_alive(leader));
  // Another start time under the same id is not the leader.
  EXPECT_FALSE(process_group_alive({leader.pid, leader.start_ticks + 1}));

  ASSERT_EQ(::kill(leader.pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(leader.pid, 5s), -SIGKILL);
  EXPECT_FALSE(is_same_process(leader));
  EXPECT_TRUE(process_group_alive(leader));  // the member still runs

  ::kill(-leader.pid, SIGKILL);
  bool alive = true;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       alive && std::chrono::steady_clock::now() < deadline;) {
    alive = process_group_alive(leader);
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive);
}

TEST(RunCaptured, CollectsOutputAndExitCode) {
  const CapturedRun run = run_captured(shell("echo out; echo err >&2; exit 3"), 10s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.return_code, 3);
  EXPECT_NE(run.output.find("out\n"), std::string::npos);
  EXPECT_NE(run.output.find("err\n"), std::string::npos);
}

// A program over its limit is killed with its whole group, including descendants that would keep
// the output open.
TEST(RunCaptured, TimeLimitKillsTheWholeGroup) {
  TempDir temp;
  const auto marker = temp / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  const CapturedRun run =
      run_captured(shell("sleep 30 & echo $! > " + marker.string() + "; echo begun; wait"), 500ms);
  EXPECT_TRUE(run.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(run.output.find("begun"), std::string::npos);
  const pid_t grandchild = std::stoi(read_file(marker));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 || process_start_ticks(grandchild) == std::nullopt ||
           process_command_line(grandchild).empty();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}


// Both streams are read at once: a child that writes far more than a pipe holds to standard error
// before touching standard output must not stall.
TEST(RunSplit, KeepsTheStreamsApartWithoutStalling) {
  const SplitRun run = run_split(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; echo out; exit 4"), 10s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.return_code, 4);
  EXPECT_EQ(run.standard_output, "out\n");
  EXPECT_EQ(run.standard_error.size(), 300000u);
  EXPECT_EQ(run.standard_error.find_first_not_of('e'), std::string::npos);
}

TEST(RunStreamed, HandsOverTheOutputWhileTheChildRuns) {
  // The child waits (up to 8 s) for the test to have seen its first line, which collected output,
  // or a start that waited for the child, would show only after the child gave up.
  TempDir temp;
  const auto seen = temp / "seen";
  const std::string script = "echo first; i=0; while [ ! -e " + seen.string() +
                             " ] && [ $i -lt 400 ]; do sleep 0.02; i=$((i + 1)); done; "
                             "if [ -e " + seen.string() + " ]; then echo err >&2; else echo unseen >&2; fi; exit 5";
  for (const bool ends_with_parent : {false, true}) {
    for (const bool merge : {true, false}) {
      SpawnOptions options = shell(script);
      options.ends_with_parent = ends_with_parent;
      std::string out;
      std::string err;
      const StreamedRun run = run_streamed(options, 20s, merge, [&](OutputStream stream, std::string_view piece) {
        (stream == OutputStream::standard_output ? out : err).append(piece);
        if (out == "first\n") testing::write_file(seen, "");
      });
      EXPECT_FALSE(run.timed_out) << merge << ends_with_parent;
      EXPECT_EQ(run.return_code, 5) << merge << ends_with_parent;
      EXPECT_EQ(out, merge ? "first\nerr\n" : "first\n") << merge << ends_with_parent;
      EXPECT_EQ(err, merge ? "" : "err\n") << merge << ends_with_parent;
      std::filesystem::remove(seen);
    }
  }
}

// A process id named in `file` no longer runs (within two seconds).
bool ended_soon(const std::filesystem::path& file) {
  const pid_t pid = std::stoi(read_file(file));
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 || process_start_ticks(pid) == std::nullopt || process_command_line(pid).empty()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The limit and a stop request both end the whole group, descendants included.
TEST(RunStreamed, LimitAndStopKillTheWholeGroup) {
  for (const bool by_stop : {false, true}) {
    TempDir temp;
    const auto marker = temp / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    std::string seen;
    const StreamedRun run = run_streamed(
        shell("sleep 30 & echo $! > " + marker.string() + "; echo begun; wait"), by_stop ? 30s : 500ms, true,
        [&seen](OutputStream, std::string_view bytes) { seen.append(bytes); },
        [&] { return by_stop && seen.find("begun") != std::string::npos; });
    EXPECT_EQ(run.timed_out, !by_stop) << by_stop;
    EXPECT_EQ(run.stopped, by_stop) << by_stop;
    EXPECT_NE(run.return_code, 0) << by_stop;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << by_stop;
    EXPECT_TRUE(ended_soon(marker)) << by_stop;
  }
}

// A descendant that keeps the output open does not hold the caller once the program has ended.
TEST(RunStreamed, EndsWithTheProgramWhenADescendantKeepsTheOutput) {
  TempDir temp;
  const auto marker = temp / "descendant.pid";
  const auto started = std::chrono::steady_clock::now();
  std::string seen;
  const StreamedRun run =
      run_streamed(shell("sleep 30 & echo $! > " + marker.string() + "; echo done; exit 0"), 20s, true,
                   [&seen](OutputStream, std::string_view bytes) { seen.append(bytes); }, [] { return false; });
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.return_code, 0);
  EXPECT_EQ(seen, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::kill(std::stoi(read_file(marker)), SIGKILL);
}

// A caller that gives up by throwing leaves no program behind.
TEST(RunStreamed, AThrowingCallerLeavesNoProgramBehind) {
  TempDir temp;
  const auto marker = temp / "child.pid";
  EXPECT_THROW(run_streamed(shell("echo $$ > " + marker.string() + "; echo line; sleep 30"), 30s, true,
                            [](OutputStream, std::string_view) { throw std::runtime_error("abgelehnt"); }),
               std::runtime_error);
  EXPECT_TRUE(ended_soon(marker));
}

// A process id written by a script, once the file is complete (it is moved into place whole).
std::optional<pid_t> pid_written_to(const std::filesystem::path& file) {
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (std::filesystem::exists(file)) return std::stoi(read_file(file));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// A parent killed outright takes a child that ends with it along, with the child's own children;
// any other child lives on (training phases and component updates rely on that).
TEST(EndsWithParent, AKilledParentTakesTheChildAndItsDescendantsAlong) {
  for (const bool bound : {true, false}) {
    TempDir temp;
    const std::string dir = temp.path().string();
    SpawnOptions options = shell("echo $$ > " + dir + "/c.tmp; mv " + dir + "/c.tmp " + dir + "/child; sleep 30 & " +
                                 "echo $! > " + dir + "/g.tmp; mv " + dir + "/g.tmp " + dir + "/grandchild; wait");
    options.ends_with_parent = bound;
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      run_captured(options, 60s);
      ::_exit(0);
    }
    const auto child = pid_written_to(temp / "child");
    const auto grandchild = pid_written_to(temp / "grandchild");
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(child && grandchild) << bound;
    if (bound) {
      EXPECT_TRUE(ended_soon(temp / "child"));
      EXPECT_TRUE(ended_soon(temp / "grandchild"));
    } else {
      EXPECT_EQ(::kill(*child, 0), 0);
      EXPECT_EQ(::kill(*grandchild, 0), 0);
      ::kill(*child, SIGKILL);
      ::kill(*grandchild, SIGKILL);
    }
  }
}

// Started through its keeper, a child reports its output, exit code, deadly signal and a failed
// start exactly as any other child does.
TEST(EndsWithParent, TheChildReportsAsAnyOther) {
  const struct {
    std::string script;
    int return_code;
  } cases[] = {{"echo out; echo err >&2; exit 3", 3}, {"echo out; echo err >&2; kill -TERM $$", -SIGTERM}};
  for (const auto& c : cases) {
    SpawnOptions options = shell(c.script);
    options.ends_with_parent = true;
    const SplitRun run = run_split(options, 10s);
    EXPECT_FALSE(run.timed_out) << c.script;
    EXPECT_EQ(run.return_code, c.return_code) << c.script;
    EXPECT_EQ(run.standard_output, "out\n") << c.script;
    EXPECT_EQ(run.standard_error, "err\n") << c.script;
  }
  SpawnOptions missing;
  missing.executable = "/nonexistent/program";
  missing.ends_with_parent = true;
  EXPECT_THROW(run_split(missing, 10s), std::system_error);
}

// What the child leaves running in its group is ended with it: nobody would end it once the
// parent died.
TEST(EndsWithParent, NothingOfTheChildOutlivesItsEnd) {
  TempDir temp;
  const auto marker = temp / "descendant.pid";
  SpawnOptions options = shell("sleep 30 & echo $! > " + marker.string() + "; echo done; exit 0");
  options.ends_with_parent = true;
  const CapturedRun run = run_captured(options, 20s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.return_code, 0);
  EXPECT_EQ(run.output, "done\n");
  EXPECT_TRUE(ended_soon(marker));
}

TEST(FindOnPath, TakesTheFirstExecutableInAnAbsoluteFolder) {
  TempDir temp;
  std::filesystem::create_directories(temp / "a");
  std::filesystem::create_directories(temp / "b");
  testing::write_file(temp / "a" / "tool", "not executable");
  testing::write_file(temp / "b" / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(temp / "b" / "tool", std::filesystem::perms::owner_all);
  const std::string path = "relative:" + (temp / "a").string() + "::" + (temp / "b").string();
  EXPECT_EQ(find_on_path("tool", path), temp / "b" / "tool");
  EXPECT_EQ(find_on_path("missing", path), std::nullopt);
  EXPECT_EQ(find_on_path("b/tool", temp.path().string()), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
}

}  // namespace
}  // namespace studio
