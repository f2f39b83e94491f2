/*
 * Counts, classifies, compares and edits UTF-8 text by code point instead of by byte. Many
 * functions decode to UTF-32, work there and encode again; on that path a malformed byte becomes
 * U+FFFD, so the output is well formed even when the input is not. Others only cut or split and
 * return slices of the original bytes. Case-insensitive matching rests on simple_lower, which maps
 * one code point to exactly one and so keeps positions aligned with the original, whereas
 * case_fold may lengthen the text to equate more spellings. Word searches take their boundaries
 * from is_word_code_point.
 */
#include "core/text.h"

#include <algorithm>

namespace studio {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one code point starting at `pos` and advances `pos` past it. A byte that does not start
// a well-formed sequence (overlong forms and surrogates included) yields U+FFFD and advances by
// one.
char32_t decode_one(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 are not accepted as leads because they could only begin overlong forms. They fall to
  // the last branch together with stray continuation bytes (80 to BF) and leads above F4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07u;
    minimum = 0x10000;
  } else {
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  // The last continuation byte sits at pos + extra and must exist: with extra = 2 at pos 5 the
  // text needs at least 8 bytes. This check has to come before the loop, which reads without
  // testing bounds.
  if (pos + extra >= text.size()) {
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const unsigned char next = byte(pos + i);
    // `pos` still points at the lead, so only that byte is given up and the next call looks at the
    // following one afresh: E2 41 42 decodes to U+FFFD, A, B.
    if ((next & 0xC0u) != 0x80u) {
      ++pos;
      return REPLACEMENT_CHARACTER;
    }
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign.
    value = (value << 6) | (next & 0x3Fu);
  }
  // Rejects what the byte pattern alone lets through: E0 80 80 gives 0, below the minimum of
  // 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code
  // point.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  pos += extra + 1;
  return value;
}

// Replaces surrogates and values above 0x10FFFF first, so the branches below cannot emit malformed
// UTF-8. As an example, 0xE9 is written as C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHARACTER;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool in_range(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Within [first, last], the capital letters sit at positions with the parity of `first` and
// their small letters directly after them (the layout of Latin Extended-A and similar blocks).
bool paired_capital(char32_t c, char32_t first, char32_t last) {
  // Parity is taken relative to `first`, so ranges that start on an odd number work too: in 0x139
  // to 0x148, 0x141 has distance 8 and is a capital, while 0x142 is its small letter.
  return in_range(c, first, last) && ((c - first) % 2 == 0);
}

bool one_of(char32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

}  // namespace

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // Every decoded code point consumes at least one byte, so the byte length is an upper bound and
  // the string never has to grow.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_one(text, pos));
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

// Gives the same number as to_code_points(text).size() without building the string; each malformed
// byte counts as one.
std::size_t code_point_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    decode_one(text, pos);
    ++count;
  }
  return count;
}

// Decodes only to find the byte position after `count` code points, then copies the original
// bytes, so malformed ones are kept as they are. A shorter text comes back whole.
std::string cut_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) decode_one(text, pos);
  return std::string(text.substr(0, pos));
}

