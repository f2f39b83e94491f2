/*
 * Turns song settings and style text into short English caption pieces. The builders follow a
 * common path: style text is resolved to a catalogue key or profile, control values are mapped to
 * wording through the constant tables, and the non-empty parts are joined with "; ". The two
 * compact functions for instrument and performance pieces work on finished text, so they depend on
 * exact wording the builders emit. No state is kept between calls; what ties the functions
 * together is that shared wording and the order in which each one tests its cases.
 */
#include "caption/guidance.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "caption/pieces.h"
#include "core/text.h"
#include "style/catalogue.h"

namespace studio {
namespace {

// Indexed by level_choice in steps of 20, so a drive of 45 gives index 2, "crunch". The order from
// weakest to strongest must stay.
constexpr std::array<std::string_view, 5> GUITAR_DRIVE_WORDS = {"clean", "edge-of-breakup",
                                                                "crunch", "saturated", "high-gain"};
constexpr std::array<std::string_view, 5> BASS_WORDS = {"subtle bass", "warm bass", "defined bass",
                                                        "punchy bass", "thick punchy bass"};
// compact_instrument_guidance tests for the exact word "off", so a new first word here needs the
// same change there.
constexpr std::array<std::string_view, 5> EPIANO_WORDS = {"off", "subtle Rhodes", "soft Rhodes",
                                                          "Rhodes", "featured Rhodes"};
constexpr std::array<std::string_view, 5> GAIN_WORDS = {"clean", "light overdrive", "crunch",
                                                        "saturated", "high gain"};

// Words of a style context that call for band wording of the performance piece.
constexpr std::array<std::string_view, 17> BAND_WORDS = {
    "metal", "rock", "punk",   "band",     "blues",  "country", "folk", "jazz",     "funk",
    "soul",  "live", "grunge", "hardcore", "gitarr", "gitarre", "doom", "grindcore"};

// Words of a style context that call for electronic wording of the performance piece.
constexpr std::array<std::string_view, 9> ELECTRONIC_WORDS = {
    "techno", "house", "trance", "synth", "electronic", "drum bass", "dubstep", "idm", "breakbeat"};

// One table row. choose folds and trims only the text it looks up, so `value` must be stored in
// lower case without outer blanks or the row can't match.
struct Choice {
  std::string_view value;
  std::string_view text;
};

// The text of the first choice whose value equals `value` (trimmed, without regard to case), or
// `fallback`.
std::string_view choose(std::span<const Choice> choices, std::string_view value,
                        std::string_view fallback) {
  const std::string wanted = case_fold(trim(value));
  for (const Choice& choice : choices) {
    if (choice.value == wanted) return choice.text;
  }
  // The result is a view, not a copy: it refers to the table's text or to the caller's fallback,
  // so the fallback must outlive it. The callers here pass string literals.
  return fallback;
}

// The phrase "separate rhythm/lead" is searched for by compact_instrument_guidance to tell the
// layered role from the others, so it must stay intact here.
constexpr std::array<Choice, 4> INSTRUMENT_GUITAR_ROLES = {{
    {"riffs_and_leads", "rhythm/lead + solo"},
    {"rhythm", "rhythm guitar + fills"},
    {"lead", "exposed lead + solo"},
    {"layered", "separate rhythm/lead + solo"},
}};

constexpr std::array<Choice, 4> PERFORMANCE_GUITAR_ROLES = {{
    {"rhythm", "rhythm guitar upfront, short lead fills"},
    {"lead", "lead guitar and solo upfront"},
    {"layered", "separate rhythm/lead, audible solo"},
    {"riffs_and_leads", "rhythm riffs, lead fills and solo"},
}};

// compact_performance_guidance looks for "live timing" in these texts. "natural" and "tight"
// contain it and "live" does not, so rewording a row can change the shortened form.
constexpr std::array<Choice, 3> BAND_FEELS = {{
    {"natural", "live timing, human dynamics"},
    {"live", "live room dynamics, real player interaction"},
    {"tight", "tight live timing, not rigidly quantized"},
}};

// "genre" maps to an empty text on purpose: build_vocal_guidance reads empty as no explicit
// technique and goes on to derive the voice from the style.
constexpr std::array<Choice, 8> EXPLICIT_VOCAL_PHRASES = {{
    {"clean", "clean melodic singing"},
    {"gritty", "raspy gritty singing"},
    {"growl", "guttural growled vocals"},
    {"scream", "harsh screamed vocals"},
    {"spoken", "rhythmic spoken-sung delivery"},
    {"choir", "layered choir harmonies"},
    {"whisper", "breathy whispered singing"},
    {"genre", ""},
}};

constexpr std::array<Choice, 4> GUITAR_TEXTURES = {{
    {"modern_high_gain", "modern amp/cab texture"},
    {"vintage_crunch", "vintage valve amp"},
    {"clean_tube", "clean tube-preamp base"},
    {"analog_fuzz", "analog fuzz pedal"},
}};

constexpr std::array<Choice, 4> OPENING_STYLE_GUIDANCE = {{
    {"intro", "Short musical intro"},
    {"no_intro", "No intro; main section first"},
    {"solo", "Open with instrumental solo"},
    {"full_power", "Full band from beat one"},
}};

// Names that stand for one definite language are repeated in ONLY_LANGUAGES in
// build_vocal_guidance; a language added only here would be worded there as "one consistent
// language".
constexpr std::array<Choice, 8> LANGUAGE_NAMES = {{
    {"de", "German"},
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"pt", "Portuguese"},
    {"unknown", "the most suitable language"},
}};

// Text made only of blanks counts as empty, and the winner is returned trimmed.
std::string first_non_empty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string trimmed = trim(text);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// A plain substring test that respects case: "punk" is also found inside "punkrock", and the text
// must already be in the lower-case form of the words.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return text.find(word) != std::string_view::npos;
  });
}

