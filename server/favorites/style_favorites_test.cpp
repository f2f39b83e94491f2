/*
 * Checks the three pure text helpers behind learned style favourites against tables of literal
 * inputs and results: finding the preset in a prompt, capitalising runs of letters, and building a
 * name of limited length. No route, database or server is involved, so a failure points at the
 * text rules themselves.
 */
#include "favorites/style_favorites.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace studio {
namespace {

// Each prompt carries words around the style, so the match must work inside a sentence and in any
// letter case.
TEST(LearnedStylePreset, UsesThePresetSpellingElseCapitalisesTheKey) {
  const struct {
    std::string_view prompt;
    std::string_view preset;
  } cases[] = {
      {"Progressive metal with odd meters and clean vocals", "Progressive Metal"},
      {"a smooth r&b groove with neo soul keys", "Neo-Soul"},  // the longer key wins
      {"late night R&B, warm bass", "R&B"},
      {"dusty old school hip hop with vinyl crackle", "Old School Hip-Hop"},
      {"rolling liquid dnb", "Liquid DnB"},
      {"glitchy IDM textures", "IDM"},
      {"Folk / Viking Metal battle hymn", "Folk / Viking Metal"},
      // Catalogue styles without a preset of their own.
      {"Melodic Death Metal, dark story", "Melodic Death Metal"},
      {"hip hop beat with a jazzy sample", "Hip Hop"},
      // No style recognised.
      {"eine ruhige Melodie am Abend", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(learned_style_preset(c.prompt), c.preset) << c.prompt;
}

// A digit or sign ends a run, so the s of "80s" starts a new one and becomes "S", while the ä in
// "bärenstark" continues its run.
TEST(CapitalizeLetterRuns, StartsEveryRunOfLettersUpperCaseAndLowersTheRest) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"melodic death metal", "Melodic Death Metal"},
      {"hip-hop", "Hip-Hop"},
      {"r&b", "R&B"},
      {"DRUM & BASS", "Drum & Bass"},
      {"post-punk 80s", "Post-Punk 80S"},
      {"bärenstark", "Bärenstark"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize_letter_runs(c.text), c.expected) << c.text;
}

TEST(LearnedFavoriteName, PrefixesTheTrimmedTitleAndCutsTheWholeToEightyCharacters) {
  EXPECT_EQ(learned_favorite_name("  Meine Prog-Metal-Produktion \n"), "Lernprofil – Meine Prog-Metal-Produktion");
  // Umlauts are two bytes each: a byte cut would leave 80 bytes and could split one.
  const std::string long_title(100, 'a');
  // The prefix takes 13 of the 80 characters, which leaves 67 for the title; here the cut falls
  // among the closing umlauts.
  const std::string umlaut_title = "Überlänge " + std::string(40, 'x') + "äöüäöüäöüäöüäöüäöüäöüäöü";
  for (const std::string& title : {long_title, umlaut_title}) {
    const std::string name = learned_favorite_name(title);
    EXPECT_EQ(code_point_length(name), MAX_FAVORITE_NAME_CHARS) << title;
    EXPECT_EQ(name, cut_code_points("Lernprofil – " + title, MAX_FAVORITE_NAME_CHARS));
  }
}

}  // namespace
}  // namespace studio
