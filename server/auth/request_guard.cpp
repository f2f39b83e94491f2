/*
 * Screens requests before their body is read and adds security headers to answers;
 * install_request_guard() hooks both into the router. The screening runs in a fixed order: the
 * Host header first, then Origin and Sec-Fetch-Site for API writes, then the declared length on
 * the two upload paths. The first check that fails supplies the answer. The Origin check builds on
 * the Host check, since it compares against the one Host value already accepted. No state is kept
 * between requests.
 */
#include "auth/request_guard.h"

#include "core/loopback.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace studio {
namespace {

// Applies to the whole raw value, brackets and port included.
constexpr std::size_t MAX_HOST_LENGTH = 255;

// The cast is needed because std::isalnum is undefined for negative values, which a plain char
// above 127 can have.
bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

bool is_bracket_address_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

// Checks ":<1-5 digits>" with a value in 1..65535; `port` excludes the colon.
bool valid_port(std::string_view port) {
  // Five digits are at most 99999, which fits an int, so std::stoi below cannot overflow. The
  // digit test also keeps out the signs and blanks that std::stoi would accept.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The comparison is exact, so an unknown method or a lower-case "get" counts as a write and gets
// the stricter checks.
bool is_unsafe_method(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// True when any comma-separated element of a Sec-Fetch-Site value is "cross-site".
bool names_cross_site(std::string_view field) {
  while (true) {
    const std::size_t comma = field.find(',');
    // Without a comma, `comma` is npos and substr() takes the whole rest. "same-origin,
    // cross-site" gives "same-origin" first, then "cross-site" once its blank is removed.
    std::string_view element = field.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (equals_ignoring_ascii_case(element, "cross-site")) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

}  // namespace

bool host_header_is_loopback(std::string_view raw) {
  // The test for an empty value also protects raw.front() below.
  if (raw.empty() || raw.size() > MAX_HOST_LENGTH) return false;
  for (const char c : raw) {
    const auto code = static_cast<unsigned char>(c);
    // Refuses control characters, the space (32) and DEL (127).
    if (code < 33 || code == 127) return false;
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
  }

  std::string_view host;
  std::string_view rest;
  const bool bracketed = raw.front() == '[';
  if (bracketed) {
    const auto close = raw.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8000" the bracket closes at 4, so host is "::1" and rest is ":8000".
    host = raw.substr(1, close - 1);
    rest = raw.substr(close + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_bracket_address_char)) return false;
  } else {
    const auto colon = raw.find(':');
    // Cutting at the first colon leaves an unbracketed "::1" with an empty host, which is refused.
    host = raw.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : raw.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_name_char)) return false;
  }
  // Whatever follows the host must be a complete port: "[::1]x" and "localhost:" both fail here.
  if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;

  if (bracketed) return is_loopback_ipv6(host);
  return equals_ignoring_ascii_case(host, "localhost") || is_loopback_ipv4(host);
}

std::optional<Response> screen_request(const Request& request, std::int64_t max_upload_bytes) {
  // Exactly one Host header: with two, this check and the route could each read a different one.
  if (request.headers.count("Host") != 1 || !host_header_is_loopback(request.headers.value("Host"))) {
    return Response::detail(421, LOOPBACK_ONLY_TEXT);
  }

  // A plain prefix test, so a path such as "/apiary" is also held to the API rules.
  const bool api = request.path.rfind("/api", 0) == 0;
  if (api && is_unsafe_method(request.method)) {
    // A browser sends one Origin; two can only come from a client that forges headers, and which
    // of them a later reader would take is anyone's guess, so a repeated Origin is refused.
    const std::vector<std::string> origins = request.headers.all("Origin");
    if (origins.size() > 1) return Response::detail(403, CROSS_SITE_TEXT);
    // A write without an Origin skips this comparison but still goes through the Sec-Fetch-Site
    // check.
    if (!origins.empty()) {
      const std::string expected = "http://" + request.headers.value("Host");
      if (without_trailing_slashes(origins.front()) != without_trailing_slashes(expected)) {
        return Response::detail(403, CROSS_SITE_TEXT);
      }
    }
    // Every Sec-Fetch-Site value counts, each field and each element of a list in one field.
    for (const std::string& field : request.headers.all("Sec-Fetch-Site")) {
      if (names_cross_site(field)) return Response::detail(403, CROSS_SITE_TEXT);
    }
  }

  if (request.path == "/api/voices" || request.path == "/api/takes") {
    const auto length = request.content_length();
    // For a maximum of 209,715,200 bytes the limit is 211,812,352, and a length of exactly that
    // passes. The sum is cast to unsigned, so max_upload_bytes must not be negative.
    if (length && *length > static_cast<std::uint64_t>(max_upload_bytes + UPLOAD_FRAMING_ALLOWANCE)) {
      return Response::detail(413, UPLOAD_TOO_LARGE_TEXT);
    }
  }
  return std::nullopt;
}

void add_security_headers(Response& response) {
  static const std::pair<const char*, const char*> HEADERS[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(self), microphone=(self), geolocation=()"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
       "media-src 'self' blob:; connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
       "form-action 'self'; frame-ancestors 'none'"},
  };
  for (const auto& [name, value] : HEADERS) {
    // A header the route has set stays as it is; the two values are not merged, so a route's own
    // Content-Security-Policy replaces this one entirely.
    if (!response.headers.has(name)) response.headers.set(name, value);
  }
}

void install_request_guard(Router& router, std::int64_t max_upload_bytes) {
  // The limit is captured by value because the router keeps the filter after this function has
  // returned.
  router.add_pre_body_filter(
      [max_upload_bytes](Request& request) { return screen_request(request, max_upload_bytes); });
  router.add_answer_hook([](const Request&, Response& response) { add_security_headers(response); });
}

}  // namespace studio
