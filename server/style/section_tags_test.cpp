/*
 * Pins the exact text that the header classifier and the two lyric passes produce. The classifier
 * is checked on bare labels, each pass on its own with short lyrics, and the last test feeds the
 * output of the style pass into the natural delivery pass, the order in which they are meant to
 * run. The tests share no mutable state, and cues are compared literally, so a changed comma or
 * blank fails here.
 */
#include "style/section_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace studio {
namespace {

constexpr std::string_view CLOSING_OUTRO =
    "[Outro - final vocal phrase eases down naturally, gentle breath and unforced release; let the "
    "last note decay]";

// Several labels contain the word of another kind: "Vorrefrain" holds "refrain", "Final Chorus"
// holds "chorus". The narrower kind has to win, or a pre-chorus or final chorus would get the
// plain chorus cue.
TEST(SectionKind, ReadsEnglishAndGermanLabels) {
  const std::vector<std::pair<std::string, SectionKind>> cases = {
      {"Verse 1", SectionKind::Verse},
      {"Pre-Chorus", SectionKind::PreChorus},
      {"PRECHORUS", SectionKind::PreChorus},
      {"Chorus 2 - male vocalist, hook", SectionKind::Chorus},
      {"Final Chorus", SectionKind::FinalChorus},
      {"Bridge", SectionKind::Bridge},
      {"Outro", SectionKind::Outro},
      {"Intro", SectionKind::Intro},
      {"Instrumental Break", SectionKind::Instrumental},
      {"Interlude", SectionKind::Interlude},
      {"Strophe 2", SectionKind::Verse},
      {"Refrain", SectionKind::Chorus},
      {"Vorrefrain", SectionKind::PreChorus},
      {"Pre-Refrain", SectionKind::PreChorus},
      {"Finaler Refrain", SectionKind::FinalChorus},
      {"Brücke", SectionKind::Bridge},
      {"Zwischenspiel", SectionKind::Interlude},
      {"Schluss", SectionKind::Outro},
      {"Strophenende", SectionKind::Other},  // a German word only counts as a whole word
      {"call and response", SectionKind::Other},
      {"Solo", SectionKind::Other},
  };
  for (const auto& [label, kind] : cases) EXPECT_EQ(section_kind(label), kind) << label;
}

TEST(StyleVocalTags, TagsEachSectionHeaderWithTheStyleDelivery) {
  // The example of the product description, then a full song with every kind of header.
  EXPECT_EQ(apply_style_vocal_tags("[Verse 1]", "pop", "male", "genre"),
            "[Verse 1 - male vocalist, clear intimate conversational pop singing]");

  // The blanks before [Intro] and the final line break lie at the edges of the lyrics and go with
  // the trim. Those around [Bridge] lie inside and must survive.
  const std::string lyrics =
      "\n  [Intro]\n[Verse 1]\nErste Zeile\n\n[Pre-Chorus]\nSteigt an\n[Chorus]\nRefrainzeile\n"
      "  [Bridge]  \nLeise\n[Final Chorus]\nLetzte\n[Outro]\nAus\n";
  // Note that [Intro] gets no cue, that the final chorus repeats the chorus phrase with
  // "full-intensity" in front, and that no "[call and response]" follows the chorus, so this style
  // is not among those that get it.
  EXPECT_EQ(
      apply_style_vocal_tags(lyrics, "Heavy Metal", "female", "genre"),
      "[Intro]\n"
      "[Verse 1 - female vocalist, gritty chest-voice rock singing]\nErste Zeile\n\n"
      "[Pre-Chorus - female vocalist, building vocal intensity]\nSteigt an\n"
      "[Chorus - female vocalist, soaring high belted rock vocals]\nRefrainzeile\n"
      "  [Bridge - female vocalist, restrained low rock singing]  \nLeise\n"
      "[Final Chorus - female vocalist, full-intensity soaring high belted rock vocals]\nLetzte\n"
      "[Outro - female vocalist, fading restrained vocal delivery]\nAus");
}

TEST(StyleVocalTags, AdaptsRegisterExceptForAReferenceVoice) {
  // One profile, three voices: "high-tenor" becomes "bright upper-register female voice" for a
  // female singer and "high-tenor male voice" for a male one, while the reference voice keeps the
  // bare "high-tenor".
  EXPECT_EQ(
      apply_style_vocal_tags("[Verse]", "Power Metal", "female", "genre"),
      "[Verse - female vocalist, clear agile bright upper-register female voice melodic singing "
      "over fast galloping riffs]");
  EXPECT_EQ(apply_style_vocal_tags("[Verse]", "Power Metal", "male", "genre"),
            "[Verse - male vocalist, clear agile high-tenor male voice melodic singing over fast "
            "galloping riffs]");
  EXPECT_EQ(
      apply_style_vocal_tags("[Verse]", "Power Metal", "reference", "genre"),
      "[Verse - reference vocalist, clear agile high-tenor melodic singing over fast galloping "
      "riffs]");
}

TEST(StyleVocalTags, KeepsExistingCuesAndExtendsLabelsWithADash) {
  // Running the pass twice changes nothing.
  const std::string once =
      apply_style_vocal_tags("[Verse]\nx\n[Chorus]\ny", "Pop", "male", "genre");
  // The first run also added "[call and response]" after the chorus, so equality shows that
  // neither the cues nor that line are added a second time.
  EXPECT_EQ(apply_style_vocal_tags(once, "Pop", "male", "genre"), once);
  // The label already has " - ", so the cue joins with ", " instead of a second dash. The vocal
  // style "clean" supplies the phrase here in place of the chorus phrase of Pop.
  EXPECT_EQ(apply_style_vocal_tags("[Chorus - big hook]", "Pop", "male", "clean"),
            "[Chorus - big hook, male vocalist, open sustained clean belting with clear pitch]");
}

TEST(StyleVocalTags, AddsCallAndResponseAfterTheFirstChorusOnly) {
  const std::string lyrics = "[Verse]\na\n[Chorus]\nb\n[Chorus]\nc";
  const std::string tagged = apply_style_vocal_tags(lyrics, "Pop", "male", "genre");
  EXPECT_EQ(tagged,
            "[Verse - male vocalist, clear intimate conversational pop singing]\na\n"
            "[Chorus - male vocalist, confident melodic belting with clean harmonies]\n"
            "[call and response]\nb\n"
            "[Chorus - male vocalist, confident melodic belting with clean harmonies]\nc");
  // An explicit vocal style, or a style outside the list, gets none.
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Pop", "male", "clean").find("[call and response]"),
            std::string::npos);
  // "Synthpop" ends in "pop" and still gets no such line, so the style list must not be matched by
  // mere containment.
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Synthpop", "male", "genre").find("[call and response]"),
            std::string::npos);
  // An existing cue line is not doubled.
  EXPECT_EQ(apply_style_vocal_tags("[Chorus]\n [Call And Response] \nb", "Pop", "male", "genre"),
            "[Chorus - male vocalist, confident melodic belting with clean harmonies]\n"
            " [Call And Response] \nb");
}

