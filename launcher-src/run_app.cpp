#include "launcher-src/run_app.h"

#include "launcher-src/install_root.h"
#include "launcher-src/log.h"
#include "launcher-src/messages.h"

namespace launcher {

void runWindowsApp(LauncherContext& context) {
  Platform& platform = context.platform;
  bootstrapLog(context, "ZivurErored.exe gestartet; Version %s; Windows-GUI-Modus", context.version);

  auto root = resolveInstallRoot(context);
  if (!root) {
    showWindowsMessage(context, "ZivurErored konnte nicht starten", root.error().message(), messageBoxErrorOk);
    return;
  }
  context.projectRoot = *root;
  context.logFolder = joinPath(platform.pathStyle(), *root, "logs");
  if (Status made = platform.createDirectories(context.logFolder); !made) {
    showWindowsMessage(context, "ZivurErored konnte nicht starten", made.error().message(), messageBoxErrorOk);
    return;
  }
  // Without a launcher log the run goes on; its lines are then lost, as the log's contract says.
  (void)openLauncherLog(context);
  writeLog(context, "ZivurErored %s gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=%s", context.version,
           context.projectRoot);
  writeLog(context,
           "Programmordner ist vorbereitet; WSL-Dienste und App-Fenster startet dieser Launcher-Build noch nicht. "
           "Launcher wird beendet.");
  closeLauncherLog(context);
}

}  // namespace launcher
