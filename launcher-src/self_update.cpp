#include "launcher-src/self_update.h"

namespace launcher {

// This launcher build does not carry the self-update yet: staged files are left untouched for a
// launcher that can activate them, and the normal run follows.
bool scheduleStagedLauncherUpdate(LauncherContext&) { return false; }

Status applyStagedLauncher(LauncherContext&, const std::string&) {
  return Error("Launcher-Updates kann dieser Launcher-Build noch nicht aktivieren");
}

}  // namespace launcher
