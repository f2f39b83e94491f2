// The router as clients see it: served by the real HttpServer, spoken to over a real socket.

#include "http/router.h"

#include "core/api_error.h"
#include "http/test_server.h"
#include "http/validate.h"
#include "tests/support/raw_http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <stdexcept>
#include <string>

namespace studio {
namespace {

using nlohmann::ordered_json;
using testing::RawResponse;
using testing::TestServer;

// A body that is not JSON makes parse() throw, so the test then fails with an exception instead of
// a mismatch.
ordered_json json_body(const RawResponse& response) { return ordered_json::parse(response.body); }

// Each handler echoes its route's label, the captured parameters and the query value "kind".
// Comparing the body therefore shows which route won and what it captured.
Router song_routes() {
  Router router;
  // The label is captured by value because the returned handler outlives this call and runs later
  // on the server's thread.
  const auto echo = [](std::string route) {
    return [route](Request& request) {
      ordered_json body;
      body["route"] = route;
      body["params"] = request.path_params;
      // A null pointer means the query has no "kind"; it is echoed as JSON null, so it stays
      // distinct from an empty value.
      const std::string* kind = request.query_value("kind");
      body["kind"] = kind ? ordered_json(*kind) : ordered_json(nullptr);
      return Response::json(body);
    };
  };
  router.get("/api/songs/{song_id}/audio", echo("audio"));
  router.del("/api/songs/{song_id}/audio", echo("delete audio"));
  // The parameter route comes first on purpose: the literal route must still win.
  router.post("/api/library/{song_id}", echo("song"));
  router.post("/api/library/bulk-delete", echo("bulk delete"));
  // A last "{name...}" takes the rest of the path; any fitting literal or one-segment route wins.
  router.get("/static/{path...}", echo("static"));
  // "/static/version" also fits the pattern above, yet the table expects the label "version" and
  // empty params for it.
  router.get("/static/version", echo("version"));
  return router;
}

TEST(Router, AnswersRoutesAndRefusalsInOneShape) {
  TestServer server(song_routes());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  // Escapes are decoded after splitting: "a%20b" arrives as "a b", and "kind=a%26b" gives "a&b"
  // instead of being cut at the ampersand. A parameter needs at least one character, so
  // "/api/songs//audio" and "/static/" are 404, and a trailing slash is not ignored. A path known
  // under another method gives 405 with an Allow list, in which HEAD accompanies GET.
  const Case cases[] = {
      {"GET", "/api/songs/abc/audio", 200, R"({"route":"audio","params":{"song_id":"abc"},"kind":null})", ""},
      {"GET", "/api/songs/a%20b/audio?kind=a%26b", 200, R"({"route":"audio","params":{"song_id":"a b"},"kind":"a&b"})",
       ""},
      {"DELETE", "/api/songs/abc/audio", 200, R"({"route":"delete audio","params":{"song_id":"abc"},"kind":null})",
       ""},
      {"POST", "/api/library/bulk-delete", 200, R"({"route":"bulk delete","params":{},"kind":null})", ""},
      {"POST", "/api/library/x1", 200, R"({"route":"song","params":{"song_id":"x1"},"kind":null})", ""},
      {"GET", "/api/nothing", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/api/songs//audio", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/api/songs/abc/audio/", 404, R"({"detail":"Not Found"})", ""},
      {"PUT", "/api/songs/abc/audio", 405, R"({"detail":"Method Not Allowed"})", "GET, HEAD, DELETE"},
      {"GET", "/api/library/bulk-delete", 405, R"({"detail":"Method Not Allowed"})", "POST"},
      {"GET", "/static/app.js", 200, R"({"route":"static","params":{"path":"app.js"},"kind":null})", ""},
      {"GET", "/static/img/logo%20neu.webp", 200,
       R"({"route":"static","params":{"path":"img/logo neu.webp"},"kind":null})", ""},
      {"GET", "/static/version", 200, R"({"route":"version","params":{},"kind":null})", ""},
      {"GET", "/static/", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/static", 404, R"({"detail":"Not Found"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const RawResponse response = testing::request(server.port(), c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    // ordered_json keeps members in insertion order and compares them in that order, so this also
    // pins the order of the keys, not just their values.
    EXPECT_EQ(json_body(response), ordered_json::parse(c.body));
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    // Rows with an empty allow text expect header() to return an empty string, so an Allow header
    // on any of those answers fails here.
    EXPECT_EQ(response.header("Allow"), c.allow);
  }
}

// song_routes() registers no HEAD route, so the 200 has to come from the GET route. Content-Length
// must still be the size of the body that GET would have sent.
TEST(Router, HeadIsAnsweredByTheGetRouteWithoutBody) {
  TestServer server(song_routes());
  const RawResponse get = testing::request(server.port(), "GET", "/api/songs/abc/audio");
  const RawResponse head = testing::request(server.port(), "HEAD", "/api/songs/abc/audio");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(testing::request(server.port(), "HEAD", "/api/nothing").status, 404);
}

// Two patterns clash when they have the same shape, whatever their parameters are called. The
// other refusals are a missing leading slash, a parameter that fills just part of its segment, an
// empty name, and a rest parameter that is not last or has no name.
TEST(Router, RefusesMalformedAndDuplicatePatterns) {
  Router router;
  router.get("/api/songs/{song_id}", [](Request&) { return Response{}; });
  EXPECT_THROW(router.get("/api/songs/{other_name}", [](Request&) { return Response{}; }), std::invalid_argument);
  EXPECT_THROW(router.get("api/songs", [](Request&) { return Response{}; }), std::invalid_argument);
  EXPECT_THROW(router.get("/api/songs/x{id}", [](Request&) { return Response{}; }), std::invalid_argument);
  EXPECT_THROW(router.get("/api/{}", [](Request&) { return Response{}; }), std::invalid_argument);
  EXPECT_THROW(router.get("/api/{rest...}/more", [](Request&) { return Response{}; }), std::invalid_argument);
  EXPECT_THROW(router.get("/api/{...}", [](Request&) { return Response{}; }), std::invalid_argument);
  // The same path under another method is no duplicate.
  EXPECT_NO_THROW(router.del("/api/songs/{song_id}", [](Request&) { return Response{}; }));
}

// Security headers will be added by such a hook; it must see every answer exactly once, whoever
// made it: a route, a filter, the router's refusals, the error mapper or the transport.
TEST(Router, AnswerHookSeesEveryAnswerOnce) {
  Router router;
  router.get("/ok", [](Request&) { return Response::json({{"ok", true}}); });
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  router.get("/boom", [](Request&) -> Response { throw std::runtime_error("kaputt"); });
  // With the body "{}" the required "name" is missing; text() only records that, and finish()
  // throws the error that becomes the 422.
  router.post("/api/validate", [](Request& request) {
    BodyReader body(request);
    body.text("name");
    body.finish();
    return Response::json({{"ok", true}});
  });
  router.post("/api/upload", [](Request&) { return Response::json({{"ok", true}}); });
  // Returning nullopt lets the request go on, a Response ends it. No route exists for "/blocked",
  // so getting 403 instead of 404 shows that the filter comes before the router's refusal.
  router.add_filter([](Request& request) -> std::optional<Response> {
    if (request.path == "/blocked") return Response::detail(403, "Gesperrt.");
    return std::nullopt;
  });
  // The matching case announces 10 bytes, well below the 1024 limit, and never sends them. Its 413
  // can therefore come from this filter alone, before the body is read.
  router.add_pre_body_filter([](Request& request) -> std::optional<Response> {
    if (request.path == "/api/upload") return Response::detail(413, "Zu groß für einen Upload.");
    return std::nullopt;
  });
  // add() is used so that a second run of the hook would show up as a second header and fail the
  // count below.
  router.add_answer_hook([](const Request&, Response& response) { response.headers.add("X-Answer-Hook", "1"); });
  TestServer server(std::move(router), {.payload_max_bytes = 1024});

  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    // An owning string, because most requests are put together at run time and a pointer into such
    // a temporary would dangle.
    std::string bytes;
    int status;
  };
  // The requests are raw bytes so that malformed ones can be sent as well. The chunked POST goes
  // to "/ok", which has only a GET route, yet expects 411 and not 405: the missing length is
  // refused before the method is looked at. 5000 announced bytes exceed the limit of 1024, so that
  // case is refused without its body being sent.
  const Case cases[] = {
      {"route", "GET /ok HTTP/1.1\r\n" + host + "\r\n", 200},
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404},
      {"wrong method", "DELETE /ok HTTP/1.1\r\n" + host + "\r\n", 405},
      {"chunked body", "POST /ok HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"body over maximum", "POST /api/validate HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", 413},
      {"validation", "POST /api/validate HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 422},
      {"exception", "GET /boom HTTP/1.1\r\n" + host + "\r\n", 500},
      {"filter", "GET /blocked HTTP/1.1\r\n" + host + "\r\n", 403},
      {"pre-body filter", "POST /api/upload HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n", 413},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"URI too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse response = testing::send_raw(server.port(), c.bytes);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header_count("X-Answer-Hook"), 1u);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    if (c.status >= 400) {
      EXPECT_TRUE(json_body(response).contains("detail")) << response.body;
    }
  }
}

TEST(Router, HookDoesNotOverrideWhatTheRouteSet) {
  Router router;
  router.get("/framed", [](Request&) {
    Response response = Response::json({{"ok", true}});
    response.headers.set("X-Frame-Options", "SAMEORIGIN");
    return response;
  });
  // The hook sees the finished answer, so it can check for a header before setting its default.
  // The 404 carries none and gets DENY.
  router.add_answer_hook([](const Request&, Response& response) {
    if (!response.headers.has("X-Frame-Options")) response.headers.set("X-Frame-Options", "DENY");
  });
  TestServer server(std::move(router));
  EXPECT_EQ(testing::request(server.port(), "GET", "/framed").header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(testing::request(server.port(), "GET", "/nothing").header("X-Frame-Options"), "DENY");
}

TEST(ErrorMapper, ExpectedFailuresKeepTheirStatusAndText) {
  Router router;
  router.post("/conflict", [](Request&) -> Response { throw conflict("Dieser Benutzername ist bereits vergeben."); });
  router.post("/engine", [](Request&) -> Response { throw bad_gateway("ACE-Step antwortet nicht."); });
  router.post("/parse", [](Request& request) -> Response {
    // The parser's own exception escapes the handler here, and the mapper has to turn it into a
    // 422 too. In "{x" the fault is at the x, offset 1 counted from zero, hence the loc
    // ["body",1].
    return Response::json(ordered_json::parse(request.body));
  });
  TestServer server(std::move(router));

  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"/conflict", "", 409, R"({"detail":"Dieser Benutzername ist bereits vergeben."})"},
      {"/engine", "", 502, R"({"detail":"ACE-Step antwortet nicht."})"},
      {"/parse", "{x", 422,
       R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{},)"
       R"("ctx":{"error":"syntax error while parsing object key - invalid literal"}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RawResponse response = testing::request(server.port(), "POST", c.path, {}, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(json_body(response), ordered_json::parse(c.answer));
  }
}

// The client may learn the diagnosis ID but not the exception's text, while the log must hold
// both, so that a reported ID leads to the cause.
TEST(ErrorMapper, UnexpectedExceptionGivesDiagnosisIdAndKeepsTheTextInTheLog) {
  Router router;
  router.get("/boom", [](Request&) -> Response { throw std::runtime_error("cannot open /srv/data/geheim.db"); });
  TestServer server(std::move(router));

  ::testing::internal::CaptureStderr();
  const RawResponse response = testing::request(server.port(), "GET", "/boom");
  // The capture ends as soon as the answer is in, so the log entry has to be written before the
  // client has the whole answer.
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(response.status, 500);
  // The match results point into this string, so it has to be a named variable that lives as long
  // as they are used.
  const std::string detail = json_body(response).at("detail").get<std::string>();
  std::smatch id;
  // This is an ASSERT because the ID captured here, ten hexadecimal digits, is searched for in the
  // log below.
  ASSERT_TRUE(std::regex_match(detail, id,
                               std::regex(R"(Interner Fehler im ZivurErored-Server\. Diagnose-ID ([0-9A-F]{10}); )"
                                          R"(Details stehen im Server-Protokoll\.)")))
      << detail;
  EXPECT_EQ(response.body.find("geheim"), std::string::npos);
  // The text must not leak through headers either: this one has to be absent, and the loop
  // searches the values of all the others.
  EXPECT_EQ(response.header_count("EXCEPTION_WHAT"), 0u);
  for (const auto& [name, value] : response.headers) EXPECT_EQ(value.find("geheim"), std::string::npos) << name;

  EXPECT_NE(log.find(id[1].str()), std::string::npos) << log;
  EXPECT_NE(log.find("GET /boom"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot open /srv/data/geheim.db"), std::string::npos) << log;
}

}  // namespace
}  // namespace studio
