/*
 * Drives the start, stop, port check, process-tree kill and marker functions against a fake
 * platform, so no real process, socket or clock is involved. A test queues scripted children,
 * calls one function and then compares the recorded command lines, limits, connects and log text
 * exactly. Queued children are consumed in the order of the starts, which is why a stop needs the
 * path conversion's answer ahead of the stop script's. Time is the fake's steady clock: it moves
 * on time-outs, sleeps and explicit additions, so limits of 8, 20 or 60 seconds can be checked
 * without waiting.
 */
#include "launcher-src/services.h"

#include <gtest/gtest.h>

#include "launcher-src/log.h"
#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeChild;
using testing::FakeOperation;
using testing::FakePlatform;
using Args = std::vector<std::string>;

// A project under a user folder whose name has a blank, the system programs in C:\Windows\System32
// and the launcher log open.
class Services : public ::testing::Test {
 protected:
  // The log folder has to exist before the log is opened, and both paths must be in the context by
  // then. The ASSERT ends the setup early, because many tests below read their evidence from that
  // log.
  void SetUp() override {
    platform.environment["SystemRoot"] = R"(C:\Windows)";
    platform.addFile(powerShell, "MZ");
    platform.addFile(wsl, "MZ");
    platform.addFile(taskkill, "MZ");
    platform.addFile(root + R"(\tools\start_windows.ps1)", "# start");
    context.projectRoot = root;
    context.logFolder = root + R"(\logs)";
    platform.addDirectory(context.logFolder);
    ASSERT_TRUE(openLauncherLog(context).ok());
  }
  // A missing log file reads as empty text, so a search in it fails as an ordinary expectation.
  std::string log() const { return platform.contentOf(context.logFolder + R"(\launcher-exe.log)").value_or(""); }
  // Answers the path conversion with `linuxRoot` and the stop script with `stop`.
  void script(std::string linuxRoot, FakeChild stop = FakeChild::ending(0)) {
    // The conversion is queued first because the stop starts wslpath before the script; swapped,
    // the script's output would be taken for the project path.
    platform.children.push_back(FakeChild::ending(0, std::move(linuxRoot)));
    platform.children.push_back(std::move(stop));
  }

  // The blank in the user name is deliberate: an argument split or quoted wrongly on the way would
  // no longer equal the expected list element.
  const std::string root = R"(C:\Users\anna maria\AppData\Local\zivurerored)";
  const std::string powerShell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  const std::string wsl = R"(C:\Windows\System32\wsl.exe)";
  const std::string taskkill = R"(C:\Windows\System32\taskkill.exe)";
  // Has to be declared before the context, which is built from it; members are initialised in the
  // order of their declaration.
  FakePlatform platform;
  LauncherContext context{platform};
};

