#pragma once
// Byte-to-text encodings used for stored secrets and tokens.

#include <optional>
#include <string>
#include <string_view>

namespace studio {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Accepts upper- and lower-case digits; nullopt for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text);

// URL-safe base64 ("-" and "_") without "=" fill characters.
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, fill characters optional but only at the end, and no length
// that cannot come from an encoder. Anything else is nullopt rather than a lenient best effort, so
// that two different texts never decode to the same token.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace studio
