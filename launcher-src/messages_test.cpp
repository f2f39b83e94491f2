/*
 * Drives the failure dialog and folder opening through a fake platform that records message boxes,
 * shown folders and standard output, and that can be told which answers to give and which
 * operations to fail. The launcher log is really opened on the fake, so the tests can also compare
 * what was logged.
 */
#include "launcher-src/messages.h"

#include <gtest/gtest.h>

#include "launcher-src/log.h"
#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using testing::FakeOperation;
using testing::FakePlatform;

// Starts each test with an existing log folder and an open launcher log. The members are
// initialized in declaration order, so platform must stay above context, which is constructed from
// it.
class FailureDialog : public ::testing::Test {
 protected:
  FailureDialog() {
    // The folder has to exist before openLauncherLog puts its file there.
    platform.addDirectory(logs);
    context.projectRoot = R"(C:\Users\anna\AppData\Local\zivurerored)";
    context.logFolder = logs;
    EXPECT_TRUE(openLauncherLog(context).ok());
  }
  // A log that cannot be read counts as empty, so the comparison fails with a readable difference
  // instead of an access to a missing value.
  std::string launcherLog() { return platform.contentOf(logs + R"(\launcher-exe.log)").value_or(""); }

  const std::string logs = R"(C:\Users\anna\AppData\Local\zivurerored\logs)";
  FakePlatform platform;
  LauncherContext context{platform};
};

TEST_F(FailureDialog, TextIsExact) {
  showWindowsFailure(context, "ZivurErored konnte nicht gestartet werden", Error("Port 8787 belegt"));
  ASSERT_EQ(platform.messageBoxes.size(), 1u);
  const auto& box = platform.messageBoxes[0];
  EXPECT_EQ(box.title, "ZivurErored");
  // The flags showWindowsFailure passes as messageBoxErrorYesNo.
  EXPECT_EQ(box.flags, 0x14u);
  EXPECT_EQ(box.text,
            "ZivurErored konnte nicht gestartet werden\r\n"
            "\r\n"
            "Port 8787 belegt\r\n"
            "\r\n"
            "Protokolle:\r\n"
            "C:\\Users\\anna\\AppData\\Local\\zivurerored\\logs\\launcher-exe.log\r\n"
            "C:\\Users\\anna\\AppData\\Local\\zivurerored\\logs\\launcher-bootstrap.log\r\n"
            "C:\\Users\\anna\\AppData\\Local\\zivurerored\\logs\\launcher-wsl-console.log\r\n"
            "C:\\Users\\anna\\AppData\\Local\\zivurerored\\logs\\acestep-api.log\r\n"
            "\r\n"
            "Ja: Protokollordner oeffnen\r\n"
            "Nein: Schliessen");
  EXPECT_EQ(launcherLog(), "[2025-03-01T14:05:07+01:00] ZivurErored konnte nicht gestartet werden: Port 8787 belegt\r\n");
  // No answer was queued, so the fake's default applies and openPath must not run.
  EXPECT_TRUE(platform.shownFolders.empty()) << "the default answer is No";
}

TEST_F(FailureDialog, TextWithNulReachesTheBoxAsNullPointer) {
  // The explicit length is needed because a plain literal would end at the NUL: 6 + 1 + 4 = 11
  // bytes.
  showWindowsFailure(context, "Titel", Error(std::string("kaputt\0hier", 11)));
  ASSERT_EQ(platform.messageBoxes.size(), 1u);
  EXPECT_EQ(platform.messageBoxes[0].title, "ZivurErored") << "the caption stays";
  EXPECT_EQ(platform.messageBoxes[0].text, std::nullopt);

  // The reverse case: an unusable title becomes null while the text arrives. With no queued answer
  // the fake returns 7.
  EXPECT_EQ(showWindowsMessage(context, std::string("a\0b", 3), "Text", 0x10), 7);
  EXPECT_EQ(platform.messageBoxes[1].title, std::nullopt);
  EXPECT_EQ(platform.messageBoxes[1].text, "Text");
}

TEST_F(FailureDialog, YesCreatesAMissingLogFolderAndOpensIt) {
  // The launcher log stays open on its handle; the folder named in the dialog is missing.
  context.logFolder = R"(C:\Users\anna\AppData\Local\zivurerored\logs2)";
  // 6 is the Yes answer, which sends showWindowsFailure on to openPath with the changed folder.
  platform.answers.push_back(6);
  showWindowsFailure(context, "T", Error("X"));
  EXPECT_TRUE(platform.isDirectory(context.logFolder));
  EXPECT_EQ(platform.shownFolders, std::vector<std::string>{context.logFolder});
  // Searched for rather than compared whole, because the log also holds the "T: X" line written
  // before the dialog.
  EXPECT_NE(launcherLog().find("Ordner geoeffnet: C:\\Users\\anna\\AppData\\Local\\zivurerored\\logs2\r\n"),
            std::string::npos);
}

TEST_F(FailureDialog, OpenPathFailuresAreOnlyRecorded) {
  const std::string blocked = R"(C:\blockiert)";
  // The path does not exist in the fake, so openPath tries to create it and has to stop there
  // without calling showFolder.
  platform.failOn(FakeOperation::createDirectories, blocked, Error("mkdir C:\\blockiert: Zugriff verweigert"));
  openPath(context, blocked);
  // This folder exists from the fixture, so creation is skipped and the second failure comes from
  // showFolder alone.
  platform.failOn(FakeOperation::showFolder, logs, Error("explorer fehlt"));
  openPath(context, logs);

  EXPECT_TRUE(platform.shownFolders.empty());
  EXPECT_TRUE(platform.messageBoxes.empty());
  EXPECT_EQ(launcherLog(),
            "[2025-03-01T14:05:07+01:00] Ordner kann nicht geoeffnet werden: mkdir C:\\blockiert: Zugriff verweigert\r\n"
            "[2025-03-01T14:05:07+01:00] Explorer konnte nicht gestartet werden: explorer fehlt\r\n");
  // Each failure appears in both places, but the console form has no timestamp and puts the error
  // on its own line.
  EXPECT_EQ(platform.standardOutput,
            "\r\nFEHLER: Ordner kann nicht geoeffnet werden\r\nmkdir C:\\blockiert: Zugriff verweigert\r\n"
            "\r\nFEHLER: Explorer konnte nicht gestartet werden\r\nexplorer fehlt\r\n");
}

TEST_F(FailureDialog, NoEnvironmentVariableAnswersForTheUser) {
  // Earlier builds let this variable print the box and answer it; the box must reach the user
  // whatever the environment holds.
  platform.environment["ZIVURERORED_TEST_MESSAGE_ANSWER"] = "6";
  // Differs from the 6 in the environment, so a result of 7 can only have come from the box.
  platform.answers.push_back(7);
  EXPECT_EQ(showWindowsMessage(context, "ZivurErored konnte nicht starten", "Fehlertext", 0x10), 7);
  ASSERT_EQ(platform.messageBoxes.size(), 1u);
  EXPECT_EQ(platform.messageBoxes[0].text, "Fehlertext");
  EXPECT_EQ(platform.standardOutput, "");
}

}  // namespace
}  // namespace launcher
