/*
 * Derives password hashes with OpenSSL's PBKDF2 and checks a password by deriving again under the
 * stored salt and comparing the hex texts. The check for an unknown user runs the same derivation
 * with a fixed salt and drops the result.
 */
#include "auth/passwords.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace studio {
namespace {

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;
// Any fixed 16 bytes; only the time spent matters.
constexpr std::string_view DUMMY_SALT_HEX = "5a697675724572676f7265642d64756d";

}  // namespace

std::string new_password_salt() { return random_hex(SALT_BYTES); }

std::string hash_password(std::string_view password, std::string_view salt_hex) {
  const std::string salt = hex_decode(salt_hex).value_or(std::string(salt_hex));
  std::array<unsigned char, KEY_BYTES> key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        PASSWORD_ITERATIONS, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool password_matches(std::string_view password, std::string_view salt_hex, std::string_view stored_hash_hex) {
  // Derived before the stored hash is looked at, so a damaged hash costs the same derivation as a
  // wrong password.
  const std::string derived = hash_password(password, salt_hex);
  // CRYPTO_memcmp reads derived.size() bytes from both sides, so the sizes must agree first; an
  // empty or shortened hash fails here.
  return derived.size() == stored_hash_hex.size() &&
         CRYPTO_memcmp(derived.data(), stored_hash_hex.data(), derived.size()) == 0;
}

void spend_password_check_time(std::string_view password) {
  (void)hash_password(password, DUMMY_SALT_HEX);
}

}  // namespace studio
