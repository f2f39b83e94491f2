// The start page server and the readiness query over real loopback connections, against a small
// stand-in studio whose answers each test scripts byte for byte.
#include "launcher-src/startpage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "launcher-ui-other/other_platform.h"
#include "tests/support/raw_http_client.h"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using studio::testing::request;

// Port 0 lets the kernel choose, and the chosen number is returned through port. Failure is
// thrown, because the ASSERT macros work only in functions that return void.
int listeningSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("stand-in studio cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback port on which nothing listens (it was just bound and released again).
int unusedPort() {
  int port = 0;
  ::close(listeningSocket(port));
  return port;
}

// Answers each connection with the next scripted answer (after its delay), or with the last one
// when the script has run out, and counts the requests that reached it.
class StandinStudio {
 public:
  // The tests fill this by position: bytes, delay, linger, dribble. json sets the first two and
  // leaves the others at 0.
  struct Answer {
    std::string bytes;
    milliseconds delay{0};   // before the answer is sent
    milliseconds linger{0};  // after it was sent, before the connection is closed
    milliseconds dribble{0};  // when set, the answer is sent one byte at a time with this pause
  };

  // Members are initialised in the order of their declaration. port_ has to come before fd_, or
  // its own initialiser would overwrite the number that listeningSocket stored, and thread_ has to
  // come last, because serve uses the other members at once.
  StandinStudio() : fd_(listeningSocket(port_)), thread_([this] { serve(); }) {}
  ~StandinStudio() {
    // Set before the shutdown, which wakes the blocked accept with an error; the loop then finds
    // the flag and ends instead of accepting again.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  // The length counts bytes and not characters, so bodies with umlauts are announced correctly.
  static Answer json(int status, const std::string& body, milliseconds delay = milliseconds(0)) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
            delay};
  }
  void answer(Answer next) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
  }
  // Returns once the request has been counted, which happens before its answer is sent, so a test
  // can act while the query is still waiting. A failing ASSERT leaves only this function, not the
  // test that called it.
  void waitForRequests(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_ >= count; }));
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  StudioAddress address() const { return {"127.0.0.1", port_}; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // One thread per connection, so that an answer held back for seconds doesn't keep the next
      // connection from being accepted.
      std::thread([this, client] { handle(client); }).detach();
    }
  }
  void handle(int client) {
    std::string head;
    char buffer[1024];
    // Reads up to the blank line that ends the request head; a body is not waited for. If the
    // client closes earlier, the connection still uses up an answer of the script.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    Answer next;
    {
      std::lock_guard lock(mutex_);
      // The blank after the path makes the match exact: another method, a longer path or a query
      // string is answered but not counted.
      if (head.rfind("GET /api/startup-ready ", 0) == 0) ++requests_;
      // With an empty script next stays empty, and the connection is closed without a single byte.
      if (!script_.empty()) {
        next = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
      changed_.notify_all();
    }
    // The pauses lie outside the lock, so requests() and other connections go on during a delay.
    std::this_thread::sleep_for(next.delay);
    if (next.dribble.count() == 0) {
      (void)!::send(client, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL);
    }
    for (std::size_t i = 0; next.dribble.count() != 0 && i < next.bytes.size(); ++i) {
      // The client may have given up by now. MSG_NOSIGNAL turns that into a failed send; otherwise
      // SIGPIPE would end the test program.
      if (::send(client, next.bytes.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(next.dribble);
    }
    std::this_thread::sleep_for(next.linger);
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }

  int port_ = 0;
  int fd_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> script_;
  int requests_ = 0;
  std::thread thread_;
};

TEST(StartupReadinessQuery, ReportsEveryKindOfAnswerInTheRecord) {
  const StartupReadiness defaults;
  StandinStudio studio;
  const StartupReadinessClient client{studio.address(), milliseconds(8000)};

  studio.answer(StandinStudio::json(200, R"({"ready":true,"stage":"ai","detail":"<lädt> & wartet"} trailing)"));
  StartupReadiness record = queryStartupReadiness(client);
  EXPECT_TRUE(record.ready);
  EXPECT_FALSE(record.appReady);
  EXPECT_EQ(record.stage, "ai");
  EXPECT_EQ(record.detail, "<lädt> & wartet");
  EXPECT_EQ(record.message, defaults.message);

  StandinStudio unavailable;
  unavailable.answer(StandinStudio::json(503, R"({"ready":true,"stage":"ai"})"));
  record = queryStartupReadiness({unavailable.address()});
  EXPECT_FALSE(record.ready);
  EXPECT_EQ(record.stage, "server");
  EXPECT_EQ(record.detail, "Der Bereitschafts-Endpunkt antwortet mit HTTP 503.");

  StandinStudio garbled;
  garbled.answer(StandinStudio::json(200, R"({"ready":true,"stage":"database","app_ready":1})"));
  record = queryStartupReadiness({garbled.address()});
  EXPECT_TRUE(record.ready) << "members read before the fault keep their values";
  EXPECT_EQ(record.stage, "server") << "the stage falls back while the answer is unreadable";
  EXPECT_EQ(record.detail.rfind("Die Bereitschaftsantwort ist noch nicht lesbar: ", 0), 0u) << record.detail;
  EXPECT_NE(record.detail.find("app_ready"), std::string::npos) << record.detail;

  StandinStudio list;
  list.answer(StandinStudio::json(200, "[true]"));
  record = queryStartupReadiness({list.address()});
  EXPECT_FALSE(record.ready);
  EXPECT_EQ(record.detail.rfind("Die Bereitschaftsantwort ist noch nicht lesbar: ", 0), 0u) << record.detail;

  const int closed = unusedPort();
  record = queryStartupReadiness({{"127.0.0.1", closed}});
  EXPECT_EQ(record.stage, "server");
  EXPECT_EQ(record.message, defaults.message);
  EXPECT_EQ(record.detail, "Der ZivurErored-Webserver antwortet noch nicht: GET http://127.0.0.1:" +
                               std::to_string(closed) +
                               "/api/startup-ready: keine Verbindung (der Webserver nimmt noch keine Verbindungen an)");
}

TEST(StartupReadinessQuery, ASlowStudioIsCutOffAtTheOverallLimit) {
  StandinStudio studio;
  // Every single read succeeds quickly, but the whole answer would take about 5 s.
  studio.answer({"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"ready\":true}", milliseconds(0), milliseconds(0),
                 milliseconds(100)});
  // With 100 ms between bytes, only a handful have been sent after 400 ms. A limit that started
  // anew with each read would never be reached, so the message has to come from the limit over the
  // whole exchange.
  const StartupReadiness record = queryStartupReadiness({studio.address(), milliseconds(400)});
  EXPECT_FALSE(record.ready);
  EXPECT_EQ(record.detail.rfind("Der ZivurErored-Webserver antwortet noch nicht: ", 0), 0u) << record.detail;
  EXPECT_NE(record.detail.find("Zeitlimit von 400ms"), std::string::npos) << record.detail;
}

class StartPageServer : public ::testing::Test {
 protected:
  StartPageServer() : platform(OtherPlatformOptions{{}, payload}) {}
  int pagePort(const StartupWaitServer& server) {
    const std::string& address = server.address();
    EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(address.back(), '/');
    return std::stoi(address.substr(17));
  }

  // The product page with the studio address it was given in place of 127.0.0.1:8787.
  static std::string pageFor(const StudioAddress& address) {
    // The quotes are part of the search, so only the complete string literal is exchanged. If the
    // page lacked it, find would return npos and replace would throw.
    std::string page(startPageHtml());
    const std::string product = "\"http://127.0.0.1:8787/\"";
    page.replace(page.find(product), product.size(), '"' + address.pageUrl() + '"');
    return page;
  }

  // The length is given because of the zeros inside: 4 + 4 + 8 + 4 = 20 bytes. The declaration
  // order matters, as payload uses logo, platform keeps a span over payload, and context is built
  // on platform.
  const std::string logo = std::string("RIFF\0\0\0\0WEBPVP8 logo", 20);
  const std::vector<PayloadEntry> payload = {{startPageLogoPayloadPath, false, logo}};
  OtherPlatform platform;
  LauncherContext context{platform};
  StandinStudio studio;
};

TEST_F(StartPageServer, ServesThePageTheStatusAndTheLogoOnEveryPathAndMethod) {
  // One answer is enough for both status requests, because the last one in the script is repeated.
  studio.answer(StandinStudio::json(200, R"({"ready":true,"stage":"ai","message":"a<b"})"));
  auto server = startStartupWaitServer(context, studio.address());
  ASSERT_TRUE(server.ok()) << server.error().message();
  const int port = pagePort(*server);

  const std::string noStore = "no-store, no-cache, must-revalidate";
  struct Case {
    std::string method, path, type, cache;
  };
  // Unknown paths and unusual methods get the page as well. Only /status and /logo.webp differ,
  // and a query string does not change which one is meant.
  const std::vector<Case> cases = {
      {"GET", "/", "text/html; charset=utf-8", noStore},
      {"GET", "/does-not-exist?x=1", "text/html; charset=utf-8", noStore},
      {"POST", "/", "text/html; charset=utf-8", noStore},
      {"TRACE", "/anything", "text/html; charset=utf-8", noStore},
      {"GET", "/status?probe=1734567890123", "application/json; charset=utf-8", noStore},
      {"DELETE", "/status", "application/json; charset=utf-8", noStore},
      {"GET", "/logo.webp", "image/webp", "public, max-age=3600"},
  };
  for (const Case& c : cases) {
    const auto answer = request(port, c.method, c.path, {}, c.method == "POST" ? "x=1" : "");
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("Cache-Control"), c.cache);
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    if (c.type.starts_with("text/html")) {
      EXPECT_EQ(answer.body, pageFor(studio.address()));
    } else if (c.type.starts_with("application/json")) {
      EXPECT_EQ(answer.body,
                R"({"ready":true,"stage":"ai","version":"","app_ready":false,"library_ready":false,)"
                R"("ai_connected":false,"message":"a\u003cb","detail":"Der lokale Server wird gestartet."})"
                "\n");
    } else {
      EXPECT_EQ(answer.body, logo);
    }
  }
  EXPECT_EQ(studio.requests(), 2) << "each /status asks the studio once";
}

TEST_F(StartPageServer, ThePageSendsTheWindowToTheStudioItWasGiven) {
  const std::string product(startPageHtml());
  // pageFor and the replacement in the server both depend on this literal being in the page;
  // without it the check for 8787 below would prove nothing.
  EXPECT_NE(product.find("\"http://127.0.0.1:8787/\""), std::string::npos);
  auto server = startStartupWaitServer(context, studio.address());
  ASSERT_TRUE(server.ok());
  const auto page = request(pagePort(*server), "GET", "/");
  EXPECT_NE(page.body.find('"' + studio.address().pageUrl() + '"'), std::string::npos);
  EXPECT_EQ(page.body.find("8787"), std::string::npos);
}

TEST_F(StartPageServer, StopEndsAWaitingStatusRequestAndClosesThePort) {
  // The studio would answer only after the query's own 8 s.
  studio.answer(StandinStudio::json(200, R"({"ready":true})", milliseconds(9000)));
  auto server = startStartupWaitServer(context, studio.address());
  ASSERT_TRUE(server.ok());
  const int port = pagePort(*server);

  studio::testing::RawResponse status;
  // The request blocks until the server answers, so it runs on a thread of its own. status is read
  // only after the join.
  std::thread waiting([&] { status = request(port, "GET", "/status"); });
  // Without this wait the stop could come before the query is under way, and the test would miss
  // the case it is for.
  studio.waitForRequests(1);
  server->stopStartupServer();
  waiting.join();

  // The waiting browser request is not dropped: it gets a regular answer whose detail names the
  // stop as the reason.
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("antwortet noch nicht: GET " + studio.address().pageUrl() +
                             "api/startup-ready: der Startseiten-Server wird beendet"),
            std::string::npos)
      << status.body;
  EXPECT_FALSE(status.body.find("\"ready\":true") != std::string::npos);
  // request throws when it can't get a connection, which shows that the port is closed.
  EXPECT_THROW(request(port, "GET", "/"), std::runtime_error);
  server->stopStartupServer();  // a second stop does nothing
}

}  // namespace
}  // namespace launcher
