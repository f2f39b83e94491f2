#pragma once
// The launcher's normal run, from the double-click to the end of the session.

#include "launcher-src/context.h"

namespace launcher {

// Prepares the project root and the launcher log and, from there, runs the session. A failure to
// find or prepare the project root or its log folder is shown in a message box titled
// "ZivurErored konnte nicht starten". The launcher log is closed on every way out.
//
// The session itself (services in WSL, start page, app window) is not part of this build yet: the
// run ends after the project root and the launcher log are ready and says so in the log.
void runWindowsApp(LauncherContext& context);

}  // namespace launcher
