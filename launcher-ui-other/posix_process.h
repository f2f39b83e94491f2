#pragma once
// Child processes and loopback connections with POSIX calls, for the launcher's platform on
// systems other than Windows. Each child gets a process group of its own, standard input from
// /dev/null and no descriptor of the launcher beyond its standard output and error, so that a time
// limit can end the child together with everything it started in its group.

#include <chrono>
#include <memory>

#include "launcher-src/platform.h"

namespace launcher {

Result<std::unique_ptr<ChildProcess>> startPosixProcess(const ProcessCommand& command, AppendFile* output);
Result<ProcessRun> runPosixProcess(const ProcessCommand& command, std::chrono::milliseconds limit);
ConnectAttempt connectPosixLoopback(int port, std::chrono::milliseconds limit);

}  // namespace launcher
