/*
 * Keeps a table of routes split into segments and carries a request through filters, route choice,
 * handler and answer hooks. add() checks patterns up front, so the matching code can rely on
 * well-formed segments. screen_before_body() and handle() are the two entry points; both choose
 * the route through find_route(), turn exceptions into answers and end in finish_answer(). Serving
 * methods are const and take no lock, so registration has to be complete before the first request
 * arrives.
 */
#include "http/router.h"

#include "core/log.h"
#include "http/error_mapper.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace studio {

namespace {

// "/api/songs/x" -> {"api", "songs", "x"}; "/" -> {""}. Empty segments are kept, so "/a//b" and
// "/a/b/" match only patterns written that way.
std::vector<std::string_view> split_path(std::string_view path) {
  // The segments are views into the caller's string, which must outlive them.
  std::vector<std::string_view> segments;
  // Needs a path that starts with '/': removing a character from an empty view is undefined. add()
  // and find_route() check this before they call.
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    // Without a further slash the length is npos, and substr() then takes all that is left.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) { return segment.size() >= 2 && segment.front() == '{'; }

// "{name...}" as the last segment captures the rest of the path, slashes included.
bool is_rest_parameter(std::string_view segment) {
  // The shortest form is six characters, "{x...}". "{...}" has five, so it counts as a plain
  // parameter named "..." and check_segment() rejects it for its dots.
  return is_parameter(segment) && segment.size() > 5 && segment.substr(segment.size() - 4) == "...}";
}

std::string_view parameter_name(std::string_view segment) {
  // Drops the braces, and for a rest parameter the three dots as well: "{song_id}" has 9
  // characters and leaves 7, "{path...}" has 9 and leaves 4.
  return segment.substr(1, segment.size() - (is_rest_parameter(segment) ? 5 : 2));
}

void check_segment(std::string_view pattern, std::string_view segment) {
  const auto fail = [&](std::string_view why) {
    throw std::invalid_argument("route pattern " + std::string(pattern) + ": " + std::string(why));
  };
  if (!segment.empty() && segment.front() == '{') {
    // Catches "{}", "{id" and "{id}.mp3". A segment like "{a}{b}" passes this test and fails
    // below, because its name would be "a}{b".
    if (segment.size() < 3 || segment.back() != '}') fail("a parameter must be a whole segment like {name}");
    if (parameter_name(segment).empty()) fail("a parameter needs a name");
    for (const char c : parameter_name(segment)) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) fail("parameter names use letters, digits and '_'");
    }
  } else if (segment.find_first_of("{}") != std::string_view::npos) {
    fail("braces are allowed only around a whole segment");
  }
}

// Literal segments are more specific than parameters, compared from the left, so that
// "/api/library/bulk-delete" wins over "/api/library/{song_id}" whatever the registration order.
// A pattern that captures the rest of the path is the least specific of all.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // back() is valid because split_path() yields at least one segment, even for "/".
  const bool a_rest = is_rest_parameter(a.back());
  const bool b_rest = is_rest_parameter(b.back());
  // This outranks the comparison from the left: for "/files/x", "/{a}/{b}" wins over
  // "/files/{p...}" although the latter starts with a literal.
  if (a_rest != b_rest) return b_rest;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool a_literal = !is_parameter(a[i]);
    const bool b_literal = !is_parameter(b[i]);
    if (a_literal != b_literal) return a_literal;
  }
  // A tie is false in both directions, so find_route() keeps the route that was registered
  // earlier.
  return false;
}

bool same_shape(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Parameter names do not count: "/songs/{id}" and "/songs/{song_id}" match the same paths, so
    // no request could tell them apart.
    if (is_parameter(a[i]) != is_parameter(b[i])) return false;
    if (!is_parameter(a[i]) && a[i] != b[i]) return false;
  }
  return true;
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
  if (is_rest_parameter(pattern.back())) {
    if (path.size() < pattern.size()) return false;
    const std::size_t last = pattern.size() - 1;
    // The rest needs at least one character: "/files/" does not match "/files/{p...}", while
    // "/files/a/b" does, with three path segments against two in the pattern.
    const bool rest_empty = path.size() == pattern.size() && path[last].empty();
    if (rest_empty) return false;
    for (std::size_t i = 0; i < last; ++i) {
      // A parameter does not match an empty segment, so "/songs//audio" misses
      // "/songs/{id}/audio". streamed_routes() expresses the same rules as regular expressions;
      // change both together.
      if (is_parameter(pattern[i]) ? path[i].empty() : pattern[i] != path[i]) return false;
    }
    return true;
  }
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i]) ? path[i].empty() : pattern[i] != path[i]) return false;
  }
  return true;
}

