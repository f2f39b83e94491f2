#pragma once
// Child processes and loopback connections with Win32 calls. Children are started by the full
// path of their file (never searched), with a command line written by the C runtime's quoting
// rules, and inherit exactly their three standard handles: every handle of the launcher is
// created non-inheritable, and the child's handles are passed in an explicit handle list.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "launcher-src/platform.h"

namespace launcher {

// The command line CreateProcess gets: the program and each argument quoted as needed.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& arguments);

Result<std::unique_ptr<ChildProcess>> startWindowsProcess(const ProcessCommand& command, AppendFile* output);
Result<ProcessRun> runWindowsProcess(const ProcessCommand& command, std::chrono::milliseconds limit);
ConnectAttempt connectWindowsLoopback(int port, std::chrono::milliseconds limit);

}  // namespace launcher
