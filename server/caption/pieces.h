#pragma once
// Text helpers shared by the guidance builders and the caption; not used outside caption/.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// Characters stripped from both ends of every caption piece.
inline constexpr std::u32string_view PIECE_EDGE_CHARACTERS = U" ,;\u2014\u2013-.";

// `text` split at `separator`, each part trimmed (empty parts kept, so positions stay meaningful).
std::vector<std::string> split_trimmed(std::string_view text, char separator);

// The non-empty texts joined with `separator`.
std::string join_non_empty(const std::vector<std::string>& texts, std::string_view separator);
std::string join_non_empty(std::initializer_list<std::string> texts, std::string_view separator);

// The parts of an instrument piece ("Drums:65%; Guitar:60% saturated …; Bass:…; Percussion:…;
// E-piano:off; …"), each found by its label without regard to case. A missing part stays empty;
// a value is the first number in its part; `epiano` holds the word after "E-piano:".
struct InstrumentParts {
  std::optional<std::string> drums;
  std::optional<std::string> guitar;
  std::optional<std::string> bass;
  std::optional<std::string> percussion;
  std::optional<std::string> epiano;
  std::optional<int> drums_value;
  std::optional<int> guitar_value;
  std::optional<int> bass_value;
  std::optional<int> percussion_value;
};
InstrumentParts parse_instrument_parts(std::string_view piece);

// The first of "high-gain", "saturated", "crunch", "edge-of-breakup" and "clean" that a guitar
// part mentions, or "".
std::string_view guitar_tone_word(std::string_view guitar_part);

// The first of "thick punchy bass", "punchy bass", "defined bass", "warm bass" and "subtle bass"
// that a bass part mentions, or "".
std::string_view bass_tone_words(std::string_view bass_part);

}  // namespace studio
