#pragma once
// The staged self-update: an application update leaves a newer launcher beside the installed one,
// and the next start hands over to it before anything else happens.

#include <string>

#include "launcher-src/context.h"

namespace launcher {

// Starts the staged launcher as update helper when it is newer and plausible; true when the helper
// runs and this process must end at once.
bool scheduleStagedLauncherUpdate(LauncherContext& context);

// The update helper's work: swaps the staged launcher into `target` and starts it.
Status applyStagedLauncher(LauncherContext& context, const std::string& target);

}  // namespace launcher