TEST_F(Services, StartRunsTheScriptHiddenWithItsOutputInTheLauncherLog) {
  platform.children.push_back(FakeChild::ending(0, "Dienste starten …\n"));
  auto child = startAppServices(context);
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_EQ(platform.started.size(), 1u);
  const auto& start = platform.started[0];
  // The function returns while the script is still its caller's to wait for, so the fake must have
  // recorded a plain start and not a run to the end.
  EXPECT_FALSE(start.waited);
  EXPECT_EQ(start.command.program, powerShell);
  EXPECT_EQ(start.command.arguments,
            (Args{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", root + R"(\tools\start_windows.ps1)"}));
  EXPECT_EQ(start.command.workingDirectory, root);
  EXPECT_TRUE(start.command.hidden);
  EXPECT_TRUE(start.outputToFile);
  EXPECT_NE(log().find("Dienste starten …\n"), std::string::npos);
  EXPECT_NE(log().find("Windows-Dienststart verborgen ausgefuehrt: " + root + R"(\tools\start_windows.ps1)" + "\r\n"),
            std::string::npos);

  closeLauncherLog(context);
  // The script is started even without a log; only the redirection of its output depends on the
  // log being open.
  ASSERT_TRUE(startAppServices(context).ok());
  EXPECT_FALSE(platform.started[1].outputToFile) << "without an open log the output is discarded";
}

TEST_F(Services, StartFailuresStartNothingOrAreWrapped) {
  ASSERT_TRUE(platform.removeFile(root + R"(\tools\start_windows.ps1)").ok());
  // A directory takes the script's place, so a check that merely asks whether the path exists
  // would pass wrongly. The start has to insist on a regular file.
  platform.addDirectory(root + R"(\tools\start_windows.ps1)");
  auto missing = startAppServices(context);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Startskript fehlt: " + root + R"(\tools\start_windows.ps1)");
  EXPECT_TRUE(platform.started.empty());

  ASSERT_TRUE(platform.removeFile(root + R"(\tools\start_windows.ps1)").ok());
  platform.addFile(root + R"(\tools\start_windows.ps1)", "# start");
  platform.children.push_back(FakeChild::failingToStart(Error("start: Zugriff verweigert")));
  auto failed = startAppServices(context);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "PowerShell konnte den versteckten Dienststart nicht ausfuehren: start: Zugriff verweigert");
  // The line reporting the hidden start may be written only after PowerShell really started,
  // otherwise the log would claim a start that failed.
  EXPECT_EQ(log().find("verborgen ausgefuehrt"), std::string::npos);
}

TEST_F(Services, SystemProgramsComeOnlyFromSystem32) {
  // SystemRoot wins when the file is there.
  EXPECT_EQ(preferredWSLExe(context).value(), wsl);
  // Without SystemRoot: the platform's system folder (the fake's is C:\Windows\System32 too).
  platform.environment.erase("SystemRoot");
  EXPECT_EQ(preferredPowerShellExe(context).value(), powerShell);
  // A SystemRoot without the file falls back to the system folder, never to a bare name.
  platform.environment["SystemRoot"] = R"(D:\Leer)";
  EXPECT_EQ(preferredWSLExe(context).value(), wsl);
  // Missing everywhere: the error names the path that was tried, and nothing is started.
  ASSERT_TRUE(platform.removeFile(wsl).ok());
  // A directory named wsl.exe under SystemRoot does not count as the program. With the file in the
  // system folder removed as well, both places fail, and the error names the SystemRoot path and
  // not the fallback.
  platform.addDirectory(R"(D:\Leer\System32\wsl.exe)");
  auto none = preferredWSLExe(context);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), R"(Systemprogramm fehlt: D:\Leer\System32\wsl.exe)");
  // The lookup error ends the stop before its first child, so not even the path conversion is
  // attempted.
  EXPECT_FALSE(stopAppServicesWithMode(context, StopMode::normal).ok());
  EXPECT_TRUE(platform.started.empty());
}

TEST_F(Services, StopPassesTheRootAndTheScriptAsSeparateArguments) {
  for (StopMode mode : {StopMode::normal, StopMode::hard}) {
    // Emptying the record makes index 0 the conversion and index 1 the stop script again in the
    // second round.
    platform.started.clear();
    script("/mnt/c/Users/anna maria/AppData/Local/zivurerored\n", FakeChild::ending(0, "gestoppt\n"));
    Status stopped = stopAppServicesWithMode(context, mode);
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    ASSERT_EQ(platform.started.size(), 2u);
    const auto& conversion = platform.started[0];
    EXPECT_EQ(conversion.command.program, wsl);
    // The backslashes of the Windows root are turned into forward slashes before wslpath gets it,
    // and the root stays one argument despite its blank.
    EXPECT_EQ(conversion.command.arguments,
              (Args{"--distribution", "Velmarant-ROCm", "--user", "root", "--exec", "wslpath", "-a",
                    "C:/Users/anna maria/AppData/Local/zivurerored"}));
    EXPECT_EQ(conversion.limit, milliseconds(seconds(8)));
    EXPECT_TRUE(conversion.command.hidden);
    const std::string linuxRoot = "/mnt/c/Users/anna maria/AppData/Local/zivurerored";
    // The converted root appears here without the newline wslpath printed. With --exec no Linux
    // shell splits the line again, so the blank in the path needs no quoting.
    Args expected{"--distribution", "Velmarant-ROCm", "--user", "root", "--exec", "bash",
                  linuxRoot + "/tools/stop_wsl.sh", linuxRoot};
    if (mode == StopMode::hard) expected.push_back("--force");
    EXPECT_EQ(platform.started[1].command.arguments, expected);
    EXPECT_EQ(platform.started[1].limit, milliseconds(seconds(60)));
    EXPECT_TRUE(platform.started[1].command.hidden);
  }
  EXPECT_NE(log().find("gestoppt\n"), std::string::npos);
  EXPECT_NE(log().find("WSL-Stoppskript und Windows-Loopback-Pruefung bestaetigen: Ports 8787/8001 und die "
                       "verwalteten ZivurErored-Prozessgruppen sind beendet.\r\n"),
            std::string::npos);
}

