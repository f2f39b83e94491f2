/*
 * Tests the app window code against a fake platform whose files, windows, command lines and clock
 * are plain data. Time moves when the code under test sleeps, and the afterSleep hook changes the
 * windows at chosen moments, so waits of many seconds run without real delay. Scripted children
 * supply the result of each PowerShell run, and the recorded commands, close requests, sleeps and
 * log text are compared afterwards. Children have to be queued before the call that starts a
 * process. The last tests read the encoded script back or compare it with fixed base64 text.
 */
#include "launcher-src/app_window.h"

#include <gtest/gtest.h>

#include "launcher-src/log.h"
#include "launcher-src/text.h"
#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeChild;
using testing::FakePlatform;

// Base64 decoding and UTF-16LE to UTF-8, to read back what the launcher hands to PowerShell.
std::string decodeEncodedCommand(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data; bits still held at that point are filler and are dropped.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    // Each character adds 6 bits and a byte leaves as soon as 8 are there. "YQ" holds 12 bits: the
    // upper 8 are 0x61, the letter a, and the other 4 stay behind.
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  std::string utf8;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first, so 61 00 is read as 0x0061.
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    // A high surrogate is joined with the unit after it: 0xD834 and 0xDD1E give 0x10000 + (0x34 <<
    // 10) + 0x11E = 0x1D11E. The extra step of 2 skips the low half, which must not be decoded
    // again.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                           (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendUtf8(utf8, unit);
  }
  return utf8;
}

// A project whose user folder has a typographic apostrophe, the system programs present and the
// launcher log open. Process 100 is Edge on the app profile, 200 Explorer, 300 an editor and
// 400 Edge on the user's own profile.
class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together with the file added next, this lets the launcher find its PowerShell program; the
    // tests expect exactly that path to be started.
    platform.environment["SystemRoot"] = R"(C:\Windows)";
    platform.addFile(powerShell, "MZ");
    context.projectRoot = root;
    context.logFolder = root + R"(\logs)";
    platform.addDirectory(context.logFolder);
    platform.addDirectory(root + R"(\.runtime)");
    // The log must be open before a test runs, since many expectations read its text.
    ASSERT_TRUE(openLauncherLog(context).ok());
    // The user folder is in capitals here but not in the profile constant, so ownership is found
    // only if letter case is ignored. The apostrophe's UTF-8 bytes must come through the lowering
    // unchanged.
    platform.commandLines[100] = R"("C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe" --app=http://127.0.0.1:50123/ )"
                                 R"(--user-data-dir=C:\USERS\O’BRIEN\AppData\Local\zivurerored\browser-profile\zivurerored-app)";
    platform.commandLines[200] = R"(C:\Windows\Explorer.EXE)";
    // Names the project root but not the profile folder, so this editor must not count as an
    // owner.
    platform.commandLines[300] = R"("C:\Windows\notepad.exe" )" + root + R"(\ZIVURERORED-DIAGNOSE.txt)";
    platform.commandLines[400] = R"("C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe" --profile-directory=Default)";
  }
  std::string log() const { return platform.contentOf(context.logFolder + R"(\launcher-exe.log)").value_or(""); }
  // The end of the line prefix and the CR LF are part of the search, so the message must fill the
  // rest of its line and a mere fragment doesn't match.
  bool logged(const std::string& line) const { return log().find("] " + line + "\r\n") != std::string::npos; }
  std::string marker(const char* name) const { return root + R"(\.runtime\)" + name; }
  // A window that meets both conditions for closing: the title has the word and process 100 runs
  // on the app profile.
  static TopLevelWindow studio(std::uint64_t handle = 1) { return {handle, "ZivurErored startet", 100}; }
  // The steady time since the start of the test.
  milliseconds elapsed() const { return platform.steady - start; }

  const std::string root = R"(C:\Users\O’Brien\AppData\Local\zivurerored)";
  const std::string profile = root + R"(\browser-profile\zivurerored-app)";
  const std::string powerShell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  FakePlatform platform;
  LauncherContext context{platform};
  // Declared after platform, because members are initialised in this order and the value is read
  // from it; the same holds for context.
  const milliseconds start = platform.steady;
};

