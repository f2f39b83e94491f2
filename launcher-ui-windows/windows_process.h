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

// One look at 127.0.0.1:`port` that a closed port answers within `limit` on Windows too.
//
// Windows refuses a connect to a closed loopback port only after about two seconds: it resends
// the SYN after each reset. A plain connect with a limit of a few hundred milliseconds therefore
// times out instead of being refused, and a closed port could never be told from one that is not
// clearly checkable. The probe socket is told not to resend its SYN (SIO_TCP_INITIAL_RTO with
// TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS), so the reset ends the connect at once. Where the
// system does not support that control (older Windows, wine), a connect that times out is settled
// by the listener table instead: nobody listening on the port proves it closed.
ConnectAttempt connectWindowsLoopback(int port, std::chrono::milliseconds limit);

// What the system's TCP listener table says about a local port, over IPv4 and IPv6 and any local
// address (a listener on another address counts too: a false "open" only makes a stop wait).
enum class ListenerState { listening, notListening, unknown };
ListenerState windowsListenerState(int port);

// How a look ends: `attempt` is the connect's own outcome, `quickRefusal` whether the socket was
// told not to resend its SYN, `listeners` asked only when the answer depends on it.
template <typename ListenerLookup>
ConnectAttempt settleLoopbackProbe(ConnectAttempt attempt, bool quickRefusal, ListenerLookup&& listeners) {
  constexpr int timedOut = 10060;  // WSAETIMEDOUT
  if (attempt.connected || quickRefusal || attempt.errorCode != timedOut) return attempt;
  if (listeners() == ListenerState::notListening) attempt.noListener = true;
  return attempt;
}

}  // namespace launcher
