#pragma once
// UTF-8 helpers for texts that come from outside the launcher: file contents, environment values,
// paths. None of them fails on invalid UTF-8; such bytes are carried along as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// One code point decoded at a position of a UTF-8 text. An invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF gives valid == false, width 1 and the byte
// itself as `rune`.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};
DecodedRune decodeRune(std::string_view text, std::size_t position);

void appendUtf8(std::string& out, char32_t rune);

// True for the Unicode white-space characters (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t rune);

// `text` without leading and trailing Unicode white space. A byte-order mark is not white space.
std::string_view trimSpace(std::string_view text);

// Whether two texts are equal when letter case is ignored. Upper and lower case are matched for
// the Latin, Greek, Cyrillic and Armenian alphabets and the full-width Latin letters, with the
// special pairs of Unicode simple case folding among them (Kelvin sign, long s, sharp s, final
// sigma, micro sign, angstrom sign); letters of other scripts must match exactly.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace launcher
