// The transport guards, each against the real server over a real socket.

#include "http/http_server.h"

#include "http/test_server.h"
#include "tests/support/raw_http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace studio {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using testing::RawConnection;
using testing::RawResponse;
using testing::TestServer;

// GoogleTest builds a new fixture for each TEST_F, so every test gets its own server and port,
// with counters starting at zero. The handlers bump those counters from the server's side while
// the test body talks to it over a socket and reads them afterwards.
class HttpServerGuards : public ::testing::Test {
 protected:
  // Both limits are small so that tests stay quick: 1000 ms idle is what the Keep-Alive and
  // closing tests measure, and 1024 bytes makes a 4096-byte body oversized.
  HttpServerGuards() : server_(routes(), {.idle_timeout = milliseconds(1000), .payload_max_bytes = 1024}) {}

  // Called from the constructor's initializer list, before server_ exists, so it must not touch
  // server_; the lambdas only keep `this` and use the counters later, when a request arrives.
  Router routes() {
    Router router;
    // The count lets a test prove that a refusal came before the route ran, which the status alone
    // does not show.
    router.post("/api/echo", [this](Request& request) {
      ++handler_runs_;
      return Response::json({{"body", request.body}});
    });
    router.get("/api/peer", [](Request& request) {
      return Response::json({{"peer", request.peer_address}, {"forged_header_seen", request.headers.has("REMOTE_ADDR")}});
    });
    router.get("/api/probe", [](Request& request) { return Response::json({{"probe", request.headers.all("X-Probe")}}); });
    // nullopt lets a request go on to the routes. No route is registered for /api/upload, so a
    // request there that passes the length checks gets its 413 from this filter alone.
    router.add_pre_body_filter([this](Request& request) -> std::optional<Response> {
      if (request.path != "/api/upload") return std::nullopt;
      ++pre_body_runs_;
      return Response::detail(413, "Die Upload-Anfrage ist zu groß.");
    });
    return router;
  }

  int port() const { return server_.port(); }

  // Atomic because handlers run on the server's threads while the test reads the counts. Both
  // counters are declared before server_, so they are initialized before it and destroyed after
  // it; moved below it, a handler still running during teardown could write to a dead counter.
  std::atomic<int> handler_runs_{0};
  std::atomic<int> pre_body_runs_{0};
  TestServer server_;
};

// Each refusal comes at once (no waiting for a body that never ends), before the route runs, and
// closes the connection, because the unread body must not be taken for the next request.
TEST_F(HttpServerGuards, RefusesUnframedOrOversizedBodiesBeforeReadingThem) {
  struct Case {
    const char* name;
    std::string head;  // request line and headers, without the blank line
    std::string body;
    int status;
  };
  // With two Content-Lengths, believing the second (0) would leave "hallo" to be parsed as the
  // start of the next request. The case that also asks to close is there for the header count
  // below: the client's wish and the refusal must together yield one Connection header, not two.
  const Case cases[] = {
      {"chunked body", "POST /api/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", "5\r\nhallo\r\n0\r\n\r\n",
       411},
      {"POST without Content-Length", "POST /api/echo HTTP/1.1\r\nHost: h", "", 411},
      {"PUT without Content-Length", "PUT /api/echo HTTP/1.1\r\nHost: h", "", 411},
      {"body over the payload maximum", "POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4096",
       std::string(4096, 'x'), 413},
      {"malformed Content-Length", "POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5x", "hallo", 400},
      {"two Content-Lengths", "POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 0", "hallo",
       400},
      {"body on a GET", "GET /api/peer HTTP/1.1\r\nHost: h\r\nContent-Length: 5", "hallo", 400},
      {"client asks to close too", "POST /api/echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5x",
       "hallo", 400},
      {"malformed request line", "GARBAGE", "", 400},
  };
  // Every case needs a connection of its own, because each refusal ends the one it was sent on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    const auto start = std::chrono::steady_clock::now();
    connection.send(c.head + "\r\n\r\n" + c.body);
    const RawResponse response = connection.read_response();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header_count("Connection"), 1u);
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(response.header_count("Keep-Alive"), 0u);
    // parse() throws on a body that is not JSON and at() on a missing "detail", so either one
    // fails the test as well.
    EXPECT_TRUE(ordered_json::parse(response.body).at("detail").is_string()) << response.body;
    EXPECT_TRUE(connection.closed_by_server(milliseconds(1000)));
  }
  // Covers the cases aimed at /api/echo; /api/peer does not count its runs, so the GET case rests
  // on its status alone.
  EXPECT_EQ(handler_runs_, 0);
}

TEST_F(HttpServerGuards, BodiesWithinTheRulesReachTheRoute) {
  EXPECT_EQ(testing::request(port(), "POST", "/api/echo", {}, "hallo").body, R"({"body":"hallo"})");
  // Exactly the payload maximum of 1024 bytes: the limit is inclusive.
  EXPECT_EQ(testing::request(port(), "POST", "/api/echo", {}, std::string(1024, 'x')).status, 200);
  // Browsers send a bodiless DELETE without Content-Length; it must not be refused.
  EXPECT_EQ(testing::request(port(), "DELETE", "/api/echo").status, 405);
  // The two POSTs; the DELETE got as far as the router, which answered 405 because the path has
  // only a POST route.
  EXPECT_EQ(handler_runs_, 2);
}

