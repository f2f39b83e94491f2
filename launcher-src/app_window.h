#pragma once
// The studio's app window: a Microsoft Edge window in app mode on a browser profile of its own
// (browser-profile\zivurerored-app in the project root). Here the launcher finds Edge, tells
// whether a studio window is on screen, waits for it, watches for its end or a quit request,
// closes it and ends the Edge processes of the app profile, and only those.
//
// A studio window is any visible top-level window whose title contains "zivurerored" (letter
// case ignored), whichever program shows it. Close requests, however, go only to such windows
// whose owning process runs on the app profile (its command line names the profile directory),
// so that an Explorer window on the install folder or an editor showing one of the product's
// files is never closed.

#include <chrono>
#include <string>
#include <string_view>

#include "launcher-src/context.h"
#include "launcher-src/one_shot.h"

namespace launcher {

inline constexpr std::string_view quitRequestMarkerName = "quit.request";
inline constexpr std::string_view forceStopRequestMarkerName = "force-stop.request";
// The variable through which the Edge profile stop script receives the profile directory.
inline constexpr std::string_view edgeProfileVariable = "ZIVURERORED_EDGE_PROFILE";

// <project root>\browser-profile\zivurerored-app
std::string appProfileDirectory(LauncherContext& context);

// msedge.exe under ProgramFiles(x86), ProgramFiles or LOCALAPPDATA (each only when set and not
// empty) joined with Microsoft\Edge\Application; the first that is a file, else "".
std::string locateEdge(LauncherContext& context);

bool hasVisibleZivurEroredWindow(LauncherContext& context);

// Posts a close request to every studio window owned by a process of the app profile `profile`;
// returns how many were posted.
int closeZivurEroredWindows(LauncherContext& context, const std::string& profile);

// Waits up to `limit` for a visible studio window, looking every 250 ms. `edgeProcessDone` carries
// how the Edge start process ended; its end does not stop the wait, since Edge may hand the window
// to a browser process of the profile that already runs.
Status waitForZivurEroredWindow(LauncherContext& context, std::chrono::milliseconds limit,
                                const OneShot<Status>& edgeProcessDone);

// The window watcher; runs until a quit marker appears in .runtime or the studio window, once
// seen, has been missing for 3 s. Then it closes the windows and ends the profile's Edge processes
// and finally closes `windowClosed`. The force-stop marker is left for the run flow.
void watchZivurEroredWindowClosed(LauncherContext& context, OneShotClose& windowClosed, const std::string& profile);

// Ends every msedge.exe process whose command line names `profile` with a PowerShell script (CIM
// process query, taskkill /T /F of the browser main processes, 7 s of re-checks), run hidden with
// a time limit of 12 s.
Status terminateEdgeProfileProcesses(LauncherContext& context, const std::string& profile);

// The script above. It reads the profile directory from the environment variable named by
// edgeProfileVariable, so the path never becomes part of the script's text.
std::string_view edgeProfileStopScript();

// `script` as PowerShell's -EncodedCommand takes it: its UTF-16LE bytes in standard base64.
std::string encodePowerShellCommand(std::string_view script);

}  // namespace launcher
