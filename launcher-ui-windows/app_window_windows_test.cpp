// The window functions on a real (wine) Windows: two programs show a window with the same studio
// title, only one of them runs on the app profile, and only that one gets the close request.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "launcher-src/app_window.h"
#include "launcher-src/paths.h"
#include "launcher-ui-windows/windows_platform.h"

namespace launcher {
namespace {

using std::chrono::seconds;

// The helper program titled_window.exe has to lie in the same folder as the running test
// executable, since its path is built from executablePath().
std::string titledWindow(WindowsPlatform& platform) {
  return joinPath(PathStyle::windows, parentDirectory(PathStyle::windows, platform.executablePath().value()),
                  "titled_window.exe");
}

// Lists the windows afresh on each call, so two calls in a row may differ while a program starts
// or ends.
std::vector<TopLevelWindow> windowsOf(WindowsPlatform& platform, std::uint32_t processId) {
  std::vector<TopLevelWindow> found;
  for (const TopLevelWindow& window : platform.visibleWindows()) {
    if (window.processId == processId) found.push_back(window);
  }
  return found;
}

TEST(WindowsAppWindow, CloseRequestsGoOnlyToWindowsOfTheAppProfile) {
  WindowsPlatform platform{{}};
  LauncherContext context(platform);
  // The ü and ß take the profile path from UTF-8 to UTF-16 and back, so the search in the command
  // line below also fails if a conversion garbles it.
  const std::string profile = R"(C:\users\Grüße\zivurerored\browser-profile\zivurerored-app)";
  ProcessCommand ours{titledWindow(platform), {"ZivurErored startet", "--user-data-dir=" + profile}, "", false, {}};
  ProcessCommand other{titledWindow(platform), {"ZivurErored startet", "--user-data-dir=C:\\andere"}, "", false, {}};
  auto first = platform.startProcess(ours, nullptr);
  auto second = platform.startProcess(other, nullptr);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::uint32_t firstId = (*first)->processId();
  const std::uint32_t secondId = (*second)->processId();
  // Whatever the test finds, both windows are asked to close before the children are waited for.
  struct CloseAll {
    WindowsPlatform& platform;
    std::vector<std::uint32_t> ids;
    // closeAll is declared after first and second and so is destroyed before them, also when an
    // ASSERT leaves the test early. A process that has already ended has no windows left, and its
    // id posts nothing.
    ~CloseAll() {
      for (std::uint32_t id : ids) {
        for (const TopLevelWindow& window : windowsOf(platform, id)) platform.postCloseRequest(window.handle);
      }
    }
  } closeAll{platform, {firstId, secondId}};

  // Waits until both programs show a window, for at most 200 rounds of 50 ms, about 10 seconds;
  // the assertions below then report which one is missing.
  for (int i = 0; i < 200 && (windowsOf(platform, firstId).empty() || windowsOf(platform, secondId).empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(windowsOf(platform, firstId).size(), 1u);
  ASSERT_EQ(windowsOf(platform, secondId).size(), 1u);
  EXPECT_EQ(windowsOf(platform, firstId)[0].title, "ZivurErored startet");
  // Both windows carry the same title, so the profile in the command line is what sets the two
  // processes apart.
  ASSERT_NE(platform.processCommandLine(firstId).value_or("").find(profile), std::string::npos)
      << platform.processCommandLine(firstId).value_or("(unreadable)");
  EXPECT_TRUE(hasVisibleZivurEroredWindow(context));

  // The expected 1 stands for one of the two windows with this title.
  ASSERT_EQ(closeZivurEroredWindows(context, profile), 1);
  EXPECT_EQ((*first)->wait().exitCode, 0) << "the profile's window closed on the request";
  EXPECT_EQ(windowsOf(platform, secondId).size(), 1u) << "the other program's window stays";
  EXPECT_TRUE(hasVisibleZivurEroredWindow(context));

  // The second window is closed by its handle, with no look at a profile, so that the wait below
  // can end.
  ASSERT_TRUE(platform.postCloseRequest(windowsOf(platform, secondId)[0].handle));
  EXPECT_EQ((*second)->wait().exitCode, 0);
}

}  // namespace
}  // namespace launcher