// White space at the ends of the conversion's output is dropped first; the rest must be non-empty,
// start with a slash and hold no CR or LF. "  \r\n" therefore becomes the empty path and is
// refused, as is a two-line answer, since the script path and its argument would be built from it.
TEST_F(Services, ConvertedPathsThatAreNotOneAbsoluteLineStopNothing) {
  struct Case {
    std::string output;
    // Raw strings: \n and \r stand here as a backslash and a letter, because the message escapes
    // line breaks and so stays on one line.
    std::string quoted;
  } cases[] = {
      {"  \r\n", R"("")"},
      {"mnt/c/x\n", R"("mnt/c/x")"},
      {"/mnt/c/a\n/mnt/c/b\n", R"("/mnt/c/a\n/mnt/c/b")"},
      {"/mnt/c/a\r/b", R"("/mnt/c/a\r/b")"},
  };
  for (const Case& c : cases) {
    platform.started.clear();
    platform.children = {FakeChild::ending(0, c.output)};
    Status stopped = stopAppServicesWithMode(context, StopMode::hard);
    ASSERT_FALSE(stopped.ok()) << c.output;
    EXPECT_EQ(stopped.error().message(), "ungueltiger WSL-Projektpfad: " + c.quoted);
    // One start means the conversion alone ran. This matters most in the hard mode used here,
    // where a wrong root would go along with --force.
    EXPECT_EQ(platform.started.size(), 1u) << "the stop script must not run for " << c.quoted;
    EXPECT_NE(log().find("Ungueltiger WSL-Projektpfad beim gezielten Herunterfahren: " + c.quoted + "\r\n"),
              std::string::npos);
  }
}

TEST_F(Services, FailedPathConversionIsLoggedWithItsOutput) {
  platform.children = {FakeChild::ending(1, "WSL-Fehler: Distribution fehlt\n")};
  Status stopped = stopAppServicesWithMode(context, StopMode::normal);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "WSL-Projektpfad konnte nicht ermittelt werden: exit status 1");
  EXPECT_NE(log().find("WSL-Fehler: Distribution fehlt\n"), std::string::npos);
  EXPECT_NE(log().find("WSL-Projektpfad fuer das gezielte Herunterfahren konnte nicht rechtzeitig ermittelt werden: "
                       "exit status 1\r\n"),
            std::string::npos);

  // Assigning the list replaces whatever is still queued. A child that times out moves the steady
  // clock by the limit it was given, so the difference below shows the 8 seconds.
  platform.children = {FakeChild::timingOut()};
  const auto before = platform.steady;
  EXPECT_FALSE(stopAppServicesWithMode(context, StopMode::normal).ok());
  EXPECT_EQ(platform.steady - before, seconds(8));
}

TEST_F(Services, StopScriptTimeOutAndFailureSkipThePortChecks) {
  script("/mnt/c/p\n", FakeChild::timingOut("warte …\n"));
  Status late = stopAppServicesWithMode(context, StopMode::normal);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "WSL-Stoppskript hat das Zeitlimit ueberschritten");
  // The bracket opens the launcher's next log entry, so this proves the script's partial output is
  // kept after a time-out and stands ahead of the message about the limit.
  EXPECT_NE(log().find("warte …\n["), std::string::npos) << log();
  EXPECT_NE(log().find("Gezieltes Herunterfahren erreichte das feste Zeitlimit von 60 Sekunden.\r\n"),
            std::string::npos);

  script("/mnt/c/p\n", FakeChild::ending(5, "\n[FEHLER] Prozess 812 lebt noch\n"));
  Status failed = stopAppServicesWithMode(context, StopMode::normal);
  ASSERT_FALSE(failed.ok());
  // The output is trimmed before it goes into the parentheses: the line breaks at both ends of the
  // scripted text are gone.
  EXPECT_EQ(failed.error().message(), "WSL-Stoppskript fehlgeschlagen: exit status 5 ([FEHLER] Prozess 812 lebt noch)");
  EXPECT_NE(log().find("Gezieltes Herunterfahren der ZivurErored-Prozesse meldet einen Fehler: exit status 5\r\n"),
            std::string::npos);
  // Covers both stops above. A script that timed out or failed already decides the result, so no
  // port is probed.
  EXPECT_TRUE(platform.connects.empty());
}

