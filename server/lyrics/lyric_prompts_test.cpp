/*
 * Pins the wording and order of both lyric prompts by splitting them back into paragraphs and
 * comparing them by index. One brief with every field filled shows all optional paragraphs, and
 * sparse ones show what is left out or replaced. The last test ties the prompts to the defect
 * check, so the phrases the model is told to avoid and the phrases that get reported cannot drift
 * apart unnoticed.
 */
#include "lyrics/lyric_prompts.h"

#include "lyrics/lyric_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace studio {
namespace {

// Undoes the joining of the builders: "a\n\nb" gives "a" and "b". It relies on no paragraph
// holding a blank line itself. An empty paragraph would show up as an empty entry and shift the
// indexes after it.
std::vector<std::string> paragraphs_of(const std::string& text) {
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find("\n\n", start);
    // When no separator is left, the rest of the text is the last paragraph, so even an empty text
    // gives one entry.
    paragraphs.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return paragraphs;
    // Skips the two newline characters of the separator.
    start = end + 2;
  }
}

// Every field is set, so no optional paragraph is missing. The German texts beside the language
// "en" show that the builders insert them untranslated.
LyricsBrief full_brief() {
  return {.prompt = "dunkle Ballade über einen Umzug",
          .style_preset = "Melodic Death Metal",
          .language = "en",
          .vocal_gender = "female",
          .vocal_style = "growl",
          .title = "Letzte Fähre",
          .theme = "eine Fährfrau verlässt ihre Insel"};
}

TEST(LyricsCreationQuery, BuildsTheParagraphsInOrder) {
  const auto paragraphs = paragraphs_of(build_lyrics_creation_query(full_brief()));
  // The count is 5 opening paragraphs, 9 of guidance, the output rule, the title and the subject.
  // ASSERT rather than EXPECT, because a shorter result would make the indexing below run past the
  // end.
  ASSERT_EQ(paragraphs.size(), 17u);
  EXPECT_EQ(paragraphs[0], "Write a complete original song as a believable human story, not as generic mood poetry.");
  EXPECT_EQ(paragraphs[1], "Musical genre and emotional frame: Melodic Death Metal, dunkle Ballade über einen Umzug.");
  EXPECT_EQ(paragraphs[2], "Write every sung line in English; do not switch language or insert English filler.");
  EXPECT_EQ(paragraphs[3],
            "The selected lead vocalist is female; write a natural, believable register and phrasing for that "
            "vocalist and the chosen genre.");
  EXPECT_EQ(paragraphs[4],
            "Vocal delivery requirement: guttural growls with clear rhythmic consonants. Make the performance "
            "clearly audible in the section structure; do not replace it with generic pop singing.");
  EXPECT_EQ(paragraphs[14],
            "Return only the song title and complete lyrics. No explanation, no production notes and no commentary.");
  EXPECT_EQ(paragraphs[15], "Song title or central phrase: Letzte Fähre. It must fit the story naturally.");
  EXPECT_EQ(paragraphs[16],
            "Required story subject: eine Fährfrau verlässt ihre Insel. Stay faithful to this subject from beginning "
            "to end.");
}

// The missing title drops one paragraph, while the missing theme only swaps its text, hence 16
// instead of 17. The code "xx" has no language name and appears as it is.
TEST(LyricsCreationQuery, WithoutPresetTitleOrThemeAndForAReferenceVoice) {
  const LyricsBrief brief{.prompt = "Sommerpop", .language = "xx", .vocal_gender = "reference", .vocal_style = "genre"};
  const auto paragraphs = paragraphs_of(build_lyrics_creation_query(brief));
  ASSERT_EQ(paragraphs.size(), 16u);
  EXPECT_EQ(paragraphs[1], "Musical genre and emotional frame: Sommerpop.");
  EXPECT_EQ(paragraphs[2], "Write every sung line in xx; do not switch language or insert English filler.");
  EXPECT_EQ(paragraphs[3],
            "The selected lead vocalist is the supplied reference voice; preserve its timbre, identity and natural "
            "register while writing phrasing suited to the chosen genre.");
  EXPECT_NE(paragraphs[4].find("follow the authentic vocal performance of the selected genre"), std::string::npos);
  EXPECT_EQ(paragraphs[15],
            "Invent one distinctive, plausible everyday or life-changing human event that fits the genre. Do not "
            "default to generic darkness, battle, destiny or inner-fire imagery.");
}

