/*
 * Decides whether a host text means this machine, by parsing it as an address and testing the
 * value, or by comparing it with the name localhost.
 */
#include "core/loopback.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace studio {

bool is_loopback_ipv4(std::string_view text) {
  in_addr v4{};
  return inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_loopback_ipv6(std::string_view text) {
  in6_addr v6{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_loopback_host(std::string_view host) {
  return equals_ignoring_ascii_case(host, "localhost") || is_loopback_ipv4(host) || is_loopback_ipv6(host);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace studio
