#pragma once
// The launcher's normal run, from the double-click to the end of the session: project root and
// launcher log, the first-time setup when the distribution is missing, clearing what an earlier
// session left, the services, the start page in the Edge app window, the wait for the studio's
// readiness, and finally the wait for the end and the stop of exactly what this run started.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "launcher-src/context.h"
#include "launcher-src/one_shot.h"
#include "launcher-src/startpage.h"

namespace launcher {

// The run's concurrent tasks and its reader of the studio's readiness. The standard ones start
// threads and ask the studio over HTTP; tests put in their own to decide when a process ends, the
// window goes or the studio becomes ready.
struct RunTasks {
  // Waits for `child` to end on a task of its own and then calls `ended` with how it ended. The
  // task keeps the child alive; it may outlive the run.
  std::function<void(std::shared_ptr<ChildProcess> child, std::function<void(ProcessExit)> ended)> awaitExit;
  // Starts the window watcher on a task of its own; it closes `windowClosed` when it ends.
  std::function<void(LauncherContext& context, std::shared_ptr<OneShotClose> windowClosed, std::string profile)>
      watchWindow;
  std::function<StartupReadiness(const StartupReadinessClient& client)> queryReadiness;
};

RunTasks standardRunTasks();

// How the service start process ended, filled once.
using ServicesDone = std::shared_ptr<OneShot<Status>>;

// Waits up to `limit` until the studio reports itself ready in the launcher's own version, asking
// every 1.2 s (plus the time of the query) and logging progress at most every 15 s. It fails when
// the service start process ends, `windowClosed` closes, another studio version answers, or the
// time is up. On success it returns the signal through which the service start process's end
// arrives later.
Result<ServicesDone> waitForApp(LauncherContext& context, const RunTasks& tasks,
                                const std::shared_ptr<ChildProcess>& services, std::chrono::milliseconds limit,
                                const OneShotClose& windowClosed);

// The whole run. Every outcome is logged and, where the user must know it, shown in a dialog. A
// failure to find or prepare the project root or its log folder is shown in a message box titled
// "ZivurErored konnte nicht starten". The start page server is stopped and the launcher log closed
// on every way out. Tasks still running at the end (the Edge exit waiter, the window watcher, the
// output copies of the service start process) are left to end with the process.
void runWindowsApp(LauncherContext& context, const RunTasks& tasks = standardRunTasks());

}  // namespace launcher
