/*
 * Sends a test client's requests and keeps its session in step with the server. Both sign-in
 * helpers post through send, which attaches the cookie held so far and then adopts the one the
 * answer sets, so later calls on the same object act as that profile.
 */
#include "tests/integration/studio_client.h"

namespace studio::testing {

RawResponse StudioClient::send(const std::string& method, const std::string& path, const std::string& json_body,
                               HeaderList extra_headers) {
  HeaderList headers;
  if (method != "GET" && method != "HEAD") {
    headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port_));
    headers.emplace_back("Content-Type", "application/json");
  }
  if (!cookie_.empty()) headers.emplace_back("Cookie", "zivurerored_session=" + cookie_);
  for (auto& header : extra_headers) headers.push_back(std::move(header));
  RawResponse response = request(port_, method, path, headers, json_body, source_address_);
  for (const std::string& set_cookie : response.header_values("Set-Cookie")) {
    const std::string prefix = "zivurerored_session=";
    if (set_cookie.rfind(prefix, 0) != 0) continue;
    // The value ends at the first semicolon. Without one, npos minus the prefix length is still a
    // huge count, and substr stops at the end of the string.
    std::string value = set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
    cookie_ = value == "\"\"" ? "" : value;
  }
  return response;
}

RawResponse StudioClient::register_profile(const std::string& username, const std::string& password) {
  return post("/api/auth/register",
              R"({"username":")" + username + R"(","display_name":")" + username + R"(","password":")" + password + "\"}");
}

RawResponse StudioClient::login(const std::string& username, const std::string& password) {
  return post("/api/auth/login", R"({"username":")" + username + R"(","password":")" + password + "\"}");
}

}  // namespace studio::testing
