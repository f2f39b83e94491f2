#pragma once
// The first start on a machine: whether the studio's WSL distribution is registered, and setting
// it up when it is not.

#include <string>
#include <string_view>

#include "launcher-src/context.h"

namespace launcher {

// Asks `wsl.exe --list --quiet` up to seven times whether a distribution whose name contains
// `name` is registered, pausing 0.5, 1, 1.5, ... 3 s between the attempts, since WSL often fails
// or answers late right after a cold start. wsl.exe prints the list in UTF-16LE; a list in
// UTF-8 (or plain ASCII) is recognised as well. Each unsuccessful attempt is logged.
bool isDistroRegistered(LauncherContext& context, std::string_view name);

// The text wsl.exe printed, read as UTF-16LE: units 0 and the byte-order mark dropped, a trailing
// odd byte ignored, every other unit taken as one character (written as UTF-8).
std::string decodeWslListOutput(std::string_view bytes);

// Sets up the distribution. This build carries no installer run yet, so it always fails with a
// text saying so; the caller shows the failure to the user.
Status runWindowsSetupFromExe(LauncherContext& context);

}  // namespace launcher