// Includes the no-break spaces and the separators 0x1C to 0x1F, but not the zero-width space
// 0x200B, which trim and collapse_whitespace therefore keep.
bool is_space_code_point(char32_t c) {
  return in_range(c, 0x09, 0x0D) || in_range(c, 0x1C, 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || in_range(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Above Latin-1 this works by exclusion: whatever is not in a listed range counts as a letter or
// digit, unassigned code points included. U+FFFD lies in an excluded range, so a malformed byte
// acts as a word boundary.
bool is_alnum_code_point(char32_t c) {
  if (c < 0x80) {
    return in_range(c, '0', '9') || in_range(c, 'a', 'z') || in_range(c, 'A', 'Z');
  }
  // Latin-1: the feminine and masculine ordinals, micro sign, superscript digits and vulgar
  // fractions count as letters or numbers; the rest of 0x80-0xBF is controls and punctuation.
  if (c <= 0xBF) return one_of(c, U"\u00AA\u00B2\u00B3\u00B5\u00B9\u00BA\u00BC\u00BD\u00BE");
  if (c == 0xD7 || c == 0xF7) return false;  // multiplication and division signs
  // Blocks (or parts of blocks) that hold no letters or digits.
  static constexpr char32_t NON_ALNUM_RANGES[][2] = {
      {0x02C2, 0x02C5},   {0x02D2, 0x02DF},   {0x02E5, 0x02EB},
      {0x02EF, 0x036F},                                          // modifiers, marks
      {0x037E, 0x037E},   {0x0387, 0x0387},   {0x03F6, 0x03F6},  // Greek punctuation
      {0x0482, 0x0489},   {0x055A, 0x055F},   {0x0589, 0x058A},  // Cyrillic, Armenian
      {0x1680, 0x1680},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},  // space, marks
      {0x2000, 0x206F},   {0x20A0, 0x20FF},                      // punctuation, currency
      {0x2190, 0x245F},   {0x2500, 0x2775},   {0x2794, 0x2BFF},  // arrows, shapes, symbols
      {0x2E00, 0x2E7F},   {0x3000, 0x3004},   {0x3008, 0x3020},
      {0x3030, 0x3030},                      // CJK punctuation
      {0x303D, 0x303F},   {0xD800, 0xF8FF},  // surrogates, private use
      {0xFE00, 0xFE6F},   {0xFEFF, 0xFEFF},   {0xFF01, 0xFF0F},
      {0xFF1A, 0xFF20},                                             // selectors, full-width
      {0xFF3B, 0xFF40},   {0xFF5B, 0xFF65},   {0xFFF0, 0xFFFF},     // punctuation, specials
      {0x1F000, 0x1FBFF}, {0xE0000, 0xE01EF}, {0xF0000, 0x10FFFF},  // emoji, tags, private
  };
  for (const auto& range : NON_ALNUM_RANGES) {
    if (in_range(c, range[0], range[1])) return false;
  }
  return true;
}

bool is_word_code_point(char32_t c) { return c == U'_' || is_alnum_code_point(c); }

// Maps one code point to exactly one, which replace_whole_words needs to use the same index in the
// lowered and the original text. Capitals outside the ranges handled here come back unchanged.
char32_t simple_lower(char32_t c) {
  if (c < 0x80) return in_range(c, 'A', 'Z') ? c + 32 : c;
  if (in_range(c, 0xC0, 0xDE)) return c == 0xD7 ? c : c + 32;
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  // The ranges are split where the capitals change between even and odd positions or the pairing
  // is interrupted. One range across 0x138, for example, would take small letters for capitals.
  if (paired_capital(c, 0x100, 0x12F) || paired_capital(c, 0x132, 0x137) ||
      paired_capital(c, 0x139, 0x148) || paired_capital(c, 0x14A, 0x177) ||
      paired_capital(c, 0x179, 0x17E) || paired_capital(c, 0x1CD, 0x1DC) ||
      paired_capital(c, 0x1DE, 0x1EF) || paired_capital(c, 0x1F8, 0x21F) ||
      paired_capital(c, 0x222, 0x233)) {
    return c + 1;
  }
  // Greek: accented capitals, then the plain capitals (0x3A2 is unassigned).
  if (c == 0x386) return 0x3AC;
  // The accented small letters sit at other distances than the plain ones: 0x388 + 37 is 0x3AD
  // here, and 0x38E + 63 is 0x3CD below.
  if (in_range(c, 0x388, 0x38A)) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (in_range(c, 0x38E, 0x38F)) return c + 63;
  if (in_range(c, 0x391, 0x3AB) && c != 0x3A2) return c + 32;
  // Cyrillic.
  if (in_range(c, 0x400, 0x40F)) return c + 80;
  if (in_range(c, 0x410, 0x42F)) return c + 32;
  if (paired_capital(c, 0x460, 0x481) || paired_capital(c, 0x48A, 0x4BF) ||
      paired_capital(c, 0x4D0, 0x52F)) {
    return c + 1;
  }
  // This capital is stored apart from its small letter, which follows the pairs 0x4C1 to 0x4CE;
  // those start on an odd number and so need a range of their own.
  if (c == 0x4C0) return 0x4CF;
  if (paired_capital(c, 0x4C1, 0x4CE)) return c + 1;
  if (in_range(c, 0x531, 0x556)) return c + 48;  // Armenian
  if (c == 0x1E9E) return 0xDF;                  // capital sharp s
  if (paired_capital(c, 0x1E00, 0x1E95) || paired_capital(c, 0x1EA0, 0x1EFF)) return c + 1;
  if (in_range(c, 0xFF21, 0xFF3A)) return c + 32;  // full-width Latin
  return c;
}

std::string to_lower(std::string_view text) {
  std::u32string cps = to_code_points(text);
  for (char32_t& c : cps) c = simple_lower(c);
  return to_utf8(cps);
}

// Goes further than to_lower for comparison: sharp s becomes ss, long s becomes s and final sigma
// becomes the ordinary one. The result can hold more code points than the input, so positions in
// it must not be applied to the original text.
std::string case_fold(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : to_code_points(text)) {
    c = simple_lower(c);
    // Capital sharp s arrives here as 0xDF too, since simple_lower has already mapped it.
    if (c == 0xDF) {
      out += U"ss";
    } else if (c == 0x17F) {
      out.push_back(U's');
    } else if (c == 0x3C2) {
      out.push_back(0x3C3);
    } else {
      out.push_back(c);
    }
  }
  return to_utf8(out);
}

std::string trim(std::string_view text) {
  const std::u32string cps = to_code_points(text);
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && is_space_code_point(cps[first])) ++first;
  while (last > first && is_space_code_point(cps[last - 1])) --last;
  return to_utf8(std::u32string_view(cps).substr(first, last - first));
}

