#pragma once
// The request pipeline of the studio server, independent of the HTTP library:
//
//   pre-body filters -> (transport reads the body) -> filters -> route -> answer hooks
//
// - Pre-body filters see method, path, query, headers and peer before the body is read, so they
//   can refuse an oversized upload without reading it. Their answers close the connection. They
//   get a request of their own: what they change in it does not reach the later stages.
// - Filters run in order before the route and may answer in its place (Host check, profile check).
// - Routes are matched by path segments: "/api/songs/{song_id}/audio" captures song_id. An unknown
//   path answers 404 {"detail": "Not Found"}, a known path with another method 405
//   {"detail": "Method Not Allowed"} with an Allow header. GET routes also answer HEAD.
// - Answer hooks run on every answer that leaves the server: route answers, filter answers,
//   404/405, error answers and the transport's own refusals (411, 413, malformed requests).
// Every exception on the way is turned into an answer by response_for_exception().
//
// Build the router completely before the server starts; it is read by many threads at once and
// must not change while serving.

#include "http/message.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace studio {

using Handler = std::function<Response(Request&)>;
// Answers in place of the route by returning a Response, or lets the request pass with nullopt.
// A filter may also enrich the request, e.g. set request.context.user_id.
using Filter = std::function<std::optional<Response>(Request&)>;
// Adjusts an answer just before it is sent, e.g. adds a header that the route did not set.
using AnswerHook = std::function<void(const Request&, Response&)>;

// Most routes take small JSON documents; a larger declared body is refused before it is read, so
// that no request can make the server hold or parse more than its route needs.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 64 * 1024;
inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "Die Anfrage überschreitet die zulässige Größe.";

struct RouteOptions {
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // The 413 answer's text for a body above max_body_bytes.
  std::string_view too_large_text = BODY_TOO_LARGE_TEXT;
  // The route reads its body itself through Request::body_stream (uploads): the transport does
  // not read it beforehand. Such a route sets its own size limits while it reads.
  bool streamed_body = false;
};

// A route with a streamed body, as the transport needs it: the method and an ECMAScript regular
// expression matching exactly the paths of its pattern.
struct StreamedRoute {
  std::string method;
  std::string path_regex;
};

class Router {
 public:
  // Registers `handler` for `method` (upper case) and `pattern`. A pattern starts with "/" and
  // consists of literal segments and whole-segment parameters "{name}"; a last segment "{name...}"
  // captures the rest of the path (at least one character, slashes included). Registering the same
  // method for an equivalent pattern twice, or a malformed pattern, throws std::invalid_argument.
  void add(std::string method, std::string_view pattern, Handler handler, RouteOptions options = {});
  void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    add("POST", pattern, std::move(handler), options);
  }
  void put(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    add("PUT", pattern, std::move(handler), options);
  }
  void patch(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    add("PATCH", pattern, std::move(handler), options);
  }
  void del(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    add("DELETE", pattern, std::move(handler), options);
  }

  // Filters and hooks run in the order they were added.
  void add_pre_body_filter(Filter filter);
  void add_filter(Filter filter);
  void add_answer_hook(AnswerHook hook);

  // The transport's side. --------------------------------------------------------------------

  // Runs the pre-body filters on a request whose body has not been read. When the request declares
  // a body, also answers what needs no body: no such route (404/405) and a declared length above
  // the route's max_body_bytes (413). Returns the first answer (hooks applied, close_connection
  // set), or nullopt to go on and read the body.
  std::optional<Response> screen_before_body(Request& request) const;

  // Serves a complete request: filters, then the matching route, then the answer hooks. Never
  // throws; failures become error answers.
  Response handle(Request& request) const;

  // The routes registered with RouteOptions::streamed_body.
  std::vector<StreamedRoute> streamed_routes() const;

  // The largest max_body_bytes of any route: the most the transport has to read for one request,
  // since every route refuses a larger declared body before it is read.
  std::size_t largest_body_limit() const;

  // Runs the answer hooks on an answer made outside handle(), such as the transport's own refusals.
  // A hook that throws is logged and skipped, so one faulty hook cannot leave an answer unsent.
  void finish_answer(const Request& request, Response& response) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    RouteOptions options;
  };

  // The route serving the request, or the 404/405 answer when there is none.
  std::variant<const Route*, Response> find_route(const Request& request) const;
  Response route(Request& request) const;
  std::optional<Response> refusal_before_body(const Request& request) const;

  std::vector<Route> routes_;
  std::vector<Filter> pre_body_filters_;
  std::vector<Filter> filters_;
  std::vector<AnswerHook> answer_hooks_;
};

}  // namespace studio