TEST_F(AppWindow, ProfileDirectoryAndEdgeCandidates) {
  EXPECT_EQ(appProfileDirectory(context), profile);

  const std::string edge = R"(\Microsoft\Edge\Application\msedge.exe)";
  EXPECT_EQ(locateEdge(context), "") << "nothing installed";
  // Relies on the fake platform's own LOCALAPPDATA, which the test doesn't set.
  platform.addFile(R"(C:\Users\anna\AppData\Local)" + edge, "MZ");
  EXPECT_EQ(locateEdge(context), R"(C:\Users\anna\AppData\Local)" + edge) << "only LOCALAPPDATA has it";

  platform.environment["ProgramFiles"] = R"(C:\Program Files)";
  // A directory with the name of the program must be passed over, although its path exists.
  platform.addDirectory(R"(C:\Program Files)" + edge);
  platform.environment["ProgramFiles(x86)"] = "";
  EXPECT_EQ(locateEdge(context), R"(C:\Users\anna\AppData\Local)" + edge) << "a folder and an empty variable do not count";

  platform.environment["ProgramFiles(x86)"] = R"(C:\Program Files (x86))";
  platform.addFile(R"(C:\Program Files (x86))" + edge, "MZ");
  EXPECT_EQ(locateEdge(context), R"(C:\Program Files (x86))" + edge) << "ProgramFiles(x86) comes first";
}

TEST_F(AppWindow, AnyTitledWindowCountsButOnlyTheProfilesWindowsAreClosed) {
  platform.windows = {{5, "", 100}, {6, "Neuer Tab - Microsoft Edge", 100}, {2, "zivurerored", 200}};
  EXPECT_TRUE(hasVisibleZivurEroredWindow(context)) << "an Explorer window on the install folder counts";
  // Drops the Explorer window and leaves one without a title and one without the word, both of
  // process 100.
  platform.windows.resize(2);
  EXPECT_FALSE(hasVisibleZivurEroredWindow(context)) << "windows without the word or without title do not";

  platform.windows = {
      studio(1),
      {2, "zivurerored", 200},
      {3, "ZIVURERORED-DIAGNOSE.txt - Editor", 300},
      {4, "ZivurErored – Studio - Persönlich - Microsoft Edge", 400},
      {5, "", 100},
      {7, "ZivurErored", 100},
      {8, "ZivurErored", 0},
      {9, "ZivurErored Studio", 100},
  };
  // The fake refuses the request to window 9, which otherwise qualifies, so it must be missing
  // from the count.
  platform.refusedCloses = {9};
  // Just 1 and 7 are left: 2, 3 and 4 belong to processes outside the profile, 5 has no title, 8
  // has no process id and 9 refuses.
  EXPECT_EQ(closeZivurEroredWindows(context, profile), 2);
  EXPECT_EQ(platform.closeRequests, (std::vector<std::uint64_t>{1, 7}));
}

TEST_F(AppWindow, WaitSucceedsWhenEdgeHandsTheWindowOverAfterItsStartProcessEnded) {
  OneShot<Status> edgeDone;
  // The start process has ended well before the first look, which must not stop the wait.
  edgeDone.send(Status());
  platform.afterSleep = [&] {
    // The window appears long after that end, as when another browser process opens it.
    if (elapsed() >= seconds(10)) platform.windows = {studio()};
  };
  ASSERT_TRUE(waitForZivurEroredWindow(context, seconds(45), edgeDone).ok());
  EXPECT_EQ(elapsed(), seconds(10));
  // Ten seconds in steps of 250 ms are 40 pauses; the look after the last one finds the window.
  EXPECT_TRUE(platform.sleeps.size() == 40u && platform.sleeps.back() == milliseconds(250));
  const std::string handOver =
      "Edge-Startprozess hat die Steuerung beendet; pruefe weiter auf das eigentliche Browserfenster.";
  const std::string confirmed = "Sichtbares ZivurErored-Edge-App-Fenster wurde bestaetigt.";
  ASSERT_TRUE(logged(handOver) && logged(confirmed)) << log();
  // The end of the start process must be logged before the window is confirmed.
  EXPECT_LT(log().find(handOver), log().find(confirmed));
  EXPECT_EQ(log().find(handOver), log().rfind(handOver)) << "the end is reported once";
}

