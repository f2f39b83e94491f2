// The transport's limits against hostile clients: oversized heads and bodies cost no memory and
// are refused before the body is read, and clients that stay silent or trickle hold no worker.

#include "http/http_server.h"

#include "http/test_server.h"
#include "tests/support/raw_http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace studio {
namespace {

using std::chrono::milliseconds;
using testing::RawConnection;
using testing::RawResponse;
using testing::TestServer;

constexpr std::size_t MiB = 1024 * 1024;

// The peak resident memory of this process (which runs the server) since the last reset.
class PeakMemory {
 public:
  PeakMemory() { reset(); }
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    start_ = read_kib("VmHWM:");
  }
  std::size_t growth_bytes() const {
    const std::size_t now = read_kib("VmHWM:");
    return now > start_ ? (now - start_) * 1024 : 0;
  }

 private:
  static std::size_t read_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
  }
  std::size_t start_ = 0;
};

Router limit_routes() {
  Router router;
  router.get("/api/ping", [](Request&) { return Response::json({{"pong", true}}); });
  router.post(
      "/api/forms",
      [](Request& request) {
        const bool complete = request.body_stream->read_form([](const FormPartHead&) { return true; },
                                                             [](const char*, std::size_t) { return true; });
        return complete ? Response::json({{"complete", true}}) : Response::detail(400, "kein vollständiges Formular");
      },
      {.max_body_bytes = 200 * MiB, .streamed_body = true});
  return router;
}

TEST(HttpServerLimits, OversizedHeadsAndBodiesAreRefusedEarlyWithoutMemory) {
  TestServer server(limit_routes(), {.payload_max_bytes = 200 * MiB});
  struct Case {
    const char* name;
    std::string start;  // sent first
    std::string piece;  // then this, `times` times over, until the server answers
    std::size_t times;
    int status;  // 0: the connection is closed without an answer
  };
  const std::string get = "GET /api/ping HTTP/1.1\r\nHost: h\r\n";
  const std::string form_head = "POST /api/forms HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                "Content-Length: " + std::to_string(150 * MiB + 4) + "\r\n\r\n";
  std::string many_small_headers;
  for (int i = 0; i < 100; ++i) many_small_headers += "X-" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"a header line of 100 MiB", get + "X-Long: ", std::string(MiB, 'a'), 100, 431},
      {"13,000 headers of 8 KB", get, "X-Many: " + std::string(8000, 'a') + "\r\n", 13000, 431},
      {"101 headers", get + many_small_headers + "\r\n", "", 0, 431},
      {"a header line of 9,000 bytes", get + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", "", 0, 431},
      {"a request target of 9,000 bytes", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "", 0, 414},
      {"a request line of 100 MiB", "GET /", std::string(MiB, 'a'), 100, 0},
      {"a form whose boundary is followed by neither CR LF nor --", form_head + "--bx", std::string(MiB, 'f'), 150, 400},
  };
  PeakMemory peak;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peak.reset();
    RawConnection connection(server.port());
    connection.send(c.start);
    std::size_t sent = 0;
    if (c.times > 0) sent = connection.send_until_answered(c.piece, c.times);
    if (c.status == 0) {
      EXPECT_TRUE(connection.closed_by_server(milliseconds(5000)));
    } else {
      const RawResponse answer = connection.read_response();
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(answer.header("Connection"), "close");
    }
    // Refused long before the end: the client could not send most of it.
    if (c.times > 0) {
      EXPECT_LT(sent, c.piece.size() * c.times / 4);
    }
    EXPECT_LT(peak.growth_bytes(), 32 * MiB);
  }
  // A head at the limits (100 headers, a line of 8,000 bytes) is served.
  RawConnection fitting(server.port());
  std::string ninety_eight;
  for (int i = 0; i < 98; ++i) ninety_eight += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  fitting.send(get + ninety_eight + "X-Line: " + std::string(8000, 'a') + "\r\n\r\n");
  EXPECT_EQ(fitting.read_response().status, 200);
}

// Clients that connect and send nothing, or trickle a head a byte at a time, hold a descriptor each
// but no worker, so that a real request is answered at once; each is closed after its deadline.
TEST(HttpServerLimits, SilentAndTricklingClientsHoldNoWorker) {
  TestServer server(limit_routes(), {.worker_threads = 4, .idle_timeout = milliseconds(500),
                                     .head_timeout = milliseconds(1500)});
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int i = 0; i < 64; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(server.port()));
    tricklers.back()->send("GET /api/ping HTTP/1.1\r\nHost: h\r\nX-Slow: ");
  }
  // Stops and joins on every way out of the test, a failed request included.
  const std::jthread trickle([&tricklers](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      for (auto& connection : tricklers) {
        try {
          connection->send("a");
        } catch (const std::exception&) {  // closed by the server
        }
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  RawConnection silent(server.port());
  for (int i = 0; i < 3; ++i) {
    RawConnection real(server.port(), milliseconds(2000));
    real.send("GET /api/ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(real.read_response().status, 200);
  }
  EXPECT_TRUE(silent.closed_by_server(milliseconds(3000)));
  EXPECT_TRUE(tricklers.front()->closed_by_server(milliseconds(5000)));
}

TEST(HttpServerLimits, ARequestIsAnsweredBesideMoreThanAThousandIdleConnections) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 2400) GTEST_SKIP() << "this machine allows too few descriptors: " << limit.rlim_cur;
  TestServer server(limit_routes());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
  // Each idle connection has been accepted (a descriptor above 1023 on the server's side too)
  // once this request, made after all of them, is answered.
  RawConnection real(server.port(), milliseconds(2000));
  real.send("GET /api/ping HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(real.read_response().status, 200);
  real.send("GET /api/ping HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(real.read_response().status, 200);
}

}  // namespace
}  // namespace studio