std::string collapse_whitespace(std::string_view text) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : to_code_points(text)) {
    if (is_space_code_point(c)) {
      // Only remembers that a space is due. It is written when a further character follows, so
      // trailing whitespace vanishes, and the test for empty output drops leading whitespace.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return to_utf8(out);
}

std::string strip_chars(std::string_view text, std::u32string_view chars) {
  return strip_trailing_chars(strip_leading_chars(text, chars), chars);
}

// Returns a slice of the original bytes, whereas strip_trailing_chars re-encodes and turns
// malformed bytes into U+FFFD.
std::string strip_leading_chars(std::string_view text, std::u32string_view chars) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves a copy of the position, so the first character that is not in the set stays
    // in the result.
    std::size_t next = pos;
    if (!one_of(decode_one(text, next), chars)) break;
    pos = next;
  }
  return std::string(text.substr(pos));
}

std::string strip_trailing_chars(std::string_view text, std::u32string_view chars) {
  std::u32string cps = to_code_points(text);
  while (!cps.empty() && one_of(cps.back(), chars)) cps.pop_back();
  return to_utf8(cps);
}

// Accepts LF, CR and CRLF as line ends. A final line end adds no empty line, so `a\r\nb\n` gives a
// and b; empty lines in between are kept, and empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Skips the LF of a CRLF pair, which would otherwise count as a second line end and add an
    // empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool contains_folded(std::string_view haystack, std::string_view needle) {
  // Searching bytes is sound because case_fold returns well-formed UTF-8, where a match cannot
  // begin inside a character. An empty needle is found in every text.
  return case_fold(haystack).find(case_fold(needle)) != std::string::npos;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without moving `pos`, and the loop would not
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(from, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(to);
    // Continues after the match in the source text, so inserted text is not searched again and
    // matches do not overlap: replacing aa by b in aaa gives ba.
    pos = found + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Returns how many bytes of `text` the prefix covers, or npos if it does not match. This can
// differ from prefix.size(): a capital sharp s (3 bytes) matches the small one (2 bytes) and gives
// 2. An empty prefix gives 0.
std::size_t match_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  std::size_t text_pos = 0;
  std::size_t prefix_pos = 0;
  while (prefix_pos < prefix.size()) {
    if (text_pos >= text.size()) return std::string_view::npos;
    const char32_t want = simple_lower(decode_one(prefix, prefix_pos));
    if (simple_lower(decode_one(text, text_pos)) != want) return std::string_view::npos;
  }
  return text_pos;
}

