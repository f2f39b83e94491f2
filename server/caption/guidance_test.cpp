/*
 * Pins the exact wording of the guidance builders, because their output is compared as whole
 * strings and a single changed comma fails a test. Most tests start from with_style(), change a
 * few settings fields and call one builder. The tests of the compact forms mostly feed them real
 * builder output, so a reworded builder phrase can also break the shortening step that searches
 * for it. The expected texts show two general rules: parts are separated by semicolons, and an
 * empty result means that there is nothing to say.
 */
#include "caption/guidance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace studio {
namespace {

// Fields other than the style keep the defaults of GuidanceSettings, so changing a default can
// alter the expected texts of many tests at once.
GuidanceSettings with_style(std::string style_preset) {
  GuidanceSettings settings;
  settings.style_preset = std::move(style_preset);
  return settings;
}

// With "alpha beta gamma", a limit of 10 ends exactly after "beta" and keeps both words, while a
// limit of 8 would leave "alpha be" and therefore falls back to "alpha". A cut inside a word is
// accepted only when there is no earlier boundary to fall back to.
TEST(TrimCaptionPiece, CutsAtWordBoundariesCountingCharacters) {
  struct Case {
    std::string text;
    int max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  Hello,\n  world. ", 100, "Hello, world"},
      {"alpha beta gamma", 10, "alpha beta"},  // the space right after the limit still counts
      {"alpha beta gamma", 8, "alpha"},
      {"Supercalifragilistic", 5, "Super"},  // one long word is cut hard
      {"abc, def", 4, "abc"},                // separators left at the cut are stripped
      {"— – Tempo — schnell — ", 100, "Tempo — schnell"},
      // Twelve characters but sixteen bytes: the limit counts characters.
      {"Grüße über Äcker", 11, "Grüße über"},
      {"Grüße über Äcker", 16, "Grüße über Äcker"},
      {"anything", 0, ""},
      {"anything", -3, ""},
  };
  for (const Case& c : cases) {
    const std::string trimmed = trim_caption_piece(c.text, c.max);
    EXPECT_EQ(trimmed, c.expected) << c.text << " / " << c.max;
    // A negative limit cast to std::size_t would become a huge number and the check would prove
    // nothing. The limits 0 and -3 are covered by the comparison with the empty text.
    if (c.max > 0) {
      EXPECT_LE(code_point_length(trimmed), static_cast<std::size_t>(c.max));
    }
  }
}

// Phrases are added from the left while the joined text still fits. "alpha, beta" has 11
// characters, so it fits limits of 12 and 11, but ", gamma" would bring it to 18. Blanks around
// phrases and empty phrases do not count, since the text is rejoined with ", ". If the first
// phrase is too long the result is empty, even when a later one such as "x" would fit.
TEST(CompactProfilePhrase, KeepsWholeLeadingPhrasesOnly) {
  EXPECT_EQ(compact_profile_phrase("a, bb, ccc", 100), "a, bb, ccc");
  EXPECT_EQ(compact_profile_phrase("alpha, beta, gamma", 12), "alpha, beta");
  EXPECT_EQ(compact_profile_phrase(" alpha ,beta,, gamma ", 11), "alpha, beta");
  EXPECT_EQ(compact_profile_phrase("verylongphrase, x", 5), "");
  EXPECT_EQ(compact_profile_phrase("ein überlanger Satz ohne Komma", 20), "");
  EXPECT_EQ(compact_profile_phrase("äöü, ß", 6), "äöü, ß");  // six characters, nine bytes
  EXPECT_EQ(compact_profile_phrase("", 10), "");
}

// Each band includes its lower edge: 19 is still the first word and 20 is the second. Plain
// division would give index 5 for the value 100, one past the last word, so the top value has to
// stay in the last band. Values outside 0 to 100 take the nearest end.
TEST(LevelChoice, FiveBandsOfTwenty) {
  const std::array<std::string_view, 5> words = {"a", "b", "c", "d", "e"};
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "a"},  {19, "a"}, {20, "b"}, {39, "b"},  {40, "c"}, {59, "c"},
      {60, "d"}, {79, "d"}, {80, "e"}, {100, "e"}, {-5, "a"}, {250, "e"}};
  for (const auto& [value, word] : cases) EXPECT_EQ(level_choice(value, words), word) << value;
}

