/*
 * Checks the timestamp format and both logs against a fake platform with a settable clock and an
 * in-memory view of the written files. Expected texts are compared byte for byte, including CR LF
 * and UTF-8.
 */
#include "launcher-src/log.h"

#include <gtest/gtest.h>

#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using testing::FakePlatform;

TEST(Log, Rfc3339WithWholeSecondsAndZone) {
  struct Case {
    WallClock clock;
    const char* text;
  };
  // One instant is shown at three offsets: 13:05:07 UTC less 12600 seconds is 09:35:07. The other
  // rows cover a leap day, a year change and the epoch.
  const Case cases[] = {
      {{1740834307, 3600}, "2025-03-01T14:05:07+01:00"},
      {{1740834307, 0}, "2025-03-01T13:05:07Z"},
      {{1740834307, -12600}, "2025-03-01T09:35:07-03:30"},
      {{1709164800, 7200}, "2024-02-29T02:00:00+02:00"},
      {{1735689599, 3600}, "2025-01-01T00:59:59+01:00"},  // the offset moves the date across the year
      {{0, 0}, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRfc3339(c.clock), c.text);
}

TEST(Log, BootstrapLogAppendsOneCrLfLinePerCall) {
  FakePlatform platform;
  LauncherContext context(platform, "1.1.5");
  bootstrapLog(context, "Behalte extern aktualisierten Programmstand %s; Launcher-Payload ist %s", "1.2.0", "1.1.5");
  // Advancing the clock proves that each line takes its own time: 14:05:07, then 14:05:09.
  platform.clock.unixSeconds += 2;
  bootstrapLog(context, "Grüße %d", 2);
  EXPECT_EQ(platform.contentOf(R"(C:\Users\anna\AppData\Local\Temp\zivurerored-bootstrap.log)"),
            "[2025-03-01T14:05:07+01:00] Behalte extern aktualisierten Programmstand 1.2.0; Launcher-Payload ist 1.1.5\r\n"
            "[2025-03-01T14:05:09+01:00] Grüße 2\r\n");
}

TEST(Log, BootstrapLogThatCannotBeOpenedDropsTheLine) {
  FakePlatform platform;
  // The folder does not exist in the fake, so opening the file fails and the call must return
  // quietly.
  platform.temporaryFolder = R"(C:\gibt\es\nicht)";
  LauncherContext context(platform);
  bootstrapLog(context, "verloren");
  EXPECT_FALSE(platform.isFile(R"(C:\gibt\es\nicht\zivurerored-bootstrap.log)"));
}

TEST(Log, WriteLogOnlyWhileTheLauncherLogIsOpen) {
  FakePlatform platform;
  platform.addDirectory(R"(C:\root\logs)");
  LauncherContext context(platform);
  context.logFolder = R"(C:\root\logs)";
  // Of the three writes only the middle one may reach the file, because the context holds no
  // handle before opening or after closing.
  writeLog(context, "vor dem Oeffnen");
  ASSERT_TRUE(openLauncherLog(context).ok());
  writeLog(context, "Ordner geoeffnet: %s", R"(C:\root\logs)");
  closeLauncherLog(context);
  writeLog(context, "nach dem Schliessen");
  EXPECT_EQ(platform.contentOf(R"(C:\root\logs\launcher-exe.log)"),
            "[2025-03-01T14:05:07+01:00] Ordner geoeffnet: C:\\root\\logs\r\n");
  EXPECT_EQ(platform.pathsBelow(R"(C:\Users\anna\AppData\Local\Temp)").size(), 0u) << "nothing goes elsewhere";
}

}  // namespace
}  // namespace launcher
