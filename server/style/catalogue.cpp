/*
 * Turns free style text into a catalogue key and answers questions about that style from constant
 * tables. Text passes through normalize_style_name, resolve_style_key picks the longest key found
 * in it, and the lookup functions fetch the matching row with find_row. Vocal profiles add a
 * fallback from a style to its family, and the gender functions rewrite register words in a
 * finished profile. The guitar and singing checks also search the text for word lists, so they
 * work for styles outside the catalogue. The one thing built at run time is the key order in
 * keys_longest_first.
 */
#include "style/catalogue.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace studio {
namespace {

VocalProfile to_profile(const VocalProfileRow& row) {
  return VocalProfile{std::string(row.verse), std::string(row.pre_chorus), std::string(row.chorus),
                      std::string(row.bridge), std::string(row.final_chorus)};
}

// The comparison is exact and the first match wins, so keys must already be in the table's
// spelling. An empty key gives null, which lets callers pass on the "" of an unresolved style. The
// pointer leads into the table itself.
template <typename Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& table, std::string_view key) {
  if (key.empty()) return nullptr;
  for (const Row& row : table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Indexes into STYLE_SIGNATURES, longest key first and keys of equal length in catalogue order.
const std::vector<std::size_t>& keys_longest_first() {
  // Built on the first call and then reused; initialisation of a local static is thread-safe.
  static const std::vector<std::size_t> order = [] {
    std::vector<std::size_t> indexes(STYLE_SIGNATURES.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
    std::stable_sort(indexes.begin(), indexes.end(), [](std::size_t a, std::size_t b) {
      return STYLE_SIGNATURES[a].key.size() > STYLE_SIGNATURES[b].key.size();
    });
    return indexes;
  }();
  return order;
}

// Whether `key` occurs in the normalised text `normalized`. Keys of one word may sit inside a
// longer word, so that German compounds ("Rockballade", "Technobeat") still name their style. A
// key of several words must begin at a word start: otherwise the three letters of "r b" would be
// found across almost any pair of words ("guitar ballad", "for bass").
bool key_occurs_in(std::string_view normalized, std::string_view key) {
  // In "guitar ballad" the key "r b" is found at position 5, after an "a", and is rejected; in
  // "modern r b" it is found at 7, after a space, and counts. The end is not checked, so the last
  // word of a key may run on. An empty key would match any text.
  const bool several_words = key.find(' ') != std::string_view::npos;
  for (std::size_t pos = normalized.find(key); pos != std::string_view::npos;
       pos = normalized.find(key, pos + 1)) {
    if (!several_words || pos == 0 || normalized[pos - 1] == ' ') return true;
  }
  return false;
}

// Words in a style text that make it guitar-oriented on their own (in normalised form).
constexpr std::array<std::string_view, 20> GUITAR_STYLE_WORDS = {
    "guitar",    "gitarr", "gitarre",    "metal",           "rock",
    "punk",      "grunge", "hardcore",   "djent",           "blues",
    "country",   "folk",   "stoner",     "sludge",          "doom",
    "grindcore", "riff",   "amp driven", "electric guitar", "akustikgitarre",
};

// Words that, directly before "guitar" or "guitars", name a real guitar part in a signature.
constexpr std::array<std::string_view, 20> GUITAR_PART_QUALIFIERS = {
    "electric",  "acoustic", "amp-driven", "amp driven", "rhythm", "lead",         "overdriven",
    "distorted", "clean",    "offbeat",    "clipped",    "picked", "fingerpicked", "twangy",
    "fuzz",      "fuzzed",   "slide",      "melodic",    "jangly", "raw abrasive",
};

// Phrases around the word guitar that name a real guitar part in a signature.
constexpr std::array<std::string_view, 13> GUITAR_PART_PHRASES = {
    "guitar-amp",   "guitar amp",   "guitar-led",    "guitar led",   "guitar riff",
    "guitar riffs", "guitar chord", "guitar chords", "guitar motif", "guitar motifs",
    "guitar skank", "amp guitar",   "amp guitars",
};

// These are compared as whole words, so plurals and compounds such as "gesangsstimme" need entries
// of their own.
constexpr std::array<std::string_view, 9> SINGING_WORDS = {
    "vocal",  "vocals", "voice",         "singer",   "singing",
    "gesang", "stimme", "gesangsstimme", "gesungen",
};

// A replacement may contain a key itself, as "male tenor" contains "tenor", so a text should go
// through this table once.
constexpr std::array<WordReplacement, 7> MALE_REGISTER_RULES = {{
    {"baritone", "lower-register male voice"},
    {"high-tenor", "high-tenor male voice"},
    {"high tenor", "high-tenor male voice"},
    {"tenor", "male tenor"},
    {"mezzo", "lower-register male voice"},
    {"female", "male"},
    {"male", "male"},
}};

// Here "mezzo" keeps its register and "baritone" becomes the lower female voice, while the male
// table maps both words to the lower male voice.
constexpr std::array<WordReplacement, 7> FEMALE_REGISTER_RULES = {{
    {"baritone", "lower-register female voice"},
    {"high-tenor", "bright upper-register female voice"},
    {"high tenor", "bright upper-register female voice"},
    {"tenor", "upper-register female voice"},
    {"mezzo", "mezzo voice"},
    {"female", "female"},
    {"male", "female"},
}};

}  // namespace

// Works on code points so that a character of several bytes is judged as one. "R&B / Soul" becomes
// "r b soul". Catalogue keys must be written in this form: one with a hyphen or a capital could
// not be found in normalised text.
std::string normalize_style_name(std::string_view text) {
  std::u32string folded = to_code_points(case_fold(text));
  for (char32_t& c : folded) {
    if (!is_alnum_code_point(c)) c = U' ';
  }
  return collapse_whitespace(to_utf8(folded));
}

std::string resolve_style_key(std::string_view text) {
  const std::string normalized = normalize_style_name(text);
  if (normalized.empty()) return "";
  // Longest first lets the more specific style win: with both "rock" and "punk rock" as keys,
  // "Punk-Rock live" gives "punk rock".
  for (std::size_t index : keys_longest_first()) {
    const std::string_view key = STYLE_SIGNATURES[index].key;
    if (key_occurs_in(normalized, key)) return std::string(key);
  }
  return "";
}

// Expects a key from resolve_style_key, not free text. The result is a view, empty when there is
// no row.
std::string_view style_signature(std::string_view key) {
  const StyleSignature* row = find_row(STYLE_SIGNATURES, key);
  return row ? row->signature : std::string_view();
}

// An unresolved style, with its empty key, does not count as instrumental.
bool is_instrumental_style_key(std::string_view key) {
  return !key.empty() && std::find(INSTRUMENTAL_STYLE_KEYS.begin(), INSTRUMENTAL_STYLE_KEYS.end(),
                                   key) != INSTRUMENTAL_STYLE_KEYS.end();
}

std::string_view style_guitar_profile(std::string_view key) {
  const StyleGuitarProfile* row = find_row(STYLE_GUITAR_PROFILES, key);
  return row ? row->techniques : std::string_view();
}

std::string_view style_caption_fingerprint(std::string_view key) {
  const StyleCaptionFingerprint* row = find_row(STYLE_CAPTION_FINGERPRINTS, key);
  return row ? row->fingerprint : std::string_view();
}

const StyleVocalCaptionCue* style_vocal_caption_cue(std::string_view key) {
  return find_row(STYLE_VOCAL_CAPTION_CUES, key);
}

// Tries the most specific source first: an instrumental style has no profile, then comes the
// style's own row, then its family. Callers must handle the empty result.
std::optional<VocalProfile> get_vocal_profile(std::string_view text) {
  const std::string key = resolve_style_key(text);
  if (key.empty() || is_instrumental_style_key(key)) return std::nullopt;
  if (const VocalProfileRow* row = find_row(STYLE_VOCAL_PROFILES, key)) return to_profile(*row);

  const auto has = [&](std::string_view part) { return key.find(part) != std::string::npos; };
  std::string_view family;
  // The order decides keys that fit several families: without a row of its own, "pop punk" takes
  // "rock and punk" because "punk" is tested before "pop".
  if (has("metal") || key == "grindcore" || key == "djent") {
    family = "metal";
  } else if (has("rock") || has("punk")) {
    family = "rock and punk";
  } else if (has("jazz") || has("swing")) {
    family = "jazz and swing";
  } else if (has("pop")) {
    family = "pop";
  } else {
    return std::nullopt;
  }
  // The row is used without a null check, so each family name assigned above must exist in
  // FAMILY_VOCAL_PROFILES.
  return to_profile(*find_row(FAMILY_VOCAL_PROFILES, family));
}

std::optional<VocalProfile> vocal_profile_for_style(std::string_view style_text,
                                                    std::string_view vocal_style) {
  // An explicit vocal style wins over the style text, even over an instrumental one, since it is
  // looked up first. It is trimmed and case-folded but keeps its punctuation; an empty or unknown
  // value falls through to the style.
  const std::string chosen = case_fold(trim(vocal_style));
  if (const VocalProfileRow* row = find_row(VOCAL_STYLE_PROFILES, chosen)) return to_profile(*row);
  return get_vocal_profile(style_text);
}

// Punctuation stays in the text, which is why the lists hold both "amp-driven" and "amp driven".
// "Distorted Guitars" matches through the added "s"; "warm guitar" does not, as "warm" is not a
// listed qualifier.
bool signature_names_guitar_part(std::string_view signature) {
  const std::string text = collapse_whitespace(case_fold(signature));
  for (std::string_view qualifier : GUITAR_PART_QUALIFIERS) {
    const std::string part = std::string(qualifier) + " guitar";
    if (contains_whole_words(text, part) || contains_whole_words(text, part + "s")) return true;
  }
  for (std::string_view phrase : GUITAR_PART_PHRASES) {
    if (contains_whole_words(text, phrase)) return true;
  }
  return false;
}

bool is_guitar_oriented_style(std::string_view style_text) {
  // A blank style counts as guitar-oriented.
  if (trim(style_text).empty()) return true;
  const std::string key = resolve_style_key(style_text);
  if (!style_guitar_profile(key).empty()) return true;
  if (!key.empty() && signature_names_guitar_part(style_signature(key))) return true;
  const std::string normalized = normalize_style_name(style_text);
  // Substrings are enough here, so "Gitarrenklänge" matches through "gitarr" even if no catalogue
  // key was found.
  return std::any_of(GUITAR_STYLE_WORDS.begin(), GUITAR_STYLE_WORDS.end(),
                     [&](std::string_view w) { return normalized.find(w) != std::string::npos; });
}

// Normalising first lets "Female-Vocals!" match "vocals", while "invoice" does not count as
// "voice".
bool mentions_singing(std::string_view style_text) {
  const std::string normalized = normalize_style_name(style_text);
  return std::any_of(SINGING_WORDS.begin(), SINGING_WORDS.end(),
                     [&](std::string_view word) { return contains_whole_words(normalized, word); });
}

std::string adapt_vocal_gender(std::string_view text, std::string_view gender) {
  // Any value other than "female", including an empty one, selects the male rules. With " Female
  // ", "breathy tenor" becomes "breathy upper-register female voice".
  const bool female = case_fold(trim(gender)) == "female";
  return replace_whole_words(text, female ? std::span<const WordReplacement>(FEMALE_REGISTER_RULES)
                                          : std::span<const WordReplacement>(MALE_REGISTER_RULES));
}

VocalProfile adapt_vocal_profile(const VocalProfile& profile, std::string_view gender) {
  return VocalProfile{
      adapt_vocal_gender(profile.verse, gender), adapt_vocal_gender(profile.pre_chorus, gender),
      adapt_vocal_gender(profile.chorus, gender), adapt_vocal_gender(profile.bridge, gender),
      adapt_vocal_gender(profile.final_chorus, gender)};
}

// Only a space starts a new word, so "lo-fi hip hop" becomes "Lo-fi Hip Hop". Just a to z are
// changed, which leaves the bytes of UTF-8 characters intact.
std::string capitalize_style_key(std::string_view key) {
  std::string out(key);
  bool word_start = true;
  for (char& c : out) {
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = c == ' ';
  }
  return out;
}

}  // namespace studio
