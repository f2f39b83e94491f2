#pragma once
// The first start on a machine: whether the studio's WSL distribution is registered, and setting
// it up when it is not.

#include <string>
#include <string_view>
#include <vector>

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

// Runs INSTALL_ZIVURERORED.cmd from the project root through the system's cmd.exe, hidden, with
// its output appended to logs/setup-cmd.log, and waits for its end however long it takes. Before
// anything runs, the wrapper, cmd.exe and every file the setup hands on to must be in the project
// root as files. Fails when the installer could not start or ended with a non-zero exit code.
Status runWindowsSetupFromExe(LauncherContext& context);

// The arguments that make cmd.exe run the batch file `batchFile` and nothing else: /D (no AutoRun
// commands), /C, call and the name. Only a bare .cmd or .bat file name is accepted, so that the
// command line cmd.exe reads can name no other file or command.
Result<std::vector<std::string>> batchArgs(std::string_view batchFile);

}  // namespace launcher
