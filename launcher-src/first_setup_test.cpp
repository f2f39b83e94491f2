/*
 * Tests the decoding of the WSL list, the check of batch names and the Windows setup. The first
 * two are plain tables over pure functions. The setup tests build a SetupMachine, a fake platform
 * with a complete project tree and an open launcher log, then either script the installer's
 * outcome or damage one thing, and read back what was started and logged. The query loop in
 * isDistroRegistered is not called here.
 */
#include "launcher-src/first_setup.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "launcher-src/log.h"
#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using testing::FakeChild;
using testing::FakeOperation;
using testing::FakePlatform;

TEST(WslListDecoding, ReadsUtf16LittleEndianUnitsAndDropsNulAndByteOrderMarks) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes: a std::string made from a plain literal would end at the
  // first one. Literals are split after \xFE because a following A or B would otherwise be read as
  // a further hex digit.
  const std::vector<Case> cases = {
      {"byte-order mark and CR LF", "\xFF\xFE" "A\0b\0\r\0\n\0"s, "Ab\r\n"},
      {"NUL units inside and at the end", "A\0\0\0B\0\0\0"s, "AB"},
      {"a byte-order mark in the middle", "A\0\xFF\xFE" "B\0"s, "AB"},
      {"odd trailing byte ignored", "A\0B"s, "A"},
      {"non-ASCII unit as UTF-8", "\xE4\0\xAC\x20"s, "\xC3\xA4\xE2\x82\xAC"},
      {"empty and single byte", "\xFF"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the non-ASCII case the units 0x00E4 and 0x20AC become two and three bytes of UTF-8.
    EXPECT_EQ(decodeWslListOutput(c.bytes), c.text);
  }
}

TEST(BatchArgs, AcceptsOnlyABareCmdOrBatName) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The refused names fall into two groups with different messages. Separators, a drive colon and
  // the empty name fail the check for a bare name; the others pass it and fail on the text after
  // their last dot, as "a.cmd & calc.exe" does with ".exe".
  const std::vector<Case> cases = {
      {"INSTALL_ZIVURERORED.cmd", ""},
      {"SETUP.BAT", ""},
      {"x.Cmd", ""},
      {R"(..\INSTALL_ZIVURERORED.cmd)", R"(ungueltiger Batch-Dateiname: "..\\INSTALL_ZIVURERORED.cmd")"},
      {"C:INSTALL.cmd", R"(ungueltiger Batch-Dateiname: "C:INSTALL.cmd")"},
      {"tools/install.cmd", R"(ungueltiger Batch-Dateiname: "tools/install.cmd")"},
      {"", R"(ungueltiger Batch-Dateiname: "")"},
      {"setup.exe", R"(nur .cmd- und .bat-Dateien sind erlaubt: "setup.exe")"},
      {"setup.cmd.exe", R"(nur .cmd- und .bat-Dateien sind erlaubt: "setup.cmd.exe")"},
      {"cmd", R"(nur .cmd- und .bat-Dateien sind erlaubt: "cmd")"},
      {"a.cmd & calc.exe", R"(nur .cmd- und .bat-Dateien sind erlaubt: "a.cmd & calc.exe")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = batchArgs(c.name);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists on success
      // alone.
      ASSERT_TRUE(args.ok()) << args.error().message();
      EXPECT_EQ(*args, (std::vector<std::string>{"/D", "/C", "call", c.name}));
    } else {
      ASSERT_FALSE(args.ok());
      EXPECT_EQ(args.error().message(), c.error);
    }
  }
}

// A project root with everything the setup needs and an open launcher log.
struct SetupMachine {
  SetupMachine() {
    // The wrapper and the nine files the setup requires. When that list grows, this one must
    // follow, or the success case fails on a missing file.
    for (const char* file : {"INSTALL_ZIVURERORED.cmd", "app/main", "app/static/index.html", "requirements.txt",
                             "tools/install_wsl.sh", "tools/install_windows.ps1", "tools/diagnose_windows.ps1",
                             "tools/start_wsl.sh", "tools/launcher", "tools/extract_acestep"}) {
      std::string path = root + "\\" + file;
      // The names are written with slashes as in the setup's own list, while the fake files are
      // stored under Windows paths like the root.
      std::replace(path.begin(), path.end(), '/', '\\');
      platform.addFile(path, "x");
    }
    platform.addDirectory(root + R"(\logs)");
    context.projectRoot = root;
    context.logFolder = root + R"(\logs)";
    // Opened last, once the log folder exists and the context knows its path.
    EXPECT_TRUE(openLauncherLog(context).ok());
  }
  std::string log() const { return platform.contentOf(root + R"(\logs\launcher-exe.log)").value_or(""); }
  // Matches a whole message, from the end of the time stamp to the line break, so a message that
  // merely begins with the wanted text does not count.
  bool logged(std::string_view line) const { return log().find("] " + std::string(line) + "\r\n") != std::string::npos; }

  const std::string root = R"(C:\Users\anna\AppData\Local\zivurerored)";
  FakePlatform platform;
  // Declared after the platform, to which it keeps a reference.
  LauncherContext context{platform};
};

