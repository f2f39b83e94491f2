#pragma once
// The objective checks every lyric text passes before the studio hands it to a user or to the
// engine for a song: is there anything to sing at all, and does it carry one of the defects that a
// language model tends to produce (stock phrases, a line accidentally written twice).
//
// The phrase patterns are Unicode-aware regular expressions (PCRE2 in UTF mode with Unicode
// character properties), so that a word boundary next to an umlaut is a boundary between letters,
// not one between a letter and a "non-word" byte.

#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The defect names, in the order lyric_quality_issues reports them. They go into an English
// repair instruction for the engine.
inline constexpr std::string_view STOCK_PHRASE_DEFECT = "stock AI lyric phrase";
inline constexpr std::string_view DUPLICATE_LINE_DEFECT = "accidentally duplicated adjacent lyric line";

// The stock phrases, as regular expressions over case-folded text. The first twelve are the
// English ones the creation brief and the review prompt name to the engine.
extern const std::vector<std::string_view> LYRIC_CLICHE_PATTERNS;

// A trimmed, non-blank line that is wholly a direction: "[Chorus]", "(guitar solo)".
bool is_direction_line(std::string_view trimmed_line);

// True when `lyrics` has at least two sung lines (non-blank lines that are not directions) with
// at least six words between them, words being separated by white space.
bool has_singable_lyric_content(std::string_view lyrics);

// The defects found in `lyrics` (trimmed): STOCK_PHRASE_DEFECT when any stock phrase pattern
// matches the case-folded text; DUPLICATE_LINE_DEFECT when two neighbouring sung lines (blank and
// direction lines in between are skipped) of at least three words are equal after collapsing
// white space and case folding. Empty when the text is clean.
std::vector<std::string> lyric_quality_issues(std::string_view lyrics);

// The language code of a lyrics request as the engine gets it: trimmed, lower-cased, "de" when
// nothing remains. The prompts name it with lyrics_language_name (caption/guidance.h).
std::string normalize_lyrics_language(std::string_view language);

}  // namespace studio
