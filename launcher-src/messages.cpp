/*
 * Reports failures to the user and opens the log folder on request. showWindowsFailure logs first,
 * then asks, and hands a Yes to openPath, whose own failures go to showError and so never raise a
 * second dialog.
 */
#include "launcher-src/messages.h"

#include "launcher-src/format.h"
#include "launcher-src/log.h"

namespace launcher {

int showWindowsMessage(LauncherContext& context, const std::string& title, const std::string& text,
                       unsigned flags) {
  const bool titleUsable = title.find('\0') == std::string::npos;
  // Title and text are checked separately, so an unusable text still leaves the caption in place.
  const bool textUsable = text.find('\0') == std::string::npos;
  return context.platform.messageBox(titleUsable ? &title : nullptr, textUsable ? &text : nullptr, flags);
}

std::string windowsAppLogs(const LauncherContext& context) {
  const PathStyle style = context.platform.pathStyle();
  std::string list;
  for (const char* name : {"launcher-exe.log", "launcher-bootstrap.log", "launcher-wsl-console.log", "acestep-api.log"}) {
    // The separator goes in before every name but the first, so the list has no trailing line
    // break.
    if (!list.empty()) list.append("\r\n");
    list.append(joinPath(style, context.logFolder, name));
  }
  return list;
}

void showWindowsFailure(LauncherContext& context, const std::string& title, const Error& error) {
  // Logged before the modal box, so the record exists while the dialog is still waiting for an
  // answer.
  writeLog(context, "%s: %v", title, error);
  const std::string text =
      format("%s\r\n\r\n%v\r\n\r\nProtokolle:\r\n%s\r\n\r\nJa: Protokollordner oeffnen\r\nNein: Schliessen", title,
             error, windowsAppLogs(context));
  if (showWindowsMessage(context, "ZivurErored", text, messageBoxErrorYesNo) == messageBoxAnswerYes) {
    openPath(context, context.logFolder);
  }
}

void openPath(LauncherContext& context, const std::string& path) {
  Platform& platform = context.platform;
  // Only a path without a readable status is created; an existing one goes straight to the file
  // manager.
  if (!platform.fileStatus(path)) {
    if (Status created = platform.createDirectories(path); !created) {
      showError(context, "Ordner kann nicht geoeffnet werden", created.error());
      return;
    }
  }
  if (Status shown = platform.showFolder(path); !shown) {
    showError(context, "Explorer konnte nicht gestartet werden", shown.error());
    return;
  }
  writeLog(context, "Ordner geoeffnet: %s", path);
}

void showError(LauncherContext& context, std::string_view what, const Error& error) {
  writeLog(context, "%s: %v", what, error);
  context.platform.writeStandardOutput(format("\r\nFEHLER: %s\r\n%v\r\n", what, error));
}

}  // namespace launcher