// Codes are matched without regard to case or surrounding blanks. An empty code means German,
// whereas "unknown" leaves the choice open, and a code without an entry, such as "nl", comes back
// as it is.
TEST(LyricsLanguageName, KnownCodesEmptyAndOthers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de", "German"},     {" EN ", "English"},
      {"Es", "Spanish"},    {"fr", "French"},
      {"it", "Italian"},    {"ja", "Japanese"},
      {"pt", "Portuguese"}, {"unknown", "the most suitable language"},
      {"", "German"},       {"nl", "nl"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(lyrics_language_name(code), name) << code;
}

// The text also contains the shorter style name "Death Metal", so this fails if the search stops
// at a shorter match. The words after the comma do not reach the result.
TEST(GenreGuidance, LongestKeyWithItsSignature) {
  EXPECT_EQ(build_genre_guidance("Melodic Death Metal, dark story"),
            "Melodic Death Metal: harmonized minor-key lead guitars, melodic tremolo riffs and low "
            "chugging rhythms");
  EXPECT_EQ(build_genre_guidance("ein Lied ohne Stil"), "");
}

// Heavy Metal and Pop run with the same settings, so the differences come from the style alone:
// the guitar part, "no E-piano" and "organic intro" appear only for the metal style.
TEST(InstrumentGuidance, GuitarPartsOnlyForGuitarStyles) {
  EXPECT_EQ(
      build_instrument_guidance(with_style("Heavy Metal")),
      "Drums:65%; Guitar:60% saturated separate rhythm/lead + solo; Bass:80% thick punchy bass, "
      "kick distinct; Percussion:30%; E-piano:off; no E-piano; organic intro; user controls win");
  EXPECT_EQ(
      build_instrument_guidance(with_style("Pop")),
      "Drums:65%; Bass:80% thick punchy bass, kick distinct; Percussion:30%; E-piano:off; user "
      "controls win");

  // The values sit in different bands: a drive of 19 is just below the edge at 20 and reads
  // "clean", and a bass presence of 45 reads "defined". An E-piano presence of 50 turns the
  // instrument on, so the "no E-piano" phrase must not appear.
  GuidanceSettings settings = with_style("");
  settings.prompt = "Grunge mit dreckigem Sound";  // the context falls back to the prompt
  settings.guitar_role = "rhythm";
  settings.guitar_drive = 19;
  settings.bass_presence = 45;
  settings.epiano_presence = 50;
  EXPECT_EQ(
      build_instrument_guidance(settings),
      "Drums:65%; Guitar:19% clean rhythm guitar + fills; Bass:45% defined bass, kick distinct; "
      "Percussion:30%; E-piano:soft Rhodes; user controls win");
  // An explicit style text wins over the request's fields.
  EXPECT_EQ(build_instrument_guidance(settings, "Techno").find("Guitar:"), std::string::npos);
}

// Labels and percentages must survive the shortening, because they carry the user's mix. Filler
// such as "kick distinct" is dropped, "organic intro" becomes "guitar-bass intro" and "user
// controls win" becomes "mix wins".
TEST(InstrumentGuidance, CompactFormKeepsValuesAndDropsFiller) {
  GuidanceSettings settings = with_style("Heavy Metal");
  EXPECT_EQ(
      compact_instrument_guidance(build_instrument_guidance(settings), "Heavy Metal"),
      "Drums:65%; Guitar:60% saturated separate rhythm/lead + solo; Bass:80% thick punchy bass; "
      "Percussion:30%; E-piano:off; no E-piano; guitar-bass intro; mix wins");
  // The lead role shortens the guitar phrase to "rhythm/lead", a bass presence of 5 falls into the
  // lowest wording, and with the E-piano featured both "no E-piano" and the intro phrase
  // disappear.
  settings.guitar_role = "lead";
  settings.bass_presence = 5;
  settings.epiano_presence = 90;
  EXPECT_EQ(compact_instrument_guidance(build_instrument_guidance(settings), "Heavy Metal"),
            "Drums:65%; Guitar:60% saturated rhythm/lead; Bass:5% subtle bass; Percussion:30%; "
            "E-piano:featured Rhodes; mix wins");
  // Without a guitar part the piece is only trimmed.
  const std::string pop = build_instrument_guidance(with_style("Pop"));
  // The piece has no edge characters to strip, so it must come back unchanged, including "kick
  // distinct" and "user controls win".
  EXPECT_EQ(compact_instrument_guidance(pop, "Pop"), pop);
}

// The closing phrase depends on the style: amp transients for metal, layers and artifacts for
// electronic music, natural decay for jazz.
TEST(PerformanceGuidance, WordingFollowsTheKindOfMusic) {
  EXPECT_EQ(
      build_performance_guidance(with_style("Heavy Metal")),
      "Recorded electric guitar, miked amp/cab, clear pick attack, string bends; no synthetic "
      "guitar; separate rhythm/lead, audible solo; live timing, human dynamics; organic amp "
      "transients");
  EXPECT_EQ(build_performance_guidance(with_style("Techno")),
            "natural phrasing and expressive dynamics; clean transients, coherent layers and "
            "controlled high-frequency artifacts");
  // The band feel replaces the phrase about timing, while the sound phrase still follows the
  // style.
  GuidanceSettings jazz = with_style("Jazz");
  jazz.band_feel = "tight";
  EXPECT_EQ(
      build_performance_guidance(jazz),
      "tight live timing, not rigidly quantized; clear acoustic transients and natural decay");
  // With all three switches off the result must be truly empty, without a leftover separator.
  GuidanceSettings off = with_style("Heavy Metal");
  off.guitar_realism = off.human_performance = off.natural_sound = false;
  EXPECT_EQ(build_performance_guidance(off), "");
}

// The compact form keeps a single idea from the full text. Metal with the default feel is reduced
// to its timing, the "live" feel to its dynamics, and a text with only one part passes through
// unchanged.
TEST(PerformanceGuidance, CompactForm) {
  EXPECT_EQ(compact_performance_guidance(build_performance_guidance(with_style("Heavy Metal"))),
            "human timing variation");
  GuidanceSettings live = with_style("Heavy Metal");
  live.band_feel = "live";
  EXPECT_EQ(compact_performance_guidance(build_performance_guidance(live)),
            "natural player dynamics");
  EXPECT_EQ(compact_performance_guidance(build_performance_guidance(with_style("Techno"))),
            "natural phrasing and expressive dynamics");
  EXPECT_EQ(compact_performance_guidance("clear acoustic transients and natural decay"),
            "clear acoustic transients and natural decay");
  EXPECT_EQ(compact_performance_guidance(""), "");
}

TEST(VocalGuidance, IdentityAndLanguage) {
  struct Case {
    std::string style;
    std::string gender;
    std::string vocal_style;
    bool voice_profile;
    std::string language;
    std::string expected;
  };
  // With the vocal style "genre" the harsh technique comes from the music style, and any other
  // value names the technique directly. A voice profile replaces the gender word and also
  // suppresses the technique derived from the genre, but not an explicit one such as "growl". Both
  // "unknown" and "nl" give "one consistent language", although lyrics_language_name() returns
  // "nl" unchanged.
  const std::vector<Case> cases = {
      {"Pop", "male", "genre", false, "de",
       "Vocals: male lead voice; German only; natural phrasing"},
      {"Death Metal", "female", "genre", false, "de",
       "Vocals: female harsh low growls; German only; natural phrasing"},
      {"Black Metal", "male", "genre", false, "en",
       "Vocals: male harsh high shrieks; English only; natural phrasing"},
      {"Thrash Metal", "male", "genre", false, "ja",
       "Vocals: male harsh shouted vocals; Japanese only; natural phrasing"},
      {"Funeral Doom", "male", "genre", false, "de",  // harsh verse, but no metal key
       "Vocals: male lead voice; German only; natural phrasing"},
      {"Pop", "female", "whisper", false, "EN",
       "Vocals: female breathy whispered singing; English only; natural phrasing"},
      {"Pop", "female", "growl", true, "unknown",
       "Vocals: reference voice identity with guttural growled vocals; one consistent language; "
       "natural phrasing"},
      {"Death Metal", "male", "genre", true, "nl",
       "Vocals: reference voice identity; one consistent language; natural phrasing"},
  };
  for (const Case& c : cases) {
    GuidanceSettings settings = with_style(c.style);
    settings.vocal_gender = c.gender;
    settings.vocal_style = c.vocal_style;
    settings.has_voice_profile = c.voice_profile;
    settings.language = c.language;
    EXPECT_EQ(build_vocal_guidance(settings), c.expected) << c.style;
  }
  // Either flag alone must silence the vocal text: one song has no singing, the other keeps the
  // singing it already has.
  GuidanceSettings instrumental = with_style("Pop");
  instrumental.instrumental = true;
  EXPECT_EQ(build_vocal_guidance(instrumental), "");
  GuidanceSettings original = with_style("Pop");
  original.keep_original_vocal = true;
  EXPECT_EQ(build_vocal_guidance(original), "");
}

// The result has up to three parts in a fixed order: amplifier texture, playing technique of the
// style, and gain.
TEST(StyleGuitarGuidance, TextureTechniqueAndGain) {
  EXPECT_EQ(
      build_style_guitar_guidance("Heavy Metal", 60, ""),
      "modern amp/cab texture; mic'd tube-amp cabinet guitars, natural pick and fret noise; gain "
      "saturated");
  EXPECT_EQ(
      build_style_guitar_guidance("Death Metal", 100, "vintage_crunch"),
      "vintage valve amp; palm-muted chromatic chugs, tremolo picking, blast-beat riffs; gain "
      "high gain");
  // Without a drive value the gain part is left out. The texture name is matched after trimming
  // and without regard to case.
  EXPECT_EQ(build_style_guitar_guidance("Folk", std::nullopt, " Analog_Fuzz "),
            "analog fuzz pedal; natural acoustic guitar fingerpicking");
  // A drive of 0 is a real value and gives "gain clean", unlike the missing drive above.
  EXPECT_EQ(
      build_style_guitar_guidance("Country", 0, "glass"),
      "modern high-gain cab; bright clean amp tone, articulate picked electric fills; gain clean");
  // A style without a guitar technique gives nothing at all, even when a drive is set.
  EXPECT_EQ(build_style_guitar_guidance("Pop", 60, ""), "");
}

TEST(StyleVocalGuidance, CuesProfilesAndExplicitStyles) {
  struct Case {
    std::string style;
    std::string gender;
    std::string vocal_style;
    std::string expected;
  };
  // The gender changes more than the opening words: Doom Metal has a baritone verse for a
  // reference voice but a lower-register female verse for "female". Techno alone gives no vocal
  // text, while the same style with "Gesang" in it gets the generic phrases.
  const std::vector<Case> cases = {
      {"Melodic Death Metal", "male", "genre",
       "male-fronted harsh vocals: verse articulated mid-low growls; chorus melodic sustained "
       "growls "
       "answering twin leads"},
      {"Black Metal", "reference", "genre",
       "reference-voice harsh vocals: verse raw high rasping shrieks; chorus long sustained "
       "black-metal shrieks"},
      {"Pop", "female", "genre",
       "female lead vocals: verse clear intimate conversational pop singing; chorus confident "
       "melodic belting with clean harmonies"},
      {"Doom Metal", "female", "genre",
       "female lead vocals: verse mournful lower-register female voice singing; chorus sustained "
       "powerful lamenting vocals"},
      {"Doom Metal", "reference", "genre",
       "reference-voice vocals: verse mournful baritone singing; chorus sustained powerful "
       "lamenting vocals"},
      // An explicit style replaces the cues; a phrase longer than its limit is left out whole.
      {"Melodic Death Metal", "male", "clean",
       "male lead vocals: chorus open sustained clean belting with clear pitch; keep this vocal "
       "technique clearly audible"},
      // Both phrases of power metal exceed their limits.
      {"Power Metal", "female", "genre", ""},
      {"Techno", "male", "genre", ""},
      {"Techno mit Gesang", "male", "genre",
       "male lead vocals: verse genre-fit phrasing, preserve voice tone; chorus genre-fit chorus, "
       "not generic pop"},
  };
  // Several cases share a style, so the failure message prints all three inputs to identify the
  // one that broke.
  for (const Case& c : cases) {
    EXPECT_EQ(build_style_vocal_guidance(c.style, c.gender, c.vocal_style), c.expected)
        << c.style << " / " << c.gender << " / " << c.vocal_style;
  }
}

// "SOLO" shows that case is ignored. "preserve" and the empty text ask for no particular opening
// and therefore add no words.
TEST(OpeningGuidance, FourOpeningsAndNothingElse) {
  EXPECT_EQ(build_opening_style_guidance("intro"), "Short musical intro");
  EXPECT_EQ(build_opening_style_guidance("no_intro"), "No intro; main section first");
  EXPECT_EQ(build_opening_style_guidance("SOLO"), "Open with instrumental solo");
  EXPECT_EQ(build_opening_style_guidance("full_power"), "Full band from beat one");
  EXPECT_EQ(build_opening_style_guidance("preserve"), "");
  EXPECT_EQ(build_opening_style_guidance(""), "");
}

}  // namespace
}  // namespace studio
