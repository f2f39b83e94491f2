// The POSIX process runner and port probe, with real children of /bin/sh.
#include "launcher-ui-other/posix_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher-src/services.h"
#include "launcher-ui-other/other_platform.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The word sh after the script becomes $0, so that the given arguments begin at $1 and "$@" holds
// exactly those.
ProcessCommand shell(std::string script, std::vector<std::string> arguments = {}) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", std::move(script), "sh"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

// Running, as opposed to gone or a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
  // The line has the form "12 (sleep) S 1 ...". A program name may itself contain blanks and
  // brackets, so the last ')' is searched; here it is at index 9, and the state letter follows at
  // 11.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") != 0;
}

// Keeps the copied output in memory. The test reads text after wait has joined the copying
// threads.
class StringFile : public AppendFile {
 public:
  Status write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

TEST(PosixRunner, ArgumentsDirectoryOutputAndExitCodeArriveUnchanged) {
  studio::testing::TempDir dir;
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends, and the empty one appears as []. Both streams share a pipe, so fehler follows the
  // line from pwd.
  ProcessCommand command = shell(R"(printf '[%s]' "$@"; pwd; echo fehler >&2; exit 7)",
                                 {"", "a b", "say \"hi\"", "C:\\x\\", "Grüße"});
  command.workingDirectory = dir.path().string();
  auto run = runPosixProcess(command, seconds(10));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_FALSE(run->timedOut);
  EXPECT_EQ(run->exitCode, 7);
  EXPECT_EQ(run->output, "[][a b][say \"hi\"][C:\\x\\][Grüße]" + dir.path().string() + "\nfehler\n");

  // A program that can't be executed is an error of the start, not a run with some exit code.
  auto missing = runPosixProcess(ProcessCommand{"/nicht/da", {}, "", true, {}}, seconds(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "start /nicht/da: No such file or directory");
}

TEST(PosixRunner, ExtraVariablesReplaceInheritedOnesOfTheSameName) {
  ::setenv("ZIVUR_RUNNER_KEEP", "geerbt", 1);
  ::setenv("ZIVUR_RUNNER_REPLACE", "alt", 1);
  // The count from grep shows that the replaced name is in the environment once; a shell variable
  // alone would hide a duplicate. printf writes no newline, so the 1 stands directly behind x=y.
  ProcessCommand command = shell(R"(printf '%s|%s|%s' "$ZIVUR_RUNNER_KEEP" "$ZIVUR_RUNNER_REPLACE" "$ZIVUR_RUNNER_NEW";)"
                                 R"( env | grep -c '^ZIVUR_RUNNER_REPLACE=')");
  // No shell parses these values on their way, so quotes and a further '=' have to arrive as they
  // are.
  command.extraEnvironment = {{"ZIVUR_RUNNER_REPLACE", "neu ’O'Brien’"}, {"ZIVUR_RUNNER_NEW", "x=y"}};
  auto run = runPosixProcess(command, seconds(5));
  ::unsetenv("ZIVUR_RUNNER_KEEP");
  ::unsetenv("ZIVUR_RUNNER_REPLACE");
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->output, "geerbt|neu ’O'Brien’|x=y1\n");
}

TEST(PosixRunner, ChildGetsItsOwnGroupAndNoDescriptorOfTheLauncher) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 3);
  // The fifth field of /proc/<pid>/stat is the process group, which equals the shell's own pid if
  // it leads a group. read meets end of file at once on /dev/null, so line stays empty.
  auto run = runPosixProcess(
      shell(R"(set -- $(cut -d' ' -f5 /proc/$$/stat); [ "$1" = "$$" ] && echo group; [ -e /proc/$$/fd/)" +
            std::to_string(leaked) + R"( ] && echo leaked; read -r line; echo "stdin:$line")"),
      seconds(10));
  ::close(leaked);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "group\nstdin:\n");
}

TEST(PosixRunner, TimeLimitKillsTheGroupAndAHeldPipeDoesNotHoldTheCaller) {
  // The child and a grandchild of its group both outlive the limit.
  const auto start = Clock::now();
  // The background sleep belongs to the shell's group, and its pid is the only output. The call
  // should take the 300 ms limit plus at most the grace period, well below the 3 s checked.
  auto late = runPosixProcess(shell("sleep 30 & echo $!; sleep 30"), milliseconds(300));
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->timedOut);
  EXPECT_LT(Clock::now() - start, seconds(3));
  const pid_t grandchild = std::stoi(late->output);
  // Up to 50 pauses of 20 ms, one second, because the signal is delivered to the grandchild
  // independently of the shell that the runner reaps.
  for (int i = 0; i < 50 && alive(grandchild); ++i) ::usleep(20000);
  EXPECT_FALSE(alive(grandchild)) << "the time limit ends the child's whole group";

  // The child ends at once, a grandchild keeps the output pipe open for 30 s.
  const auto again = Clock::now();
  // End of file can't come while the grandchild lives, so the call returns through the 500 ms
  // grace period, far from its own limit of 20 s. The grandchild survives that and is killed by
  // the test.
  auto held = runPosixProcess(shell("sleep 30 & echo $!; exit 3"), seconds(20));
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->timedOut);
  EXPECT_EQ(held->exitCode, 3);
  EXPECT_LT(Clock::now() - again, seconds(3));
  ::kill(std::stoi(held->output), SIGKILL);
}

TEST(PosixRunner, StartedChildCopiesBothStreamsToTheFile) {
  StringFile file;
  {
    // The streams have separate pipes and threads, so nothing orders them against each other; the
    // 0.2 s pause puts aus first in the file.
    auto child = startPosixProcess(shell("echo aus; sleep 0.2; echo err >&2; exit 4"), &file);
    ASSERT_TRUE(child.ok());
    EXPECT_GT((*child)->processId(), 1u);
    EXPECT_EQ((*child)->wait().exitCode, 4);
    // The second call has to return the stored result, since the child has already been reaped.
    EXPECT_EQ((*child)->wait().exitCode, 4);
  }
  EXPECT_EQ(file.text, "aus\nerr\n");

  auto quiet = startPosixProcess(shell("echo nirgends; exit 0"), nullptr);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ((*quiet)->wait().exitCode, 0);
}

TEST(PosixRunner, PortProbeTellsRefusedFromOpen) {
  // No port is set in the address, so the kernel picks a free one, and getsockname reads it back.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // The kernel completes the connection from the listen queue, so no accept is needed.
  EXPECT_TRUE(connectPosixLoopback(port, milliseconds(250)).connected);
  OtherPlatform platform;
  LauncherContext context(platform);
  const auto start = Clock::now();
  // The port stays open, so the wait has to use up its full 600 ms before it reports false.
  EXPECT_FALSE(waitForTCPPortClosed(context, port, milliseconds(600)));
  EXPECT_GE(Clock::now() - start, milliseconds(600));

  ::close(listener);
  // With the listener closed the same port refuses at once, which the probe reports as text and
  // not as a timeout.
  const ConnectAttempt refused = connectPosixLoopback(port, milliseconds(250));
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.errorText, "Connection refused");
  EXPECT_TRUE(waitForTCPPortClosed(context, port, milliseconds(600)));
}

}  // namespace
}  // namespace launcher
