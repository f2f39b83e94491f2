#include "core/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace studio {
namespace {

// "ü" takes two bytes, "€" three and "🎸" four: a byte-based length or cut would be wrong for
// every one of them.
TEST(CodePoints, CountAndCutCharactersNotBytes) {
  const std::string text = "Grüße € 🎸!";
  EXPECT_EQ(text.size(), 17u);
  EXPECT_EQ(code_point_length(text), 10u);
  EXPECT_EQ(cut_code_points(text, 3), "Grü");
  EXPECT_EQ(cut_code_points(text, 9), "Grüße € 🎸");
  EXPECT_EQ(cut_code_points(text, 50), text);
  EXPECT_EQ(cut_code_points(text, 0), "");
  EXPECT_EQ(to_utf8(to_code_points(text)), text);
}

TEST(CodePoints, MalformedBytesCountOneEachAndNeverThrow) {
  // A lone continuation byte, a truncated three-byte sequence, an overlong "/" and a surrogate.
  const std::string text = std::string("a\x80") + "\xE2\x82" + "\xC0\xAF" + "\xED\xA0\x80" + "b";
  const std::u32string cps = to_code_points(text);
  ASSERT_EQ(cps.size(), 10u);
  EXPECT_EQ(cps.front(), U'a');
  EXPECT_EQ(cps.back(), U'b');
  for (std::size_t i = 1; i + 1 < cps.size(); ++i) EXPECT_EQ(cps[i], 0xFFFDu) << i;
  EXPECT_EQ(code_point_length(text), 10u);
  EXPECT_EQ(cut_code_points("\xE2\x82", 1), "\xE2");
}

TEST(CaseFolding, HandlesUmlautsSharpSAndOtherScripts) {
  EXPECT_EQ(to_lower("ÄÖÜ ẞ Straße ÉÇ"), "äöü ß straße éç");
  EXPECT_EQ(case_fold("GRÜẞE Straße"), "grüsse strasse");
  EXPECT_EQ(case_fold("ΣΟΦΊΑ ς Москва İ"), "σοφία σ москва i");
  // to_lower never changes the length, so positions carry over to the input.
  EXPECT_EQ(code_point_length(to_lower("ẞÄİ")), 3u);
}

TEST(CharacterClasses, MatchPythonForTypicalInput) {
  for (char32_t c : {U'a', U'Z', U'7', U'ä', U'ß', U'é', U'σ', U'Ж', U'²', U'日'}) {
    EXPECT_TRUE(is_alnum_code_point(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'-', U'&', U'/', U'_', U'\u2013', U'\u2014', U'\u00A0', U'\u00D7',
                     U'\u0308', U'\u2019', U'\U0001F3B8', U'\uFE0F', U'\u3001'}) {
    EXPECT_FALSE(is_alnum_code_point(c)) << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(is_word_code_point(U'_'));
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2009', U'\u3000', U'\u2028', U'\x1F'}) {
    EXPECT_TRUE(is_space_code_point(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_space_code_point(U'\u200B'));  // zero-width space is not whitespace
}

TEST(Whitespace, TrimAndCollapseUseUnicodeBlanks) {
  EXPECT_EQ(trim("\u00A0\t Lied über Tage \u3000\n"), "Lied über Tage");
  EXPECT_EQ(collapse_whitespace("  Lied\u00A0\u00A0über\n\tTage  "), "Lied über Tage");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
  EXPECT_EQ(strip_chars("—– - Riffs, Tempo; —.", U" ,;\u2014\u2013-."), "Riffs, Tempo");
  EXPECT_EQ(strip_leading_chars(";: x :;", U";: "), "x :;");
  EXPECT_EQ(strip_trailing_chars(";: x :;", U";: "), ";: x");
}

TEST(Lines, SplitAtEveryLineBreakStyle) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\r\nb\rc\nd"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("  [Verse]  "), (Lines{"  [Verse]  "}));
  EXPECT_EQ(split_lines(""), Lines{});
}

TEST(Matching, PrefixIgnoringCaseReportsBytesOfTheInput) {
  EXPECT_EQ(match_prefix_ignoring_case("ÜBER alles", "über"), 5u);
  EXPECT_EQ(match_prefix_ignoring_case("Melodic Death Metal, story", "melodic death metal"), 19u);
  EXPECT_EQ(match_prefix_ignoring_case("Pop", "Popular"), std::string_view::npos);
  EXPECT_EQ(match_prefix_ignoring_case("Rock", "Pop"), std::string_view::npos);
  EXPECT_EQ(match_prefix_ignoring_case("x", ""), 0u);
  EXPECT_TRUE(contains_folded("Laute STRASSENmusik", "straße"));
  EXPECT_FALSE(contains_folded("Laute Musik", "rock"));
}

TEST(Matching, WholeWordsRespectBoundaries) {
  EXPECT_TRUE(contains_whole_words("soaring HIGH-TENOR vocals", "high-tenor"));
  EXPECT_TRUE(contains_whole_words("tube-amp guitars", "amp guitars"));
  EXPECT_FALSE(contains_whole_words("female voice", "male"));
  EXPECT_FALSE(contains_whole_words("guitar riffing", "guitar riff"));
  EXPECT_FALSE(contains_whole_words("über_male", "male"));
  EXPECT_TRUE(contains_whole_words("Gesang, Stimme", "stimme"));
}

TEST(ReplaceWholeWords, OnePassFirstRuleAndNoDoubling) {
  static constexpr std::array<WordReplacement, 4> RULES = {{
      {"high-tenor", "high-tenor male voice"},
      {"tenor", "male tenor"},
      {"female", "male"},
      {"male", "male"},
  }};
  // Each occurrence is replaced once and the output is not scanned again ("tenor" inside the
  // replacement "high-tenor male voice" stays as it is).
  EXPECT_EQ(replace_whole_words("High-Tenor and tenor, female", RULES),
            "high-tenor male voice and male tenor, male");
  // Text that already reads as the replacement is left alone, so a second pass adds nothing.
  const std::string once = replace_whole_words("a tenor and a high-tenor line", RULES);
  EXPECT_EQ(once, "a male tenor and a high-tenor male voice line");
  EXPECT_EQ(replace_whole_words(once, RULES), once);
  // Parts of words and multi-byte neighbours are not words of their own.
  EXPECT_EQ(replace_whole_words("tenors über-tenor", RULES), "tenors über-male tenor");
  EXPECT_EQ(replace_all("a-b-c", "-", " – "), "a – b – c");
}

}  // namespace
}  // namespace studio
