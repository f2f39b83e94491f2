#pragma once
// The first filter in front of every request (the page, static files and the API alike): only
// loopback Host names, no cross-site writes to the API, no oversized uploads; and the security
// headers that every answer carries.

#include "http/router.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace studio {

inline constexpr std::string_view LOOPBACK_ONLY_TEXT = "ZivurErored akzeptiert nur lokale Loopback-Verbindungen.";
inline constexpr std::string_view CROSS_SITE_TEXT = "Cross-Site-Anfrage wurde blockiert.";
inline constexpr std::string_view UPLOAD_TOO_LARGE_TEXT =
    "Die Upload-Anfrage überschreitet die zulässige Größe von 200 MB.";
// Room for the multipart framing and form fields around an upload of the maximum size.
inline constexpr std::int64_t UPLOAD_FRAMING_ALLOWANCE = 2 * 1024 * 1024;

// True when a raw Host header value names this machine: "localhost", an address in 127.0.0.0/8 or
// [::1], each with an optional port 1-65535. A browser that was tricked into resolving a foreign
// name to 127.0.0.1 (DNS rebinding) still sends that name and is refused.
bool host_header_is_loopback(std::string_view raw_host);

// Runs the Host, cross-site and upload-size checks on a request whose body has not been read;
// returns the refusal, or nullopt to let the request go on.
std::optional<Response> screen_request(const Request& request, std::int64_t max_upload_bytes);

// Sets each security header that the answer does not already carry.
void add_security_headers(Response& response);

// Installs the screening before the body is read and the security headers on every answer.
void install_request_guard(Router& router, std::int64_t max_upload_bytes);

}  // namespace studio
