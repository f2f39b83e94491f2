#pragma once
// The HTTP transport: puts a Router on a listening socket. This is the only part of the server that
// knows the HTTP library (cpp-httplib 0.18.7 with Debian's security patches); it also carries what
// the library does not do itself:
// - connections wait for each request head in a connection gate (one thread for all), so a worker
//   is taken only by a request whose head has fully arrived; a connection idle for `idle_timeout`
//   or whose head takes longer than `head_timeout` is closed, and one that ends after an answer is
//   closed gracefully (its remaining input read and dropped for a moment), so that a client still
//   sending a refused body sees the refusal rather than a reset;
// - limits before any of our code runs: request line 8 KiB (414), each header line 8 KiB, 100
//   headers, 64 KiB for the whole head (431); poll() rather than select(), a listen backlog of 512
//   and a raised descriptor limit, so that a thousand idle clients cannot lock others out;
// - before any body is read: requests with Transfer-Encoding and POST/PUT/PATCH without
//   Content-Length are refused with 411 (our routes take neither), a malformed Content-Length or a
//   body on GET/HEAD/OPTIONS with 400, a declared length above the payload maximum with 413; every
//   such refusal closes the connection, because the unread body would otherwise be parsed as the
//   next request;
// - the library's own error answers (bad request line, URI too long, ...) get a {"detail": ...}
//   body and pass through the router's answer hooks like every other answer;
// - an exception handler is always installed, so an exception text never reaches a header;
// - the peer address comes from the socket, and request headers are never copied into answers;
// - header values reach the router as they were sent and in the order sent (the library
//   percent-decodes them and keeps them unordered), so that "Host: %31%32%37.0.0.1" is no loopback
//   name;
// - "Expect: 100-continue" gets "100 Continue" only when the request passes the screening before
//   the body; a refused request gets its refusal instead;
// - byte ranges of file answers are settled against the file's size (an end past the file is
//   clamped, a start past it answers 416, several ranges get the whole file).
// Pipelined requests (sent before the previous answer arrived) are dropped; browsers do not
// pipeline. A client whose request passed the screening may send its body slowly: each read waits
// at most the read time-out, and only the routes' own limits bound the whole.

#include "http/router.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace studio {

struct HttpServerOptions {
  // Workers serving requests. A worker is taken only once a request head has fully arrived, for as
  // long as that request is read and answered (long renders hold one for minutes).
  std::size_t worker_threads = 64;
  // A connection with no byte of a next request is closed after this (new or kept alive).
  std::chrono::milliseconds idle_timeout{5000};
  // A request head must arrive whole within this of its first byte.
  std::chrono::milliseconds head_timeout{10000};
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
