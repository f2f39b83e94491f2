/*
 * Checks trimSpace and equalFold on ordinary text, special case pairs and invalid bytes.
 */
#include "launcher-src/text.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t1.1.5\r\n"), "1.1.5");
  EXPECT_EQ(trimSpace("\u00a0\u30001.1.5\u2028"), "1.1.5");
  EXPECT_EQ(trimSpace(" a b "), "a b");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(trimSpace("\ufeff1.1.5"), "\ufeff1.1.5") << "a byte-order mark is not white space";
  // 0xFF decodes as invalid, which trimSpace treats as text, so just the space after it goes.
  EXPECT_EQ(trimSpace("\xff "), "\xff") << "invalid bytes are kept";
}

TEST(Text, EqualFoldIgnoresLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The unequal rows guard the limits of folding: accents are not dropped, U+0130 is not "i", a
  // prefix is not a match, and different invalid bytes stay different.
  const Case cases[] = {
      {R"(C:\Users\Anna\ZivurErored.EXE)", R"(c:\users\anna\zivurerored.exe)", true},
      {"ÄÖÜ", "äöü", true},
      {"STRAẞE", "straße", true},
      {"\u212a", "k", true},          // Kelvin sign
      {"ſ", "S", true},               // long s
      {"ΣΑΣ", "σας", true},           // final sigma
      {"ПРОЕКТ", "проект", true},
      {"Ŀ", "ŀ", true},
      {"ab", "abc", false},
      {"ä", "a", false},
      {"İ", "i", false},
      {"\xff", "\xfe", false},
      {"\xff", "\xff", true},
  };
  // The pair is printed because all rows share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace launcher
