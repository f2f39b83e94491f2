#include "caption/caption.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "caption/guidance.h"
#include "caption/pieces.h"
#include "core/text.h"
#include "style/catalogue.h"

namespace studio {
namespace {

constexpr std::string_view CAPTION_LIMIT_MESSAGE =
    "Die verbindlichen Genre-, Tempo- und Instrumentenvorgaben überschreiten das "
    "ACE-Step-Caption-Limit. Bitte vereinfache die Eingaben.";

constexpr std::string_view GUITAR_CHARACTER_PREFIX =
    "Guitar character: real amp/cab recording, separate rhythm/lead takes, pick attack, fret "
    "detail, expressive solo; no MIDI/synth guitar; ";
constexpr std::string_view GUITAR_CHARACTER_WITHOUT_SOURCE =
    "Guitar character: recorded guitar appropriate to the genre, natural pick attack and fret "
    "detail";
constexpr std::string_view SHORT_REFERENCE =
    "Audible reference throughout: match instrument/amp/synth, drums/bass, effects, room, vocals, "
    "mix; new melody/arrangement";
constexpr std::string_view SHORT_GUITAR =
    "Guitar: amp/cab, high-gain, doubled riffs, pick detail; no MIDI";
constexpr std::string_view SHORT_MELODIC_DEATH_METAL_LEAD =
    "Melodic Death Metal: tremolo riffs, harmonized minor-key leads";

constexpr std::string_view FAITHFUL_REMASTER =
    "Faithful remaster of the same song: preserve melody, chords, lyrics, section order, tempo, "
    "key and genre; refine timing nuance, instrument separation, tone, balance, punch and "
    "clarity; no new intro or re-composition";
constexpr std::string_view CLOSE_REINTERPRETATION =
    "Close reinterpretation of the same song: retain its melody, lyrics, chords, structure, tempo "
    "and genre; make only controlled improvements to performance details, instrument balance, "
    "clarity and dynamics";

// At 160 BPM and more, tempo words of a signature would contradict the requested tempo.
constexpr std::array<WordReplacement, 5> FAST_TEMPO_WORDS = {{
    {"mid-tempo", "fast"},
    {"mid tempo", "fast"},
    {"slow", "fast"},
    {"half-time", "full-speed"},
    {"half time", "full-speed"},
}};

// Separators that may follow the style name at the start of the user's brief.
constexpr std::u32string_view BRIEF_SEPARATORS = U",;:\u2013\u2014-";
constexpr std::u32string_view BRIEF_EDGE_CHARACTERS = U" ,;:\u2013\u2014-";

struct Voice {
  std::string_view hint;
  std::string_view type;
};

// The voice type of the last-resort style-vocal piece: the first hint found wins.
constexpr std::array<Voice, 12> VOICE_TYPES = {{
    {"multi-part choir", "layered choir harmonies"},
    {"choir", "choir harmonies"},
    {"whisper", "whispered singing"},
    {"spoken", "spoken-sung delivery"},
    {"rap", "rhythmic rap delivery"},
    {"scream", "harsh screams"},
    {"growl", "guttural growls"},
    {"guttural", "guttural vocals"},
    {"clean", "clean melodic singing"},
    {"gritty", "gritty raspy singing"},
    {"raspy", "raspy singing"},
    {"harsh", "harsh vocals"},
}};

// The caption's pieces in their fixed order.
struct CaptionPieces {
  std::string lead;
  std::string tempo;
  std::string reference;
  std::string opening;
  std::string instruments;
  std::string guitar;
  std::string performance;
  std::string style_vocals;
  std::string vocal;
  std::string brief;

