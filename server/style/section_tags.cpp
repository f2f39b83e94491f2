/*
 * Rewrites the bracketed section headers of lyrics so that they also say how the section is to be
 * sung. Both public functions trim the text, split it into lines, classify each header with
 * section_kind, extend its label and join the lines again; lines that are not headers pass through
 * unchanged. apply_style_vocal_tags adds the voice and the delivery phrase of the style's profile,
 * while apply_natural_vocal_delivery_tags adds breathing cues and, where the singing would
 * otherwise just stop, a closing outro. Existing cues are looked for before new ones are added, so
 * that headers do not collect duplicates.
 */
#include "style/section_tags.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/text.h"
#include "style/catalogue.h"

namespace studio {
namespace {

// Must stay lower case: it is compared with a lowered line to detect a cue that is already there.
constexpr std::string_view CALL_AND_RESPONSE_LINE = "[call and response]";
constexpr std::string_view OUTRO_DELIVERY = "fading restrained vocal delivery";
// Starts with a comma because it is appended directly to a label. It contains "breath" and
// "phrasing", the words that are checked before it is added, so a second pass leaves the header
// alone.
constexpr std::string_view SUNG_SECTION_BREATH =
    ", human phrasing with natural breaths between phrases";
constexpr std::string_view OUTRO_BREATH =
    ", relaxed final vocal phrase, natural breath and gentle note release";
// Parses as an ordinary Outro header, so on a second pass it counts as the existing outro and no
// other is added.
constexpr std::string_view CLOSING_OUTRO =
    "[Outro - final vocal phrase eases down naturally, gentle breath and unforced release; let the "
    "last note decay]";

// A line that consists only of one bracketed label, split into its parts so that the label can be
// extended while indentation and trailing blanks stay as they were.
struct HeaderLine {
  std::string indent;
  std::string label;
  std::string trailing;