// The first input uses "\r\n" and comes out with "\n" alone. In the last one the cue line goes
// above [Intro], because an intro does not count as a sung section.
TEST(StyleVocalTags, UntaggedAndGermanLyrics) {
  // Plain lyrics gain a leading cue line with the verse delivery.
  EXPECT_EQ(
      apply_style_vocal_tags("Zeile eins\r\nZeile zwei", "Trap", "female", "genre"),
      "[female vocalist, syncopated melodic rap with controlled slides]\nZeile eins\nZeile zwei");
  // German section words are tagged like their English counterparts; no leading line is needed.
  EXPECT_EQ(
      apply_style_vocal_tags("[Strophe 1]\nZeile\n[Refrain]\nHook", "Soul", "male", "genre"),
      "[Strophe 1 - male vocalist, warm heartfelt gospel-tinged singing]\nZeile\n"
      "[Refrain - male vocalist, powerful soaring soulful belting]\n[call and response]\nHook");
  // Headers that name no sung section do not count as sections.
  EXPECT_EQ(apply_style_vocal_tags("[Intro]\nla", "Pop", "male", "genre"),
            "[male vocalist, clear intimate conversational pop singing]\n[Intro]\nla");
}

TEST(StyleVocalTags, StylesWithoutProfile) {
  const std::string lyrics = "  [Verse]\nZeile  ";
  // Instrumental style without a singing word: unchanged (only trimmed).
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Techno", "male", "genre"), "[Verse]\nZeile");
  // Asking for vocals, or a sung style without profile, gives the free-form delivery.
  const std::string free_form =
      "[Verse - male vocalist, genre-authentic lead phrasing, preserve the vocal tone described by "
      "the user, clear diction and natural register]\nZeile";
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Techno mit Gesang", "male", "genre"), free_form);
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Hip Hop", "male", "genre"), free_form);
  // An explicit vocal style always has a profile; an unknown one leaves the lyrics alone.
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Hip Hop", "male", "whisper"),
            "[Verse - male vocalist, close-miked breathy whispered singing]\nZeile");
  EXPECT_EQ(apply_style_vocal_tags(lyrics, "Hip Hop", "male", "opera"), "[Verse]\nZeile");
  // Text of blanks alone is empty after the trim and must stay so, rather than gain the leading
  // cue line that other lyrics without headers get.
  EXPECT_EQ(apply_style_vocal_tags(" \n\t", "Pop", "male", "genre"), "");
}

