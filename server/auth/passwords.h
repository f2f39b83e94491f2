#pragma once
// Password hashing: PBKDF2-HMAC-SHA256 with 600,000 iterations over the 16 raw salt bytes, giving
// 32 bytes. Salt and result are stored as lower-case hex.

#include <string>
#include <string_view>

namespace studio {

// 16 fresh random bytes as 32 hex digits.
std::string new_password_salt();

// The stored hash (64 hex digits) of `password` under `salt_hex`. A salt that is not hex text is
// used as its own bytes, so that a damaged row still verifies nothing rather than crashing.
std::string hash_password(std::string_view password, std::string_view salt_hex);

// Compares in constant time, so the answer time tells nothing about how much of a hash matched.
bool password_matches(std::string_view password, std::string_view salt_hex, std::string_view stored_hash_hex);

// Spends the same work as a real check for a user name that does not exist, so that the answer
// time does not reveal which names are registered.
void spend_password_check_time(std::string_view password);

}  // namespace studio
