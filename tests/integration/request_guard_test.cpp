// The request guard in front of every answer of the real server: loopback Host names only, no
// cross-site writes to the API, no oversized uploads, and the security headers on every answer.

#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;

// Starts the real server on a temporary project root and judges its guard by status code, refusal
// text and headers. GoogleTest builds a new RequestGuard for each test, so a test may exhaust
// limits or ruin the database without touching the others. Requests with unusual Host or length
// lines are written out by hand, while ordinary ones go through request() or StudioClient. An
// answer that only the route can give, such as 401 or 422, is the proof that a request got past
// the guard.
const char* const CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

// Uses EXPECT rather than ASSERT, so one call reports all wrong headers of an answer. The label in
// what is only printed on failure and is not compared with the status.
void expect_security_headers(const RawResponse& response, const std::string& what) {
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(response.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(response.header("Permissions-Policy"), "camera=(self), microphone=(self), geolocation=()") << what;
  // Compared as one string, so the order and spacing of the directives count: a change to the
  // server's policy needs the same change in CSP.
  EXPECT_EQ(response.header("Content-Security-Policy"), CSP) << what;
  // Counted separately because browsers enforce all policies they receive together, so a second
  // header could tighten the page's rules unnoticed.
  EXPECT_EQ(response.header_count("Content-Security-Policy"), 1u) << what;
}

class RequestGuard : public ::testing::Test {
 protected:
  // The small maximum keeps the body at the limit near 2 MiB. root_ must stay declared before
  // server_: it is then built before the server that uses it and destroyed after it.
  RequestGuard() : server_(root_, {{"MAX_UPLOAD_BYTES", "1000"}}) {}
  ProjectRoot root_;
  StudioProcess server_;
};

TEST_F(RequestGuard, OnlyLoopbackHostNamesAreServed) {
  const std::string loopback_refusal = R"({"detail":"ZivurErored akzeptiert nur lokale Loopback-Verbindungen."})";
  struct Case {
    std::string host_lines;  // complete header lines, "" for none
    bool served;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:8787\r\n", true},
      {"Host: localhost:8787\r\n", true},
      {"Host: LocalHost\r\n", true},
      {"Host: [::1]:8787\r\n", true},
      {"Host: 127.8.9.10:1\r\n", true},
      {"", false},
      {"Host: \r\n", false},
      {"Host: music.example\r\n", false},
      {"Host: localhost.example:8787\r\n", false},
      {"Host: 0.0.0.0:8787\r\n", false},
      {"Host: 10.0.0.1\r\n", false},
      {"Host: [2001:db8::1]:8787\r\n", false},
      {"Host: [::ffff:127.0.0.1]\r\n", false},
      {"Host: 127.0.0.1:65536\r\n", false},
      {"Host: 127.0.0.1:0\r\n", false},
      {"Host: 127.0.0.1:123456\r\n", false},
      {"Host: 127.0.0.1:\r\n", false},
      {"Host: 127.1\r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: 127.0.0.1/evil\r\n", false},
      {"Host: localhost?x\r\n", false},
      {"Host: localhost#x\r\n", false},
      {"Host: local\\host\r\n", false},
      {"Host: user@localhost\r\n", false},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", false},
      {"Host: music.example\r\nHost: 127.0.0.1\r\n", false},
      // Header values are not percent-encoded; decoded, these would name loopback hosts.
      {"Host: %31%32%37.0.0.1\r\n", false},
      {"Host: %6Cocalhost\r\n", false},
      {"Host: localhost%3A8787\r\n", false},
      {"Host: 127.0.0.1:%38%37\r\n", false},
  };
  for (const Case& c : cases) {
    const RawResponse answer =
        send_raw(server_.port(), "GET /api/auth/status HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n");
    if (c.served) {
      EXPECT_EQ(answer.status, 200) << c.host_lines;
    } else {
      EXPECT_EQ(answer.status, 421) << c.host_lines;
      EXPECT_EQ(answer.body, loopback_refusal) << c.host_lines;
    }
  }
}

// The refusal comes before the rate limit and the route: refused attempts do not use up the
// sign-in attempts, and a malformed body is not even looked at.
TEST_F(RequestGuard, CrossSiteWritesToTheApiAreRefusedFirst) {
  const std::string refusal = R"({"detail":"Cross-Site-Anfrage wurde blockiert."})";
  const std::string login_body = R"({"username":"niemand","password":"falsch"})";
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    HeaderList headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Origin", "http://evil.example"}}, login_body, 403},
      {{{"Origin", "http://localhost:" + std::to_string(server_.port())}}, login_body, 403},
      {{{"Origin", "null"}}, "{kaputt", 403},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, login_body, 403},
      {{{"Origin", page_origin}, {"Sec-Fetch-Site", "cross-site"}}, login_body, 403},
      {{{"Origin", page_origin + "/"}, {"Sec-Fetch-Site", "same-origin"}}, login_body, 401},
      {{}, login_body, 401},  // no Origin: tools on this machine
      // Percent-encoded, the value names no origin at all.
      {{{"Origin", "http://127.0.0.1%3A" + std::to_string(server_.port())}}, login_body, 403},
      // Browsers send one Origin; a second one is refused whatever it says.
      {{{"Origin", page_origin}, {"Origin", "http://evil.example"}}, login_body, 403},
      {{{"Origin", page_origin}, {"Origin", page_origin}}, login_body, 403},
      // Every Sec-Fetch-Site value counts.
      {{{"Origin", page_origin}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, login_body, 403},
      {{{"Sec-Fetch-Site", "same-origin, Cross-Site"}}, login_body, 403},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "none"}}, login_body, 401},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      HeaderList headers = c.headers;
      headers.emplace_back("Content-Type", "application/json");
      const RawResponse answer = request(server_.port(), "POST", "/api/auth/login", headers, c.body);
      std::string what;
      for (const auto& [name, value] : c.headers) what += name + ": " + value + "; ";
      ASSERT_EQ(answer.status, c.status) << what;
      if (c.status == 403) {
        EXPECT_EQ(answer.body, refusal);
      }
    }
  }
  // Reads are not checked: a foreign page cannot read the answer anyway.
  EXPECT_EQ(request(server_.port(), "GET", "/api/auth/status", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(RequestGuard, OversizedUploadIsRefusedBeforeItsBodyIsSent) {
  // The configured maximum is 1000 bytes; 2 MiB of room are left for the form around the file.
  RawConnection connection(server_.port());
  // 1000 + 2097152 = 2098152 bytes are allowed, so this length is one byte too many. Only the head
  // is sent, so the answer must rest on the declared length.
  connection.send("POST /api/voices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                  "Content-Length: 2098153\r\n\r\n");
  const RawResponse answer = connection.read_response();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, R"({"detail":"Die Upload-Anfrage überschreitet die zulässige Größe von 200 MB."})");
  // The announced body never arrives, so the server has to close the connection instead of waiting
  // for it or reading later bytes as a new request.
  EXPECT_TRUE(connection.closed_by_server(std::chrono::seconds(2)));

  // At the limit the request passes the upload guard and the route reads the whole form (which
  // lacks its text fields).
  const std::string head = "--x\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n";
  const std::string tail = "\r\n--x--\r\n";
  // The filler takes up what head and tail leave free, so the body is exactly 2098152 bytes and
  // matches Content-Length even if the form text changes.
  const std::string body = head + std::string(2098152 - head.size() - tail.size(), 'a') + tail;
  RawConnection at_limit(server_.port());
  at_limit.send("POST /api/takes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                "Content-Length: 2098152\r\n\r\n" + body);
  const RawResponse read = at_limit.read_response();
  // 422 with the missing consent field comes from the route's form check, so the guard let the
  // request through.
  EXPECT_EQ(read.status, 422);
  EXPECT_NE(read.body.find(R"("loc":["body","consent"])"), std::string::npos) << read.body;
}

// A client that waits for "100 Continue" before sending its body must get the refusal instead
// when the request is refused anyway; an accepted request gets the 100 and then its answer.
TEST_F(RequestGuard, RefusedRequestsGetNoContinueBeforeTheirRefusal) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // request line and headers up to the Expect line
    int status;
  };
  const std::vector<Case> cases = {
      {"no session", "PUT /api/profile HTTP/1.1\r\n" + host + origin + "Content-Length: 30\r\n", 401},
      {"body over the route's limit",
       "POST /api/auth/login HTTP/1.1\r\n" + host + origin + "Content-Length: 100000\r\n", 413},
      {"upload over the maximum",
       "POST /api/voices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
       "Content-Length: 2098153\r\n",
       413},
      {"foreign Host", "POST /api/auth/login HTTP/1.1\r\nHost: music.example\r\nContent-Length: 30\r\n", 421},
      {"percent-encoded Host", "POST /api/auth/login HTTP/1.1\r\nHost: %31%32%37.0.0.1\r\nContent-Length: 30\r\n",
       421},
      {"foreign Origin",
       "POST /api/auth/login HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: 30\r\n",
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_.port());
    connection.send(c.head + "Expect: 100-continue\r\n\r\n");
    const RawResponse answer = connection.read_response();
    EXPECT_EQ(answer.status, c.status);
    expect_security_headers(answer, c.name);
    EXPECT_TRUE(connection.closed_by_server(std::chrono::seconds(2)));
  }

  const std::string body = R"({"display_name":"Anna B."})";
  RawConnection accepted(server_.port());
  accepted.send("PUT /api/profile HTTP/1.1\r\n" + host + origin +
                "Cookie: zivurerored_session=" + anna.cookie() + "\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(accepted.read_response().status, 100);
  accepted.send(body);
  const RawResponse answer = accepted.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("Anna B."), std::string::npos) << answer.body;
}

TEST_F(RequestGuard, EveryKindOfAnswerCarriesTheSecurityHeaders) {
  StudioClient client(server_.port());
  expect_security_headers(client.get("/"), "page");
  expect_security_headers(client.get("/api/unknown"), "404");
  expect_security_headers(client.send("DELETE", "/"), "405");
  expect_security_headers(send_raw(server_.port(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"), "421");
  expect_security_headers(request(server_.port(), "POST", "/api/auth/logout", {{"Origin", "http://evil.example"}}),
                          "403");
  // The length is far above the 2098152 allowed, so the refusal again needs no body.
  expect_security_headers(send_raw(server_.port(), "POST /api/voices HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Content-Length: 99999999\r\n\r\n"),
                          "413");
  expect_security_headers(client.post("/api/auth/register", R"({"username":"anna"})"), "422");
  expect_security_headers(send_raw(server_.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "411");

  ASSERT_EQ(client.register_profile("anna").status, 200);
  // A second client that never registered has no session, which gives the 401 while anna's profile
  // exists.
  StudioClient stranger(server_.port());
  expect_security_headers(stranger.get("/api/profile"), "401");

  // A library file that is no database any more makes the next database use fail unexpectedly.
  { std::ofstream(root_.data_dir() / "velmarant.sqlite3", std::ios::trunc) << "kein SQLite"; }
  // The stream above is a temporary, so its text is written and the file closed before this
  // request goes out. Keep this step last, because the library is unusable from here on.
  const RawResponse failure = client.get("/api/auth/status");
  EXPECT_EQ(failure.status, 500);
  EXPECT_NE(failure.body.find("Diagnose-ID"), std::string::npos) << failure.body;
  expect_security_headers(failure, "500");
}

}  // namespace
}  // namespace studio::testing
