#pragma once
// Timestamps and identifiers shared by every table and log of the studio server.

#include <ctime>
#include <string>

namespace studio {

// Local time with its UTC offset, to the second: "2026-11-19T14:03:07+01:00". Every created_at,
// updated_at and last_login column holds this form; rows are ordered by comparing these texts.
std::string now_iso();

// The same form for a given moment (exposed for tests that pin the time zone).
std::string iso_local_time(std::time_t moment);

// A random version-4 UUID written as 32 lower-case hexadecimal digits without hyphens.
std::string new_id();

// `count` random bytes as 2*count lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace studio
