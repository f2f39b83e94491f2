// Drives the launcher's app window handling on this machine, with the platform for other systems
// (X11 windows, /proc command lines) and the Windows stand-ins as system programs:
//   launcher_window_steps --system-folder DIR --root PROJECT_ROOT --page URL
// Edge is looked up as the launcher does (LOCALAPPDATA etc.); the tests put a stand-in there. It
// prints "edge PATH", starts Edge on the page with the app profile of PROJECT_ROOT, waits for the
// studio window ("window ok" or "window failed: TEXT") and starts the window watcher. Then it
// takes commands, one per input line:
//   close   posts close requests to the studio windows; prints "closed N"
//   watch   waits up to 60 s for the watcher's end; prints "watcher ended" or "watcher running"
// The launcher log is PROJECT_ROOT/logs/launcher-exe.log, as in the product.

#include <iostream>
#include <string>
#include <thread>

#include "launcher-src/app_window.h"
#include "launcher-src/format.h"
#include "launcher-src/log.h"
#include "launcher-ui-other/other_platform.h"

int main(int argc, char** argv) {
  using namespace launcher;
  std::string systemFolder;
  std::string root;
  std::string page;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--system-folder") systemFolder = argv[i + 1];
    if (option == "--root") root = argv[i + 1];
    if (option == "--page") page = argv[i + 1];
  }
  if (systemFolder.empty() || root.empty() || page.empty()) {
    std::cerr << "usage: launcher_window_steps --system-folder DIR --root PROJECT_ROOT --page URL\n";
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
  const std::string edge = locateEdge(context);
  std::cout << "edge " << (edge.empty() ? "missing" : edge) << std::endl;
  if (edge.empty()) return 1;

  const std::string profile = appProfileDirectory(context);
  ProcessCommand command;
  command.program = edge;
  command.arguments = {"--app=" + page, "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                       "--disable-background-mode"};
  auto started = platform.startProcess(command, nullptr);
  if (!started) {
    std::cout << "edge failed: " << started.error().message() << std::endl;
    return 1;
  }
  OneShot<Status> edgeDone;
  std::thread edgeWaiter([&] {
    const ProcessExit exit = (*started)->wait();
    edgeDone.send(exit.exitCode == 0 ? Status() : Status(Error(format("exit status %d", exit.exitCode))));
  });

  Status window = waitForZivurEroredWindow(context, std::chrono::seconds(45), edgeDone);
  std::cout << (window ? "window ok" : "window failed: " + window.error().message()) << std::endl;
  OneShotClose windowClosed;
  std::thread watcher;
  if (window) watcher = std::thread([&] { watchZivurEroredWindowClosed(context, windowClosed, profile); });

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "close") {
      std::cout << "closed " << closeZivurEroredWindows(context, profile) << std::endl;
    } else if (line == "watch") {
      std::cout << (windowClosed.waitFor(std::chrono::seconds(60)) ? "watcher ended" : "watcher running") << std::endl;
    }
  }
  if (watcher.joinable()) {
    if (!windowClosed.isClosed()) (void)terminateEdgeProfileProcesses(context, profile);
    watcher.detach();
  }
  (void)terminateEdgeProfileProcesses(context, profile);
  edgeWaiter.join();
  closeLauncherLog(context);
  return 0;
}
