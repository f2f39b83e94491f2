// The launcher on systems other than Windows, for development: the same run as zivurerored.exe
// (project root, services, start page, app window, stop) with the platform for other systems.
//   zivurerored-linux [--system-folder DIR]... [launcher arguments]
// Each --system-folder is put before the usual system folders, so that stand-ins of wsl.exe,
// powershell.exe and taskkill.exe (tests/standin_windows/System32) take the place of the Windows
// programs. This build carries no product tree: started from inside a complete project tree, it
// runs that tree as it is.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "launcher-src/entry.h"
#include "launcher-ui-other/other_platform.h"

int main(int argc, char** argv) {
  launcher::OtherPlatformOptions options;
  std::vector<std::string> systemFolders;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--system-folder" && i + 1 < argc) {
      systemFolders.emplace_back(argv[++i]);
    } else {
      arguments.push_back(argument);
    }
  }
  options.systemFolders.insert(options.systemFolders.begin(), systemFolders.begin(), systemFolders.end());
  launcher::OtherPlatform platform(options);
  launcher::LauncherContext context(platform);
  const int code = launcher::launcherMain(context, arguments);
  // Tasks of the run that may still be running (the window watcher, output copies) use the
  // context; ending the process here ends them before anything they use goes away.
  std::fflush(nullptr);
  std::_Exit(code);
}