std::string percent(int value) { return std::to_string(value) + "%"; }

}  // namespace

std::string trim_caption_piece(std::string_view text, int max_chars) {
  const std::string cleaned = strip_chars(collapse_whitespace(text), PIECE_EDGE_CHARACTERS);
  // This test must come before the cast below, where a negative limit would turn into a huge
  // unsigned one and let the whole text through.
  if (max_chars <= 0) return "";
  const auto limit = static_cast<std::size_t>(max_chars);
  if (code_point_length(cleaned) <= limit) return cleaned;
  // One character more than the limit is kept so that a blank right after the last allowed word
  // counts as a boundary. With "warm bass tone" and limit 9, the head is "warm bass " and its last
  // blank is at 9, giving "warm bass"; a head of 9 characters would give only "warm".
  const std::u32string head = to_code_points(cut_code_points(cleaned, limit + 1));
  const std::size_t space = head.rfind(U' ');
  const std::u32string_view kept =
      std::u32string_view(head).substr(0, space != std::u32string::npos ? space : limit);
  // The cut can leave a comma or dash at the end, hence the second strip.
  return strip_trailing_chars(to_utf8(kept), PIECE_EDGE_CHARACTERS);
}

std::string compact_profile_phrase(std::string_view text, int max_chars) {
  const std::string cleaned = strip_chars(collapse_whitespace(text), PIECE_EDGE_CHARACTERS);
  const auto fits = [&](const std::string& candidate) {
    return max_chars > 0 && code_point_length(candidate) <= static_cast<std::size_t>(max_chars);
  };
  if (cleaned.empty()) return "";
  if (fits(cleaned)) return cleaned;
  std::string result;
  for (const std::string& phrase : split_trimmed(cleaned, ',')) {
    if (phrase.empty()) continue;
    std::string candidate = result.empty() ? phrase : result + ", " + phrase;
    // Stops at the first phrase that doesn't fit instead of trying later, shorter ones, so the
    // result stays a leading run. With limit 30, "raspy verse, tight phrasing, low growl" reaches
    // 27 characters after two phrases and would reach 38 with the third, so two are kept.
    if (!fits(candidate)) break;
    result = std::move(candidate);
  }
  return result;
}

std::string_view level_choice(int value, const std::array<std::string_view, 5>& words) {
  // Integer division makes 59 give 2 and 60 give 3. The clamp catches 100, which would give 5, as
  // well as values outside the slider range, so the index always stays inside the array.
  const int index = std::clamp(value / 20, 0, 4);
  return words[static_cast<std::size_t>(index)];
}

std::string lyrics_language_name(std::string_view code) {
  const std::string trimmed = trim(code);
  if (trimmed.empty()) return "German";
  // The empty fallback signals an unlisted code, which is then returned trimmed with its case
  // kept: "DE" gives "German", while "sv" stays "sv".
  const std::string_view name = choose(LANGUAGE_NAMES, trimmed, "");
  return name.empty() ? trimmed : std::string(name);
}

