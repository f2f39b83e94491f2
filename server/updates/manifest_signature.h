#pragma once
// The trust anchor of the update channel: an Ed25519 signature over the manifest, checked with the
// public key built into this release.
//
// What is signed: the manifest body exactly as the update server sends it (the bytes of
// stable.json, no canonical form, no re-encoding). The signature lies beside it at the same address
// with ".sig" appended to the path (stable.json.sig, same query string): the standard base64 text
// of the 64 signature bytes, optionally followed by a line end. Keys are written as the base64 text
// of their DER SubjectPublicKeyInfo, the single line between the PEM markers that
// `openssl pkey -pubout` prints ("MCowBQYDK2VwAyEA" followed by the 32 key bytes).

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// The longest signature file the channel reads: the 88 base64 characters and some white space.
inline constexpr std::size_t UPDATE_SIGNATURE_MAX_BYTES = 1024;

// Whether `public_key` is an Ed25519 public key in the form above.
bool is_update_public_key(std::string_view public_key);

// Whether `signature` (the text of a .sig file) is a valid Ed25519 signature of `body` under
// `public_key`. False for a malformed signature or key.
bool verify_manifest_signature(std::string_view body, std::string_view signature, std::string_view public_key);

// Signs `body` with the Ed25519 private key in `private_key_pem` (PKCS#8 PEM, as written by
// `openssl genpkey -algorithm ed25519`) and answers the text of the .sig file (base64 and a line end).
// Throws std::runtime_error with a German reason when the key is not such a key.
std::string sign_manifest(std::string_view body, std::string_view private_key_pem);

// The public key (in the form above) of the Ed25519 private key in `private_key_pem`. Throws
// std::runtime_error with a German reason when the key is not such a key.
std::string update_public_key_of(std::string_view private_key_pem);

// The moment named by an expiry time of the form "YYYY-MM-DDTHH:MM:SSZ" or with a numeric offset
// ("+01:00"); nullopt for any other text or an impossible date.
std::optional<std::time_t> parse_expiry_time(std::string_view text);

}  // namespace studio
