#pragma once
// UTF-8 text helpers shared by every feature that measures, cuts or compares user text.
//
// Every length and cut here counts Unicode code points, never bytes: the limits the studio applies
// (captions, titles, log excerpts) are stated in characters, and a byte cut could split a
// multi-byte character. Case handling is hand-written rather than ICU-based so that the server
// binary needs no ICU at run time: it covers Latin (including German umlauts and ß), Greek,
// Cyrillic, Armenian and full-width Latin exactly, which is what users of this studio type; other
// scripts keep their case and count as letters.
//
// Malformed UTF-8 never throws: each byte that does not start a valid sequence decodes to U+FFFD.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The code points of `text`; malformed bytes become U+FFFD one by one.
std::u32string to_code_points(std::string_view text);

// The UTF-8 form of `code_points`; surrogates and values above U+10FFFF are written as U+FFFD.
std::string to_utf8(std::u32string_view code_points);

// The number of code points in `text` (malformed bytes count one each).
std::size_t code_point_length(std::string_view text);

// The first `count` code points of `text` (all of it when it is shorter). Never splits a character.
std::string cut_code_points(std::string_view text, std::size_t count);

// Whitespace as Python's str.isspace() sees it: ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F,
// NEL, no-break space and the Unicode space separators, line and paragraph separators.
bool is_space_code_point(char32_t c);

// Letters and digits of any script (an approximation of Python's str.isalnum(): punctuation,
// symbols, combining marks, emoji and private-use characters are excluded).
bool is_alnum_code_point(char32_t c);

// A character that belongs to a word for whole-word matching: a letter, a digit or "_".
bool is_word_code_point(char32_t c);

// The one-to-one lower-case form of `c` (ẞ gives ß, İ gives i); unmapped characters are returned.
char32_t simple_lower(char32_t c);

// `text` with every character replaced by its one-to-one lower-case form; the length in code
// points never changes, so positions found in the result are positions in the input.
std::string to_lower(std::string_view text);

// Full case folding for caseless comparison: lower case plus ß and ẞ to "ss", ſ to "s", final
// sigma to sigma. Use it to compare or normalise, not to locate positions in the input.
std::string case_fold(std::string_view text);

// `text` without leading and trailing whitespace.
std::string trim(std::string_view text);

// Every run of whitespace replaced by one space, and the ends trimmed ("  a \n b " gives "a b").
std::string collapse_whitespace(std::string_view text);

// `text` without any of the characters of `chars` at its start, its end, or both.
std::string strip_chars(std::string_view text, std::u32string_view chars);
std::string strip_leading_chars(std::string_view text, std::u32string_view chars);
std::string strip_trailing_chars(std::string_view text, std::u32string_view chars);

// The lines of `text`, split at "\r\n", "\r" and "\n"; the separators are not kept. An empty text
// gives no lines; a text ending in a line break gives no empty last line.
std::vector<std::string> split_lines(std::string_view text);

// Whether `needle` occurs in `haystack` without regard to case (both are case-folded).
bool contains_folded(std::string_view haystack, std::string_view needle);

// `text` with every non-overlapping occurrence of `from` (compared exactly) replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// If `text` begins with `prefix` without regard to case (compared character by character in the
// one-to-one lower-case form), the number of bytes of `text` that the prefix covers; otherwise
// std::string_view::npos. An empty prefix matches with 0.
std::size_t match_prefix_ignoring_case(std::string_view text, std::string_view prefix);

// Whether `phrase` occurs in `text` as whole words (no letter, digit or "_" directly before or
// after it), without regard to case.
bool contains_whole_words(std::string_view text, std::string_view phrase);

// One rule of replace_whole_words: every whole-word occurrence of `word` becomes `replacement`.
struct WordReplacement {
  std::string_view word;
  std::string_view replacement;
};

// `text` with whole-word occurrences of the rules' words replaced, without regard to case.
// The text is scanned once from left to right; at each position the first rule that matches wins,
// and replaced text is never matched again. An occurrence that already stands inside its own
// replacement (for example "tenor" in "male tenor" under the rule tenor → "male tenor") is left
// as it is, so that applying the rules to their own output adds nothing.
std::string replace_whole_words(std::string_view text, std::span<const WordReplacement> rules);

}  // namespace studio
