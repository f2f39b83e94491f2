#pragma once
// The guidance pieces of a song caption: one short English text per group of controls (instrument
// sliders, performance switches, vocal identity and language, the style's guitar and vocal
// delivery, the opening). build_music_generation_prompt (caption.h) orders and shortens them.
//
// All lengths are counted in characters (code points). The builders are pure functions of their
// inputs and the style catalogue.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// What the guidance builders read from a song request. Song generation copies the matching fields
// of its request into this; the defaults are the request's defaults.
struct GuidanceSettings {
  std::string style_preset;  // label of the chosen catalogue style
  std::string prompt;        // style prompt (custom mode)
  std::string description;   // song description (simple mode)
  bool instrumental = false;
  bool keep_original_vocal = false;
  bool has_voice_profile = false;  // a voice profile is used as the reference voice
  std::string language = "de";     // sung language code
  std::string vocal_gender = "male";
  std::string vocal_style = "genre";
  bool guitar_realism = true;
  bool human_performance = true;
  bool natural_sound = true;
  std::string guitar_tone =
      "modern_high_gain";               // modern_high_gain, vintage_crunch, clean_tube, analog_fuzz
  std::string guitar_role = "layered";  // riffs_and_leads, rhythm, lead, layered
  std::string band_feel = "natural";    // natural, live, tight
  int drums_presence = 65;
  int guitar_drive = 60;
  int bass_presence = 80;
  int percussion_presence = 30;
  int epiano_presence = 0;
};

// `text` with whitespace collapsed and blanks, ",", ";", "—", "–", "-" and "." stripped from both
// ends, then cut to at most `max_chars` characters at the last word boundary that fits (or hard at
// the limit when the first word alone is longer), and stripped again at its end. A limit of 0 or
// less gives "".
std::string trim_caption_piece(std::string_view text, int max_chars);

// `text` cleaned like trim_caption_piece and, when longer than `max_chars`, shortened to the
// longest run of its leading comma-separated phrases that fits (joined with ", "). A phrase is
// never cut: when not even the first phrase fits, the result is "".
std::string compact_profile_phrase(std::string_view text, int max_chars);

// One of five level words for a slider value 0-100: index min(4, value / 20), so 0-19 gives the
// first word and 80-100 the fifth. Values below 0 give the first word.
std::string_view level_choice(int value, const std::array<std::string_view, 5>& words);

// The English name of a sung-language code: de German, en English, es Spanish, fr French,
// it Italian, ja Japanese, pt Portuguese, unknown "the most suitable language" (compared without
// regard to case); an empty code means German and any other code stands for itself.
std::string lyrics_language_name(std::string_view code);

// "<Key In Title Case>: <catalogue signature>" for the catalogue key that `text` names, or "".
std::string build_genre_guidance(std::string_view text);

// The instrument-control piece, for example "Drums:65%; Guitar:60% saturated separate
// rhythm/lead + solo; Bass:80% thick punchy bass, kick distinct; Percussion:30%; E-piano:off;
// no E-piano; organic intro; user controls win". The guitar part (and the no-E-piano intro hint)
// appears only when the style context is guitar-oriented; the context is `style_text`, else the
// settings' style preset, prompt or description, the first that is not empty.
std::string build_instrument_guidance(const GuidanceSettings& settings,
                                      std::string_view style_text = "");

// A shorter instrument piece rebuilt from the parts of `piece` (numbers, tone and role kept,
// "mix wins" at the end). A piece that lacks one of the Drums, Guitar, Bass, Percussion and
// E-piano parts is only trimmed to 142 characters.
std::string compact_instrument_guidance(std::string_view piece, std::string_view style_text);

// The performance piece from the guitar-realism, human-performance and natural-sound switches, the
// guitar role and the band feel, worded for guitar, band, electronic or acoustic music.
std::string build_performance_guidance(const GuidanceSettings& settings);

// A one-phrase form of a performance piece ("human timing variation", "natural player dynamics",
// "natural phrasing and expressive dynamics", or its leading phrases within 56 characters).
std::string compact_performance_guidance(std::string_view piece);

// "Vocals: <identity>; <language>; natural phrasing", or "" for an instrumental request or one that
// keeps the original vocal. The identity names a reference voice, an explicit vocal style, a harsh
// metal voice for harsh metal styles, or a plain lead voice.
std::string build_vocal_guidance(const GuidanceSettings& settings);

// "<amp texture>; <guitar techniques of the style, within 72 characters>[; gain <level word>]" for
// a style with a guitar profile, else "". `tone` is modern_high_gain (also when empty),
// vintage_crunch, clean_tube or analog_fuzz; `drive` is the guitar-drive slider when known.
std::string build_style_guitar_guidance(std::string_view style_text, std::optional<int> drive,
                                        std::string_view tone);

// The style's vocal delivery for the caption: "<identity>: verse <cue>; chorus <cue>" from the
// style's caption cues (harsh styles, vocal style "genre"), else from the verse and chorus phrases
// of its vocal profile (within 48 and 52 characters, adapted to a male or female voice), plus
// "keep this vocal technique clearly audible" for an explicit vocal style. `vocal_gender` is
// "male", "female" or "reference" (a supplied voice, never adapted). "" for an instrumental style
// whose text asks for no singing.
std::string build_style_vocal_guidance(std::string_view style_text, std::string_view vocal_gender,
                                       std::string_view vocal_style = "genre");

// The opening piece: intro "Short musical intro", no_intro "No intro; main section first", solo
// "Open with instrumental solo", full_power "Full band from beat one"; anything else
// (preserve included) gives "".
std::string build_opening_style_guidance(std::string_view opening);

}  // namespace studio
