/*
 * Converts raw bytes to lowercase hex and to unpadded URL-safe base64, and back. The encoders
 * accept any bytes; the decoders return nullopt for malformed text, never a partial result, and
 * turn empty text into an empty string.
 */
#include "core/encoding.h"

#include <array>
#include <cstdint>

namespace studio {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// A character's position is its 6-bit value, and the decoding table is built from this same
// string, so the two directions cannot drift apart.
constexpr char BASE64URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Has an entry for each possible byte, so a lookup needs no range check; -1 marks characters
// outside the alphabet.
constexpr std::array<int, 256> base64url_values() {
  std::array<int, 256> values{};
  for (auto& value : values) value = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(BASE64URL_ALPHABET[i])] = i;
  return values;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise be negative and index outside the
    // digits.
    const auto byte = static_cast<unsigned char>(c);
    text += HEX_DIGITS[byte >> 4];
    text += HEX_DIGITS[byte & 0x0f];
  }
  return text;
}

// Accepts both letter cases, so "4A" and "4a" give the same byte and re-encoding may not reproduce
// the input.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

std::string base64url_encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += BASE64URL_ALPHABET[(group >> shift) & 0x3f];
  }
  // One left-over byte gives two characters, two give three. For 0xff the group is 0xff0000, whose
  // top 6-bit values are 63 and 48: "_w".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text += BASE64URL_ALPHABET[(group >> 18) & 0x3f];
    text += BASE64URL_ALPHABET[(group >> 12) & 0x3f];
    if (rest == 2) text += BASE64URL_ALPHABET[(group >> 6) & 0x3f];
  }
  return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  static constexpr auto VALUES = base64url_values();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single left-over character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  // `bits` counts the bits not yet written out. For "_w", 63 and 48 make 0xff0 with 12 bits; the
  // top 8 give 0xff and 4 zero bits remain. "_x" leaves 0001 and is refused below. Older bits
  // shift out of the unsigned group harmlessly.
  for (const char c : text) {
    const int value = VALUES[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, or a second text would decode to the same bytes.
  if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace studio
