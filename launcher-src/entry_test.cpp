/*
 * Checks the start of a launcher process at two levels. The Entry tests give launcherMain
 * recording steps and compare the order of calls, so nothing real runs. The NormalRun tests call
 * runWindowsApp itself on a FakePlatform and then read back its files, logs and message boxes.
 */
#include "launcher-src/entry.h"

#include <gtest/gtest.h>

#include "launcher-src/run_app.h"
#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using testing::FakeOperation;
using testing::FakePlatform;

const std::string bootstrapLogPath = R"(C:\Users\anna\AppData\Local\Temp\zivurerored-bootstrap.log)";

// Records which way a start went.
struct Route {
  std::vector<std::string> calls;
  bool helperStarted = false;
  // The lambdas hold a pointer to this Route, so it must outlive the returned steps. helperStarted
  // is read when the schedule step runs, not when steps() is called. The apply step fails on
  // purpose, which lets the tests see that a failure leaves the exit code at 0.
  EntrySteps steps() {
    return {[this](LauncherContext&, const std::string& target) -> Status {
              calls.push_back("apply[" + target + "]");
              return Error("Zielpfad fuer Launcher-Update fehlt");
            },
            [this](LauncherContext&) {
              calls.push_back("schedule");
              return helperStarted;
            },
            [this](LauncherContext&) { calls.push_back("run"); },
            [this](LauncherContext&) { calls.push_back("tell"); }};
  }
};

TEST(Entry, RoutesByTheFirstArgument) {
  struct Case {
    std::vector<std::string> arguments;
    bool helperStarted;
    std::vector<std::string> calls;
  };
  // The argument must match in full and stand first: the form with "=C:\x" and the one behind
  // "--irgendwas" both take the ordinary way. The last two cases set helperStarted to true so that
  // a wrong call to schedule would show: the route would end in "schedule" without "run".
  const Case cases[] = {
      {{}, false, {"schedule", "run"}},
      {{}, true, {"schedule"}},
      {{"--apply-staged-launcher"}, false, {"apply[]"}},
      {{"--apply-staged-launcher", R"(C:\Program Files\zivurerored.exe)", "x"}, false,
       {R"(apply[C:\Program Files\zivurerored.exe])"}},
      {{"--apply-staged-launcher=C:\\x"}, false, {"schedule", "run"}},
      {{"--irgendwas", "--apply-staged-launcher"}, false, {"schedule", "run"}},
      // From a helper that gave up: no second hand-over, which would wait for the same lock.
      {{"--staged-launcher-blocked"}, true, {"tell", "run"}},
      {{"--skip-staged-launcher"}, true, {"run"}},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    LauncherContext context(platform);
    // A new Route for each case keeps the calls of one case out of the next.
    Route route;
    route.helperStarted = c.helperStarted;
    EXPECT_EQ(launcherMain(context, c.arguments, route.steps()), 0);
    EXPECT_EQ(route.calls, c.calls);
  }
}

TEST(Entry, UpdateHelperFailureOnlyReachesTheBootstrapLog) {
  FakePlatform platform;
  LauncherContext context(platform);
  Route route;
  EXPECT_EQ(launcherMain(context, {"--apply-staged-launcher"}, route.steps()), 0);
  // The whole content is compared, so a second line in the bootstrap log would fail the test too.
  EXPECT_EQ(platform.contentOf(bootstrapLogPath),
            "[2025-03-01T14:05:07+01:00] FEHLER beim Aktivieren des Launcher-Updates: Zielpfad fuer Launcher-Update fehlt\r\n");
  EXPECT_TRUE(platform.messageBoxes.empty());
}

class NormalRun : public ::testing::Test {
 protected:
  // The payload carries the same version as the context, 1.1.5, and holds none of the program
  // files a complete project needs, so each run here counts as a first install.
  NormalRun() {
    platform.addPayloadDirectory("embedded_payload");
    platform.addPayloadFile("embedded_payload/VERSION.txt", "1.1.5\n");
  }
  const std::string root = R"(C:\Users\anna\AppData\Local\zivurerored)";
  FakePlatform platform;
  LauncherContext context{platform, "1.1.5"};
};