  std::string caption() const {
    const std::string joined = join_non_empty({lead, tempo, reference, opening, instruments, guitar,
                                               performance, style_vocals, vocal, brief},
                                              ". ");
    return strip_chars(joined, U" .");
  }
  bool too_long() const { return code_point_length(caption()) > ACE_CAPTION_MAX_CHARS; }
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// `signature` without its leading genre label when that label is the catalogue key itself
// ("folk viking metal; heavy amp-driven …" gives "heavy amp-driven …"), so that the lead does not
// name the style twice. Only the characters that spell the key are removed, then separators.
std::string strip_key_label(const std::string& signature, std::string_view key) {
  const std::string normalized = normalize_style_name(signature);
  if (normalized != key && !starts_with(normalized, std::string(key) + " ")) return signature;
  const std::u32string cps = to_code_points(signature);
  for (std::size_t length = 1; length <= cps.size(); ++length) {
    if (normalize_style_name(to_utf8(std::u32string_view(cps).substr(0, length))) == key) {
      return strip_leading_chars(to_utf8(std::u32string_view(cps).substr(length)), U" ;,:-");
    }
  }
  return signature;
}

// The number of bytes of `rest` taken by a separator after the style name: " with ", or optional
// blanks around one of , ; : – — -. Zero when neither follows.
std::size_t separator_length(std::string_view rest) {
  const std::size_t with = match_prefix_ignoring_case(rest, " with ");
  if (with != std::string_view::npos) return with;
  const std::size_t pos = rest.find_first_not_of(' ');
  if (pos == std::string_view::npos) return 0;
  const std::string first = cut_code_points(rest.substr(pos), 1);
  if (BRIEF_SEPARATORS.find(to_code_points(first).front()) == std::u32string_view::npos) return 0;
  std::size_t after = pos + first.size();
  while (after < rest.size() && rest[after] == ' ') ++after;
  return after;
}

// The user's own words for the caption: the raw prompt without a leading repetition of the chosen
// style, within 92 characters.
std::string build_brief(std::string_view raw_prompt, const std::string& selected) {
  std::string brief = collapse_whitespace(raw_prompt);
  if (!selected.empty()) {
    const std::size_t covered = match_prefix_ignoring_case(brief, collapse_whitespace(selected));
    if (covered != std::string::npos) {
      const std::string_view rest = std::string_view(brief).substr(covered);
      const std::size_t separator = separator_length(rest);
      if (rest.empty() || separator > 0) brief = std::string(rest.substr(separator));
    }
  }
  brief = strip_chars(brief, BRIEF_EDGE_CHARACTERS);
  if (!selected.empty() && normalize_style_name(brief) == normalize_style_name(selected)) {
    brief.clear();
  }
  return trim_caption_piece(brief, 92);
}

std::string tempo_piece(int bpm) {
  const std::string value = std::to_string(bpm);
  if (bpm >= 180) {
    return "Tempo: " + value + " BPM, full-speed from bar one; no slow intro or half-time";
  }
  if (bpm >= 145) {
    return "Tempo: " + value + " BPM, fast pulse from bar one; no slow intro; maintain speed";
  }
  if (bpm >= 110) return "Tempo: exactly " + value + " BPM, energetic steady pulse";
  if (bpm <= 80) return "Tempo: exactly " + value + " BPM, deliberately slow pulse";
  return "Tempo: exactly " + value + " BPM, steady mid-tempo pulse";
}

std::string first_comma_phrase(std::string_view text) { return split_trimmed(text, ',').front(); }

// The guitar source's parts: texture, technique (one comma phrase) and the "gain …" part.
struct GuitarSource {
  std::string texture;
  std::string technique;
  std::string gain;
};

GuitarSource parse_guitar_source(std::string_view piece) {
  GuitarSource source;
  const std::vector<std::string> parts = split_trimmed(piece, ';');
  source.texture = parts[0];
  if (parts.size() > 1 && !starts_with(parts[1], "gain ")) {
    source.technique = first_comma_phrase(parts[1]);
  }
  for (const std::string& part : parts) {
    if (starts_with(part, "gain ")) {
      source.gain = part;
      break;
    }
  }
  return source;
}

// The last-resort instrument piece: every value kept, every word at its shortest. A guitar part
// is written only when the piece has one, so no guitar is forced into a style without it.
std::string minimal_instrument_piece(std::string_view piece) {
  const InstrumentParts parts = parse_instrument_parts(piece);
  const auto value_or = [](const std::optional<std::string>& part, const std::optional<int>& value,
                           std::string_view fallback) {
    return part && value ? std::to_string(*value) + "%" : std::string(fallback);
  };
  std::vector<std::string> pieces = {"Drums:" +
                                     value_or(parts.drums, parts.drums_value, "balanced")};
  if (parts.guitar) {
    std::string guitar = "Guitar:" + value_or(parts.guitar, parts.guitar_value, "balanced");
    static constexpr std::array<std::array<std::string_view, 2>, 5> SHORT_TONES = {
        {{"high-gain", "high-gain"},
         {"saturated", "sat."},
         {"crunch", "crunch"},
         {"edge-of-breakup", "edge"},
         {"clean", "clean"}}};
    const std::string_view tone = guitar_tone_word(*parts.guitar);
    for (const auto& [word, short_word] : SHORT_TONES) {
      if (word == tone) guitar += " " + std::string(short_word);
    }
    pieces.push_back(guitar + " rhythm/lead+solo");
  }
  std::string bass = "defined";
  if (parts.bass) {
    static constexpr std::array<std::array<std::string_view, 2>, 5> SHORT_BASS = {
        {{"thick punchy bass", "thick/punch"},
         {"punchy bass", "punchy"},
         {"defined bass", "defined"},
         {"warm bass", "warm"},
         {"subtle bass", "subtle"}}};
    const std::string_view tone = bass_tone_words(*parts.bass);
    std::string short_tone = "defined";
    for (const auto& [words, short_word] : SHORT_BASS) {
      if (words == tone) short_tone = short_word;
    }
    bass = parts.bass_value ? std::to_string(*parts.bass_value) + "% " + short_tone : short_tone;
  }
  pieces.push_back("Bass:" + bass);
  pieces.push_back("Percussion:" + value_or(parts.percussion, parts.percussion_value, "light"));
  pieces.push_back("E-piano:" + (parts.epiano && !parts.epiano->empty() ? *parts.epiano : "off"));
  pieces.emplace_back("controls win");
  return join_non_empty(pieces, "; ");
}

// The last-resort style-vocal piece: who sings, one voice type, and the language if known.
std::string minimal_style_vocals(const std::string& style_vocals, const std::string& language) {
  std::string identity = style_vocals.substr(0, style_vocals.find(':'));
  identity = replace_all(identity, "-fronted harsh vocals", "-fronted");
  const std::string lowered = to_lower(style_vocals);
  std::string_view type = "genre-specific singing";
  for (const Voice& voice : VOICE_TYPES) {
    if (lowered.find(voice.hint) != std::string::npos) {
      type = voice.type;
      break;
    }
  }
  std::string out = trim(identity) + " " + std::string(type);
  if (!language.empty()) out += "; " + language;
  return out;
}

}  // namespace

CaptionLimitError::CaptionLimitError() : std::runtime_error(std::string(CAPTION_LIMIT_MESSAGE)) {}

std::string build_music_generation_prompt(const CaptionInputs& inputs) {
  // The chosen style and its catalogue key (from the preset, else from the user's text).
  std::string selected = trim(inputs.style_preset);
  std::string key = resolve_style_key(selected);
  if (key.empty()) key = resolve_style_key(inputs.raw_prompt);
  if (selected.empty() && !key.empty()) selected = capitalize_style_key(key);

  std::string signature(style_caption_fingerprint(key));
  if (signature.empty()) signature = style_signature(key);
  signature = adapt_vocal_gender(signature, inputs.vocal_gender);
  if (inputs.bpm && *inputs.bpm >= 160) {
    signature = replace_whole_words(signature, FAST_TEMPO_WORDS);
  }
  if (!selected.empty() && !key.empty()) signature = strip_key_label(signature, key);
  if (signature.empty()) {
    const std::string genre = build_genre_guidance(inputs.raw_prompt);
    const std::size_t colon = genre.find(": ");
    if (colon != std::string::npos) {
      signature = genre.substr(colon + 2);
      if (selected.empty()) selected = genre.substr(0, colon);
    }
  }
  signature = compact_profile_phrase(signature, 92);
  if (signature.empty()) signature = selected;

  CaptionPieces pieces;
  pieces.brief = build_brief(inputs.raw_prompt, selected);
  pieces.lead = !selected.empty() && !signature.empty() ? selected + ": " + signature
                                                        : (selected.empty() ? signature : selected);
  if (inputs.bpm) pieces.tempo = tempo_piece(*inputs.bpm);
  pieces.opening = build_opening_style_guidance(inputs.opening);

  // Guitar character, from the style's guitar piece when the style calls for guitars.
  const std::string style_source = selected.empty() ? trim(inputs.raw_prompt) : selected;
  const std::string style_guitar =
      inputs.style_guitar
          ? *inputs.style_guitar
          : build_style_guitar_guidance(style_source, std::nullopt, inputs.guitar_tone);
  const GuitarSource parsed = parse_guitar_source(style_guitar);
  const std::string guitar_source =
      trim_caption_piece(join_non_empty({parsed.texture, parsed.technique, parsed.gain}, "; "), 76);
  const bool guitar_oriented = is_guitar_oriented_style(style_source);
  if (guitar_oriented) {
    pieces.guitar = guitar_source.empty() ? std::string(GUITAR_CHARACTER_WITHOUT_SOURCE)
                                          : std::string(GUITAR_CHARACTER_PREFIX) + guitar_source;
  }

  // The user's opening replaces the default intro hint of the instrument piece.
  pieces.instruments = inputs.instruments;
  if (!pieces.opening.empty()) {
    for (std::string_view hint :
         {"; guitar-led organic intro", "; guitar-bass intro", "; organic intro"}) {
      pieces.instruments = replace_all(pieces.instruments, hint, "");
    }
  }

  std::string style_vocals =
      inputs.style_vocal ? *inputs.style_vocal
                         : build_style_vocal_guidance(style_source, inputs.vocal_gender, "genre");
  for (std::string_view filler :
       {"articulated ", "sustained ", "powerful ", "answering twin leads", "verse "}) {
    style_vocals = replace_all(style_vocals, filler, "");
  }
  style_vocals = replace_all(style_vocals, "; chorus ", ", chorus ");
  style_vocals = replace_all(collapse_whitespace(style_vocals), " ;", ";");

  // The vocal piece yields to the style vocals, which take over its language.
  std::string vocal = adapt_vocal_gender(inputs.vocal, inputs.vocal_gender);
  std::string language;
  for (const std::string& part : split_trimmed(vocal, ';')) {
    if (ends_with(part, "only")) {
      language = part;
      break;
    }
  }
  if (!style_vocals.empty()) {
    vocal.clear();
    if (!language.empty()) {
      const std::size_t colon = style_vocals.find(": ");
      const std::string identity = style_vocals.substr(0, colon);
      std::string delivery;
      if (colon != std::string::npos) {
        const std::string after = style_vocals.substr(colon + 2);
        delivery = trim(after.substr(0, std::min(after.find(';'), after.find(", chorus"))));
      }
      style_vocals = delivery.empty() ? identity + "; " + language
                                      : identity + ": " + delivery + "; " + language;
    }
  } else {
    language.clear();
  }
  pieces.style_vocals = style_vocals;
  pieces.vocal = vocal;

  pieces.performance = trim_caption_piece(compact_performance_guidance(inputs.performance), 110);
  const std::string exclusion = trim_caption_piece(inputs.exclusion, 54);
  pieces.reference = trim_caption_piece(inputs.reference, 176);

  // Shortening, in a fixed order, each step only while the caption is still too long.
  if (pieces.too_long() && !pieces.style_vocals.empty()) {
    std::string& text = pieces.style_vocals;
    text = replace_all(text, "raw cavernous growls", "growls");
    text = replace_all(text, "rough snarled growls", "snarled growls");
    text = replace_all(text, "verse ", "");
    text = collapse_whitespace(replace_all(text, "chorus ", ""));
  }
  if (pieces.too_long() && !pieces.vocal.empty()) pieces.vocal.clear();
  if (pieces.too_long() && !pieces.performance.empty()) {
    pieces.performance = trim_caption_piece(pieces.performance, 34);
  }
  if (pieces.too_long() && !pieces.guitar.empty()) {
    const GuitarSource source = parse_guitar_source(guitar_source);
    std::string texture = first_comma_phrase(source.texture);
    if (starts_with(texture, "modern ")) texture.erase(0, 7);
    if (guitar_source.empty()) {
      texture = "high-gain";
    } else if (texture.empty()) {
      texture = "amp/cab";
    }
    std::string technique = compact_profile_phrase(source.technique, 28);
    if (technique.empty()) technique = "double-tracked rhythm";
    if (code_point_length(pieces.brief) > 55) {
      if (ends_with(texture, " cab")) texture.resize(texture.size() - 4);
      technique = "riff doubles";
    }
    pieces.guitar =
        "Guitar character: " +
        join_non_empty({texture, technique, source.gain, "pick/fret", "solo", "no MIDI"}, "; ");
  }
  if (pieces.too_long() && !pieces.instruments.empty()) {
    pieces.instruments = compact_instrument_guidance(pieces.instruments, style_source);
    if (!pieces.opening.empty()) {
      pieces.instruments = replace_all(pieces.instruments, "; guitar-bass intro", "");
      pieces.instruments = replace_all(pieces.instruments, "; guitar-led organic intro", "");
    } else {
      pieces.instruments = replace_all(pieces.instruments, "guitar-bass intro", "organic intro");
    }
  }
  if (pieces.too_long() && !pieces.lead.empty()) {
    const std::string compact = compact_profile_phrase(signature, 82);
    if (selected.empty()) {
      pieces.lead = compact;
    } else {
      pieces.lead = compact.empty() ? selected : selected + ": " + compact;
    }
  }

  // The last resort: the short form of a reference, then the shortest forms of the other pieces.
  // These also apply without a reference, since a long description with the default controls of
  // a harsh metal style (about 530 characters after the steps above) would otherwise fail.
  if (pieces.too_long()) {
    if (!pieces.reference.empty()) pieces.reference = SHORT_REFERENCE;
    if (pieces.too_long() && !pieces.instruments.empty()) {
      pieces.instruments = minimal_instrument_piece(pieces.instruments);
    }
    if (pieces.too_long() && !pieces.guitar.empty()) pieces.guitar = SHORT_GUITAR;
    if (pieces.too_long() && !pieces.performance.empty()) pieces.performance = "human timing";
    if (pieces.too_long() && !pieces.lead.empty()) {
      pieces.lead = key == "melodic death metal" ? std::string(SHORT_MELODIC_DEATH_METAL_LEAD)
                                                 : trim_caption_piece(pieces.lead, 72);
    }
    if (pieces.too_long() && !pieces.style_vocals.empty()) {
      pieces.style_vocals = minimal_style_vocals(pieces.style_vocals, language);
    }
  }
  // Rather than refuse the song, the user's story gives up its end: its beginning survives.
  const std::string full_brief = pieces.brief;
  const auto fit_brief = [&pieces, &full_brief] {
    pieces.brief = full_brief;
    if (!pieces.too_long() || pieces.brief.empty()) return;
    CaptionPieces without_brief = pieces;
    without_brief.brief.clear();
    const int room = static_cast<int>(ACE_CAPTION_MAX_CHARS) -
                     static_cast<int>(code_point_length(without_brief.caption())) - 2;
    pieces.brief = trim_caption_piece(pieces.brief, room);
  };
  fit_brief();
  // Still too long (in practice only a style reference with a guitar style and a fast tempo): the
  // short guitar piece goes rather than the whole song, and the brief gets its room back. A style
  // reference carries the guitar sound of its recording anyway.
  if (pieces.too_long() && !pieces.guitar.empty()) {
    pieces.guitar.clear();
    fit_brief();
  }
  if (pieces.too_long()) throw CaptionLimitError();

  std::string caption = pieces.caption();
  if (!exclusion.empty()) {
    const std::string with_exclusion = join_non_empty({caption, "Avoid: " + exclusion}, ". ");
    if (code_point_length(with_exclusion) <= ACE_CAPTION_MAX_CHARS) caption = with_exclusion;
  }
  return caption;
}

std::string build_remaster_caption(std::string_view caption, double strength) {
  const double clamped = std::isnan(strength) ? 0.0 : std::clamp(strength, 0.0, 1.0);
  const std::string_view guidance = clamped >= 0.86 ? FAITHFUL_REMASTER : CLOSE_REINTERPRETATION;
  const std::size_t guidance_length = code_point_length(guidance);
  const int budget =
      std::max(1, static_cast<int>(ACE_CAPTION_MAX_CHARS) - static_cast<int>(guidance_length) - 2);
  const std::string base = trim_caption_piece(caption, budget);
  return base.empty() ? std::string(guidance) : base + ". " + std::string(guidance);
}

}  // namespace studio
