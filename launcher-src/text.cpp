/*
 * Decodes, writes, trims and compares UTF-8 text byte by byte, without a Unicode library.
 * decodeRune is the base: trimSpace and equalFold step through a text by the width it returns,
 * which is at least 1, so their loops end on broken input too. equalFold compares runes after
 * foldRune has mapped them, so neither text is copied or rewritten. No state is kept between
 * calls.
 */
#include "launcher-src/text.h"

namespace launcher {

// `position` must be less than text.size(), because the lead byte is read before any length check.
DecodedRune decodeRune(std::string_view text, std::size_t position) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[position + i]); };
  const DecodedRune invalid{static_cast<char32_t>(byte(0)), 1, false};
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t width = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards only values above U+10FFFF, so
  // they fall through to invalid. Example: C3 A4 starts with rune 0x03 and ends as (0x03 << 6) |
  // 0x24 = U+00E4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, rune = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, rune = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, rune = lead & 0x07u, minimum = 0x10000;
  } else {
    return invalid;
  }
  // Must come before the loop, which would otherwise read past the end of the view.
  if (position + width > text.size()) return invalid;
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char continuation = byte(i);
    if ((continuation & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (continuation & 0x3Fu);
  }
  // `minimum` rejects overlong forms: E0 80 80 passes the loop but gives 0, below 0x800. F4 90 80
  // 80 gives 0x110000 and fails the upper bound.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, width, true};
}

// The rune is not checked, so the caller has to pass a valid one; a surrogate would become three
// bytes that decodeRune rejects.
void appendUtf8(std::string& out, char32_t rune) {
  const auto put = [&](unsigned value) { out.push_back(static_cast<char>(static_cast<unsigned char>(value))); };
  const auto r = static_cast<unsigned>(rune);
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune d = decodeRune(text, begin);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    begin += d.width;
  }
  // Scanning backwards needs the start of the last sequence; walking forward and remembering the
  // end of the last non-space rune is simpler and the texts are short.
  std::size_t end = begin;
  // For " a b " begin is 1; end becomes 2 after "a", stays there over the inner space and becomes
  // 4 after "b", giving "a b".
  for (std::size_t i = begin; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    i += d.width;
    if (!d.valid || !isSpaceRune(d.rune)) end = i;
  }
  return text.substr(begin, end - begin);
}

namespace {

// Pairs laid out as upper case at one parity and lower case at the next code point.
char32_t foldPair(char32_t r, bool upperIsEven) {
  // With upperIsEven, U+0100 becomes U+0101 and U+0101 stays; without it, U+0139 becomes U+013A.
  const bool even = (r % 2) == 0;
  return even == upperIsEven ? r + 1 : r;
}

// Maps every member of a case-folding orbit to one representative (mostly the lower-case letter).
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= U'A' && r <= U'Z') ? r + 0x20 : r;
  switch (r) {
    case 0x017F: return U's';     // long s
    case 0x212A: return U'k';     // Kelvin sign
    case 0x212B: return 0x00E5;   // angstrom sign
    case 0x0178: return 0x00FF;   // Y with diaeresis
    case 0x1E9E: return 0x00DF;   // capital sharp s
    case 0x00B5: return 0x03BC;   // micro sign
    case 0x03C2: return 0x03C3;   // final sigma
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x04C0: return 0x04CF;
    default: break;
  }
  // U+00D7 is the multiplication sign in the middle of the letters and has no lower case.
  if (r >= 0x00C0 && r <= 0x00DE && r != 0x00D7) return r + 0x20;
  // U+0130 and U+0131, the dotted and dotless i, are left out on purpose of the ranges: they match
  // only themselves.
  if ((r >= 0x0100 && r <= 0x012F) || (r >= 0x0132 && r <= 0x0137) || (r >= 0x014A && r <= 0x0177)) {
    return foldPair(r, true);
  }
  if ((r >= 0x0139 && r <= 0x0148) || (r >= 0x0179 && r <= 0x017E)) return foldPair(r, false);
  if (r >= 0x0388 && r <= 0x038A) return r + 0x25;
  if (r >= 0x038E && r <= 0x038F) return r + 0x3F;
  if (r >= 0x0391 && r <= 0x03AB && r != 0x03A2) return r + 0x20;
  if (r >= 0x0400 && r <= 0x040F) return r + 0x50;
  if (r >= 0x0410 && r <= 0x042F) return r + 0x20;
  if ((r >= 0x0460 && r <= 0x0481) || (r >= 0x048A && r <= 0x04BF) || (r >= 0x04D0 && r <= 0x052F)) {
    return foldPair(r, true);
  }
  // Parity is reversed here because U+04C0 has its partner at U+04CF, which shifts the pairs
  // between them by one.
  if (r >= 0x04C1 && r <= 0x04CE) return foldPair(r, false);
  if (r >= 0x0531 && r <= 0x0556) return r + 0x30;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return foldPair(r, true);
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
  return r;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Two positions are needed since equal letters can differ in width: the Kelvin sign takes
    // three bytes, "k" one.
    const DecodedRune x = decodeRune(a, i);
    const DecodedRune y = decodeRune(b, j);
    if (x.valid != y.valid) return false;
    // Invalid bytes are compared unfolded; 0xC0 as a stray byte must not match 0xE0 as if they
    // were letters.
    if (x.valid ? foldRune(x.rune) != foldRune(y.rune) : x.rune != y.rune) return false;
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace launcher
