// Asks the studio windows on the X display to close, as a click on their frame's close button
// does (WM_DELETE_WINDOW), and prints how many were asked:
//   launcher_close_window
// A studio window is a visible top-level window whose title contains "ZivurErored".

#include <iostream>

#include "launcher-ui-other/other_platform.h"

int main() {
  launcher::OtherPlatform platform;
  int asked = 0;
  for (const launcher::TopLevelWindow& window : platform.visibleWindows()) {
    if (window.title.find("ZivurErored") == std::string::npos) continue;
    if (platform.postCloseRequest(window.handle)) ++asked;
  }
  std::cout << asked << std::endl;
  return asked > 0 ? 0 : 1;
}