TEST_F(Services, PortsAreCheckedInTurnAndAnOpenEnginePortFailsAfterItsLimit) {
  platform.connectAnswer = [this](int port, milliseconds limit) -> ConnectAttempt {
    if (port == 8787) return {false, 10061, "refused"};
    // An accepted connection costs 3 ms here and the pause between attempts 200 ms, so a round
    // takes 203 ms. The 20 seconds are passed after 99 rounds, at about 20.1 s, which fits the
    // window checked below.
    platform.steady += milliseconds(3);
    (void)limit;
    return {true, 0, ""};
  };
  script("/mnt/c/p\n");
  const auto before = platform.steady;
  Status stopped = stopAppServicesWithMode(context, StopMode::normal);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(),
            "Port 8001 ist weiterhin belegt oder nicht eindeutig pruefbar; eine neue ACE-Step-API wird nicht gestartet");
  EXPECT_NE(log().find("FEHLER: Windows-Loopback-Port 8001 ist nach dem WSL-Stoppskript weiterhin erreichbar oder "
                       "nicht eindeutig pruefbar.\r\n"),
            std::string::npos);
  ASSERT_GE(platform.connects.size(), 3u);
  EXPECT_EQ(platform.connects[0], 8787);
  EXPECT_EQ(platform.connects[1], 8001);
  // Port 8787 is refused at once and uses no time, so the whole span belongs to port 8001, which
  // has its own limit of 20 seconds.
  EXPECT_GE(platform.steady - before, seconds(20));
  EXPECT_LT(platform.steady - before, seconds(21));

  // A studio port that stays open fails first; the engine port is not tried.
  platform.connects.clear();
  platform.connectAnswer = [](int, milliseconds) { return ConnectAttempt{true, 0, ""}; };
  script("/mnt/c/p\n");
  Status studio = stopAppServicesWithMode(context, StopMode::normal);
  ASSERT_FALSE(studio.ok());
  EXPECT_EQ(studio.error().message(),
            "Port 8787 ist weiterhin belegt oder nicht eindeutig pruefbar; ein neuer Webserver wird nicht gestartet");
  EXPECT_EQ(std::count(platform.connects.begin(), platform.connects.end(), 8001), 0);
}

// Closed is recognised by the Windows code 10061, by a refusal text under another code, even in
// capitals, or by a time-out whose attempt also reports that nobody listens on the port. A plain
// time-out or an unreachable network proves nothing, so polling goes on until the limit and ends
// in false.
TEST_F(Services, OnlyARefusedConnectionProvesAPortClosed) {
  struct Case {
    const char* name;
    ConnectAttempt attempt;
    bool timesOut;  // each attempt uses up its whole connect limit
    bool closed;
  } cases[] = {
      {"Windows refusal code", {false, 10061, "Es konnte keine Verbindung hergestellt werden"}, false, true},
      {"Windows refusal text", {false, 1, "No connection could be made because the target machine ACTIVELY REFUSED it"}, false, true},
      {"POSIX refusal text", {false, 111, "Connection refused"}, false, true},
      {"accepted", {true, 0, ""}, false, false},
      {"connect time-out", {false, 10060, "A connection attempt failed because the connected party did not respond"}, true, false},
      {"time-out, nobody in the listener table", {false, 10060, "did not respond", true}, true, true},
      {"unreachable", {false, 10051, "network is unreachable"}, false, false},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    platform.connectAnswer = [&](int, milliseconds limit) {
      ++attempts;
      // Moves the clock as a real time-out would; without it a silent port would look as quick as
      // an accepting one.
      if (c.timesOut) platform.steady += limit;
      return c.attempt;
    };
    // Cleared so that the first recorded sleep below belongs to this case.
    platform.sleeps.clear();
    const auto before = platform.steady;
    EXPECT_EQ(waitForTCPPortClosed(context, 8787, seconds(20)), c.closed) << c.name;
    if (c.closed) {
      EXPECT_EQ(attempts, 1) << c.name;
    } else {
      EXPECT_GE(platform.steady - before, seconds(20)) << c.name;
      EXPECT_EQ(platform.sleeps.front(), milliseconds(200)) << c.name;
      // A time-out round is 250 ms of connecting plus a 200 ms pause: 44 rounds reach 19.8 s, so a
      // 45th begins and passes the limit. An instant answer costs just the pause, and 100 times
      // 200 ms is exactly 20 s.
      EXPECT_EQ(attempts, c.timesOut ? 45 : 100) << c.name;  // 450 ms or 200 ms per round
    }
  }
}

