/*
 * Checks the splitter against a table of raw command lines, then the quoter by a round trip
 * through the splitter. The second test therefore rests on the first: when both fail, look at the
 * splitting before the quoting.
 */
#include "launcher-src/command_line.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using Arguments = std::vector<std::string>;

TEST(CommandLine, SplitFollowsTheRuntimeRules) {
  struct Case {
    const char* line;
    Arguments arguments;
  };
  const Case cases[] = {
      {R"("C:\Program Files\z.exe" --apply-staged-launcher "C:\Users\Jörg M\zivurerored.exe")",
       {R"(C:\Program Files\z.exe)", "--apply-staged-launcher", R"(C:\Users\Jörg M\zivurerored.exe)"}},
      {R"(C:\z.exe)", {R"(C:\z.exe)"}},
      {"z.exe  a\t b ", {"z.exe", "a", "b"}},
      {R"(z.exe "" x)", {"z.exe", "", "x"}},
      {R"(z.exe a\\\"b "c\\" d\e)", {"z.exe", R"(a\"b)", R"(c\)", R"(d\e)"}},
      {R"(z.exe "a""b" c)", {"z.exe", R"(a"b)", "c"}},
      {R"(z.exe a"b c"d)", {"z.exe", "ab cd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.arguments) << c.line;
}

TEST(CommandLine, QuotedArgumentsReadBackUnchanged) {
  for (const char* argument : {"", "plain", R"(C:\Users\Jörg M\logs)", R"(C:\Ordner mit Leerzeichen\)", R"(a"b)",
                               R"(a\"b)", R"(ends\\)", "tab\there"}) {
    // The program name goes first because the splitter reads that position without escapes, so a
    // quoted argument standing there would be read by other rules.
    const std::string line = "x.exe " + quoteWindowsArgument(argument);
    EXPECT_EQ(splitWindowsCommandLine(line), (Arguments{"x.exe", argument})) << line;
  }
  // A quoter that put everything in quotes would pass the round trip too; this pins the unquoted
  // form.
  EXPECT_EQ(quoteWindowsArgument(R"(C:\logs)"), R"(C:\logs)");
}

}  // namespace
}  // namespace launcher
