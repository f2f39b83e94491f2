#pragma once
// Starting and stopping the studio services. The start runs tools/start_windows.ps1 hidden and
// hands back the running script, whose end means the services ended. The stop runs
// tools/stop_wsl.sh inside the distribution and then proves from the Windows side that the two
// service ports no longer accept connections. Neither ever shuts the distribution down.
//
// Also here: the app-window-closed marker in the log folder, which tells the start script that a
// non-zero end of the distribution side was the launcher's own doing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "launcher-src/context.h"

namespace launcher {

inline constexpr std::string_view distributionName = "Velmarant-ROCm";
inline constexpr int studioServerPort = 8787;
inline constexpr int engineApiPort = 8001;
inline constexpr std::string_view appWindowClosedMarkerName = "app-window-closed.flag";

enum class StopMode { normal = 0, hard = 1 };

// Marks a child command hidden: no console window, hidden main window.
void hiddenProcess(ProcessCommand& command);

// The system's PowerShell and wsl.exe: the file under System32 of the folder named by SystemRoot
// when that is set and the file is there, else under the platform's own system folder. They are
// never looked up through the search path or in the current folder; when neither place has the
// file, the error names the path that was tried.
Result<std::string> preferredPowerShellExe(LauncherContext& context);
Result<std::string> preferredWSLExe(LauncherContext& context);

// Starts tools/start_windows.ps1 hidden, its output into the launcher log while that is open, and
// returns it running. The caller waits for its end.
Result<std::unique_ptr<ChildProcess>> startAppServices(LauncherContext& context);

// Runs the stop script (the hard mode adds --force) and waits until 8787 and then 8001 refuse
// connections. Every failure is logged and returned.
Status stopAppServicesWithMode(LauncherContext& context, StopMode mode);
// The normal and the hard stop for callers that only log a failure.
void stopAppServices(LauncherContext& context);
void stopAppServicesHard(LauncherContext& context);

// True as soon as a connection to 127.0.0.1:`port` is refused; false when `limit` passed while
// the port accepted connections or could not be checked clearly (e.g. connect time-outs).
bool waitForTCPPortClosed(LauncherContext& context, int port, std::chrono::milliseconds limit);

// Ends the process tree of `processId` with taskkill /T /F. A tree that is already gone counts as
// ended.
Status terminateWindowsProcessTree(LauncherContext& context, std::int64_t processId);

// Writes (replacing) and deletes logs/app-window-closed.flag; deleting a missing marker succeeds.
Status markAppWindowClosed(LauncherContext& context);
Status clearAppWindowClosedMarker(LauncherContext& context);

}  // namespace launcher
