/*
 * Drives the launcher's complete run, its wait for readiness and its query for the WSL
 * distribution on a simulated Windows machine. runWindowsApp keeps control until the run is over,
 * so a test arranges the machine and sets its hooks first, then calls run(). The hooks fire from
 * inside the readiness queries and the stop commands, and from there they close the window or end
 * a process. Child programs and kills are recorded as short names in one trace, which is compared
 * as a whole because the order of clean-up matters as much as its content. Log, dialogs and marker
 * files are checked afterwards on the fake platform.
 */
#include "launcher-src/run_app.h"

#include <map>

#include <gtest/gtest.h>

#include "launcher-src/first_setup.h"
#include "launcher-src/log.h"
#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeChild;
using testing::FakePlatform;
using Trace = std::vector<std::string>;

// Little-endian UTF-16 behind its byte-order mark, the form in which wsl.exe prints its list. Each
// character becomes its own byte followed by a zero byte, so "U" gives FF FE 55 00. This holds for
// ASCII alone; a multi-byte UTF-8 character would be split into wrong units.
std::string utf16WithBom(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A Windows machine with WSL, the distribution and Edge installed, on which every child program
// succeeds unless a test says otherwise. The run's tasks are under the test's control: processes
// end, the window watcher ends and the studio becomes ready exactly when a test makes them.
struct Machine {
  // The hooks set here capture this, so a Machine has to stay where it was built; a copy's hooks
  // would still work on the first object.
  Machine() {
    platform.environment["SystemRoot"] = R"(C:\Windows)";
    platform.environment["ProgramFiles(x86)"] = R"(C:\Program Files (x86))";
    for (const std::string& program : {powerShell, wsl, taskkill, edge}) platform.addFile(program, "MZ");
    platform.addPayloadDirectory("embedded_payload");
    // The same version as the one given to the context below and reported by the ready studio.
    // Tests of a version conflict change one of the three.
    platform.addPayloadFile("embedded_payload/VERSION.txt", "1.1.5\n");
    platform.addPayloadFile("embedded_payload/tools/start_windows.ps1", "# start");
    platform.childFor = [this](const ProcessCommand& command) { return answer(command); };
    // The studio window of the Edge start process (the fifth child of a normal run).
    platform.commandLines[edgePid] = edge + " --user-data-dir=" + profile;

    // Keeps the callback under the process id instead of waiting. To the run a child handed over
    // here is still alive until endProcess calls that callback, whatever exit code its FakeChild
    // carries.
    tasks.awaitExit = [this](std::shared_ptr<ChildProcess> child, std::function<void(ProcessExit)> ended) {
      exitOf[child->processId()] = std::move(ended);
    };
    // The run and the test share this close signal: calling windowClosed->close() is how a test
    // plays the user closing the window. It is null until the run has started the watcher, so a
    // hook may use it from the readiness queries on but not during the first stop.
    tasks.watchWindow = [this](LauncherContext&, std::shared_ptr<OneShotClose> closed, std::string profileDir) {
      watchedProfile = std::move(profileDir);
      windowClosed = std::move(closed);
    };
    tasks.queryReadiness = [this](const StartupReadinessClient& client) {
      ++queries;
      queryLimit = client.limit;
      // The hook runs before the answer is built. With readyAtQuery at 2, a hook acting on query 2
      // therefore strikes during the very query that reports the studio as ready.
      if (onQuery) onQuery(queries);
      StartupReadiness readiness;
      if (queries >= readyAtQuery) {
        readiness.ready = readiness.appReady = readiness.libraryReady = readiness.aiConnected = true;
        readiness.version = "1.1.5";
      }
      return readiness;
    };
  }

  // Turns a started command into its trace name and decides how that child ends. The hooks for
  // stops run in here, that is, while the run is still starting the stop command.
  std::optional<FakeChild> answer(const ProcessCommand& command) {
    // Kills made since the previous child have to enter the trace before this child does, or the
    // recorded order would be wrong.
    noteKills();
    const auto& args = command.arguments;
    auto has = [&args](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    std::string name;
    // The order of these tests matters: the special WSL calls are picked out first, and whatever
    // WSL command is left counts as a normal stop. A new kind of WSL call needs its own branch
    // above that one, or it will show up as "stop".
    if (command.program == wsl && has("--list")) name = "distro-list";
    else if (command.program == wsl && has("wslpath")) name = "wslpath";
    else if (command.program == wsl && has("--force")) name = "stop --force";
    else if (command.program == wsl) name = "stop";
    else if (command.program == powerShell && has("-File")) name = "services";
    else if (command.program == powerShell) name = "edge-profile-stop";
    else if (command.program == taskkill) name = "taskkill " + args.at(1);
    else if (command.program == edge) name = "edge";
    else if (command.program == cmd) name = "setup";
    else name = command.program;
    trace.push_back(name);
    if (name.starts_with("stop")) {
      // Noted before onStop runs, so the entry tells whether the close marker was there when the
      // stop began. There is one entry per stop, normal or hard, in trace order.
      markerAtStop.push_back(platform.isFile(root + R"(\logs\app-window-closed.flag)"));
      if (onStop) onStop();
    }
    if (name == "distro-list") return FakeChild::ending(0, distroList);
    if (name == "setup") {
      // A successful setup changes what later list queries print. That is how the run finds the
      // distribution afterwards; with setupRegisters off, the setup reports success and the list
      // stays as it was.
      if (setupExit == 0 && setupRegisters) distroList = utf16WithBom("Velmarant-ROCm\r\n");
      return FakeChild::ending(setupExit, "INSTALLATION ...\r\n");
    }
    if (name == "wslpath") return FakeChild::ending(0, "/mnt/c/Users/anna/AppData/Local/zivurerored\n");
    if (name.starts_with("stop") && stopFails) return FakeChild::ending(1, "[FEHLER] Stopp fehlgeschlagen\n");
    return FakeChild::ending(0);
  }
  // Copies new entries of the platform's kill list into the trace. killsSeen remembers how far it
  // got, so calling it repeatedly adds no kill twice.
  void noteKills() {
    for (; killsSeen < platform.kills.size(); ++killsSeen) trace.push_back("kill " + std::to_string(platform.kills[killsSeen]));
  }

  // Runs the whole flow and returns what it started, killed and stopped, in order.
  Trace run() {
    runWindowsApp(context, tasks);
    // Picks up kills that no further child followed; answer() would never have seen them.
    noteKills();
    return trace;
  }
  void endProcess(std::uint32_t pid, int exitCode) {
    // A failed assertion leaves just this helper, before the map lookup below could create an
    // empty callback and call it. The test itself goes on and is reported as failed.
    ASSERT_TRUE(exitOf.contains(pid)) << "nobody waits for process " << pid;
    exitOf[pid](ProcessExit{false, exitCode});
  }
  // A machine without the distribution whose user agrees to the setup, with a project tree that
  // holds everything the setup needs.
  void newMachineAgreeingToSetup() {
    distroList = utf16WithBom("Ubuntu\r\n");
    // The scripted reply to the setup question with which the run goes ahead; the test that
    // declines uses 7.
    platform.answers = {6};
    for (const char* file : {"INSTALL_ZIVURERORED.cmd", "app/main", "app/static/index.html", "requirements.txt",
                             "tools/install_wsl.sh", "tools/install_windows.ps1", "tools/diagnose_windows.ps1",
                             "tools/start_wsl.sh", "tools/launcher", "tools/extract_acestep"}) {
      platform.addPayloadFile("embedded_payload/" + std::string(file), "x");
    }
  }
  // The window counts as the studio's through its owner: process 4006, whose command line, set in
  // the constructor, names the dedicated profile. The handle 77 turns up again in closeRequests. A
  // run in which Edge gets another process id has to fill in both itself.
  void showStudioWindow() { platform.windows = {{77, "ZivurErored Studio", edgePid}}; }
  void writeRuntimeMarker(std::string_view name) { platform.addFile(root + R"(\.runtime\)" + std::string(name), ""); }
  std::string log() const { return platform.contentOf(root + R"(\logs\launcher-exe.log)").value_or(""); }
  // The lines of the launcher log without their time stamps.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    const std::string text = log();
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end - start);
      // Cuts at the first "] " and only on lines that open with a bracket, so a later bracket in
      // the message survives.
      if (line.starts_with("[") && line.find("] ") != std::string::npos) line = line.substr(line.find("] ") + 2);
      lines.push_back(line);
      if (end == std::string::npos) break;
      // Steps over the two bytes of the line break. A log that ends with a break leaves start at
      // the text's size, and no empty last line is added.
      start = end + 2;
    }
    return lines;
  }
  // Asserts that `expected` occur in this order among the log lines.
  void expectLogInOrder(const std::vector<std::string>& expected) const {
    const auto lines = logLines();
    auto at = lines.begin();
    for (const std::string& line : expected) {
      at = std::find(at, lines.end(), line);
      ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n--- log ---\n" << log();
      // Moves past the line just found, so a text listed twice has to be logged twice.
      ++at;
    }
  }
  // Looks at the last box shown, since the setup question can come before an error dialog. Empty
  // if there was no box at all.
  std::string dialogText() const {
    return platform.messageBoxes.empty() ? std::string() : platform.messageBoxes.back().text.value_or("");
  }

  // Members are initialised in the order they are declared: root has to stay above profile, which
  // is built from it, and platform above context, which is given it.
  const std::string root = R"(C:\Users\anna\AppData\Local\zivurerored)";
  const std::string profile = root + R"(\browser-profile\zivurerored-app)";
  const std::string powerShell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  const std::string wsl = R"(C:\Windows\System32\wsl.exe)";
  const std::string taskkill = R"(C:\Windows\System32\taskkill.exe)";
  const std::string edge = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  const std::string cmd = R"(C:\Windows\System32\cmd.exe)";
  // Children of a normal run: distro list 1, Edge profile stop 2, wslpath 3, stop 4, services 5, Edge 6.
  static constexpr std::uint32_t servicesPid = 4005;
  // Ids follow from the order in which children start: the sixth is 4006. A child added to or
  // dropped from the start sequence shifts both constants and the kill and taskkill entries
  // expected in the tests.
  static constexpr std::uint32_t edgePid = 4006;

  FakePlatform platform;
  LauncherContext context{platform, "1.1.5"};
  RunTasks tasks;
  std::string distroList = utf16WithBom("Ubuntu\r\nVelmarant-ROCm\r\n");
  bool stopFails = false;
  int setupExit = 0;
  bool setupRegisters = true;
  std::function<void()> onStop;
  std::function<void(int query)> onQuery;
  // The first query that answers ready. Tests that must never reach readiness set it to 100, well
  // beyond the query at which they step in.
  int readyAtQuery = 2;
  int queries = 0;
  milliseconds queryLimit{0};
  std::map<std::uint32_t, std::function<void(ProcessExit)>> exitOf;
  std::shared_ptr<OneShotClose> windowClosed;
  std::string watchedProfile;
  Trace trace;
  std::size_t killsSeen = 0;
  std::vector<bool> markerAtStop;
};

