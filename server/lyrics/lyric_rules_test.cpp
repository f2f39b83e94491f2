#include "lyrics/lyric_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace studio {
namespace {

TEST(SingableLyrics, NeedsTwoSungLinesWithSixWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Verse]\n(guitar solo)", false},
      {"[Verse 1]\n\n[Chorus]\n(Instrumental)\n", false},
      {"Ich laufe durch die Nacht\nund warte", true},  // 2 lines, 6 words
      {"Ich laufe durch\ndie Nacht", false},          // 5 words
      {"Ich laufe heute durch die ganze Nacht", false},  // one line only
      {"  [Chorus]  \n   eins zwei drei  \n\t\n(Echo)\nvier\u00a0fünf sechs", true},  // no-break space separates
      // Only a line wholly in brackets or parentheses is a direction.
      {"[Verse] eins zwei drei\n(vier fünf) sechs", true},
      {"", false},
  };
  for (const auto& [lyrics, singable] : cases) EXPECT_EQ(has_singable_lyric_content(lyrics), singable) << lyrics;
}

TEST(LyricQualityIssues, FindsStockPhrasesAsWholeWordsInAnyCase) {
  const std::string stock(STOCK_PHRASE_DEFECT);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Sie trägt Broken Wings durch die Stadt", true},
      {"BROKEN WING", true},
      {"unbroken wings", false},
      {"broken wingspan", false},
      {"echo in the night", false},
      {"Echoes in the night", true},
      {"TRÄNEN IM REGEN", true},
      {"Traenen im Regen", true},
      {"Die FLÜGEL DER FREIHEIT", true},
      {"Sturzflügel der Freiheit", false},
      // A letter after an umlaut-free phrase: with byte-based word boundaries "ü" would not count
      // as a letter and the compound would be taken for the phrase.
      {"Wir kämpfen gegen den Stromüberschuss", false},
      {"Wir schwimmen gegen den Strom.", true},
      {"schöne Welt: die welt steht still", true},
      {"Straße ohne Schatten", false},
  };
  for (const auto& [text, found] : cases) {
    const auto issues = lyric_quality_issues(text);
    EXPECT_EQ(issues == std::vector<std::string>{stock}, found) << text;
    if (!found) {
      EXPECT_TRUE(issues.empty()) << text;
    }
  }
}

TEST(LyricQualityIssues, FindsDuplicatedNeighbouringSungLines) {
  const std::string duplicate(DUPLICATE_LINE_DEFECT);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Ich gehe nach Hause\nich  GEHE nach hause ", true},
      // Blank lines and directions between them do not separate neighbours.
      {"Ich gehe nach Hause\n\n[Chorus]\n(Echo)\n  Ich gehe nach Hause", true},
      {"Straße im Regen\nSTRASSE im Regen", true},  // ß folds to ss
      {"Komm zurück\nKomm zurück", false},             // fewer than three words
      {"Ich gehe nach Hause\nund bleibe dort\nIch gehe nach Hause", false},
      {"[Chorus]\n[Chorus]\n[Chorus]", false},
  };
  for (const auto& [text, found] : cases) {
    const auto issues = lyric_quality_issues(text);
    EXPECT_EQ(issues == std::vector<std::string>{duplicate}, found) << text;
    if (!found) {
      EXPECT_TRUE(issues.empty()) << text;
    }
  }
  EXPECT_EQ(lyric_quality_issues("rise above it all\nRise above it all"),
            (std::vector<std::string>{std::string(STOCK_PHRASE_DEFECT), duplicate}));
}

TEST(LyricQualityIssues, MalformedTextIsCheckedWithoutFailing) {
  EXPECT_EQ(lyric_quality_issues("broken \xff wings\nbroken wings\xc3"),
            std::vector<std::string>{std::string(STOCK_PHRASE_DEFECT)});
}

TEST(LyricsLanguage, TrimsLowerCasesAndDefaultsToGerman) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" EN ", "en"}, {"", "de"}, {" \t ", "de"}, {"Xx", "xx"}, {"UNKNOWN", "unknown"},
  };
  for (const auto& [code, normalized] : cases) EXPECT_EQ(normalize_lyrics_language(code), normalized) << code;
}

}  // namespace
}  // namespace studio