TEST_F(HttpServerGuards, PreBodyAnswerClosesTheConnectionWhileOthersKeepItOpen) {
  RawConnection upload(port());
  // The declared body (within the payload maximum) is never sent: the answer must not wait for it.
  upload.send("POST /api/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
  const RawResponse refused = upload.read_response();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(ordered_json::parse(refused.body), ordered_json::parse(R"({"detail":"Die Upload-Anfrage ist zu groß."})"));
  EXPECT_EQ(refused.header("Connection"), "close");
  // The 1000 declared bytes are still outstanding, so a reused connection would take the next
  // request's first bytes for this body.
  EXPECT_TRUE(upload.closed_by_server(milliseconds(1000)));
  EXPECT_EQ(pre_body_runs_, 1);

  RawConnection normal(port());
  normal.send("GET /api/peer HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(normal.read_response().status, 200);
  // The 300 ms wait must stay well below the fixture's idle time-out of 1000 ms, or the connection
  // would be closed for idleness and the check would fail for the wrong reason.
  EXPECT_FALSE(normal.closed_by_server(milliseconds(300)));
}

// The interface polls over one connection; it must not be made to reconnect every hundred requests.
TEST_F(HttpServerGuards, AKeepAliveConnectionServesAThousandRequests) {
  RawConnection connection(port());
  for (int i = 1; i <= 1000; ++i) {
    connection.send("GET /api/peer HTTP/1.1\r\nHost: h\r\n\r\n");
    const RawResponse response = connection.read_response();
    // ASSERT rather than EXPECT: after one bad answer the loop stops instead of reporting up to a
    // thousand follow-up failures.
    ASSERT_EQ(response.status, 200) << "request " << i;
    ASSERT_EQ(response.header_count("Connection"), 0u) << "request " << i;
    ASSERT_EQ(response.header("Keep-Alive"), "timeout=1") << "request " << i;  // the idle time-out
  }
}

TEST_F(HttpServerGuards, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  RawConnection connection(port());
  connection.send("GET /api/peer HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(connection.read_response().status, 200);
  EXPECT_TRUE(connection.closed_by_server(milliseconds(3000)));
}

TEST_F(HttpServerGuards, PeerComesFromTheSocketNotFromAHeader) {
  const RawResponse response =
      testing::request(port(), "GET", "/api/peer", {{"REMOTE_ADDR", "6.6.6.6"}, {"X-Forwarded-For", "6.6.6.6"}});
  // The client did send a REMOTE_ADDR header, so false means that it was dropped before the route
  // saw the headers.
  EXPECT_EQ(ordered_json::parse(response.body),
            ordered_json::parse(R"({"peer":"127.0.0.1","forged_header_seen":false})"));
  for (const auto& [name, value] : response.headers) EXPECT_EQ(value.find("6.6.6.6"), std::string::npos) << name;
}

// The library percent-decodes header values; the routes and filters must see what was sent, or
// "Host: %31%32%37.0.0.1" passes for a loopback name.
TEST_F(HttpServerGuards, HeaderValuesReachTheRouteAsSent) {
  // The two field names differ only in case, yet both values must come back from one lookup, in
  // the order sent. Blanks and tabs around the second value are trimmed, while "+", the invalid
  // "%zz" and the encoded CR LF stay untouched.
  const RawResponse response = testing::send_raw(
      port(), "GET /api/probe HTTP/1.1\r\nHost: h\r\nX-Probe: %31%32%37.0.0.1\r\nx-probe: \t a+b%zz%0d%0a \t\r\n"
              "Connection: close\r\n\r\n");
  EXPECT_EQ(ordered_json::parse(response.body), ordered_json::parse(R"({"probe":["%31%32%37.0.0.1","a+b%zz%0d%0a"]})"));
}

// "100 Continue" invites the body; a request that is refused before its body must get the refusal
// instead, and one that is accepted gets the 100 and then its answer.
TEST_F(HttpServerGuards, ExpectContinueIsAnsweredOnlyForRequestsThatWillBeRead) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case refused[] = {
      {"pre-body filter", "POST /api/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5", 413},
      {"over the payload maximum", "POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4096", 413},
      {"no such route", "POST /api/nirgends HTTP/1.1\r\nHost: h\r\nContent-Length: 5", 404},
      {"chunked", "POST /api/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", 411},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    // No body follows, as a client waiting for "100 Continue" would behave, so the server must
    // decide from the head alone.
    connection.send(c.head + "\r\nExpect: 100-continue\r\n\r\n");
    // Reads the first answer on the connection; a "100 Continue" sent ahead of the refusal would
    // show up here as status 100.
    const RawResponse answer = connection.read_response();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_NE(answer.body.find("detail"), std::string::npos) << answer.body;
    EXPECT_TRUE(connection.closed_by_server(milliseconds(1000)));
  }
  EXPECT_EQ(handler_runs_, 0);

  RawConnection accepted(port());
  accepted.send("POST /api/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is read on its own before the body goes out; the final answer to the same
  // request follows it.
  EXPECT_EQ(accepted.read_response().status, 100);
  accepted.send("hallo");
  EXPECT_EQ(accepted.read_response().body, R"({"body":"hallo"})");
}

TEST(HttpServer, BindReportsATakenPortAndStopBeforeListenIsNotLost) {
  TestServer first{Router()};
  HttpServer second{Router()};
  EXPECT_FALSE(second.bind("127.0.0.1", first.port()));

  HttpServer idle{Router()};
  ASSERT_TRUE(idle.bind("127.0.0.1", 0));
  EXPECT_GT(idle.bound_port(), 0);
  idle.stop();
  // True, because a stop that was asked for is not an error, even when it came before listen().
  EXPECT_TRUE(idle.listen());  // returns at once instead of serving forever
}

}  // namespace
}  // namespace studio

namespace studio {
namespace {

// A streamed route receives the form's parts in pieces, and a connection whose body the route
// left unread is closed rather than read as the next request.
TEST(HttpServerStreamedBody, RouteReadsTheFormItselfAndUnreadBodiesCloseTheConnection) {
  Router router;
  router.post(
      "/api/forms/{form_id}",
      [](Request& request) {
        // Returns without touching body_stream, which leaves the whole body unread; the `skipped`
        // connection below relies on this.
        if (request.query_value("skip")) return Response::detail(401, "nicht gelesen");
        std::string seen;
        std::size_t bytes = 0;
        const bool complete = request.body_stream->read_form(
            [&](const FormPartHead& head) {
              seen += (seen.empty() ? "" : ",") + head.name + "=" + head.file_name + ":";
              return true;
            },
            [&](const char*, std::size_t size) {
              bytes += size;
              // Adds one "1" per non-empty piece, so the text's length depends on how the body is
              // cut up; the check on `seen` therefore compares only a prefix.
              seen += std::to_string(size > 0);
              return true;
            });
        // Braced initializers are evaluated left to right, so "again" is a second read_form()
        // after the first has finished. It must return false without calling its null callbacks.
        // "body_held" shows that a streamed body is not collected in request.body as well.
        return Response::json({{"complete", complete},
                               {"again", request.body_stream->read_form(nullptr, nullptr)},
                               {"seen", seen},
                               {"bytes", bytes},
                               {"body_held", request.body.size()}});
      },
      {.max_body_bytes = 1 << 20, .streamed_body = true});
  router.post("/api/plain", [](Request& request) { return Response::json({{"body", request.body}}); });
  TestServer server(std::move(router), {.payload_max_bytes = 1 << 20});

  const std::string file(5000, 'f');
  // The boundary "b" must match the one that head() declares. The second part has a file name and
  // the first has none, hence "text=:" but "audio=x.wav:" in `seen`.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhallo\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"x.wav\"\r\n\r\n" +
                           file + "\r\n--b--\r\n";
  const auto head = [&](const std::string& target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  RawConnection kept(server.port());
  kept.send(head("/api/forms/1", body.size()) + body);
  const RawResponse read = kept.read_response();
  ASSERT_EQ(read.status, 200) << read.body;
  const auto answer = ordered_json::parse(read.body);
  EXPECT_EQ(answer.at("complete"), true);
  EXPECT_EQ(answer.at("again"), false);
  // 5 bytes of "hallo" plus 5000 of the file; boundaries and part heads are not counted.
  EXPECT_EQ(answer.at("bytes"), 5005);
  EXPECT_EQ(answer.at("body_held"), 0);
  // The 18 characters end inside "x.wav", before the file's pieces are noted. The single "1" after
  // "text=:" also requires "hallo" to arrive in one piece.
  EXPECT_EQ(answer.at("seen").get<std::string>().substr(0, 18), "text=:1,audio=x.wa");
  // The same connection serves the next request.
  kept.send("POST /api/plain HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(kept.read_response().body, R"({"body":"ok"})");

  RawConnection skipped(server.port());
  // The body is sent in full, so the close that follows comes from the route not reading it, not
  // from missing bytes.
  skipped.send(head("/api/forms/1?skip=1", body.size()) + body);
  EXPECT_EQ(skipped.read_response().status, 401);
  EXPECT_TRUE(skipped.closed_by_server(milliseconds(2000)));

  // A body that is no form is not read and not taken as a complete form.
  RawConnection json(server.port());
  json.send("POST /api/forms/3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
  // The route still runs and answers here; it is read_form() that reports false for the JSON
  // content type, and the two unread bytes then cost the connection.
  EXPECT_EQ(ordered_json::parse(json.read_response().body).at("complete"), false);
  EXPECT_TRUE(json.closed_by_server(milliseconds(2000)));
}

}  // namespace
}  // namespace studio