// `literal` with every character that has a meaning in a regular expression escaped.
std::string regex_escaped(std::string_view literal) {
  std::string escaped;
  for (const char c : literal) {
    // "v1.0" becomes "v1\.0", so the dot no longer stands for any character.
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler, RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  // `options` is copied, but too_large_text inside it is a view: its text must live as long as the
  // router. `method` is moved from here on, so the message below reads route.method.
  Route route{std::move(method), {}, std::move(handler), options};
  const std::vector<std::string_view> segments = split_path(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    check_segment(pattern, segments[i]);
    if (is_rest_parameter(segments[i]) && i + 1 != segments.size()) {
      throw std::invalid_argument("route pattern " + std::string(pattern) + ": {name...} must be the last segment");
    }
    // Makes an owned copy, since `pattern` may be gone once add() returns.
    route.segments.emplace_back(segments[i]);
  }
  // The new route is stored after the last check, so a rejected pattern leaves the table as it
  // was.
  for (const Route& existing : routes_) {
    if (existing.method == route.method && same_shape(existing.segments, route.segments)) {
      throw std::invalid_argument("route registered twice: " + route.method + " " + std::string(pattern));
    }
  }
  routes_.push_back(std::move(route));
}

std::size_t Router::largest_body_limit() const {
  // Stays 0 when no route is registered.
  std::size_t largest = 0;
  for (const Route& route : routes_) largest = std::max(largest, route.options.max_body_bytes);
  return largest;
}

std::vector<StreamedRoute> Router::streamed_routes() const {
  std::vector<StreamedRoute> streamed;
  for (const Route& route : routes_) {
    if (!route.options.streamed_body) continue;
    std::string regex;
    for (const std::string& segment : route.segments) {
      // "/api/songs/{song_id}/audio" becomes "/api/songs/[^/]+/audio". No anchors are added, so
      // the expression has to be matched against the whole path.
      regex += "/";
      if (is_rest_parameter(segment)) {
        // Unlike ".", this class also matches line breaks, which a percent-decoded path may
        // contain and matches() accepts.
        regex += "[\\s\\S]+";
      } else if (is_parameter(segment)) {
        regex += "[^/]+";
      } else {
        regex += regex_escaped(segment);
      }
    }
    streamed.push_back({route.method, std::move(regex)});
  }
  return streamed;
}

void Router::add_pre_body_filter(Filter filter) { pre_body_filters_.push_back(std::move(filter)); }
void Router::add_filter(Filter filter) { filters_.push_back(std::move(filter)); }
void Router::add_answer_hook(AnswerHook hook) { answer_hooks_.push_back(std::move(hook)); }

std::optional<Response> Router::screen_before_body(Request& request) const {
  std::optional<Response> answer;
  try {
    for (const Filter& filter : pre_body_filters_) {
      answer = filter(request);
      if (answer) break;
    }
    // A missing or unusable Content-Length counts as 0 here, so such a request goes on without the
    // route check. The test also ensures that refusal_before_body() finds a length to dereference.
    if (!answer && request.content_length().value_or(0) > 0) answer = refusal_before_body(request);
  } catch (...) {
    answer = response_for_exception(request, std::current_exception());
  }
  if (!answer) return std::nullopt;
  // Set before the hooks run, so they see the answer with the flag already in place.
  answer->close_connection = true;
  finish_answer(request, *answer);
  return answer;
}

Response Router::handle(Request& request) const {
  Response response;
  try {
    std::optional<Response> filtered;
    for (const Filter& filter : filters_) {
      filtered = filter(request);
      if (filtered) break;
    }
    // The route is looked up after the filters, so changes they make to the request count in the
    // choice.
    response = filtered ? std::move(*filtered) : route(request);
  } catch (...) {
    response = response_for_exception(request, std::current_exception());
  }
  // Outside the try block, so error answers get the hooks as well.
  finish_answer(request, response);
  return response;
}

void Router::finish_answer(const Request& request, Response& response) const {
  // Hooks share one response: each sees what earlier ones changed, including changes made by a
  // hook before it threw.
  for (const AnswerHook& hook : answer_hooks_) {
    try {
      hook(request, response);
    } catch (const std::exception& error) {
      log_error("Antwort-Hook fehlgeschlagen bei " + request.method + " " + request.path + ": " + error.what());
    } catch (...) {
      log_error("Antwort-Hook fehlgeschlagen bei " + request.method + " " + request.path);
    }
  }
}

std::optional<Response> Router::refusal_before_body(const Request& request) const {
  auto found = find_route(request);
  if (auto* refusal = std::get_if<Response>(&found)) return std::move(*refusal);
  const RouteOptions& options = std::get<const Route*>(found)->options;
  // A length equal to the limit passes: with the default, 65536 goes on and 65537 gets 413.
  // Streamed routes are measured too, so an upload route needs a max_body_bytes that covers its
  // largest declared body.
  if (*request.content_length() > options.max_body_bytes) return Response::detail(413, options.too_large_text);
  return std::nullopt;
}

std::variant<const Router::Route*, Response> Router::find_route(const Request& request) const {
  // Targets such as "*" end here, before split_path(), which relies on the leading slash.
  if (request.path.empty() || request.path.front() != '/') return Response::detail(404, "Not Found");
  const std::vector<std::string_view> path = split_path(request.path);
  // A HEAD request is served by an explicit HEAD route, else by the GET route of the path.
  const bool head = request.method == "HEAD";

  const Route* best = nullptr;
  const Route* best_get = nullptr;
  // Collects the methods of all routes matching the path, whatever the request's method. Empty at
  // the end means an unknown path (404), otherwise the method is wrong (405).
  std::vector<std::string> allowed;
  for (const Route& candidate : routes_) {
    if (!matches(candidate.segments, path)) continue;
    if (std::find(allowed.begin(), allowed.end(), candidate.method) == allowed.end()) {
      allowed.push_back(candidate.method);
    }
    if (candidate.method == request.method && (best == nullptr || more_specific(candidate.segments, best->segments))) {
      best = &candidate;
    }
    if (head && candidate.method == "GET" &&
        (best_get == nullptr || more_specific(candidate.segments, best_get->segments))) {
      best_get = &candidate;
    }
  }
  // An explicit HEAD route wins even when a GET route matches the path more specifically.
  if (best == nullptr) best = best_get;

  if (best == nullptr) {
    if (allowed.empty()) return Response::detail(404, "Not Found");
    const auto get = std::find(allowed.begin(), allowed.end(), "GET");
    // Routes for GET and POST give "GET, HEAD, POST", because a GET route also serves HEAD.
    if (get != allowed.end() && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
      allowed.insert(get + 1, "HEAD");
    }
    std::string allow;
    for (const auto& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
    Response response = Response::detail(405, "Method Not Allowed");
    response.headers.set("Allow", allow);
    return response;
  }
  // Points into routes_, so it holds as long as no route is added.
  return best;
}

Response Router::route(Request& request) const {
  auto found = find_route(request);
  if (auto* refusal = std::get_if<Response>(&found)) return std::move(*refusal);
  const Route* best = std::get<const Route*>(found);
  // Refuses both mismatches: a streamed route without a stream and a plain route with one.
  // handle() turns the exception into an error answer.
  if (best->options.streamed_body != (request.body_stream != nullptr)) {
    // The transport hands a body stream exactly to the paths of streamed_routes(); a more specific
    // plain route shadowing a streamed pattern would end here.
    throw std::logic_error("route " + best->method + " " + request.path + " got its body in the wrong form");
  }
  const std::vector<std::string_view> path = split_path(request.path);

  // Drops values left in the request beforehand, since emplace() would not overwrite an entry of
  // the same name.
  request.path_params.clear();
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const std::string& segment = best->segments[i];
    if (is_rest_parameter(segment)) {
      std::string rest(path[i]);
      // Puts back the slashes that split_path() took out: for "/files/a/b" and "/files/{p...}" the
      // rest starts as "a" and becomes "a/b".
      for (std::size_t j = i + 1; j < path.size(); ++j) rest += "/" + std::string(path[j]);
      request.path_params.emplace(parameter_name(segment), std::move(rest));
    } else if (is_parameter(segment)) {
      request.path_params.emplace(parameter_name(segment), path[i]);
    }
  }
  return best->handler(request);
}

}  // namespace studio
