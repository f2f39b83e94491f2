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

TEST(WindowsRunner, PortProbeTellsRefusedFromOpen) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  // sin_port stays 0, which lets the system pick a free port; getsockname below reads back which
  // one it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  EXPECT_TRUE(connectWindowsLoopback(port, milliseconds(250)).connected);
  WindowsPlatform platform{{}};
  LauncherContext context(platform);
  // The listener is still open, so the wait has to use up its 600 ms and report false.
  EXPECT_FALSE(waitForTCPPortClosed(context, port, milliseconds(600)));

  closesocket(listener);
  const ConnectAttempt refused = connectWindowsLoopback(port, milliseconds(250));
  EXPECT_FALSE(refused.connected);
  // 10061 is WSAECONNREFUSED: with the listener closed the probe must report a refusal, not a
  // timeout.
  EXPECT_EQ(refused.errorCode, 10061);
  EXPECT_TRUE(waitForTCPPortClosed(context, port, milliseconds(600)));
}

}  // namespace
}  // namespace launcher