TEST_F(AppWindow, WaitTimeOutTellsWhetherEdgeFailed) {
  struct Case {
    // Without a value nothing is sent, so the start process counts as still running.
    std::optional<Status> edgeEnd;
    milliseconds limit;
    std::string error;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {std::nullopt, seconds(45),
       "innerhalb von 45s wurde kein sichtbares ZivurErored-App-Fenster erkannt. Das Studio wurde nicht freigegeben", ""},
      {Status(), milliseconds(720400),
       "innerhalb von 12m0s wurde kein sichtbares ZivurErored-App-Fenster erkannt. Das Studio wurde nicht freigegeben",
       "Edge-Startprozess hat die Steuerung beendet; pruefe weiter auf das eigentliche Browserfenster."},
      {Status(Error("exit status 13")), seconds(45),
       "Edge hat kein sichtbares ZivurErored-App-Fenster geoeffnet (Edge-Prozessmeldung: exit status 13)",
       "Edge-Startprozess endete mit exit status 13; pruefe weiter auf ein durch Edge uebergebenes App-Fenster."},
  };
  for (const Case& c : cases) {
    OneShot<Status> edgeDone;
    if (c.edgeEnd) edgeDone.send(*c.edgeEnd);
    // A visible window without the word must not end the wait.
    platform.windows = {{2, "Explorer", 200}};
    // The clock runs on from case to case, so each one measures from its own start.
    const milliseconds before = platform.steady;
    Status waited = waitForZivurEroredWindow(context, c.limit, edgeDone);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().message(), c.error);
    EXPECT_GE(platform.steady - before, c.limit);
    // The wait may overrun by less than one pause: 720400 ms is passed at the 2882nd pause, at
    // 720500 ms.
    EXPECT_LT(platform.steady - before, c.limit + milliseconds(250));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine)) << log();
    }
  }
}

TEST_F(AppWindow, WatcherSurvivesAShortGapAndEndsThreeSecondsAfterTheWindowWent) {
  // Shown from 1 s, missing from 5 s to 7 s, back, gone for good from 12 s.
  platform.afterSleep = [&] {
    // With looks every 60 ms the first gap is noticed at 5040 ms and over at 7020 ms. That is 1980
    // ms, below the limit of 3000 ms, so the watch has to go on.
    const milliseconds t = elapsed();
    const bool shown = t >= seconds(1) && (t < seconds(5) || t >= seconds(7)) && t < seconds(12);
    platform.windows = shown ? std::vector<TopLevelWindow>{studio()} : std::vector<TopLevelWindow>{};
  };
  // One scripted child is enough, as the short gap must not start the script.
  platform.children.push_back(FakeChild::ending(0, "ZIVURERORED_EDGE_PROFILE_CLOSED\r\n"));
  OneShotClose windowClosed;
  watchZivurEroredWindowClosed(context, windowClosed, profile);

  EXPECT_TRUE(windowClosed.isClosed());
  EXPECT_GE(elapsed(), seconds(15));
  // The final gap begins at 12 s and the limit adds 3 s; the 120 ms leave room for two pauses.
  EXPECT_LE(elapsed(), seconds(15) + milliseconds(120));
  EXPECT_EQ(platform.sleeps.front(), milliseconds(60));
  ASSERT_EQ(platform.started.size(), 1u) << "the profile's processes are ended once";
  EXPECT_EQ(platform.started[0].command.program, powerShell);
  EXPECT_TRUE(logged("Das dedizierte ZivurErored-Fenster ist geschlossen; starte die kontrollierte Prozessbeendigung."));
  EXPECT_TRUE(logged("Edge-Profil-Beendigung: ZIVURERORED_EDGE_PROFILE_CLOSED")) << log();
  // The window went by itself, so no close request is due on this path.
  EXPECT_TRUE(platform.closeRequests.empty());
}