std::string build_genre_guidance(std::string_view text) {
  const std::string key = resolve_style_key(text);
  if (key.empty()) return "";
  return capitalize_style_key(key) + ": " + std::string(style_signature(key));
}

std::string build_instrument_guidance(const GuidanceSettings& settings,
                                      std::string_view style_text) {
  // Only the first non-blank source decides whether the style is guitar-oriented; later ones are
  // not consulted even if they mention guitars.
  const std::string context =
      first_non_empty({style_text, settings.style_preset, settings.prompt, settings.description});
  const bool guitar = is_guitar_oriented_style(context);

  std::vector<std::string> pieces;
  pieces.push_back("Drums:" + percent(settings.drums_presence));
  if (guitar) {
    pieces.push_back("Guitar:" + percent(settings.guitar_drive) + " " +
                     std::string(level_choice(settings.guitar_drive, GUITAR_DRIVE_WORDS)) + " " +
                     std::string(choose(INSTRUMENT_GUITAR_ROLES, settings.guitar_role,
                                        "separate rhythm/lead + solo")));
  }
  pieces.push_back("Bass:" + percent(settings.bass_presence) + " " +
                   std::string(level_choice(settings.bass_presence, BASS_WORDS)) +
                   ", kick distinct");
  pieces.push_back("Percussion:" + percent(settings.percussion_presence));
  // The E-piano part carries a word and no percentage, which is why compact_instrument_guidance
  // doesn't ask for a number there.
  pieces.push_back("E-piano:" + std::string(level_choice(settings.epiano_presence, EPIANO_WORDS)));
  // Tests for exactly 0, which is narrower than the word "off", given for 0 to 19.
  if (guitar && settings.epiano_presence == 0) {
    pieces.push_back("no E-piano");
    pieces.push_back("organic intro");
  }
  pieces.push_back("user controls win");
  return join_non_empty(pieces, "; ");
}

std::string compact_instrument_guidance(std::string_view piece, std::string_view style_text) {
  const InstrumentParts parts = parse_instrument_parts(piece);
  // All these optionals are dereferenced below, so the early return guards every access. Pieces
  // built for styles that aren't guitar-oriented have no Guitar part and take this path.
  if (!parts.drums || !parts.guitar || !parts.bass || !parts.percussion || !parts.epiano ||
      !parts.drums_value || !parts.guitar_value || !parts.bass_value || !parts.percussion_value) {
    return trim_caption_piece(piece, 142);
  }

  std::string guitar = "Guitar:" + percent(*parts.guitar_value);
  if (const std::string_view tone = guitar_tone_word(*parts.guitar); !tone.empty()) {
    guitar += " " + std::string(tone);
  }
  // Only the layered wording survives; the other roles, such as "exposed lead + solo", are reduced
  // to "rhythm/lead".
  guitar += contains_folded(*parts.guitar, "separate rhythm/lead") ? " separate rhythm/lead + solo"
                                                                   : " rhythm/lead";
  std::string bass = "Bass:" + percent(*parts.bass_value);
  if (const std::string_view tone = bass_tone_words(*parts.bass); !tone.empty()) {
    bass += " " + std::string(tone);
  }

  std::vector<std::string> pieces = {"Drums:" + percent(*parts.drums_value), guitar, bass,
                                     "Percussion:" + percent(*parts.percussion_value),
                                     "E-piano:" + *parts.epiano};
  if (*parts.epiano == "off") {
    pieces.push_back("no E-piano");
    if (is_guitar_oriented_style(style_text)) pieces.push_back("guitar-bass intro");
  }
  pieces.push_back("mix wins");
  return join_non_empty(pieces, "; ");
}

