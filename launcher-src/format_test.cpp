/*
 * Checks the formatter by its exact output: values that fit their verbs, then wrong calls, then
 * quoting, and last the errors that errorf builds. The calls to format and errorf go through the
 * variadic templates, so the implicit FormatArg conversions are exercised together with the verbs.
 * The last test also looks behind the message at the cause and its code.
 */
#include "launcher-src/format.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(Format, VerbsFillTheirValues) {
  const Error error("Zugriff verweigert");
  struct Case {
    std::string got;
    std::string want;
  };
  // The format calls run while the table is built, so `got` already holds finished text. In the %q
  // row the backslash and both inner quotes each gain a backslash.
  const Case cases[] = {
      {format("%s und %s", "Text", std::string("Ordner")), "Text und Ordner"},
      {format("%d Fenster", 3), "3 Fenster"},
      {format("%d", -42L), "-42"},
      {format("%v|%v|%v", "a", 7, error), "a|7|Zugriff verweigert"},
      {format("%s", error), "Zugriff verweigert"},
      {format("x: %w", error), "x: Zugriff verweigert"},
      {format("%q", "C:\\a \"b\""), R"("C:\\a \"b\"")"},
      {format("100%% fertig"), "100% fertig"},
      {format("Datei (%s): %w", "C:\\ä.txt", error), "Datei (C:\\ä.txt): Zugriff verweigert"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A wrong call must still produce a readable line rather than crash or drop text.
TEST(Format, MisusedVerbsShowInPlace) {
  EXPECT_EQ(format("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(format("%s", 5), "%!s(int=5)");
  EXPECT_EQ(format("%w", "kein Fehler"), "%!w(string=kein Fehler)");
  // Values are used up from left to right, so the second %s is the one left without a value.
  EXPECT_EQ(format("%s und %s", "eins"), "eins und %!s(MISSING)");
  EXPECT_EQ(format("nur %s", "a", 3, "b"), "nur a%!(EXTRA int=3, string=b)");
  EXPECT_EQ(format("Ende %"), "Ende %!(NOVERB)");
}

TEST(Format, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The explicit length 5 keeps the zero byte and the "x" after it; built from the bare literal,
  // the string would end at "nul". The final \xc3 opens a two-byte sequence that never finishes,
  // so it is escaped as a single byte.
  const Case cases[] = {
      {"", R"("")"},
      {"..\\x", R"("..\\x")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"Grüße/ß", "\"Grüße/ß\""},
      {"\xff\xfe bad \xc3", R"("\xff\xfe bad \xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong "/"
      {"a\u00a0b\u200bc\u202e", R"("a\u00a0b\u200bc\u202e")"},
      {"\ufeffx", R"("\ufeffx")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.quoted;
}

TEST(Format, ErrorfKeepsTheWrappedErrorAsCause) {
  const Error missing("open C:\\x: nicht gefunden", ErrorCode::notFound);
  const Error outer = errorf("Datei fehlt: %s (%w)", "C:\\x", missing);
  EXPECT_EQ(outer.message(), "Datei fehlt: C:\\x (open C:\\x: nicht gefunden)");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), missing.message());
  // No code is passed to errorf here, so notFound can be found only through the wrapped error.
  EXPECT_TRUE(outer.is(ErrorCode::notFound));

  const Error twice = errorf("aussen: %w", outer);
  EXPECT_TRUE(twice.is(ErrorCode::notFound)) << "the code must survive every layer";

  // %v and %s copy the text but do not wrap, so the cause is gone.
  const Error flat = errorf("aussen: %v", missing);
  EXPECT_EQ(flat.cause(), nullptr);
  EXPECT_FALSE(flat.is(ErrorCode::notFound));
}

}  // namespace
}  // namespace launcher