TEST_F(AppWindow, QuitMarkerActsAtOnceEvenBeforeTheWindowWasSeen) {
  // The quit marker has to come first: the force-stop marker stays in place after its round and
  // would be present in the other one too.
  for (const char* present : {"quit.request", "force-stop.request"}) {
    SCOPED_TRACE(present);
    platform.addFile(marker(present), "");
    platform.windows = {studio(1), {2, "zivurerored", 200}};
    // Exit code 2 makes the cleanup fail, yet the watcher must still signal the close and log a
    // warning.
    platform.children.push_back(FakeChild::ending(2, "ZIVURERORED_EDGE_REMAINING=1\r\n"));
    platform.sleeps.clear();
    platform.closeRequests.clear();
    OneShotClose windowClosed;
    watchZivurEroredWindowClosed(context, windowClosed, profile);

    EXPECT_TRUE(windowClosed.isClosed());
    // The marker is found on the first look, before the first pause.
    EXPECT_TRUE(platform.sleeps.empty()) << "no waiting for a window";
    EXPECT_FALSE(platform.isFile(marker("quit.request")));
    // The Explorer window has the word in its title but gets no request.
    EXPECT_EQ(platform.closeRequests, (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(logged("Beenden wurde angefordert; schließe das ZivurErored-App-Fenster und dessen dediziertes "
                       "Browser-Profil."));
    EXPECT_TRUE(logged("WM_CLOSE an 1 sichtbare ZivurErored-Fenster gesendet."));
    EXPECT_TRUE(logged("WARNUNG: Edge-Profil konnte im Beenden-Watcher nicht vollständig geschlossen werden: "
                       "Edge-Prozesse des ZivurErored-Profils konnten nicht vollständig beendet werden: exit status 2"))
        << log();
  }
  EXPECT_TRUE(platform.isFile(marker("force-stop.request"))) << "the force-stop marker is left for the run flow";
}

TEST_F(AppWindow, ProfileStopRunsTheScriptWithThePathOutsideItsText) {
  platform.children.push_back(FakeChild::ending(0, "\r\nZIVURERORED_EDGE_PROFILE_CLOSED\r\n"));
  // The mixed separators at the end must be cut off, so that the script receives the plain profile
  // path expected below.
  ASSERT_TRUE(terminateEdgeProfileProcesses(context, profile + R"(\/\)").ok());
  ASSERT_EQ(platform.started.size(), 1u);
  const auto& run = platform.started[0];
  EXPECT_TRUE(run.waited);
  EXPECT_EQ(run.limit, seconds(12));
  EXPECT_TRUE(run.command.hidden);
  EXPECT_EQ(run.command.program, powerShell);
  ASSERT_EQ(run.command.arguments.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(run.command.arguments.begin(), run.command.arguments.begin() + 4),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  // The path travels in the environment alone; the decoded script below must contain the
  // variable's name and not the folder.
  EXPECT_EQ(run.command.extraEnvironment,
            (std::vector<std::pair<std::string, std::string>>{{"ZIVURERORED_EDGE_PROFILE", profile}}));
  // The fifth argument is read back to text, which checks the encoding along with the script's
  // contents.
  const std::string script = decodeEncodedCommand(run.command.arguments[4]);
  EXPECT_TRUE(script.starts_with("# Ends every Microsoft Edge process")) << script.substr(0, 40);
  EXPECT_NE(script.find("$env:ZIVURERORED_EDGE_PROFILE"), std::string::npos);
  EXPECT_NE(script.find("exit 2"), std::string::npos);
  // Carriage returns must be gone before the script is encoded.
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_EQ(script.find("O’Brien"), std::string::npos);
  EXPECT_TRUE(logged("Edge-Profil-Beendigung: ZIVURERORED_EDGE_PROFILE_CLOSED")) << log();

  // A run that times out has its own message instead of the general one with an exit status.
  platform.children.push_back(FakeChild::timingOut());
  Status slow = terminateEdgeProfileProcesses(context, profile);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "Edge-Profil reagiert nicht innerhalb von 12 Sekunden");

  platform.children.push_back(FakeChild::ending(0, ""));
  const std::size_t lines = log().size();
  ASSERT_TRUE(terminateEdgeProfileProcesses(context, "relativ").ok());
  // A relative profile is made absolute first, here against the fake's current folder, because the
  // script gets only this value.
  EXPECT_EQ(platform.started.back().command.extraEnvironment[0].second, R"(C:\Users\anna\relativ)");
  EXPECT_EQ(log().size(), lines) << "no output, no log line";
}

TEST(EncodedCommand, IsBase64OfUtf16LittleEndian) {
  // Covers two-byte letters, a typographic apostrophe and a character beyond 0xFFFF, which needs a
  // surrogate pair.
  EXPECT_EQ(encodePowerShellCommand("Write-Output 'Grüße ’x’ \xF0\x9D\x84\x9E'"),
            "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAEcAcgD8AN8AZQAgABkgeAAZICAANNge3ScA");
  // Two letters become the four bytes 61 00 62 00: the first three fill one group and the last
  // needs two padding signs.
  EXPECT_EQ(encodePowerShellCommand("ab"), "YQBiAA==");
  EXPECT_EQ(encodePowerShellCommand(""), "");
}

}  // namespace
}  // namespace launcher