std::string build_performance_guidance(const GuidanceSettings& settings) {
  const std::string context = join_non_empty(
      {trim(settings.style_preset), trim(settings.prompt), trim(settings.description)}, " ");
  // A chosen preset alone decides the key and the guitar test, so a prompt can't override it
  // there. The band and electronic word searches below still read preset, prompt and description
  // together.
  const std::string style_source =
      trim(settings.style_preset).empty() ? context : trim(settings.style_preset);
  const std::string key = resolve_style_key(style_source);
  const bool guitar = is_guitar_oriented_style(style_source);
  // The normalised form also finds "drum bass" in "Drum & Bass".
  const std::string words = normalize_style_name(context);
  // band and electronic can both be true. band matters only for the human-performance wording,
  // electronic only for the natural-sound wording, and there guitar is tested first.
  const bool band = guitar || contains_any(words, BAND_WORDS);
  const bool electronic = is_instrumental_style_key(key) || contains_any(words, ELECTRONIC_WORDS);

  std::vector<std::string> pieces;
  if (settings.guitar_realism && guitar) {
    pieces.emplace_back(
        "Recorded electric guitar, miked amp/cab, clear pick attack, string bends; no synthetic "
        "guitar");
    pieces.emplace_back(choose(PERFORMANCE_GUITAR_ROLES, settings.guitar_role,
                               "separate rhythm/lead, audible solo"));
  }
  if (settings.human_performance) {
    pieces.emplace_back(band ? choose(BAND_FEELS, settings.band_feel, "live timing, human dynamics")
                             : "natural phrasing and expressive dynamics");
  }
  if (settings.natural_sound) {
    if (guitar) {
      pieces.emplace_back("organic amp transients");
    } else if (electronic) {
      pieces.emplace_back(
          "clean transients, coherent layers and controlled high-frequency artifacts");
    } else {
      pieces.emplace_back("clear acoustic transients and natural decay");
    }
  }
  return join_non_empty(pieces, "; ");
}

std::string compact_performance_guidance(std::string_view piece) {
  if (trim(piece).empty()) return "";
  const auto mentions = [&](std::string_view text) { return contains_folded(piece, text); };
  // Recognises the guitar-realism text of build_performance_guidance. It must be tested before the
  // generic cases, because such a piece also holds the timing and transient phrases.
  if (mentions("electric guitar") || mentions("miked amp/cab") ||
      mentions("close-miked real amp/cab")) {
    return mentions("live timing") || mentions("live-band timing") || mentions("room-feeling")
               ? "human timing variation"
               : "natural player dynamics";
  }
  if (mentions("natural phrasing")) return "natural phrasing and expressive dynamics";
  // Reached, for example, when only the natural-sound text is present. The electronic wording has
  // 73 characters, over the limit of 56, so it shrinks to its first phrase, "clean transients".
  return compact_profile_phrase(piece, 56);
}

std::string build_vocal_guidance(const GuidanceSettings& settings) {
  if (settings.instrumental || settings.keep_original_vocal) return "";
  const std::string style_text = first_non_empty({settings.style_preset, settings.prompt});
  const std::string key = resolve_style_key(style_text);
  const std::optional<VocalProfile> profile = get_vocal_profile(style_text);
  // Folded to lower case because the searches below use lower-case words. Without a profile the
  // verse is empty and harsh stays false.
  const std::string verse = profile ? case_fold(profile->verse) : "";
  const auto verse_has = [&](std::string_view word) {
    return verse.find(word) != std::string::npos;
  };
  const bool harsh = verse_has("growl") || verse_has("scream") || verse_has("shout") ||
                     verse_has("shriek") || verse_has("guttural");

  // Any value other than "female", including an empty one, counts as male.
  const std::string gender = case_fold(trim(settings.vocal_gender)) == "female" ? "female" : "male";
  const std::string phrase(choose(EXPLICIT_VOCAL_PHRASES, settings.vocal_style, ""));
  std::string identity;
  // The branches run from strongest to weakest claim: a reference voice, then an explicit
  // technique, then a harsh style, then a plain lead voice. The reference branch leaves the gender
  // out.
  if (settings.has_voice_profile) {
    identity = "reference voice identity";
    if (!phrase.empty()) identity += " with " + phrase;
  } else if (!phrase.empty()) {
    identity = gender + " " + phrase;
  } else if (harsh && (key.find("metal") != std::string::npos || key == "grindcore" ||
                       key == "djent" || key == "deathcore")) {
    if (verse_has("growl") || verse_has("guttural")) {
      identity = gender + " harsh low growls";
    } else if (verse_has("shriek") || verse_has("rasp")) {
      identity = gender + " harsh high shrieks";
    } else {
      identity = gender + " harsh shouted vocals";
    }
  } else {
    identity = gender + " lead voice";
  }

  static constexpr std::array<std::string_view, 7> ONLY_LANGUAGES = {
      "German", "English", "Spanish", "French", "Italian", "Japanese", "Portuguese"};
  // Codes without a listed name and "unknown" are not in ONLY_LANGUAGES, so the caption then asks
  // for one consistent language and doesn't print the raw code.
  const std::string language_name = lyrics_language_name(settings.language);
  const bool single = std::find(ONLY_LANGUAGES.begin(), ONLY_LANGUAGES.end(), language_name) !=
                      ONLY_LANGUAGES.end();
  const std::string language = single ? language_name + " only" : "one consistent language";
  return "Vocals: " + identity + "; " + language + "; natural phrasing";
}

