#pragma once
// What counts as this machine's own address: the studio only ever listens on and answers to
// loopback.

#include <string_view>

namespace studio {

// A dotted-quad IPv4 address in 127.0.0.0/8 (strict form: "127.1" is not one).
bool is_loopback_ipv4(std::string_view text);
// The IPv6 loopback address ::1 in any spelling ("::ffff:127.0.0.1" is not one).
bool is_loopback_ipv6(std::string_view text);
// "localhost" (any case) or one of the two above.
bool is_loopback_host(std::string_view host);

// ASCII-only comparison without regard to case, for protocol words and host names.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace studio
