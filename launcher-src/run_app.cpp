#include "launcher-src/run_app.h"

#include <optional>
#include <thread>

#include "launcher-src/app_window.h"
#include "launcher-src/first_setup.h"
#include "launcher-src/install_root.h"
#include "launcher-src/log.h"
#include "launcher-src/messages.h"
#include "launcher-src/services.h"
#include "launcher-src/version.h"

namespace launcher {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds windowLimit = seconds(45);
// Twelve minutes for the services to become ready. The limit is looked at between queries, so a
// query that uses its full 8 seconds plus the pause can carry the wait about 9 seconds past it.
constexpr milliseconds readinessLimit = seconds(720);
constexpr milliseconds readinessQueryLimit = seconds(8);
constexpr milliseconds readinessPause{1200};
constexpr milliseconds progressEvery = seconds(15);
// Used for two waits in stopAfterWindowClosed, after the first stop and again after the forced
// one, so the port can take up to 16 seconds in total.
constexpr milliseconds portClosedAfterStop = seconds(8);
// A log line in stopAfterWindowClosed spells this limit out as 20 seconds; change both together.
constexpr milliseconds servicesEndLimit = seconds(20);
constexpr milliseconds servicesEndLook{100};

// Turns the end of a child into a Status. The time limit is tested first because the exit code
// means nothing then; otherwise code 0 is success and code 3 gives "exit status 3".
Status exitStatus(const ProcessExit& exit) {
  if (exit.timedOut) return Error("Zeitlimit ueberschritten");
  if (exit.exitCode != 0) return Error(format("exit status %d", exit.exitCode));
  return {};
}

// Needs context.projectRoot, which runWindowsApp sets before it creates the Session. Markers are
// plain files in the .runtime folder below that root.
std::string runtimeMarker(LauncherContext& context, std::string_view name) {
  const PathStyle style = context.platform.pathStyle();
  return joinPath(style, joinPath(style, context.projectRoot, ".runtime"), name);
}

// What one run started, and the clean-up that every way out shares.
class Session {
 public:
  // Keeps references to both arguments, so they must outlive the session.
  Session(LauncherContext& context, const RunTasks& tasks) : context_(context), tasks_(tasks) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stops the start page server (if started), then closes the launcher log.
  ~Session() {
    if (startPage_) startPage_->stopStartupServer();
    // Letting go of a child waits for its end; a service start process that nobody waits for yet
    // (a start that failed before the readiness wait) is handed to a waiter instead.
    if (services_ && !servicesDone_) tasks_.awaitExit(services_, [](ProcessExit) {});
    // The output copies of a service start process whose end was not seen, and a window watcher that
    // still runs, may write into the log after this: then it stays open until the process exits, a
    // moment later.
    const bool servicesRunning = services_ && !(servicesDone_ && servicesDone_->fired());
    const bool watcherRunning = windowClosed_ && !windowClosed_->isClosed();
    if (servicesRunning || watcherRunning) {
      retireLauncherLog(context_);
      return;
    }
    closeLauncherLog(context_);
  }

  void run();

 private:
  void giveUp(const std::string& title, const Error& error) { showWindowsFailure(context_, title, error); }
  // Ends the process tree of the service start process; its result is ignored.
  void endServiceTree() {
    // Works from the process id, because ChildProcess::kill() would end only the start process and
    // leave what it launched running.
    if (services_) (void)terminateWindowsProcessTree(context_, services_->processId());
  }
  void killEdge() {
    if (edge_) (void)edge_->kill();
  }
  // The existence of the marker file is the whole request; its content is not read. Whoever acts
  // on it removes it afterwards, so that it is not answered twice.
  bool forceStopRequested() { return context_.platform.fileStatus(runtimeMarker(context_, forceStopRequestMarkerName)).ok(); }
  void removeForceStopRequest() { (void)context_.platform.removeFile(runtimeMarker(context_, forceStopRequestMarkerName)); }
  bool startFirstTimeSetup();
  void stopAfterWindowClosed();

