#pragma once
// What the user sees of the launcher: message boxes, the standard failure dialog with its offer to
// open the log folder, and the log folder in the file manager.

#include <string>
#include <string_view>

#include "launcher-src/context.h"

namespace launcher {

// A modal message box without owner window; returns the answer code (6 = Yes), 0 when no box
// could be shown. A title or text containing a NUL character cannot be handed to the system as a
// NUL-terminated text and is passed as null, so the box shows nothing in its place.
int showWindowsMessage(LauncherContext& context, const std::string& title, const std::string& text,
                       unsigned flags);

// The four log files a user is pointed to after a failure, as full paths in the log folder joined
// by CR LF: launcher-exe.log, launcher-bootstrap.log, launcher-wsl-console.log, acestep-api.log.
std::string windowsAppLogs(const LauncherContext& context);

// Logs "<title>: <error>" and shows the standard failure dialog (title line, error text, log
// list, and the Yes/No offer); Yes opens the log folder. Returns when the dialog is closed.
void showWindowsFailure(LauncherContext& context, const std::string& title, const Error& error);

// Shows `path` in the file manager, creating it first when its status cannot be read. Failures
// are only recorded through showError.
void openPath(LauncherContext& context, const std::string& path);

// Records a failure that needs no dialog: in the launcher log and on standard output.
void showError(LauncherContext& context, std::string_view what, const Error& error);

}  // namespace launcher