// Each TEST_F gets a new Machine through the fixture. Tests that loop over cases build one per
// case instead, because process ids, trace and query count carry on within a Machine.
class RunFlow : public ::testing::Test, public Machine {};

// The start of a run that finds the distribution at the first query and gets as far as opening
// Edge. The hard stop in it clears away an earlier session before new services start, so the
// closing stop is the second one in a run.
const Trace startOfEveryRun = {"distro-list", "edge-profile-stop", "wslpath", "stop --force", "services", "edge"};

// Takes the first list by value, so the shared constant startOfEveryRun is left unchanged.
Trace concat(Trace a, const Trace& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RunFlow, ClosingTheWindowStopsNormallyWithTheMarkerWrittenFirst) {
  showStudioWindow();
  onQuery = [this](int query) {
    if (query == 2) windowClosed->close();  // the user closes the window right after the start
  };
  // The start script ends when the stop script has stopped the services, with the error exit
  // that the marker explains.
  onStop = [this] {
    // The hook also fires for the hard stop at the start, when the services do not exist yet.
    // Without the check, endProcess would fail the test there.
    if (exitOf.contains(servicesPid)) endProcess(servicesPid, 1);
  };

  // The Edge process is ended before the services are stopped. Since the start script ends during
  // the stop, no taskkill follows.
  EXPECT_EQ(run(), concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop"}));
  EXPECT_TRUE(platform.messageBoxes.empty());
  EXPECT_EQ(markerAtStop, (std::vector<bool>{false, true})) << "the marker exists before the closing stop only";
  EXPECT_EQ(watchedProfile, profile);
  EXPECT_EQ(queryLimit, seconds(8));
  // The window is first asked to close, and then its process 4006 is ended.
  EXPECT_EQ(platform.closeRequests, (std::vector<std::uint64_t>{77}));
  // Index 5 is the sixth child, Edge. The address behind "--app=" is not known in advance, so the
  // expected list borrows it from the actual argument (the prefix is six characters long), and the
  // check after this one looks at how the address begins.
  EXPECT_EQ(platform.started[5].command.arguments,
            (std::vector<std::string>{"--app=" + platform.started[5].command.arguments[0].substr(6),
                                      "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                                      "--disable-background-mode"}));
  EXPECT_TRUE(platform.started[5].command.arguments[0].starts_with("--app=http://127.0.0.1:"));
  EXPECT_FALSE(platform.started[5].command.hidden);
  expectLogInOrder({
      "ZivurErored 1.1.5 gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=" + root,
      "Dauerhaftes, ausschließlich fuer ZivurErored verwendetes Edge-Profil: " + profile,
      "Lokale Startseite geoeffnet; sie wartet auf die echte Bereitschaft von Datenbank und ACE-Step.",
      "Sichtbares ZivurErored-Edge-App-Fenster wurde bestaetigt.",
      "Startfreigabe erteilt: ZivurErored 1.1.5, Datenbank und ACE-Step-Health sind bestaetigt.",
      "ZivurErored, Bibliothek und ACE-Step sind per Windows-Loopback bereit; Startseite leitet zum Studio weiter.",
      "App-Fenster schließen: WM_CLOSE an 1 Fenster gesendet.",
      "Alle Edge-Prozesse des dedizierten ZivurErored-Profils wurden beendet; andere Edge-Profile bleiben unangetastet.",
      "Sichtbares ZivurErored-App-Fenster geschlossen; WSL-Beendigung angefordert.",
      "ZivurErored-Webserver-Port 8787 ist geschlossen.",
      "PowerShell-Startprozess endete nach App-Schliessung mit exit status 1; der Schliessmarker verhindert eine "
      "Fehlermeldung.",
  });
  // That wording belongs to the quit button's hard stop, so its absence confirms that closing the
  // window took the normal way.
  EXPECT_FALSE(contains(log(), "Beenden-Schaltfläche"));
  EXPECT_EQ(context.launcherLog, nullptr) << "the log is closed once nothing can write into it any more";
}

TEST_F(RunFlow, QuitButtonInTheRunningStudioStopsHard) {
  showStudioWindow();
  onQuery = [this](int query) {
    if (query == 2) {
      // The request has to be in place before the window closes, because the run chooses between a
      // normal and a hard stop after the close signal.
      writeRuntimeMarker("force-stop.request");  // the watcher already took quit.request
      windowClosed->close();
    }
  };
  onStop = [this] {
    // Exit code 0 leads to the log line about an orderly end, where the test before this one gets
    // the line naming exit status 1.
    if (exitOf.contains(servicesPid)) endProcess(servicesPid, 0);
  };

  EXPECT_EQ(run(), concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop --force"}));
  EXPECT_TRUE(platform.messageBoxes.empty());
  EXPECT_EQ(markerAtStop, (std::vector<bool>{false, true}));
  // The run consumes the request rather than leaving it in the folder.
  EXPECT_FALSE(platform.isFile(root + R"(\.runtime\force-stop.request)"));
  expectLogInOrder({
      "Sichtbares ZivurErored-App-Fenster geschlossen; WSL-Beendigung angefordert.",
      "Beenden-Schaltfläche: schneller, harter Stopp ausschließlich der verifizierten Studio-Prozesse.",
      "ZivurErored-Webserver-Port 8787 ist geschlossen.",
      "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet.",
  });
}

TEST_F(RunFlow, StartScriptThatOutlivesTheStopByTwentySecondsHasItsTreeEnded) {
  showStudioWindow();
  onQuery = [this](int query) {
    if (query == 2) windowClosed->close();
  };
  milliseconds stoppedAt{0};
  // Overwritten by each stop, so after the run it holds the time of the closing one. No hook ends
  // the start script here, which makes the run wait out its full patience on the fake clock.
  onStop = [&] { stoppedAt = platform.steady; };

  EXPECT_EQ(run(), concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop", "taskkill 4005"}));
  // /T takes the child processes along and /F ends them by force; without /T, programs started by
  // the script could live on.
  EXPECT_EQ(platform.started.back().command.arguments, (std::vector<std::string>{"/PID", "4005", "/T", "/F"}));
  EXPECT_GE(platform.steady - stoppedAt, seconds(20));
  EXPECT_LT(platform.steady - stoppedAt, seconds(21));
  expectLogInOrder({
      "ZivurErored-Webserver-Port 8787 ist geschlossen.",
      "PowerShell-/WSL-Startprozess reagiert nach App-Schliessung nicht binnen 20 Sekunden; beende ausschließlich den "
      "von ZivurErored gestarteten Windows-Prozessbaum.",
  });
  EXPECT_TRUE(platform.messageBoxes.empty());
}

TEST_F(RunFlow, StudioPortThatStaysOpenAfterTheNormalStopGetsAHardStop) {
  showStudioWindow();
  onQuery = [this](int query) {
    if (query == 2) windowClosed->close();
  };
  // The start's hard stop is the first stop, the closing's normal stop the second: 8787 answers
  // from then until the hard stop that follows.
  int stops = 0;
  // Other ports refuse throughout, and 8787 refuses after the first stop too, since otherwise the
  // run would give up before starting any services.
  platform.connectAnswer = [&](int port, milliseconds) {
    if (port == 8787 && stops == 2) return ConnectAttempt{true, 0, ""};
    return ConnectAttempt{false, 10061, "refused"};
  };
  onStop = [&] {
    ++stops;
    // The start script outlives the normal stop and ends with the hard one, so the trace has no
    // taskkill although three stops took place.
    if (stops == 3 && exitOf.contains(servicesPid)) endProcess(servicesPid, 0);
  };

  EXPECT_EQ(run(), concat(startOfEveryRun,
                          {"kill 4006", "edge-profile-stop", "wslpath", "stop", "wslpath", "stop --force"}));
  expectLogInOrder({
      "WARNUNG: ZivurErored-Webserver antwortet nach dem normalen Stopp noch. Starte die gezielte Force-Stop-Prüfung.",
      "ZivurErored-Webserver-Port 8787 ist nach dem Force-Stop geschlossen.",
      "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet.",
  });
}

TEST(RunFlowEnd, ServicesEndingWhileTheWindowIsOpenStopNormallyAndLeaveTheWindow) {
  struct Case {
    int exitCode;
    std::string error;
  };
  // Both a clean exit and a failing one count as unexpected while the window is open. Code 0 gets
  // a sentence of its own in the dialog, since "exit status 0" would explain nothing to the user;
  // the log still names the status.
  for (const Case& c : {Case{0, "der Dienststartprozess wurde unerwartet beendet"}, Case{3, "exit status 3"}}) {
    SCOPED_TRACE(c.exitCode);
    Machine m;
    m.showStudioWindow();
    m.onQuery = [&](int query) {
      // Query 2 is also the one that reports readiness, so the services end after the studio has
      // been released and not during the start.
      if (query == 2) m.endProcess(Machine::servicesPid, c.exitCode);
    };
    EXPECT_EQ(m.run(), concat(startOfEveryRun, {"wslpath", "stop"})) << "a normal stop, the window left open";
    EXPECT_TRUE(m.platform.closeRequests.empty());
    // Nothing to kill: the start process has already ended, and the Edge process stays with its
    // window.
    EXPECT_TRUE(m.platform.kills.empty());
    ASSERT_EQ(m.platform.messageBoxes.size(), 1u);
    EXPECT_TRUE(m.dialogText().starts_with("ZivurErored wurde unerwartet beendet\r\n\r\n" + c.error + "\r\n"))
        << m.dialogText();
    m.expectLogInOrder({"Startfreigabe erteilt: ZivurErored 1.1.5, Datenbank und ACE-Step-Health sind bestaetigt.",
                        "ZivurErored-Dienste wurden unerwartet beendet, waehrend das App-Fenster noch offen war: " +
                            (c.exitCode == 0 ? std::string("exit status 0") : c.error)});
    // The marker stands for a close by the user, which did not happen here.
    EXPECT_FALSE(m.platform.isFile(m.root + R"(\logs\app-window-closed.flag)"));
  }
}

// The ways a start fails before the studio is running: the dialog, and what was ended in which order.
TEST_F(RunFlow, StartFailuresEndWhatWasStartedAndTellTheUser) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> arrange;
    Trace trace;
    std::string title;  // empty: no dialog
    std::string error;
    std::string logLine;  // a line the run must log
  };
  // The traces also fix the order of clean-up. Once Edge has been started, its process goes first,
  // then the hard stop, then the tree of the start script. With Edge missing there is no window to
  // end, and the script's tree goes before the stop.
  const std::vector<Case> cases = {
      {"old session keeps port 8787",
       [](Machine& f) {
         // The port answers for the whole run, even after the hard stop. The run must end there:
         // the expected trace has neither services nor Edge, and so nothing that would need a
         // taskkill.
         f.platform.connectAnswer = [](int port, milliseconds) {
           return port == 8787 ? ConnectAttempt{true, 0, ""} : ConnectAttempt{false, 10061, "refused"};
         };
       },
       {"distro-list", "edge-profile-stop", "wslpath", "stop --force"},
       "Alte ZivurErored-Sitzung belegt weiterhin Ressourcen",
       "vor dem Neustart konnte die alte Sitzung nicht vollstaendig beendet werden: Port 8787 ist weiterhin belegt "
       "oder nicht eindeutig pruefbar; ein neuer Webserver wird nicht gestartet",
       ""},
      {"Edge missing", [](Machine& f) { ASSERT_TRUE(f.platform.removeFile(f.edge).ok()); },
       {"distro-list", "edge-profile-stop", "wslpath", "stop --force", "services", "taskkill 4005", "wslpath",
        "stop --force"},
       "Microsoft Edge wurde nicht gefunden", "ZivurErored benoetigt Microsoft Edge fuer das eigenstaendige App-Fenster.",
       ""},
      {"window never confirmed", [](Machine&) {},
       concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop --force", "taskkill 4005"}),
       "ZivurErored-App-Fenster konnte nicht geoeffnet werden",
       "innerhalb von 45s wurde kein sichtbares ZivurErored-App-Fenster erkannt. Das Studio wurde nicht freigegeben",
       "Edge-App-Fenster konnte nicht bestaetigt werden: innerhalb von 45s wurde kein sichtbares ZivurErored-App-Fenster "
       "erkannt. Das Studio wurde nicht freigegeben"},
      {"window closed before readiness",
       [](Machine& f) {
         f.showStudioWindow();
         // Keeps readiness out of reach, so the close at query 3 falls into the start. The same
         // close after readiness would lead to a normal stop.
         f.readyAtQuery = 100;
         f.onQuery = [&f](int query) {
           if (query == 3) f.windowClosed->close();
         };
       },
       // Closing the start window is a cancel, not a failure: everything is cleaned up, no dialog.
       concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop --force", "taskkill 4005"}), "", "",
       "App-Fenster vor vollstaendiger Bereitschaft geschlossen; Start vom Benutzer abgebrochen, keine Fehlermeldung "
       "anzeigen."},
      {"quit button during the start",
       [](Machine& f) {
         f.showStudioWindow();
         f.readyAtQuery = 100;
         f.onQuery = [&f](int query) {
           if (query == 3) {
             // Same clean-up as for a plain close during the start; the difference shows in the
             // log line and in the request file being removed.
             f.writeRuntimeMarker("force-stop.request");
             f.windowClosed->close();
           }
         };
       },
       concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop --force", "taskkill 4005"}), "", "",
       "Harter Beenden-Auftrag während des Starts erkannt; keine Fehlermeldung anzeigen."},
      {"another studio version answers",
       [](Machine& f) {
         f.showStudioWindow();
         f.readyAtQuery = 100;
         // Replaces the constructor's function, so onQuery no longer runs and the count has to be
         // kept here. The tree still says 1.1.5, which makes the answering 1.0.9 a foreign
         // session.
         f.tasks.queryReadiness = [&f](const StartupReadinessClient&) {
           ++f.queries;
           StartupReadiness readiness;
           readiness.version = "1.0.9";
           return readiness;
         };
       },
       concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop --force", "taskkill 4005"}),
       "ZivurErored konnte nicht gestartet werden",
       "auf Port 8787 laeuft ZivurErored 1.0.9, erwartet wird 1.1.5. Bitte beende die alte Sitzung vollstaendig", ""},
      {"the tree was updated but its launcher was not",
       [](Machine& f) {
         f.showStudioWindow();
         f.readyAtQuery = 100;
         // Here the tree and the answering studio agree on 2.1.5 and the launcher alone is behind,
         // so the user is told to download the newer release instead of ending an old session.
         f.tasks.queryReadiness = [&f](const StartupReadinessClient&) {
           ++f.queries;
           // The tree as an application update left it (the start has unpacked nothing over it).
           f.platform.addFile(f.root + R"(\VERSION.txt)", "2.1.5\r\n");
           StartupReadiness readiness;
           readiness.version = "2.1.5";
           return readiness;
         };
       },
       concat(startOfEveryRun, {"kill 4006", "edge-profile-stop", "wslpath", "stop --force", "taskkill 4005"}),
       "ZivurErored konnte nicht gestartet werden",
       "Die Programmdateien sind auf ZivurErored 2.1.5 aktualisiert, dieser Launcher ist aber noch Version 1.1.5, und "
       "sein bereitgestelltes Update fehlt oder ist unbrauchbar. Bitte lade ZivurErored 2.1.5 herunter und starte die "
       "heruntergeladene Datei; sie ersetzt diesen Launcher",
       ""},
      {"setup fails",
       [](Machine& f) {
         f.newMachineAgreeingToSetup();
         // With a failed setup the run does not look for the distribution again: the trace ends at
         // "setup" after the seven queries before it.
         f.setupExit = 1;
       },
       concat(Trace(7, "distro-list"), {"setup"}), "ZivurErored konnte nicht eingerichtet werden",
       "Windows-Installer wurde nicht erfolgreich abgeschlossen: exit status 1",
       "Ersteinrichtung fehlgeschlagen: exit status 1"},
      {"setup succeeds but the distribution stays missing",
       [](Machine& f) {
         f.newMachineAgreeingToSetup();
         // The setup ends with 0 but the list never changes, so the run makes a second full round
         // of seven queries before it gives up.
         f.setupRegisters = false;
       },
       concat(concat(Trace(7, "distro-list"), {"setup"}), Trace(7, "distro-list")),
       "ZivurErored-Installation unvollstaendig",
       "Die WSL-Umgebung wurde nach der Installation nicht gefunden. Bitte pruefe die Installationsprotokolle.",
       "Windows-Installer wurde erfolgreich beendet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine per case, so that ids start over and the expected "4005" and "4006" hold in
    // each.
    Machine f;
    c.arrange(f);
    EXPECT_EQ(f.run(), c.trace);
    if (c.title.empty()) {
      EXPECT_TRUE(f.platform.messageBoxes.empty());
    } else {
      ASSERT_FALSE(f.platform.messageBoxes.empty());
      EXPECT_TRUE(f.dialogText().starts_with(c.title + "\r\n\r\n" + c.error)) << f.dialogText();
      // The "] " closes the time stamp, which ties the match to the start of a log message. The
      // text shown to the user must be in the log as well.
      EXPECT_TRUE(contains(f.log(), "] " + c.title + ": " + c.error)) << f.log();
    }
    if (!c.logLine.empty()) f.expectLogInOrder({c.logLine});
    if (std::find(c.trace.begin(), c.trace.end(), "services") != c.trace.end()) {
      // Letting go of a child that nobody waits for would wait for its end, possibly for ever.
      EXPECT_TRUE(f.exitOf.contains(Machine::servicesPid)) << "the start process is left to a waiter";
    }
    // This check and the next one select their case by its name; renaming a case without changing
    // the string here would silently skip them.
    if (c.name == "another studio version answers") {
      EXPECT_EQ(f.queries, 1) << "fails at the first answer";
    }
    if (c.name == "quit button during the start") {
      EXPECT_FALSE(f.platform.isFile(f.root + R"(\.runtime\force-stop.request)"));
    }
  }
}

TEST_F(RunFlow, FirstStartSetsUpTheDistributionAndGoesOnToTheStudio) {
  newMachineAgreeingToSetup();
  onQuery = [this](int query) {
    if (query == 2) windowClosed->close();
  };
  // Seven queries, the setup and one more query come before the children of a normal run.
  const std::uint32_t services = servicesPid + 8, edgeStart = edgePid + 8;
  onStop = [this, services] {
    if (exitOf.contains(services)) endProcess(services, 0);
  };
  // The constructor and showStudioWindow() tie the window to 4006, which is a list query in this
  // run. Command line and window owner are therefore set again for the shifted id.
  platform.commandLines[edgeStart] = edge + " --user-data-dir=" + profile;
  platform.windows = {{77, "ZivurErored Studio", edgeStart}};

  // Leaves out "distro-list", because the query after the setup is already listed in the first
  // half of the expected trace.
  const Trace startAfterSetup(startOfEveryRun.begin() + 1, startOfEveryRun.end());
  EXPECT_EQ(run(), concat(concat(Trace(7, "distro-list"), {"setup", "distro-list"}),
                          concat(startAfterSetup, {"kill " + std::to_string(edgeStart), "edge-profile-stop", "wslpath", "stop"})));
  ASSERT_EQ(platform.messageBoxes.size(), 1u) << "only the question";
  EXPECT_EQ(platform.messageBoxes[0].title, "ZivurErored erstmals einrichten");
  expectLogInOrder({
      "WSL-Distro-Abfrage 7/7 war erfolgreich, aber 'Velmarant-ROCm' wurde noch nicht gemeldet.",
      "Ersteinrichtung aus ZivurErored.exe verborgen gestartet; Ausgabe: " + root + R"(\logs\setup-cmd.log)",
      "Windows-Installer wurde erfolgreich beendet.",
      "Ersteinrichtung erfolgreich; fahre mit dem normalen Studio-Start fort.",
      "Windows-Dienststart verborgen ausgefuehrt: " + root + R"(\tools\start_windows.ps1)",
      "ZivurErored, Bibliothek und ACE-Step sind per Windows-Loopback bereit; Startseite leitet zum Studio weiter.",
  });
  EXPECT_EQ(platform.contentOf(root + R"(\logs\setup-cmd.log)"), "INSTALLATION ...\r\n");
}

TEST_F(RunFlow, DecliningTheSetupOnlyLogs) {
  // Plain bytes without a byte-order mark, so the missing name is noticed in this encoding too.
  // All seven queries are used up before the user is asked.
  distroList = "Ubuntu\r\n";
  platform.answers = {7};
  EXPECT_EQ(run(), Trace(7, "distro-list"));
  ASSERT_EQ(platform.messageBoxes.size(), 1u);
  EXPECT_EQ(platform.messageBoxes[0].title, "ZivurErored erstmals einrichten");
  EXPECT_EQ(platform.messageBoxes[0].flags, 0x44u);
  // The postponement is the last thing logged: no child is started after the answer and no error
  // follows.
  EXPECT_TRUE(log().ends_with("] Ersteinrichtung vom Benutzer auf spaeter verschoben.\r\n")) << log();
}

TEST_F(RunFlow, WaitForAppGivesUpWithTheLastReadinessAndLogsProgressEveryFifteenSeconds) {
  // waitForApp is called directly here, so the test does the preparation that run() would
  // otherwise bring about: folders set and log opened.
  context.projectRoot = root;
  context.logFolder = root + R"(\logs)";
  platform.addDirectory(context.logFolder);
  ASSERT_TRUE(openLauncherLog(context).ok());
  tasks.queryReadiness = [this](const StartupReadinessClient&) {
    ++queries;
    StartupReadiness readiness;
    readiness.stage = "engine";
    readiness.message = "ACE-Step laedt.";
    readiness.detail = "Modelle werden geladen.";
    // The general ready flag is set on purpose while aiConnected is not. The wait must not accept
    // that flag by itself, or it would release the studio without its engine.
    readiness.ready = readiness.appReady = readiness.libraryReady = true;  // the engine is missing
    platform.steady += milliseconds(300);                                 // each query takes its time
    return readiness;
  };
  OneShotClose neverClosed;
  // The command is empty because just the process object matters. Its end is never reported to the
  // wait, so the time limit is what stops it.
  auto services = std::shared_ptr<ChildProcess>(std::move(*platform.startProcess({}, nullptr)));
  auto result = waitForApp(context, tasks, services, seconds(720), neverClosed);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "ZivurErored wurde innerhalb von 12m0s nicht vollstaendig bereit: ACE-Step laedt. Modelle werden geladen.. "
            "Die Anwendung wurde nicht freigegeben; pruefe die Startprotokolle");
  // 720 s at 1.5 s per round.
  EXPECT_EQ(queries, 480);
  const auto lines = logLines();
  const auto progress = std::count(lines.begin(), lines.end(),
                                   "Warte auf vollstaendige Startbereitschaft (Phase=engine): ACE-Step laedt. Modelle "
                                   "werden geladen.");
  // The limit holds 48 spans of 15 s, but the last one ends at 720 s together with the wait
  // itself, so the lines fall at 15 s to 705 s.
  EXPECT_EQ(progress, 47) << "every 15 s (ten rounds), not every round";
}

TEST_F(RunFlow, WaitForAppFailsAsSoonAsTheStartScriptEnds) {
  context.projectRoot = root;
  context.logFolder = root + R"(\logs)";
  readyAtQuery = 100;
  struct Case {
    int exitCode;
    std::string error;
  };
  for (const Case& c : {Case{0, "der Startprozess wurde beendet, bevor ZivurErored und ACE-Step bereit waren"},
                        Case{2, "der Startprozess ist vorzeitig abgebrochen: exit status 2"}}) {
    // Both cases share the fixture's machine, so the count starts again, and each case waits for a
    // new process with its own id.
    queries = 0;
    auto services = std::shared_ptr<ChildProcess>(std::move(*platform.startProcess({}, nullptr)));
    const std::uint32_t pid = services->processId();
    // Captures the id and the case by reference, which is sound because the hook is replaced in
    // the next round before another query runs.
    onQuery = [&](int query) {
      if (query == 4) endProcess(pid, c.exitCode);
    };
    OneShotClose neverClosed;
    auto result = waitForApp(context, tasks, services, seconds(720), neverClosed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    // The end is reported during query 4, and the wait notices it before asking a fifth time. Exit
    // code 0 is a failure too, since the script must not end before the studio is ready.
    EXPECT_EQ(queries, 4) << "the next look after the end fails";
  }
}

TEST(DistroQuery, FindsTheNameInEitherEncodingAndRetriesWithGrowingPauses) {
  struct Case {
    std::string name;
    std::vector<FakeChild> answers;
    bool registered;
    std::vector<milliseconds> pauses;
    std::vector<std::string> logged;
  };
  const std::string missingLine = "WSL-Distro-Abfrage %d/7 war erfolgreich, aber 'Velmarant-ROCm' wurde noch nicht gemeldet.";
  // A failed call and a list without the name are both retried, as WSL may still be starting up.
  // The case with a single byte after the last full UTF-16 unit makes sure that half a unit does
  // not spoil the match.
  const std::vector<Case> cases = {
      {"UTF-16 with byte-order mark", {FakeChild::ending(0, utf16WithBom("Ubuntu\r\nVelmarant-ROCm\r\n"))}, true, {}, {}},
      {"UTF-8", {FakeChild::ending(0, "Velmarant-ROCm\n")}, true, {}, {}},
      {"UTF-16 with an odd trailing byte", {FakeChild::ending(0, utf16WithBom("Velmarant-ROCm") + "\r")}, true, {}, {}},
      {"cold start: failure, empty list, then found",
       {FakeChild::ending(1, "Zugriff verweigert"), FakeChild::ending(0, utf16WithBom("Ubuntu\r\n")),
        FakeChild::ending(0, utf16WithBom("Velmarant-ROCm\r\n"))},
       true,
       {milliseconds(500), milliseconds(1000)},
       {"WSL-Distro-Abfrage 1/7 fehlgeschlagen (moeglicher WSL-Kaltstart): exit status 1",
        "WSL-Distro-Abfrage 2/7 war erfolgreich, aber 'Velmarant-ROCm' wurde noch nicht gemeldet."}},
      {"never registered",
       std::vector<FakeChild>(7, FakeChild::ending(0, utf16WithBom("Ubuntu\r\n"))),
       false,
       {milliseconds(500), milliseconds(1000), milliseconds(1500), milliseconds(2000), milliseconds(2500),
        milliseconds(3000)},
       {"WSL-Distro-Abfrage 7/7 war erfolgreich, aber 'Velmarant-ROCm' wurde noch nicht gemeldet."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.environment["SystemRoot"] = R"(C:\Windows)";
    platform.addFile(R"(C:\Windows\System32\wsl.exe)", "MZ");
    platform.addDirectory(R"(C:\p\logs)");
    LauncherContext context(platform);
    context.logFolder = R"(C:\p\logs)";
    ASSERT_TRUE(openLauncherLog(context).ok());
    // One scripted answer per query, in order; no childFor hook is set on this platform.
    platform.children.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(isDistroRegistered(context, "Velmarant-ROCm"), c.registered);
    // The pause after attempt n is n times 500 ms. Seven attempts have six pauses between them,
    // 10.5 s in all, and none follows the last attempt.
    EXPECT_EQ(platform.sleeps, c.pauses);
    // As many children as answers means that the query stops at the first hit and does not go
    // beyond seven attempts.
    EXPECT_EQ(platform.started.size(), c.answers.size());
    EXPECT_EQ(platform.started[0].command.arguments, (std::vector<std::string>{"--list", "--quiet"}));
    EXPECT_TRUE(platform.started[0].command.hidden);
    const std::string log = platform.contentOf(R"(C:\p\logs\launcher-exe.log)").value_or("");
    for (const std::string& line : c.logged) EXPECT_TRUE(contains(log, "] " + line + "\r\n")) << log;
  }
}

}  // namespace
}  // namespace launcher
