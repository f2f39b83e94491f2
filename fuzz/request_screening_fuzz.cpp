// The checks every request meets before any route: the Host and Origin screening, the declared
// body length, the session cookie, and the base64url coding of session tokens.

#include "auth/request_guard.h"
#include "auth/sessions.h"
#include "core/encoding.h"
#include "fuzz/fuzz_input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using studio::fuzz::split_input;
  const auto fields = split_input(data, size, 7);
  const std::string_view host = fields[0];

  if (studio::host_header_is_loopback(host)) {
    // A host accepted as loopback must be 1 to 255 bytes long and free of path, query, user and
    // space characters.
    FUZZ_CHECK(!host.empty() && host.size() <= 255);
    FUZZ_CHECK(host.find_first_of("/\\?#@ \r\n\t") == std::string_view::npos);
  }

  studio::Request request;
  request.method = std::string(fields[1].substr(0, 8));
  request.path = std::string(fields[2]);
  request.headers.add("Host", std::string(host));
  // An empty field leaves its header out, so the screening also meets requests without that
  // header.
  if (!fields[3].empty()) request.headers.add("Origin", std::string(fields[3]));
  if (!fields[4].empty()) request.headers.add("Content-Length", std::string(fields[4]));
  if (!fields[5].empty()) request.headers.add("Cookie", std::string(fields[5]));
  const auto answer = studio::screen_request(request, 1000);
  // No answer means the request passed; a refusal may carry one of these three statuses and no
  // other.
  if (answer) FUZZ_CHECK(answer->status == 421 || answer->status == 403 || answer->status == 413);
  // A foreign host must give 421 whatever the other headers hold, so the Host check outranks them.
  if (!studio::host_header_is_loopback(host)) FUZZ_CHECK(answer && answer->status == 421);

  if (const auto length = request.content_length()) {
    // The parsed number must print as the header's digits without leading zeros: "007" gives 7.
    // For "000" nothing is left after the erase, so the second arm accepts zero.
    FUZZ_CHECK(std::to_string(*length) == std::string(fields[4]).erase(0, fields[4].find_first_not_of('0')) ||
               (*length == 0 && fields[4].find_first_not_of('0') == std::string_view::npos));
  }
  (void)studio::session_cookie(request);

  const std::string_view token = fields[6];
  if (const auto decoded = studio::base64url_decode(token)) {
    FUZZ_CHECK(studio::base64url_decode(studio::base64url_encode(*decoded)) == decoded);
  }
  // Every byte string must survive encoding and decoding, valid token or not.
  FUZZ_CHECK(studio::base64url_decode(studio::base64url_encode(token)) == std::string(token));
  return 0;
}
