#pragma once
// Visible top-level windows of the X display and close requests to them (see OtherPlatform).

#include <cstdint>
#include <vector>

#include "launcher-src/platform.h"

namespace launcher {

std::vector<TopLevelWindow> x11VisibleWindows();
bool x11PostCloseRequest(std::uint64_t handle);

}  // namespace launcher
