#pragma once
// A deliberately dumb HTTP/1.1 client for tests: it sends exactly the bytes it is given over a
// plain socket to 127.0.0.1 (from 127.0.0.1, or from another loopback source address a test
// picks to appear as another client), so tests can send what real clients never would (two Host headers,
// chunked bodies, no Content-Length, forged REMOTE_ADDR), and it parses the answer without
// second-guessing it. Failures (cannot connect, time-out, malformed answer) throw std::runtime_error.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // in the order received, repeated names kept
  std::string body;    // de-chunked when the answer was chunked

  // The first value of `name` (compared without regard to case), or "" when absent.
  std::string header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

// One connection, for tests that look at what happens on it after an answer.
class RawConnection {
 public:
  // `source_address`, when not empty, is the IPv4 address the socket is bound to before it connects.
  explicit RawConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         std::string_view source_address = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Sends `bytes` for as long as the server reads them and has neither answered nor closed the
  // connection; returns how many were sent. Fails when the server does neither within the time-out.
  std::size_t send_until_answered(std::string_view bytes);
  // The same for `piece` sent `times` times over, for bodies and heads larger than a test should hold.
  std::size_t send_until_answered(std::string_view piece, std::size_t times);
  // Reads one answer. `head_request` says the answer has no body whatever its headers say.
  RawResponse read_response(bool head_request = false);
  // True when the server closes the connection (or resets it) within `wait` without sending more.
  bool closed_by_server(std::chrono::milliseconds wait);

 private:
  bool fill();  // reads more bytes into buffer_; false at end of stream
  std::string read_line();
  std::string read_exactly(std::size_t count);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// Sends `bytes` on a fresh connection and reads one answer.
RawResponse send_raw(int port, std::string_view bytes, bool head_request = false, std::string_view source_address = {});

// Builds and sends one request: adds "Host: 127.0.0.1:<port>" unless `headers` has a Host, adds
// Content-Length for a non-empty body or a POST/PUT/PATCH unless `headers` has Content-Length or
// Transfer-Encoding, and asks the server to close the connection afterwards.
RawResponse request(int port, std::string_view method, std::string_view path, const HeaderList& headers = {},
                    std::string_view body = {}, std::string_view source_address = {});

}  // namespace studio::testing