  std::string text() const { return indent + "[" + label + "]" + trailing; }
};

// Works on code points so that blanks of several bytes are recognised too. `last` is exclusive:
// for "  [Chorus] " the bounds are 2 and 10, and the label is the 6 characters from index 3. The
// minimum of 3 rejects "[]".
std::optional<HeaderLine> parse_header(std::string_view line) {
  const std::u32string cps = to_code_points(line);
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && is_space_code_point(cps[first])) ++first;
  while (last > first && is_space_code_point(cps[last - 1])) --last;
  if (last - first < 3 || cps[first] != U'[' || cps[last - 1] != U']') return std::nullopt;
  const std::u32string_view inner = std::u32string_view(cps).substr(first + 1, last - first - 2);
  // Without this check "[Verse] [Chorus]" would pass as one header, since it also starts and ends
  // with a bracket.
  if (inner.find_first_of(U"[]") != std::u32string_view::npos) return std::nullopt;
  const std::u32string_view all(cps);
  return HeaderLine{to_utf8(all.substr(0, first)), to_utf8(inner), to_utf8(all.substr(last))};
}

// substr shortens the count when the text is shorter than the prefix, so short input simply
// compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether the normalised label begins with the German section word(s) `words`, as whole words.
bool starts_with_words(std::string_view normalized, std::string_view words) {
  // "refrain 2" matches "refrain" because a space follows it, but "refrains" does not. The size
  // test keeps the index inside the text.
  return normalized == words ||
         (starts_with(normalized, words) && normalized.size() > words.size() &&
          normalized[words.size()] == ' ');
}

struct GermanSectionWord {
  std::string_view words;
  SectionKind kind;
};

// German section names, longest forms first so that "finaler refrain" is not read as "refrain".
constexpr std::array<GermanSectionWord, 13> GERMAN_SECTION_WORDS = {{
    {"finaler refrain", SectionKind::FinalChorus},
    {"letzter refrain", SectionKind::FinalChorus},
    {"schlussrefrain", SectionKind::FinalChorus},
    {"vorrefrain", SectionKind::PreChorus},
    {"pre refrain", SectionKind::PreChorus},
    {"prerefrain", SectionKind::PreChorus},
    {"refrain", SectionKind::Chorus},
    {"strophe", SectionKind::Verse},
    {"brücke", SectionKind::Bridge},
    {"zwischenspiel", SectionKind::Interlude},
    {"vorspiel", SectionKind::Intro},
    {"schluss", SectionKind::Outro},
    {"ausklang", SectionKind::Outro},
}};

// The outro is not included; callers handle it separately because it gets its own phrases.
bool is_sung_section(SectionKind kind) {
  return kind == SectionKind::Verse || kind == SectionKind::PreChorus ||
         kind == SectionKind::Chorus || kind == SectionKind::FinalChorus ||
         kind == SectionKind::Bridge;
}

// Whether a line opens the first chorus for the call-and-response cue: it begins with "[Chorus" or
// "[Final Chorus" (or the German "[Refrain" forms), in any case, followed by a blank or "]".
bool opens_chorus(std::string_view line) {
  static constexpr std::array<std::string_view, 6> OPENINGS = {
      "[chorus",          "[final chorus",    "[refrain",
      "[finaler refrain", "[letzter refrain", "[schlussrefrain"};
  const std::string lowered = to_lower(trim(line));
  return std::any_of(OPENINGS.begin(), OPENINGS.end(), [&](std::string_view opening) {
    // A line that ends right after the opening has no next character to inspect and is no complete
    // header.
    if (!starts_with(lowered, opening) || lowered.size() == opening.size()) return false;
    const char next = lowered[opening.size()];
    return next == ' ' || next == ']';
  });
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

bool is_genre_vocal_style(std::string_view vocal_style) {
  const std::string chosen = case_fold(trim(vocal_style));
  return chosen.empty() || chosen == "genre";
}

// The delivery phrase for a section of `kind`, or "" when the header stays as it is.
std::string delivery_for(SectionKind kind, const VocalProfile& profile) {
  // Rows with three sections rely on the fallbacks here: a missing final chorus becomes
  // "full-intensity " plus the chorus phrase, and a missing pre-chorus gets a general one. Kinds
  // without a case, such as Intro, return an empty text.
  switch (kind) {
    case SectionKind::FinalChorus:
      if (!profile.final_chorus.empty()) return profile.final_chorus;
      return profile.chorus.empty() ? "" : "full-intensity " + profile.chorus;
    case SectionKind::PreChorus:
      return profile.pre_chorus.empty() ? "building vocal intensity" : profile.pre_chorus;
    case SectionKind::Chorus:
      return profile.chorus;
    case SectionKind::Verse:
      return profile.verse;
    case SectionKind::Bridge:
      return profile.bridge;
    case SectionKind::Outro:
      return std::string(OUTRO_DELIVERY);
    default:
      return "";
  }
}

}  // namespace

// Normalising first makes "Pre-Chorus 2" read as "pre chorus 2". The English names are plain
// prefixes, so "Verse2" is a verse as well, whereas the German words must end at a word boundary.
SectionKind section_kind(std::string_view label) {
  const std::string normalized = normalize_style_name(label);
  if (starts_with(normalized, "final chorus")) return SectionKind::FinalChorus;
  if (starts_with(normalized, "pre chorus") || starts_with(normalized, "prechorus")) {
    return SectionKind::PreChorus;
  }
  if (starts_with(normalized, "chorus")) return SectionKind::Chorus;
  if (starts_with(normalized, "verse")) return SectionKind::Verse;
  if (starts_with(normalized, "bridge")) return SectionKind::Bridge;
  if (starts_with(normalized, "outro")) return SectionKind::Outro;
  if (starts_with(normalized, "intro")) return SectionKind::Intro;
  if (starts_with(normalized, "instrumental")) return SectionKind::Instrumental;
  if (starts_with(normalized, "interlude")) return SectionKind::Interlude;
  for (const GermanSectionWord& german : GERMAN_SECTION_WORDS) {
    if (starts_with_words(normalized, german.words)) return german.kind;
  }
  return SectionKind::Other;
}

std::string apply_style_vocal_tags(std::string_view lyrics, std::string_view style_text,
                                   std::string_view vocal_gender, std::string_view vocal_style) {
  const std::string text = trim(lyrics);
  if (text.empty()) return "";

  const bool genre = is_genre_vocal_style(vocal_style);
  std::optional<VocalProfile> profile = vocal_profile_for_style(style_text, vocal_style);
  if (!profile) {
    const std::string key = resolve_style_key(style_text);
    // An instrumental style stays untagged unless its text asks for singing: "Techno" returns the
    // lyrics trimmed but otherwise unchanged, while "Techno with vocals" goes on to the free-form
    // profile.
    if (is_instrumental_style_key(key) && !mentions_singing(style_text)) return text;
    // A vocal style that is neither "genre" nor known, combined with a style that has no profile,
    // leaves nothing to tag with.
    if (!genre) return text;
    const VocalProfileRow& row = FREE_FORM_SUNG_PROFILE;
    profile =
        VocalProfile{std::string(row.verse), std::string(row.pre_chorus), std::string(row.chorus),
                     std::string(row.bridge), std::string(row.final_chorus)};
  }

  // A reference voice keeps its own register; only a chosen male or female voice is adapted.
  const std::string gender = case_fold(trim(vocal_gender));
  // Male is the default: an empty or unknown gender gets this tag and the male phrases.
  std::string gender_tag = "male vocalist";
  if (gender == "reference") {
    gender_tag = "reference vocalist";
  } else {
    const bool female = gender == "female";
    profile = adapt_vocal_profile(*profile, female ? "female" : "male");
    if (female) gender_tag = "female vocalist";
  }

  std::vector<std::string> lines = split_lines(text);
  // Only sung sections and outros count here, so lyrics with nothing but an "[Intro]" still get
  // the general voice line at the top.
  bool has_sections = false;
  for (std::string& line : lines) {
    std::optional<HeaderLine> header = parse_header(line);
    if (!header) continue;
    const SectionKind kind = section_kind(header->label);
    if (is_sung_section(kind) || kind == SectionKind::Outro) has_sections = true;
    const std::string delivery = delivery_for(kind, *profile);
    if (delivery.empty()) continue;
    const std::string cue = gender_tag + ", " + delivery;
    if (contains_folded(header->label, cue)) continue;
    // The first addition follows a dash and later ones a comma: "[Verse 1]" becomes "[Verse 1 -
    // male vocalist, …]", and "[Verse - soft]" becomes "[Verse - soft, male vocalist, …]".
    header->label += header->label.find(" - ") != std::string::npos ? ", " : " - ";
    header->label += cue;
    line = header->text();
  }

  if (genre) {
    const std::string key = resolve_style_key(style_text);
    const bool call_and_response =
        std::find(CALL_AND_RESPONSE_STYLE_KEYS.begin(), CALL_AND_RESPONSE_STYLE_KEYS.end(), key) !=
        CALL_AND_RESPONSE_STYLE_KEYS.end();
    // The search runs on the extended headers, which still match because a blank follows the
    // section name. Only the first chorus gets the line.
    const auto chorus = std::find_if(lines.begin(), lines.end(), opens_chorus);
    if (call_and_response && chorus != lines.end()) {
      const auto next = chorus + 1;
      if (next == lines.end() || to_lower(trim(*next)) != CALL_AND_RESPONSE_LINE) {
        // Inserting may move the vector's storage, so `chorus` and `next` must not be used after
        // this.
        lines.insert(next, std::string(CALL_AND_RESPONSE_LINE));
      }
    }
  }

  // Without a section to carry the delivery, one line at the top gives the voice and the verse
  // phrase for the whole text.
  if (!has_sections) lines.insert(lines.begin(), "[" + gender_tag + ", " + profile->verse + "]");
  return join_lines(lines);
}

std::string apply_natural_vocal_delivery_tags(std::string_view lyrics) {
  const std::string text = trim(lyrics);
  if (text.empty()) return "";

  std::vector<std::string> lines = split_lines(text);
  bool has_sections = false;
  bool has_outro = false;
  bool last_section_sung = false;
  for (std::string& line : lines) {
    std::optional<HeaderLine> header = parse_header(line);
    if (!header) continue;
    const SectionKind kind = section_kind(header->label);
    // Unlike in apply_style_vocal_tags, an intro or instrumental counts as a section too, so
    // lyrics with only an "[Intro]" get no closing outro.
    if (kind != SectionKind::Other) has_sections = true;
    const auto mentions = [&](std::string_view word) {
      return contains_folded(header->label, word);
    };
    if (kind == SectionKind::Outro) {
      has_outro = true;
      last_section_sung = true;
      if (!mentions("natural") && !mentions("release") && !mentions("decay") &&
          !mentions("breath")) {
        header->label += OUTRO_BREATH;
      }
    } else if (is_sung_section(kind)) {
      last_section_sung = true;
      if (!mentions("breath") && !mentions("phrasing")) header->label += SUNG_SECTION_BREATH;
    } else if (kind == SectionKind::Instrumental || kind == SectionKind::Interlude) {
      // A song that ends on an instrumental part has already left the voice behind, so no vocal
      // outro is added. A later sung header sets the flag again; intros and unknown labels leave
      // it as it is.
      last_section_sung = false;
    }
    line = header->text();
  }

  // Lyrics without recognised sections are treated as sung to the end. The empty line separates
  // the new outro from the last lyric line.
  if (!has_outro && (last_section_sung || !has_sections)) {
    lines.emplace_back();
    lines.emplace_back(CLOSING_OUTRO);
  }
  return join_lines(lines);
}

}  // namespace studio