TEST(WindowsSetup, RunsTheWrapperHiddenThroughSystemCmdAndAppendsItsOutputToTheSetupLog) {
  struct Case {
    std::string name;
    FakeChild installer;
    std::string error;  // empty: success
    std::string logLine;
  };
  // Each case scripts one outcome of the child and names the error and the log line that must
  // follow. The codes 1 and 23 show that the exit code is reported as it came, and the last case
  // that a failed start takes the same way as a failed installer.
  const std::vector<Case> cases = {
      {"success", FakeChild::ending(0, "INSTALLATION ERFOLGREICH ABGESCHLOSSEN.\r\n"), "",
       "Windows-Installer wurde erfolgreich beendet."},
      {"installer fails",
       FakeChild::ending(1, "INSTALLATION FEHLGESCHLAGEN. Exitcode: 1\r\n"),
       "Windows-Installer wurde nicht erfolgreich abgeschlossen: exit status 1",
       "Ersteinrichtung fehlgeschlagen: exit status 1"},
      {"odd exit code passed on", FakeChild::ending(23, "x"),
       "Windows-Installer wurde nicht erfolgreich abgeschlossen: exit status 23",
       "Ersteinrichtung fehlgeschlagen: exit status 23"},
      {"cmd.exe cannot start", FakeChild::failingToStart(Error("Zugriff verweigert")),
       "Windows-Installer wurde nicht erfolgreich abgeschlossen: Zugriff verweigert",
       "Ersteinrichtung fehlgeschlagen: Zugriff verweigert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupMachine m;
    const std::string setupLog = m.root + R"(\logs\setup-cmd.log)";
    // Earlier content is put in place so that the check further down can tell appending from
    // overwriting.
    m.platform.addFile(setupLog, "frueherer Lauf\r\n");
    // A cmd.exe in the project root must never be the one that runs.
    m.platform.addFile(m.root + R"(\cmd.exe)", "MZ");
    m.platform.children = {c.installer};

    Status result = runWindowsSetupFromExe(m.context);

    // An empty text stands for success, so one comparison covers both an unexpected failure and a
    // missing one.
    EXPECT_EQ(result.ok() ? "" : result.error().message(), c.error);
    // Must hold before the first element is read, and also shows that the setup starts a single
    // process.
    ASSERT_EQ(m.platform.started.size(), 1u);
    const auto& started = m.platform.started[0];
    EXPECT_EQ(started.command.program, R"(C:\Windows\System32\cmd.exe)");
    EXPECT_EQ(started.command.arguments, (std::vector<std::string>{"/D", "/C", "call", "INSTALL_ZIVURERORED.cmd"}));
    EXPECT_EQ(started.command.workingDirectory, m.root);
    EXPECT_TRUE(started.command.hidden);
    EXPECT_FALSE(started.waited) << "no time limit: started and waited for";
    EXPECT_TRUE(started.outputToFile);
    EXPECT_EQ(m.platform.contentOf(setupLog), "frueherer Lauf\r\n" + c.installer.output) << "appended, not replaced";
    EXPECT_TRUE(m.logged("Ersteinrichtung aus ZivurErored.exe verborgen gestartet; Ausgabe: " + setupLog)) << m.log();
    // Both log lines are looked for: the announcement, which is written even when cmd.exe then
    // fails to start, and the outcome.
    EXPECT_TRUE(m.logged(c.logLine)) << m.log();
  }
}

TEST(WindowsSetup, RefusesAnIncompleteTreeBeforeAnythingRuns) {
  struct Case {
    std::string name;
    std::function<void(SetupMachine&)> damage;
    std::string error;
  };
  // Each case damages one thing in an otherwise complete tree, so the error can be traced to it.
  // The last file of the list is included to show that the check runs to the end.
  const std::vector<Case> cases = {
      {"wrapper missing", [](SetupMachine& m) { (void)m.platform.removeFile(m.root + R"(\INSTALL_ZIVURERORED.cmd)"); },
       "Datei fehlt: C:\\Users\\anna\\AppData\\Local\\zivurerored\\INSTALL_ZIVURERORED.cmd"},
      {"start script is a folder",
       [](SetupMachine& m) {
         (void)m.platform.removeFile(m.root + R"(\tools\start_wsl.sh)");
         // The path still exists after this, so the test depends on the separate check for
         // folders.
         m.platform.addDirectory(m.root + R"(\tools\start_wsl.sh)");
       },
       "erforderliche Installationsdatei fehlt oder ist ungueltig: tools/start_wsl.sh: Pfad ist ein Ordner"},
      {"last file of the list missing",
       [](SetupMachine& m) { (void)m.platform.removeFile(m.root + R"(\tools\extract_acestep)"); },
       "erforderliche Installationsdatei fehlt oder ist ungueltig: tools/extract_acestep: "},
      {"studio server missing", [](SetupMachine& m) { (void)m.platform.removeFile(m.root + R"(\app\main)"); },
       "erforderliche Installationsdatei fehlt oder ist ungueltig: app/main: "},
      {"setup log cannot be opened",
       [](SetupMachine& m) {
         // The tree is complete here. Opening the setup log comes after all file checks but before
         // the first log message and the start, which is why the two checks at the end hold for
         // this case too.
         m.platform.failOn(FakeOperation::openAppend, m.root + R"(\logs\setup-cmd.log)", Error("Zugriff verweigert"));
       },
       "Installationsprotokoll konnte nicht geöffnet werden: Zugriff verweigert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupMachine m;
    c.damage(m);
    Status result = runWindowsSetupFromExe(m.context);
    ASSERT_FALSE(result.ok());
    // Compared as a prefix, because for a missing file the platform's own error text follows.
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    EXPECT_TRUE(m.platform.started.empty());
    // The launcher log must not announce a setup that did not begin.
    EXPECT_EQ(m.log().find("Ersteinrichtung"), std::string::npos) << m.log();
  }
}

}  // namespace
}  // namespace launcher
