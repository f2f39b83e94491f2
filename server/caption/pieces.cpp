/*
 * Takes guidance pieces apart and puts them together again. An instrument piece is cut at its
 * semicolons, each part is matched against a label, and the part's text and first number are
 * stored. The two tone functions then look for known phrases inside such a part, where the order
 * of their tables decides which one wins.
 */
#include "caption/pieces.h"

#include <array>

#include "core/text.h"

namespace studio {
namespace {

// The first run of decimal digits in `text` (at most six, which covers every slider value).
std::optional<int> first_number(std::string_view text) {
  const std::size_t start = text.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  int value = 0;
  // Six digits give at most 999999, so the int cannot overflow; "1234567" reads as 123456.
  for (std::size_t i = start; i < text.size() && i < start + 6 && text[i] >= '0' && text[i] <= '9';
       ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The part after the last separator is added before the loop ends, so "a;" gives "a" and "", and
  // an empty text gives one empty part.
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(trim(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string join_non_empty(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

std::string join_non_empty(std::initializer_list<std::string> texts, std::string_view separator) {
  // The explicit vector selects the other overload; passing the list on directly would make this
  // function call itself forever.
  return join_non_empty(std::vector<std::string>(texts), separator);
}

InstrumentParts parse_instrument_parts(std::string_view piece) {
  InstrumentParts parts;
  for (const std::string& part : split_trimmed(piece, ';')) {
    const auto take = [&](std::string_view label, std::optional<std::string>& text,
                          std::optional<int>* value) {
      const std::size_t covered = match_prefix_ignoring_case(part, label);
      // A label that was already found is not overwritten, so the first of two "Bass:" parts
      // counts.
      if (covered == std::string_view::npos || text) return false;
      text = part;
      if (value) *value = first_number(std::string_view(part).substr(covered));
      return true;
    };
    if (take("Drums:", parts.drums, &parts.drums_value)) continue;
    if (take("Guitar:", parts.guitar, &parts.guitar_value)) continue;
    if (take("Bass:", parts.bass, &parts.bass_value)) continue;
    if (take("Percussion:", parts.percussion, &parts.percussion_value)) continue;
    // take() stores the whole part, which is then reduced to the text after the label:
    // "E-piano:off" becomes "off".
    if (take("E-piano:", parts.epiano, nullptr)) {
      parts.epiano =
          trim(std::string_view(part).substr(match_prefix_ignoring_case(part, "E-piano:")));
    }
  }
  return parts;
}

std::string_view guitar_tone_word(std::string_view guitar_part) {
  static constexpr std::array<std::string_view, 5> TONES = {"high-gain", "saturated", "crunch",
                                                            "edge-of-breakup", "clean"};
  for (std::string_view tone : TONES) {
    if (contains_folded(guitar_part, tone)) return tone;
  }
  return "";
}

std::string_view bass_tone_words(std::string_view bass_part) {
  // "thick punchy bass" must come before "punchy bass", which it contains, or the longer phrase
  // would never be found.
  static constexpr std::array<std::string_view, 5> TONES = {
      "thick punchy bass", "punchy bass", "defined bass", "warm bass", "subtle bass"};
  for (std::string_view tone : TONES) {
    if (contains_folded(bass_part, tone)) return tone;
  }
  return "";
}

}  // namespace studio
