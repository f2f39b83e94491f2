#pragma once
// The HTTP transport: puts a Router on a listening socket. This is the only part of the server that
// knows the HTTP library; it also carries the guards that the library's version needs:
// - a pool of at least 32 worker threads and a short keep-alive time-out, so that idle browser
//   connections cannot hold every worker;
// - before any body is read: requests with Transfer-Encoding (whose size the library does not
//   limit) and POST/PUT/PATCH without Content-Length (which the library would read until the
//   client closes) are refused with 411, a malformed Content-Length or a body on GET/HEAD/OPTIONS
//   with 400, a declared length above the payload maximum with 413; every such refusal closes the
//   connection, because the unread body would otherwise be parsed as the next request;
// - the library's own error answers (bad request line, URI too long, ...) get a {"detail": ...}
//   body and pass through the router's answer hooks like every other answer;
// - an exception handler is always installed, so an exception text never reaches a header;
// - the peer address comes from the socket, and request headers are never copied into answers;
// - header values reach the router as they were sent (the library percent-decodes them), so that
//   "Host: %31%32%37.0.0.1" is no loopback name;
// - "Expect: 100-continue" gets "100 Continue" only when the request passes the screening before
//   the body; a refused request gets its refusal instead;
// - byte ranges of file answers are settled against the file's size (an end past the file is
//   clamped, a start past it answers 416, several ranges get the whole file).
// Two limits of the library version remain, since it offers no hook for them: a client that
// trickles its request head a byte at a time holds a worker as long as it likes (every read waits
// at most the read time-out, but there is no deadline for the head as a whole; the pool's size is
// the defence), and pipelined requests (sent before the previous answer arrived) are dropped.
// Browsers do not pipeline. And the library closes a connection without draining what the client
// still sends, so a client that is refused before it has sent a large body may see the reset
// rather than the answer (on loopback only for bodies of several megabytes).

#include "http/router.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace studio {

struct HttpServerOptions {
  // Workers serving requests; values below 32 are raised to 32. Each keep-alive connection holds a
  // worker until it has been idle for `keep_alive_timeout`, and long renders hold one for minutes.
  std::size_t worker_threads = 64;
  // Clamped to 1..2 seconds for the reason above.
  std::chrono::seconds keep_alive_timeout{2};
  // The largest request body accepted, uploads included.
  std::size_t payload_max_bytes = 256u * 1024u * 1024u;
};

class HttpServer {
 public:
  // Takes the completely built router. Also makes the process ignore SIGPIPE, so that a client
  // that hangs up mid-answer cannot kill the server.
  explicit HttpServer(Router router, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket. Port 0 lets the system pick a free port; bound_port() tells which.
  // Returns false when the address cannot be bound (port taken, bad host).
  bool bind(const std::string& host, int port);
  int bound_port() const { return bound_port_; }

  // Serves until stop() is called; needs a successful bind() first. Returns false when serving
  // could not start or ended by an error.
  bool listen();
  // True while listen() is accepting connections.
  bool is_listening() const;

  // Ends listen() from another thread (a signal-watching thread, a test); safe to call before,
  // during or after listen() and more than once. Answers already being written are finished.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int bound_port_ = 0;
};

}  // namespace studio
