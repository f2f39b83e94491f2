#pragma once
// A client that talks to the studio server the way the interface in the app window does: JSON
// bodies, the page's own Origin on writes, and the session cookie it was given.

#include "tests/support/raw_http_client.h"

#include <string>

namespace studio::testing {

class StudioClient {
 public:
  explicit StudioClient(int port) : port_(port) {}

  RawResponse get(const std::string& path) { return send("GET", path); }
  RawResponse post(const std::string& path, const std::string& json_body = "{}") { return send("POST", path, json_body); }
  RawResponse put(const std::string& path, const std::string& json_body) { return send("PUT", path, json_body); }

  // Sends a request with the cookie held so far; a Set-Cookie answer replaces (or clears) it.
  RawResponse send(const std::string& method, const std::string& path, const std::string& json_body = "",
                   HeaderList extra_headers = {});

  // Registers a profile (password long enough for the rules) and keeps its cookie.
  RawResponse register_profile(const std::string& username, const std::string& password = "ein-sicheres-Passwort");
  RawResponse login(const std::string& username, const std::string& password);

  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string value) { cookie_ = std::move(value); }
  int port() const { return port_; }
  // Later requests come from this loopback address (any of 127.0.0.0/8), as another program would.
  void set_source_address(std::string address) { source_address_ = std::move(address); }

 private:
  int port_;
  std::string cookie_;          // the session token, empty when signed out
  std::string source_address_;  // empty: the system's choice, 127.0.0.1
};

}  // namespace studio::testing