  LauncherContext& context_;
  const RunTasks& tasks_;
  std::string profile_;
  std::shared_ptr<ChildProcess> services_;
  std::shared_ptr<ChildProcess> edge_;
  std::optional<StartupWaitServer> startPage_;
  // Empty until waitForApp has succeeded. The destructor relies on this to tell a start that broke
  // off from a session that was ready.
  ServicesDone servicesDone_;
  // Shared with the watcher thread, which can still be running when the session is gone. Empty as
  // long as no watcher was started.
  std::shared_ptr<OneShotClose> windowClosed_;
};

// False when the run ends here.
bool Session::startFirstTimeSetup() {
  const int answer = showWindowsMessage(
      context_, "ZivurErored erstmals einrichten",
      "ZivurErored ist auf diesem Rechner noch nicht eingerichtet.\r\n\r\nSoll die vollstaendige Installation jetzt "
      "automatisch im Hintergrund eingerichtet werden? Es erscheint kein CMD-Ausgabefenster. Du bekommst nur diese "
      "Meldung; technische Details werden im Protokoll gespeichert.",
      messageBoxInfoYesNo);
  // Anything but Yes counts as a refusal, including the answer 0 of a box that could not be shown,
  // so the installation never begins without consent.
  if (answer != messageBoxAnswerYes) {
    writeLog(context_, "Ersteinrichtung vom Benutzer auf spaeter verschoben.");
    return false;
  }
  if (Status setUp = runWindowsSetupFromExe(context_); !setUp) {
    giveUp("ZivurErored konnte nicht eingerichtet werden", setUp.error());
    return false;
  }
  // A setup that reports success is not enough: the start below needs the registered distribution,
  // so it is looked up once more.
  if (!isDistroRegistered(context_, distributionName)) {
    giveUp("ZivurErored-Installation unvollstaendig",
           Error("Die WSL-Umgebung wurde nach der Installation nicht gefunden. Bitte pruefe die "
                 "Installationsprotokolle."));
    return false;
  }
  writeLog(context_, "Ersteinrichtung erfolgreich; fahre mit dem normalen Studio-Start fort.");
  return true;
}

void Session::run() {
  LauncherContext& context = context_;
  Platform& platform = context.platform;

  if (Status cleared = clearAppWindowClosedMarker(context); !cleared) {
    giveUp("Startstatus konnte nicht vorbereitet werden", cleared.error());
    return;
  }
  if (!isDistroRegistered(context, distributionName) && !startFirstTimeSetup()) return;

  profile_ = appProfileDirectory(context);
  if (Status ended = terminateEdgeProfileProcesses(context, profile_); !ended) {
    giveUp("Alte ZivurErored-Browser-Sitzung konnte nicht beendet werden", ended.error());
    return;
  }
  if (Status stopped = stopAppServicesWithMode(context, StopMode::hard); !stopped) {
    giveUp("Alte ZivurErored-Sitzung belegt weiterhin Ressourcen",
           errorf("vor dem Neustart konnte die alte Sitzung nicht vollstaendig beendet werden: %w", stopped.error()));
    return;
  }
  (void)platform.removeFile(runtimeMarker(context, quitRequestMarkerName));
  removeForceStopRequest();

  auto started = startAppServices(context);
  if (!started) {
    giveUp("ZivurErored konnte nicht gestartet werden", started.error());
    return;
  }
  services_ = std::move(*started);

  const std::string edgePath = locateEdge(context);
  if (edgePath.empty()) {
    endServiceTree();
    stopAppServicesHard(context);
    giveUp("Microsoft Edge wurde nicht gefunden",
           Error("ZivurErored benoetigt Microsoft Edge fuer das eigenstaendige App-Fenster."));
    return;
  }
  if (Status made = platform.createDirectories(profile_); !made) {
    stopAppServicesHard(context);
    endServiceTree();
    giveUp("Eigenständiges ZivurErored-App-Profil konnte nicht vorbereitet werden", made.error());
    return;
  }
  writeLog(context, "Dauerhaftes, ausschließlich fuer ZivurErored verwendetes Edge-Profil: %s", profile_);

  auto page = startStartupWaitServer(context);
  if (!page) {
    stopAppServicesHard(context);
    endServiceTree();
    giveUp("Startseite konnte nicht vorbereitet werden", page.error());
    return;
  }
  startPage_.emplace(std::move(*page));

  ProcessCommand edgeCommand;
  edgeCommand.program = edgePath;
  edgeCommand.arguments = {"--app=" + startPage_->address(), "--user-data-dir=" + profile_, "--no-first-run",
                           "--no-default-browser-check", "--disable-background-mode"};
  auto edgeStarted = platform.startProcess(edgeCommand, nullptr);
  if (!edgeStarted) {
    stopAppServicesHard(context);
    endServiceTree();
    giveUp("ZivurErored-App-Fenster konnte nicht geoeffnet werden", edgeStarted.error());
    return;
  }
  edge_ = std::move(*edgeStarted);
  auto edgeProcessDone = std::make_shared<OneShot<Status>>();
  tasks_.awaitExit(edge_, [edgeProcessDone](ProcessExit exit) { edgeProcessDone->send(exitStatus(exit)); });
  writeLog(context, "Lokale Startseite geoeffnet; sie wartet auf die echte Bereitschaft von Datenbank und ACE-Step.");

  if (Status window = waitForZivurEroredWindow(context, windowLimit, *edgeProcessDone); !window) {
    writeLog(context, "Edge-App-Fenster konnte nicht bestaetigt werden: %v", window.error());
    killEdge();
    (void)terminateEdgeProfileProcesses(context, profile_);
    stopAppServicesHard(context);
    endServiceTree();
    giveUp("ZivurErored-App-Fenster konnte nicht geoeffnet werden", window.error());
    return;
  }

  windowClosed_ = std::make_shared<OneShotClose>();
  OneShotClose& windowClosed = *windowClosed_;
  tasks_.watchWindow(context, windowClosed_, profile_);

  auto ready = waitForApp(context, tasks_, services_, readinessLimit, windowClosed);
  if (!ready) {
    // A quit during the start, or the start window closed by the user, is the user's wish, not a
    // failure: no dialog then.
    const bool quitDuringStart = forceStopRequested();
    const bool cancelled = quitDuringStart || windowClosed.isClosed();
    if (quitDuringStart) {
      removeForceStopRequest();
      writeLog(context, "Harter Beenden-Auftrag während des Starts erkannt; keine Fehlermeldung anzeigen.");
    } else if (cancelled) {
      writeLog(context, "App-Fenster vor vollstaendiger Bereitschaft geschlossen; Start vom Benutzer abgebrochen, "
                        "keine Fehlermeldung anzeigen.");
    } else {
      writeLog(context, "App-Start fehlgeschlagen: %v", ready.error());
    }
    killEdge();
    (void)terminateEdgeProfileProcesses(context, profile_);
    stopAppServicesHard(context);
    endServiceTree();
    if (!cancelled) giveUp("ZivurErored konnte nicht gestartet werden", ready.error());
    return;
  }
  servicesDone_ = *ready;
  writeLog(context,
           "ZivurErored, Bibliothek und ACE-Step sind per Windows-Loopback bereit; Startseite leitet zum Studio "
           "weiter.");

  // Blocks until the first of the two events; there is nothing else to do meanwhile.
  FirstSignal first = FirstSignal::timedOut;
  while (first == FirstSignal::timedOut) first = waitForFirst(*servicesDone_, windowClosed, std::chrono::hours(1));

  if (first == FirstSignal::first) {
    const Status exit = *servicesDone_->tryGet();
    const Error ended = exit ? Error("der Dienststartprozess wurde unerwartet beendet") : exit.error();
    writeLog(context, "ZivurErored-Dienste wurden unerwartet beendet, waehrend das App-Fenster noch offen war: %v",
             exit ? Error("exit status 0") : exit.error());
    stopAppServices(context);
    giveUp("ZivurErored wurde unerwartet beendet", ended);
    return;
  }
  stopAfterWindowClosed();
}

// Called once the window is gone and the services were ready before, so services_ and
// servicesDone_ are both set. Problems on this path are logged but shown in no dialog, and a
// failed step does not keep the later ones from running.
void Session::stopAfterWindowClosed() {
  LauncherContext& context = context_;
  Platform& platform = context.platform;
  // The close request goes out before the kill below, which gives windows still open on this
  // profile a chance to end by themselves.
  writeLog(context, "App-Fenster schließen: WM_CLOSE an %d Fenster gesendet.", closeZivurEroredWindows(context, profile_));
  killEdge();
  if (Status ended = terminateEdgeProfileProcesses(context, profile_); !ended) {
    writeLog(context, "WARNUNG: Dediziertes ZivurErored-Edge-Profil konnte nicht sauber beendet werden: %v",
             ended.error());
  } else {
    writeLog(context,
             "Alle Edge-Prozesse des dedizierten ZivurErored-Profils wurden beendet; andere Edge-Profile bleiben "
             "unangetastet.");
  }
  // The start script reads this marker when the services end: it must be there before the stop.
  if (Status marked = markAppWindowClosed(context); !marked) {
    writeLog(context, "WARNUNG: App-Fenster-Schliessmarker konnte nicht geschrieben werden: %v", marked.error());
  } else {
    writeLog(context, "Sichtbares ZivurErored-App-Fenster geschlossen; WSL-Beendigung angefordert.");
  }
  if (forceStopRequested()) {
    removeForceStopRequest();
    writeLog(context, "Beenden-Schaltfläche: schneller, harter Stopp ausschließlich der verifizierten Studio-Prozesse.");
    stopAppServicesHard(context);
  } else {
    stopAppServices(context);
  }

  // The stop calls above return nothing that is checked here, so the closed port serves as the
  // evidence. If it still answers after 8 seconds, one hard stop and a second wait follow, and
  // after that the launcher only logs the failure.
  if (waitForTCPPortClosed(context, studioServerPort, portClosedAfterStop)) {
    writeLog(context, "ZivurErored-Webserver-Port 8787 ist geschlossen.");
  } else {
    writeLog(context,
             "WARNUNG: ZivurErored-Webserver antwortet nach dem normalen Stopp noch. Starte die gezielte "
             "Force-Stop-Prüfung.");
    stopAppServicesHard(context);
    if (waitForTCPPortClosed(context, studioServerPort, portClosedAfterStop)) {
      writeLog(context, "ZivurErored-Webserver-Port 8787 ist nach dem Force-Stop geschlossen.");
    } else {
      writeLog(context,
               "FEHLER: ZivurErored-Webserver-Port 8787 blieb nach beiden gezielten Stopps erreichbar; ein nicht "
               "verifizierter Prozess wird aus Sicherheitsgründen nicht beendet.");
    }
  }

  // Looks at the signal between short pauses of the platform's clock, so the limit follows it.
  const milliseconds deadline = platform.steadyTime() + servicesEndLimit;
  // A first look without a pause: the start process has often ended during the port wait, and then
  // no time is lost. The 20 seconds begin only after that wait.
  std::optional<Status> exit = servicesDone_->tryGet();
  while (!exit && platform.steadyTime() < deadline) {
    platform.sleepFor(servicesEndLook);
    exit = servicesDone_->tryGet();
  }
  if (!exit) {
    writeLog(context,
             "PowerShell-/WSL-Startprozess reagiert nach App-Schliessung nicht binnen 20 Sekunden; beende "
             "ausschließlich den von ZivurErored gestarteten Windows-Prozessbaum.");
    // The start process is still alive at this point, so its id still names the tree that this
    // session launched.
    if (Status ended = terminateWindowsProcessTree(context, services_->processId()); !ended) {
      writeLog(context, "WARNUNG: Windows-Prozessbaum konnte nicht vollständig beendet werden: %v", ended.error());
    }
  } else if (!*exit) {
    writeLog(context, "PowerShell-Startprozess endete nach App-Schliessung mit %v; der Schliessmarker verhindert eine "
                      "Fehlermeldung.",
             exit->error());
  } else {
    writeLog(context, "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet.");
  }
}

}  // namespace