std::string build_style_guitar_guidance(std::string_view style_text, std::optional<int> drive,
                                        std::string_view tone) {
  const std::string key = resolve_style_key(style_text);
  const std::string_view techniques = style_guitar_profile(key);
  if (techniques.empty()) return "";
  // An empty tone and an unrecognised one get different texts: the first is the default texture,
  // the second the fallback "modern high-gain cab".
  const std::string_view texture = trim(tone).empty()
                                       ? "modern amp/cab texture"
                                       : choose(GUITAR_TEXTURES, tone, "modern high-gain cab");
  std::vector<std::string> pieces = {std::string(texture), compact_profile_phrase(techniques, 72)};
  // A missing drive leaves the gain part out, whereas a drive of 0 still gives "gain clean".
  if (drive) pieces.push_back("gain " + std::string(level_choice(*drive, GAIN_WORDS)));
  return join_non_empty(pieces, "; ");
}

std::string build_style_vocal_guidance(std::string_view style_text, std::string_view vocal_gender,
                                       std::string_view vocal_style) {
  const std::string gender_value = case_fold(trim(vocal_gender));
  // A reference voice needs its own flag because `gender` below falls back to "male" for it. The
  // flag keeps that fallback out of the identity and skips the gender adaptation.
  const bool reference = gender_value == "reference";
  const std::string gender = gender_value == "female" ? "female" : "male";
  const std::string chosen_style = case_fold(trim(vocal_style));
  const bool genre = chosen_style.empty() || chosen_style == "genre";
  const std::string key = resolve_style_key(style_text);

  if (genre) {
    // A null cue means the style has none and the profile path below takes over. When a cue
    // exists, its texts are used as they stand, without length limits or gender adaptation.
    if (const StyleVocalCaptionCue* cue = style_vocal_caption_cue(key)) {
      const std::string identity =
          reference ? "reference-voice harsh vocals" : gender + "-fronted harsh vocals";
      return identity + ": verse " + std::string(cue->verse) + "; chorus " +
             std::string(cue->chorus);
    }
  }

  std::optional<VocalProfile> profile = vocal_profile_for_style(style_text, vocal_style);
  if (!profile) {
    // An instrumental style gets no vocal piece unless its text mentions singing; other styles
    // without a profile receive the generic one below. Its verse (39 characters) and chorus (33)
    // fit the limits of 48 and 52 uncut.
    if (is_instrumental_style_key(key) && !mentions_singing(style_text)) return "";
    profile = VocalProfile{"genre-fit phrasing, preserve voice tone", "",
                           "genre-fit chorus, not generic pop", "", ""};
  }
  std::string verse = profile->verse;
  // A profile with no regular chorus lends its final chorus instead.
  std::string chorus = profile->chorus.empty() ? profile->final_chorus : profile->chorus;
  if (!reference) {
    verse = adapt_vocal_gender(verse, gender);
    chorus = adapt_vocal_gender(chorus, gender);
  }
  // Shortening comes after the gender adaptation, since replaced words can change the length and
  // the limit must hold for the final text. A first phrase that is too long leaves the cue empty,
  // and it is then dropped.
  verse = compact_profile_phrase(verse, 48);
  chorus = compact_profile_phrase(chorus, 52);
  if (verse.empty() && chorus.empty()) return "";

  std::vector<std::string> cues;
  if (!verse.empty()) cues.push_back("verse " + verse);
  if (!chorus.empty()) cues.push_back("chorus " + chorus);
  if (!genre) cues.emplace_back("keep this vocal technique clearly audible");
  const std::string identity = reference ? "reference-voice vocals" : gender + " lead vocals";
  return identity + ": " + join_non_empty(cues, "; ");
}

std::string build_opening_style_guidance(std::string_view opening) {
  return std::string(choose(OPENING_STYLE_GUIDANCE, opening, ""));
}

}  // namespace studio
