// The Win32 runner and port probe on a real (wine) Windows, with argv_echo.exe from the test
// program's folder as the child.

#include "launcher-ui-windows/windows_process.h"

#include <winsock2.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "launcher-src/paths.h"
#include "launcher-src/services.h"
#include "launcher-ui-windows/windows_platform.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The runner takes a full path and does not search for the file, so the child's path is built from
// the folder of the running test program.
std::string argvEcho() {
  WindowsPlatform platform{{}};
  return joinPath(PathStyle::windows, parentDirectory(PathStyle::windows, platform.executablePath().value()),
                  "argv_echo.exe");
}

// Keeps the child's output in memory; the test looks at text after wait() has returned, when the
// output must have arrived.
class StringFile : public AppendFile {
 public:
  Status write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

TEST(WindowsRunner, ArgumentsSurviveTheCommandLine) {
  // Each kind of trouble has its entry: an empty argument vanishes unless quoted, blanks and tabs
  // split an unquoted one, backslashes before a quote need doubling, and umlauts must survive the
  // way through UTF-16.
  const std::vector<std::string> arguments = {
      "", "a b", "\ttab", "say \"hi\"", R"(C:\Program Files\x\)", R"(back\\)", R"(\"quoted\")", "Grüße ÄÖÜ ß", "plain"};
  ProcessCommand command{argvEcho(), arguments, "", true, {}};
  auto run = runWindowsProcess(command, seconds(20));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_FALSE(run->timedOut);
  // argv_echo returns argc, which counts the program itself: nine arguments give 10.
  EXPECT_EQ(run->exitCode, static_cast<int>(arguments.size()) + 1);
  std::string expected;
  for (const std::string& argument : arguments) expected += "[" + argument + "]";
  // The child writes the brackets to standard output and then "|err" to standard error, so the
  // exact match also shows that both streams are captured together in the order written.
  EXPECT_EQ(run->output, expected + "|err");

  // A program file that does not exist has to come back as an error, not as a run with some exit
  // code.
  auto missing = runWindowsProcess(ProcessCommand{argvEcho() + ".fehlt", {}, "", true, {}}, seconds(5));
  EXPECT_FALSE(missing.ok());
}

TEST(WindowsRunner, StartedChildWritesBothStreamsToTheFile) {
  StringFile file;
  auto child = startWindowsProcess(ProcessCommand{argvEcho(), {"eins"}, "", true, {}}, &file);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ((*child)->wait().exitCode, 2);
  EXPECT_NE(file.text.find("[eins]"), std::string::npos);
  EXPECT_NE(file.text.find("|err"), std::string::npos);
}

TEST(WindowsRunner, ChildIsKilledAtItsTimeLimit) {
  const ULONGLONG start = GetTickCount64();
  auto run = runWindowsProcess(ProcessCommand{argvEcho(), {"--sleep"}, "", true, {}}, milliseconds(500));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->timedOut);
  // The child sleeps 60 seconds and the limit is half a second, so staying under 10 seconds proves
  // that the runner did not wait for the child to end by itself.
  EXPECT_LT(GetTickCount64() - start, 10000u);
}

// System texts name their file with an insert ("%1 is not a valid Win32 application"); a dialog
// must show the file instead.
TEST(WindowsRunner, ErrorTextsNameTheirFileInsteadOfAnInsert) {
  const std::string bare = windowsErrorText(ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(bare.find('%'), std::string::npos) << bare;
  EXPECT_NE(windowsErrorText(ERROR_BAD_EXE_FORMAT, R"(C:\x\y.exe)").find(R"(C:\x\y.exe)"), std::string::npos);

  WindowsPlatform platform{{}};
  const std::string program =
      joinPath(PathStyle::windows, platform.temporaryDirectory(), "zivur-kein-programm.exe");
  ASSERT_TRUE(platform.writeFile(program, std::string(5000, 'x')).ok());
  auto run = runWindowsProcess(ProcessCommand{program, {}, "", true, {}}, milliseconds(5000));
  (void)platform.removeFile(program);
  ASSERT_FALSE(run.ok());
  const std::string message = run.error().message();
  EXPECT_EQ(message.find('%'), std::string::npos) << message;
  EXPECT_EQ(message.rfind("start " + program + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(program, ("start " + program).size()), std::string::npos) << "the text names the file";
}

// Wine answers a closed port at once, as Linux does; Windows only after about two seconds. The
// probe must therefore say "closed" through the refusal that comes at once when no SYN is resent,
// or through the listener table, and the test accepts either way, not the timing of one stack.
TEST(WindowsRunner, PortProbeTellsClosedFromOpen) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  EXPECT_TRUE(connectWindowsLoopback(port, milliseconds(250)).connected);
  EXPECT_EQ(windowsListenerState(port), ListenerState::listening);
  WindowsPlatform platform{{}};
  LauncherContext context(platform);
  EXPECT_FALSE(waitForTCPPortClosed(context, port, milliseconds(600)));

  closesocket(listener);
  EXPECT_EQ(windowsListenerState(port), ListenerState::notListening);
  const ConnectAttempt closed = connectWindowsLoopback(port, milliseconds(250));
  EXPECT_FALSE(closed.connected);
  EXPECT_TRUE(closed.errorCode == 10061 || closed.noListener) << closed.errorCode << " " << closed.errorText;
  EXPECT_TRUE(waitForTCPPortClosed(context, port, milliseconds(600)));
}

// The listener table may settle only a time-out of a socket that could not be told to stop
// resending its SYN; it never overrides an accepted connection or another error.
TEST(WindowsRunner, ListenerTableSettlesOnlyAnUnansweredConnect) {
  const ConnectAttempt accepted{true, 0, "", false};
  const ConnectAttempt refused{false, 10061, "refused", false};
  const ConnectAttempt timedOut{false, 10060, "timed out", false};
  const ConnectAttempt unreachable{false, 10051, "unreachable", false};
  struct Case {
    const char* name;
    ConnectAttempt attempt;
    bool quickRefusal;
    ListenerState table;
    bool asksTable;
    bool noListener;
  } cases[] = {
      {"accepted", accepted, false, ListenerState::notListening, false, false},
      {"refused", refused, false, ListenerState::listening, false, false},
      {"unreachable", unreachable, false, ListenerState::notListening, false, false},
      {"time-out although no SYN was resent", timedOut, true, ListenerState::notListening, false, false},
      {"time-out, nobody listening", timedOut, false, ListenerState::notListening, true, true},
      {"time-out, a listener", timedOut, false, ListenerState::listening, true, false},
      {"time-out, table unreadable", timedOut, false, ListenerState::unknown, true, false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const ConnectAttempt settled = settleLoopbackProbe(c.attempt, c.quickRefusal, [&] {
      asked = true;
      return c.table;
    });
    EXPECT_EQ(asked, c.asksTable) << c.name;
    EXPECT_EQ(settled.noListener, c.noListener) << c.name;
    EXPECT_EQ(settled.connected, c.attempt.connected) << c.name;
    EXPECT_EQ(settled.errorCode, c.attempt.errorCode) << c.name;
  }
}

}  // namespace
}  // namespace launcher
