/*
 * Routes a start by its first argument alone and returns 0 on each path. The steps arrive as
 * functions, so no update or run logic sits here; standardEntrySteps binds the real ones. Both
 * arguments left by a helper that gave up bypass scheduling, so such a start cannot hand over
 * again.
 */
#include "launcher-src/entry.h"

#include "launcher-src/log.h"
#include "launcher-src/run_app.h"
#include "launcher-src/self_update.h"

namespace launcher {

EntrySteps standardEntrySteps() {
  return {applyStagedLauncher, scheduleStagedLauncherUpdate, [](LauncherContext& context) { runWindowsApp(context); },
          reportBlockedLauncherUpdate};
}

int launcherMain(LauncherContext& context, const std::vector<std::string>& arguments, const EntrySteps& steps) {
  if (!arguments.empty() && arguments[0] == "--apply-staged-launcher") {
    // A missing target is passed on as empty text, not rejected here.
    const std::string target = arguments.size() > 1 ? arguments[1] : std::string();
    if (Status applied = steps.applyStagedLauncher(context, target); !applied) {
      bootstrapLog(context, "FEHLER beim Aktivieren des Launcher-Updates: %v", applied.error());
    }
    return 0;
  }
  const bool blocked = !arguments.empty() && arguments[0] == stagedLauncherBlockedArgument;
  if (blocked || (!arguments.empty() && arguments[0] == skipStagedLauncherArgument)) {
    if (blocked) steps.reportBlockedLauncherUpdate(context);
    steps.runWindowsApp(context);
    return 0;
  }
  if (steps.scheduleStagedLauncherUpdate(context)) return 0;
  steps.runWindowsApp(context);
  return 0;
}

}  // namespace launcher
