// Drives the launcher's service start and stop on this machine, with the platform for other
// systems and the Windows stand-ins of this folder as the system programs:
//   launcher_service_steps --system-folder DIR --root PROJECT_ROOT
// It starts the services at once, prints "started PID", then takes one command per input line:
//   stop | hard   the normal or hard stop; prints "stop ok" or "stop failed: TEXT"
//   mark          writes the app-window-closed marker
//   kill          ends the start process's tree; prints "kill ok" or "kill failed: TEXT"
//   wait          waits for the start process; prints "ended CODE"
// The launcher log is ROOT/logs/launcher-exe.log, as in the product.

#include <iostream>
#include <string>

#include "launcher-src/log.h"
#include "launcher-src/services.h"
#include "launcher-ui-other/other_platform.h"

int main(int argc, char** argv) {
  using namespace launcher;
  std::string systemFolder;
  std::string root;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--system-folder") systemFolder = argv[i + 1];
    if (option == "--root") root = argv[i + 1];
  }
  if (systemFolder.empty() || root.empty()) {
    std::cerr << "usage: launcher_service_steps --system-folder DIR --root PROJECT_ROOT\n";
    return 2;
  }
  OtherPlatform platform({{systemFolder}, {}});
  LauncherContext context(platform);
  context.projectRoot = root;
  context.logFolder = root + "/logs";
  if (Status opened = openLauncherLog(context); !opened) {
    std::cout << "log failed: " << opened.error().message() << std::endl;
    return 1;
  }
  auto start = startAppServices(context);
  if (!start) {
    std::cout << "start failed: " << start.error().message() << std::endl;
    return 1;
  }
  std::cout << "started " << (*start)->processId() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "stop" || line == "hard") {
      Status stopped = stopAppServicesWithMode(context, line == "hard" ? StopMode::hard : StopMode::normal);
      std::cout << (stopped ? "stop ok" : "stop failed: " + stopped.error().message()) << std::endl;
    } else if (line == "mark") {
      Status marked = markAppWindowClosed(context);
      std::cout << (marked ? "mark ok" : "mark failed: " + marked.error().message()) << std::endl;
    } else if (line == "kill") {
      Status killed = terminateWindowsProcessTree(context, (*start)->processId());
      std::cout << (killed ? "kill ok" : "kill failed: " + killed.error().message()) << std::endl;
    } else if (line == "wait") {
      std::cout << "ended " << (*start)->wait().exitCode << std::endl;
    }
  }
  (void)(*start)->wait();
  closeLauncherLog(context);
  return 0;
}