TEST_F(NormalRun, PreparesTheRootAndTheLauncherLogBeforeTheSession) {
  // No wsl.exe on this fake system: the distribution counts as missing and the user declines
  // the setup, which ends the run right after the preparation.
  runWindowsApp(context);
  EXPECT_EQ(context.projectRoot, root);
  EXPECT_EQ(context.logFolder, root + R"(\logs)");
  // The run fills projectRoot and logFolder and leaves them set, while the log is opened and
  // closed again within it.
  EXPECT_EQ(context.launcherLog, nullptr) << "closed at the end of the run";
  EXPECT_EQ(platform.contentOf(bootstrapLogPath),
            "[2025-03-01T14:05:07+01:00] ZivurErored.exe gestartet; Version 1.1.5; Windows-GUI-Modus\r\n");
  const std::string log = platform.contentOf(root + R"(\logs\launcher-exe.log)").value_or("");
  EXPECT_TRUE(log.starts_with("[2025-03-01T14:05:07+01:00] ZivurErored 1.1.5 gestartet; Windows-GUI-/Edge-App-Modus; "
                              "Programmordner=C:\\Users\\anna\\AppData\\Local\\zivurerored\r\n"))
      << log;
  // Matching starts at the bracket that closes the time stamp, so the time of this last line is
  // left open.
  EXPECT_TRUE(log.ends_with("] Ersteinrichtung vom Benutzer auf spaeter verschoben.\r\n")) << log;
  ASSERT_EQ(platform.messageBoxes.size(), 1u);
  EXPECT_EQ(platform.messageBoxes[0].title, "ZivurErored erstmals einrichten");
  EXPECT_TRUE(platform.isFile(root + R"(\zivurerored.exe)"));
}

TEST_F(NormalRun, RootOrLogFolderFailureIsShownBeforeAnyLauncherLog) {
  struct Case {
    const char* name;
    void (*arrange)(FakePlatform&, const std::string& root);
    std::string text;
  };
  // The first case fails while the install folder is made, so the text carries the prefix added by
  // prepareProductInstallDir. The second gets past that step and fails at the log folder, whose
  // error is shown without a prefix.
  const Case cases[] = {
      {"install folder cannot be created",
       [](FakePlatform& p, const std::string& r) { p.failOn(FakeOperation::createDirectories, r, Error("mkdir: voll")); },
       "ZivurErored-Installationsordner kann nicht angelegt werden: mkdir: voll"},
      {"log folder is a file", [](FakePlatform& p, const std::string& r) { p.addFile(r + R"(\logs)", "x"); },
       R"(mkdir C:\Users\anna\AppData\Local\zivurerored\logs: not a directory)"},
  };
  for (const Case& c : cases) {
    FakePlatform fresh;
    fresh.addPayloadFile("embedded_payload/VERSION.txt", "1.1.5\n");
    c.arrange(fresh, root);
    LauncherContext freshContext(fresh, "1.1.5");
    runWindowsApp(freshContext);
    // ASSERT rather than EXPECT, because the next lines index the first message box, which must
    // exist.
    ASSERT_EQ(fresh.messageBoxes.size(), 1u) << c.name;
    EXPECT_EQ(fresh.messageBoxes[0].title, "ZivurErored konnte nicht starten");
    EXPECT_EQ(fresh.messageBoxes[0].text, c.text);
    EXPECT_EQ(fresh.messageBoxes[0].flags, 0x10u);
    EXPECT_FALSE(fresh.isFile(root + R"(\logs\launcher-exe.log)")) << c.name;
  }
}

// A launcher log that cannot be opened is no reason to stop: the run still reaches the setup
// question, and no box tells of the log.
TEST_F(NormalRun, GoesOnWithoutALauncherLog) {
  platform.failOn(FakeOperation::openAppend, root + R"(\logs\launcher-exe.log)", Error("gesperrt"));
  runWindowsApp(context);
  EXPECT_EQ(platform.messageBoxes.size(), 1u) << "only the setup question";
  EXPECT_EQ(context.projectRoot, root);
  EXPECT_FALSE(platform.isFile(root + R"(\logs\launcher-exe.log)"));
}

}  // namespace
}  // namespace launcher