TEST(NaturalDeliveryTags, AddsBreathPerSectionAndAClosingOutro) {
  // The word "phrasing" in the chorus label keeps the breath cue off that header, while the verse
  // gets it. The song ends on the chorus, a sung section, so the closing outro follows.
  EXPECT_EQ(apply_natural_vocal_delivery_tags("[Verse 1]\na\nb\n[Chorus - hook phrasing]\nc"),
            "[Verse 1, human phrasing with natural breaths between phrases]\na\nb\n"
            "[Chorus - hook phrasing]\nc\n\n" +
                std::string(CLOSING_OUTRO));
  // An outro is extended (unless it already speaks of its ending) and never doubled.
  EXPECT_EQ(apply_natural_vocal_delivery_tags("[Verse]\na\n[Outro]\nb"),
            "[Verse, human phrasing with natural breaths between phrases]\na\n"
            "[Outro, relaxed final vocal phrase, natural breath and gentle note release]\nb");
  EXPECT_EQ(apply_natural_vocal_delivery_tags("[Outro - let it Decay]\nb"),
            "[Outro - let it Decay]\nb");
}

TEST(NaturalDeliveryTags, ClosingOutroDependsOnTheLastSection) {
  // The leading "\n\n" makes the suffix test cover the empty line as well. The constant is turned
  // into a std::string because a literal cannot be joined to a string_view with +.
  const std::string outro = "\n\n" + std::string(CLOSING_OUTRO);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Verse]\na\n[Chorus]\nb\n[Instrumental]", false},  // ends on an instrumental break
      {"[Verse]\na\n[Zwischenspiel]", false},              // German interlude
      {"[Instrumental]\n[Chorus]\nb", true},               // ends on a sung section
      {"[Strophe]\na", true},
      {"nur Text ohne Abschnitte", true},                 // no recognised sections at all
      {"[Intro]\nla la", false},                          // recognised, nothing sung
      {"[Verse]\na\n[Outro]\nb\n[Instrumental]", false},  // an outro exists
  };
  for (const auto& [lyrics, gets_outro] : cases) {
    const std::string tagged = apply_natural_vocal_delivery_tags(lyrics);
    // The size check must come first: for a text shorter than the outro, such as "[Intro]\nla la",
    // the unsigned subtraction would wrap and compare would throw out_of_range.
    const bool ends_with_outro =
        tagged.size() >= outro.size() &&
        tagged.compare(tagged.size() - outro.size(), outro.size(), outro) == 0;
    EXPECT_EQ(ends_with_outro, gets_outro) << lyrics;
  }
  EXPECT_EQ(apply_natural_vocal_delivery_tags("   "), "");
}

TEST(LyricTagPasses, PlainLyricsGetALeadingCueAndTheStandardOutro) {
  const std::string tagged = apply_natural_vocal_delivery_tags(apply_style_vocal_tags(
      "Ich geh durch die Stadt\nund denk an dich", "Pop", "female", "genre"));
  // The cue line added by the first pass has brackets but names no section. The second pass thus
  // adds no breath cue to it and treats the song as one without sections, which gets the outro.
  EXPECT_EQ(tagged,
            "[female vocalist, clear intimate conversational pop singing]\n"
            "Ich geh durch die Stadt\nund denk an dich\n\n" +
                std::string(CLOSING_OUTRO));
}

}  // namespace
}  // namespace studio
