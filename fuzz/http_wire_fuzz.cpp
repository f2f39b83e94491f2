// Raw bytes on a connection to the server: the input is sent as it is to the real transport (the
// connection gate, the library's parser, the transport's screening, a streamed form route and plain
// ones)
// over loopback, and whatever comes back must be well-framed HTTP answers. The server runs in this
// process for the whole fuzzing run, so a fault anywhere in the transport is found by the
// sanitizers; short idle and head time-outs keep unfinished requests from stalling the run.

#include "fuzz/fuzz_input.h"
#include "http/http_server.h"
#include "http/test_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

studio::Router fuzz_routes() {
  studio::Router router;
  router.get("/api/ping", [](studio::Request& request) {
    return studio::Response::json({{"host", request.headers.value("Host")}});
  });
  router.post("/api/echo", [](studio::Request& request) { return studio::Response::json({{"body", request.body}}); },
              {.max_body_bytes = 4096});
  router.post(
      "/api/forms",
      [](studio::Request& request) {
        std::size_t bytes = 0;
        const bool complete = request.body_stream->read_form([](const studio::FormPartHead&) { return true; },
                                                             [&bytes](const char*, std::size_t size) {
                                                               bytes += size;
                                                               return true;
                                                             });
        return studio::Response::json({{"complete", complete}, {"bytes", bytes}});
      },
      {.max_body_bytes = 1 << 20, .streamed_body = true});
  return router;
}

studio::testing::TestServer& server() {
  static studio::testing::TestServer instance(
      fuzz_routes(), {.worker_threads = 4, .idle_timeout = milliseconds(20), .head_timeout = milliseconds(50),
                      .payload_max_bytes = 1 << 20});
  return instance;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) studio::fuzz::invariant_broken("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    studio::fuzz::invariant_broken("the server refused a connection");
  }
  return fd;
}

// Sends the input while reading what comes back (the server may answer and close before the input
// ends), then reads until the server closes. Everything must happen within the time-out.
std::string exchange(int fd, std::string_view input) {
  std::string received;
  std::size_t sent = 0;
  bool writing = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (writing && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd waiting{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (std::chrono::steady_clock::now() > deadline) studio::fuzz::invariant_broken("the server never closed");
    if (::poll(&waiting, 1, 1000) < 0) continue;
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[16384];
      const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got > 0) {
        received.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) return received;  // closed or reset
    }
    if (writing && (waiting.revents & POLLOUT) != 0) {
      const ssize_t put = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) sent += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server has closed
    }
  }
}

// The first answer starts with a status line and has a complete head whose body is framed (or it
// is an interim "100 Continue").
void check_answers(std::string_view received) {
  if (received.empty()) return;
  FUZZ_CHECK(received.substr(0, 9) == "HTTP/1.1 ");
  const std::size_t head_end = received.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string_view::npos);
  const std::string_view head = received.substr(0, head_end);
  FUZZ_CHECK(head.substr(9, 3) == "100" || head.find("\r\nContent-Length: ") != std::string_view::npos ||
             head.find("\r\nTransfer-Encoding: chunked") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  const int fd = connect_to(server().port());
  const std::string received = exchange(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  ::close(fd);
  check_answers(received);
  return 0;
}