namespace {

// Whether `needle` (already lower case) stands at `pos` of `haystack` (already lower case) with
// word boundaries on both sides.
bool whole_word_at(std::u32string_view haystack, std::size_t pos, std::u32string_view needle) {
  // Refusing an empty needle keeps an empty phrase from matching and stops replace_whole_words
  // from looping on a rule that would advance by zero.
  if (needle.empty() || pos + needle.size() > haystack.size()) return false;
  if (haystack.compare(pos, needle.size(), needle) != 0) return false;
  if (pos > 0 && is_word_code_point(haystack[pos - 1])) return false;
  const std::size_t end = pos + needle.size();
  return end == haystack.size() || !is_word_code_point(haystack[end]);
}

std::u32string lower_code_points(std::string_view text) {
  std::u32string cps = to_code_points(text);
  for (char32_t& c : cps) c = simple_lower(c);
  return cps;
}

}  // namespace

bool contains_whole_words(std::string_view text, std::string_view phrase) {
  const std::u32string haystack = lower_code_points(text);
  const std::u32string needle = lower_code_points(phrase);
  // Adding on the left avoids the unsigned wrap that haystack.size() - needle.size() would suffer
  // for a phrase longer than the text.
  for (std::size_t pos = 0; pos + needle.size() <= haystack.size(); ++pos) {
    if (whole_word_at(haystack, pos, needle)) return true;
  }
  return false;
}

std::string replace_whole_words(std::string_view text, std::span<const WordReplacement> rules) {
  // `original` supplies the characters to copy and `lowered` the ones to compare; both have the
  // same length, so `pos` is valid in either.
  const std::u32string original = to_code_points(text);
  const std::u32string lowered = lower_code_points(text);
  std::vector<std::u32string> words;
  std::vector<std::u32string> replacements;
  for (const WordReplacement& rule : rules) {
    words.push_back(lower_code_points(rule.word));
    replacements.push_back(to_code_points(rule.replacement));
  }

  std::u32string out;
  std::size_t pos = 0;
  while (pos < original.size()) {
    bool replaced = false;
    // The first rule that matches at a position wins, so the order of the rules matters.
    // Replacement text goes straight to `out` and is not matched against later rules.
    for (std::size_t r = 0; r < words.size() && !replaced; ++r) {
      if (!whole_word_at(lowered, pos, words[r])) continue;
      // Leave an occurrence alone when the text around it already reads as the replacement.
      const std::u32string lowered_replacement = lower_code_points(to_utf8(replacements[r]));
      bool already_replaced = false;
      if (lowered_replacement.size() >= words[r].size()) {
        // Limits the offset so that `pos - offset` cannot drop below zero and the word still fits
        // inside the replacement. The size test above protects this subtraction in turn.
        const std::size_t last_offset = std::min(pos, lowered_replacement.size() - words[r].size());
        for (std::size_t offset = 0; offset <= last_offset && !already_replaced; ++offset) {
          // Tries each place where the word stands within its own replacement. With the rule fi to
          // lo-fi and the text lo-fi beat, the word matches at pos 3; at offset 3 the replacement
          // would start at 0, where lo-fi already stands, so the text is kept and does not become
          // lo-lo-fi.
          already_replaced = whole_word_at(lowered_replacement, offset, words[r]) &&
                             whole_word_at(lowered, pos - offset, lowered_replacement);
        }
      }
      if (already_replaced) {
        // Copies from the original, which keeps the capitals as they were typed.
        out.append(original, pos, words[r].size());
      } else {
        out += replacements[r];
      }
      pos += words[r].size();
      replaced = true;
    }
    if (!replaced) out.push_back(original[pos++]);
  }
  return to_utf8(out);
}

}  // namespace studio