// The standard waiters run on detached threads that nobody joins, so what they touch must stay
// alive without the session's help.
RunTasks standardRunTasks() {
  RunTasks tasks;
  tasks.awaitExit = [](std::shared_ptr<ChildProcess> child, std::function<void(ProcessExit)> ended) {
    // The closure owns a reference to the child, so the object exists until wait() has returned
    // even if the session has dropped its own.
    std::thread([child = std::move(child), ended = std::move(ended)] { ended(child->wait()); }).detach();
  };
  tasks.watchWindow = [](LauncherContext& context, std::shared_ptr<OneShotClose> windowClosed, std::string profile) {
    // The signal and the profile text belong to the thread, but the context is captured by
    // reference and must outlive the watch.
    std::thread([&context, windowClosed = std::move(windowClosed), profile = std::move(profile)] {
      watchZivurEroredWindowClosed(context, *windowClosed, profile);
    }).detach();
  };
  tasks.queryReadiness = queryStartupReadiness;
  return tasks;
}

Result<ServicesDone> waitForApp(LauncherContext& context, const RunTasks& tasks,
                                const std::shared_ptr<ChildProcess>& services, milliseconds limit,
                                const OneShotClose& windowClosed) {
  Platform& platform = context.platform;
  auto servicesDone = std::make_shared<OneShot<Status>>();
  tasks.awaitExit(services, [servicesDone](ProcessExit exit) { servicesDone->send(exitStatus(exit)); });

  StartupReadinessClient client;
  client.limit = readinessQueryLimit;
  const milliseconds deadline = platform.steadyTime() + limit;
  milliseconds lastProgress = platform.steadyTime();
  StartupReadiness readiness;
  while (true) {
    if (platform.steadyTime() >= deadline) {
      return errorf("ZivurErored wurde innerhalb von %s nicht vollstaendig bereit: %s %s. Die Anwendung wurde nicht "
                    "freigegeben; pruefe die Startprotokolle",
                    durationText(std::chrono::round<seconds>(limit)), readiness.message, readiness.detail);
    }
    if (auto exit = servicesDone->tryGet()) {
      if (!*exit) return errorf("der Startprozess ist vorzeitig abgebrochen: %w", exit->error());
      return Error("der Startprozess wurde beendet, bevor ZivurErored und ACE-Step bereit waren");
    }
    if (windowClosed.isClosed()) return Error("das ZivurErored-Fenster wurde vor vollstaendiger Bereitschaft geschlossen");

    readiness = tasks.queryReadiness(client);
    if (!readiness.version.empty() && readiness.version != context.version) {
      // The studio of a tree that an update made newer than this launcher answers with the tree's
      // version: there is no old session to end, the launcher's own update did not take.
      const auto tree = readProjectVersion(platform, context.projectRoot);
      if (tree && *tree == readiness.version && compareVersions(*tree, context.version) == 1) {
        return errorf("Die Programmdateien sind auf ZivurErored %s aktualisiert, dieser Launcher ist aber noch Version "
                      "%s, und sein bereitgestelltes Update fehlt oder ist unbrauchbar. Bitte lade ZivurErored %s "
                      "herunter und starte die heruntergeladene Datei; sie ersetzt diesen Launcher",
                      *tree, context.version, *tree);
      }
      return errorf("auf Port 8787 laeuft ZivurErored %s, erwartet wird %s. Bitte beende die alte Sitzung vollstaendig",
                    readiness.version, context.version);
    }
    if (readiness.allReady()) {
      writeLog(context, "Startfreigabe erteilt: ZivurErored %s, Datenbank und ACE-Step-Health sind bestaetigt.",
               context.version);
      return servicesDone;
    }
    if (platform.steadyTime() - lastProgress >= progressEvery) {
      writeLog(context, "Warte auf vollstaendige Startbereitschaft (Phase=%s): %s %s", readiness.stage,
               readiness.message, readiness.detail);
      lastProgress = platform.steadyTime();
    }
    platform.sleepFor(readinessPause);
  }
}

void runWindowsApp(LauncherContext& context, const RunTasks& tasks) {
  Platform& platform = context.platform;
  bootstrapLog(context, "ZivurErored.exe gestartet; Version %s; Windows-GUI-Modus", context.version);

  auto root = resolveInstallRoot(context);
  if (!root) {
    showWindowsMessage(context, "ZivurErored konnte nicht starten", root.error().message(), messageBoxErrorOk);
    return;
  }
  if (root->handedOver) return;
  context.projectRoot = root->path;
  context.logFolder = joinPath(platform.pathStyle(), root->path, "logs");
  if (Status made = platform.createDirectories(context.logFolder); !made) {
    showWindowsMessage(context, "ZivurErored konnte nicht starten", made.error().message(), messageBoxErrorOk);
    return;
  }
  // Without a launcher log the run goes on; its lines are then lost, as the log's contract says.
  (void)openLauncherLog(context);
  Session session(context, tasks);
  writeLog(context, "ZivurErored %s gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=%s", context.version,
           context.projectRoot);
  session.run();
}

}  // namespace launcher