// The wrappers return nothing, so the log is the sole trace of a failure. The prefix tells the
// modes apart: a warning for the normal stop, an error for the hard one.
TEST_F(Services, StopWrappersOnlyLog) {
  platform.children = {FakeChild::ending(1)};
  stopAppServices(context);
  EXPECT_NE(log().find("WARNUNG beim regulären Stoppen der ZivurErored-Dienste: WSL-Projektpfad konnte nicht "
                       "ermittelt werden: exit status 1\r\n"),
            std::string::npos);
  platform.children = {FakeChild::ending(0, "x")};
  stopAppServicesHard(context);
  EXPECT_NE(log().find("FEHLER beim gezielten Force-Stop der ZivurErored-Dienste: ungueltiger WSL-Projektpfad: \"x\"\r\n"),
            std::string::npos);
}

TEST_F(Services, TerminatingAProcessTree) {
  // Such IDs are turned down before taskkill is looked at, as the empty start record below
  // confirms.
  for (std::int64_t pid : {0, 1, -4}) {
    Status refused = terminateWindowsProcessTree(context, pid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "ungueltige Windows-Prozess-ID " + std::to_string(pid));
  }
  EXPECT_TRUE(platform.started.empty());

  // Exit status 128 with a "not found" text, in English or German, counts as success because the
  // tree is already gone. Other failures carry the trimmed output in parentheses, which stay empty
  // when taskkill could not start and so printed nothing.
  struct Case {
    FakeChild taskkill;
    std::string error;  // empty: success
  } cases[] = {
      {FakeChild::ending(0), ""},
      {FakeChild::ending(128, "ERROR: The process \"4711\" not found.\r\n"), ""},
      {FakeChild::ending(128, "FEHLER: Der Prozess \"4711\" wurde nicht gefunden.\r\n"), ""},
      {FakeChild::ending(1, "ERROR: Access is denied.\r\n"),
       "taskkill fuer Prozessbaum 4711: exit status 1 (ERROR: Access is denied.)"},
      {FakeChild::timingOut(), "Windows-Prozessbaum 4711 konnte nicht innerhalb von 8 Sekunden beendet werden"},
      {FakeChild::failingToStart(Error("start: kaputt")), "taskkill fuer Prozessbaum 4711: start: kaputt ()"},
  };
  for (Case& c : cases) {
    platform.started.clear();
    platform.children = {c.taskkill};
    Status ended = terminateWindowsProcessTree(context, 4711);
    EXPECT_EQ(ended.ok() ? std::string() : ended.error().message(), c.error);
    ASSERT_EQ(platform.started.size(), 1u);
    EXPECT_EQ(platform.started[0].command.program, taskkill);
    EXPECT_EQ(platform.started[0].command.arguments, (Args{"/PID", "4711", "/T", "/F"}));
    EXPECT_EQ(platform.started[0].limit, milliseconds(seconds(8)));
    EXPECT_TRUE(platform.started[0].command.hidden);
  }
}

TEST_F(Services, AppWindowClosedMarker) {
  const std::string marker = root + R"(\logs\app-window-closed.flag)";
  EXPECT_TRUE(clearAppWindowClosedMarker(context).ok()) << "no marker is success";

  // The log file goes first so that the folder is empty and can be removed too. The marker must
  // then recreate the folder by itself.
  ASSERT_TRUE(platform.removeFile(root + R"(\logs\launcher-exe.log)").ok());
  closeLauncherLog(context);
  ASSERT_TRUE(platform.removeFile(root + R"(\logs)").ok());
  ASSERT_TRUE(markAppWindowClosed(context).ok());
  EXPECT_EQ(platform.contentOf(marker), "2025-03-01T14:05:07+01:00\n");
  // One minute later the text must hold the new time alone; an appended second line would break
  // the equality.
  platform.clock.unixSeconds += 60;
  ASSERT_TRUE(markAppWindowClosed(context).ok());
  EXPECT_EQ(platform.contentOf(marker), "2025-03-01T14:06:07+01:00\n");

  ASSERT_TRUE(clearAppWindowClosedMarker(context).ok());
  EXPECT_FALSE(platform.isFile(marker));

  ASSERT_TRUE(markAppWindowClosed(context).ok());
  // Only a missing marker is forgiven when clearing. Any other removal error comes back unchanged,
  // since the marker would still be there for the start script to find.
  platform.failOn(FakeOperation::remove, marker, Error("remove: gesperrt"));
  Status locked = clearAppWindowClosedMarker(context);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "remove: gesperrt");

  // The folder exists again by now, yet the marker still fails: creating the folder is part of
  // each write, and its error is passed on.
  platform.failOn(FakeOperation::createDirectories, root + R"(\logs)", Error("mkdir: voll"));
  EXPECT_FALSE(markAppWindowClosed(context).ok());
}

}  // namespace
}  // namespace launcher
