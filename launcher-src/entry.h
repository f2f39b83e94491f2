#pragma once
// The start of every launcher process: it decides between the update-helper mode, a hand-over to
// a staged launcher update and the normal run.

#include <functional>
#include <string>
#include <vector>

#include "launcher-src/context.h"

namespace launcher {

// The three ways a start can go. launcherMain uses the real ones; tests pass their own to watch
// the routing.
struct EntrySteps {
  std::function<Status(LauncherContext&, const std::string& target)> applyStagedLauncher;
  std::function<bool(LauncherContext&)> scheduleStagedLauncherUpdate;
  std::function<void(LauncherContext&)> runWindowsApp;
  std::function<void(LauncherContext&)> reportBlockedLauncherUpdate;
};

EntrySteps standardEntrySteps();

// Runs one start. `arguments` are the command-line arguments after the program name. With
// "--apply-staged-launcher" first, the process is the update helper for the target that follows
// (empty when none does); its failure only reaches the bootstrap log. With
// "--staged-launcher-blocked" or "--skip-staged-launcher" first (from a helper that gave up), the
// normal run follows at once, after telling the user in the first case. Otherwise a staged update
// may take over, or the normal run follows. Returns the process's exit code, which is always 0:
// outcomes are told by logs and message boxes.
int launcherMain(LauncherContext& context, const std::vector<std::string>& arguments,
                 const EntrySteps& steps = standardEntrySteps());

}  // namespace launcher