TEST(LyricsReviewPrompt, BuildsTheParagraphsInOrder) {
  const auto paragraphs = paragraphs_of(build_lyrics_review_prompt(full_brief()));
  ASSERT_EQ(paragraphs.size(), 14u);
  EXPECT_EQ(paragraphs[0],
            "Act as a strict human song editor. This is the second, independent quality-control pass, not a new "
            "free-style generation.");
  EXPECT_EQ(paragraphs[1], "Required sung language: English only.");
  EXPECT_EQ(paragraphs[2],
            "Selected lead vocalist: female; preserve this vocal identity and a natural register suited to the "
            "selected genre.");
  // The growl wording lacks the "clear" of the creation query, which shows that the review uses
  // its own column of the table.
  EXPECT_EQ(paragraphs[3],
            "Required vocal delivery: guttural growls with rhythmic consonants. Preserve this delivery in the "
            "reviewed lyrics; do not normalize it into generic pop singing.");
  EXPECT_EQ(paragraphs[4], "Genre: Melodic Death Metal, dunkle Ballade über einen Umzug.");
  EXPECT_EQ(paragraphs[5], "Required story subject: eine Fährfrau verlässt ihre Insel.");
  EXPECT_EQ(paragraphs[12],
            "Return only the corrected complete lyrics. Do not include a critique, checklist, explanations, markdown "
            "fences or production notes.");
  EXPECT_EQ(paragraphs[13], "Keep the title/central phrase aligned with the story: Letzte Fähre.");

  // Without a title the last paragraph is gone, which leaves 13.
  const LyricsBrief plain{.prompt = "Pop", .language = "de", .vocal_gender = "reference", .vocal_style = "whisper"};
  const auto short_form = paragraphs_of(build_lyrics_review_prompt(plain));
  ASSERT_EQ(short_form.size(), 13u);
  EXPECT_EQ(short_form[1], "Required sung language: German only.");
  EXPECT_EQ(short_form[2],
            "Selected lead vocalist: supplied reference voice; preserve its timbre, identity and natural register "
            "while matching the selected genre.");
  // The colon and the full stop belong to the surrounding sentence, so this match shows that the
  // whole phrase was inserted between them.
  EXPECT_NE(short_form[3].find(": close-miked breathy whispered singing."), std::string::npos);
  EXPECT_EQ(short_form[4], "Genre: Pop.");
  EXPECT_NE(short_form[5].find("draft"), std::string::npos) << short_form[5];
}

// The phrases the prompts tell the model to avoid are the ones the defect check looks for: a
// phrase named in a prompt but missing from the check would slip through unrepaired.
TEST(LyricsPrompts, NameStockPhrasesTheDefectCheckFinds) {
  // "fading echoes" has to stay last, because the loop expects exactly the last entry to be absent
  // from the review prompt.
  const std::vector<std::string> named = {
      "echoes in the night", "shadows of the past", "broken wings", "silent screams",
      "fire inside",         "chains of fate",      "rise above",   "endless darkness",
      "lost in the storm",   "whispers of destiny", "eternal flames", "fading echoes",
  };
  // The brief's own texts contain none of the phrases, so a hit can only come from the fixed
  // guidance.
  const std::string brief = build_lyrics_creation_query(full_brief());
  const std::string review = build_lyrics_review_prompt(full_brief());
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_NE(brief.find(named[i]), std::string::npos) << named[i];
    // The review prompt names all but the last one.
    EXPECT_EQ(review.find(named[i]) != std::string::npos, i + 1 < named.size()) << named[i];
    // A phrase on its own is a single line and cannot be a repeated one, so any issue found here
    // is the stock phrase.
    EXPECT_FALSE(lyric_quality_issues(named[i]).empty()) << named[i];
  }
}

}  // namespace
}  // namespace studio
