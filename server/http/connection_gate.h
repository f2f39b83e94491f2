#pragma once
// Holds the server's open connections while they wait for a request head, all on one thread, so
// that a worker is taken only by a request whose head has fully arrived. A client that connects
// and stays silent, keeps a connection alive between requests, or trickles its head a byte at a
// time therefore costs a descriptor, never a worker; each such state has a deadline, after which
// the connection is closed.
//
// The gate also closes connections gracefully: a connection handed to close_lingering() is shut
// down for writing (the answer already written reaches the client in full), and what the client
// still sends is read and thrown away for a short while before the descriptor is closed. Closing
// with unread input at once would make the system reset the connection, and a client that is
// still sending a refused body would often lose the refusal itself.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace studio {

struct ConnectionGateLimits {
  // A connection without a byte of its next request (new, or kept alive after an answer).
  std::chrono::milliseconds idle_timeout{5000};
  // From the first byte of a request head to its blank line.
  std::chrono::milliseconds head_timeout{10000};
  // How long a closing connection's remaining input is read and discarded.
  std::chrono::milliseconds linger_timeout{2000};
  // A connection with this many bytes waiting and still no end of head is handed on anyway; the
  // reader then refuses the head as too large.
  std::size_t head_max_bytes = 64 * 1024;
};

// Whether `bytes` (the start of what a connection has sent) hold a whole request head: its blank
// line. The HTTP library ends lines only at CR LF, so "\r\n\r\n" is the one end it accepts.
bool holds_request_head(std::string_view bytes);

class ConnectionGate {
 public:
  // Called on the gate's thread for a connection whose request head has arrived (or which holds
  // head_max_bytes without one); it must hand the descriptor on without blocking. From then on
  // the descriptor is the receiver's, until it gives it back with admit() or close_lingering().
  using HeadReady = std::function<void(int fd)>;

  // Starts the gate's thread; throws std::system_error when the system refuses its resources.
  ConnectionGate(ConnectionGateLimits limits, HeadReady on_head_ready);
  // Stops the gate (see stop()).
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a connection that waits for its next request head. Safe from any thread; after stop()
  // the connection is closed at once.
  void admit(int fd);
  // Takes a connection whose last answer has been written and that is to be closed.
  void close_lingering(int fd);
  // Ends the thread and closes every connection the gate holds. Safe to call more than once.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace studio
