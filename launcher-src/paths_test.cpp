/*
 * Checks the lexical path functions for both path styles with fixed inputs and expected texts. No
 * test touches a file system, so nothing depends on folders that exist on the machine. The
 * constants win and posix pick the rules for each call.
 */
#include "launcher-src/paths.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

constexpr PathStyle win = PathStyle::windows;
constexpr PathStyle posix = PathStyle::posix;

// A root is a floor that ".." cannot pass, so C:\..\..\x becomes C:\x. A relative path has no
// floor: in "a/../.." the first ".." cancels "a" and the second one stays. In the POSIX style a
// backslash is an ordinary character of a name.
TEST(Paths, CleanResolvesLexically) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* cleaned;
  };
  const Case cases[] = {
      {win, R"(C:\a\\b\.\c\..\d\)", R"(C:\a\b\d)"},
      {win, "C:/a/b", R"(C:\a\b)"},
      {win, R"(C:\..\..\x)", R"(C:\x)"},
      {win, "C:", "C:."},
      {win, R"(C:\)", R"(C:\)"},
      {win, R"(\\server\share\a\..\..)", R"(\\server\share\)"},
      {win, R"(\\server\share)", R"(\\server\share)"},
      {win, "", "."},
      {win, "a/../..", ".."},
      {win, R"(..\a\..\..\b)", R"(..\..\b)"},
      {win, "./app/main", R"(app\main)"},
      {posix, "/a//b/./../c/", "/a/c"},
      {posix, "a\\b", "a\\b"},
      {posix, "/../x", "/x"},
      {posix, "", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.style, c.path), c.cleaned) << c.path;
}

// On Windows \x lacks a drive and C:x continues from the current directory of drive C, so both
// still depend on process state.
TEST(Paths, AbsoluteMeansIndependentOfTheCurrentDirectory) {
  EXPECT_TRUE(isAbsolutePath(win, R"(C:\x)"));
  EXPECT_TRUE(isAbsolutePath(win, "c:/x"));
  EXPECT_TRUE(isAbsolutePath(win, R"(\\server\share\x)"));
  EXPECT_FALSE(isAbsolutePath(win, R"(\x)"));
  EXPECT_FALSE(isAbsolutePath(win, "C:x"));
  EXPECT_FALSE(isAbsolutePath(win, "x"));
  EXPECT_TRUE(isAbsolutePath(posix, "/x"));
  EXPECT_FALSE(isAbsolutePath(posix, "C:/x"));
}

// A bare drive gets no separator: "C:" and "x" give C:x, because C:\x would be a different place.
TEST(Paths, JoinAndParent) {
  EXPECT_EQ(joinPath(win, R"(C:\Users\anna\AppData\Local)", "zivurerored"), R"(C:\Users\anna\AppData\Local\zivurerored)");
  EXPECT_EQ(joinPath(win, R"(C:\root\)", R"(app\main)"), R"(C:\root\app\main)");
  EXPECT_EQ(joinPath(win, "C:", "x"), "C:x");
  // Joining must not turn "\" and "\server\share" into a UNC path.
  EXPECT_EQ(joinPath(win, R"(\)", R"(server\share)"), R"(\server\share)");
  EXPECT_EQ(joinPath(win, "", "x"), "x");
  EXPECT_EQ(joinPath(posix, "/tmp", "zivurerored-bootstrap.log"), "/tmp/zivurerored-bootstrap.log");

  EXPECT_EQ(parentDirectory(win, R"(C:\Users\anna\Downloads\zivurerored.exe)"), R"(C:\Users\anna\Downloads)");
  EXPECT_EQ(parentDirectory(win, R"(C:\zivurerored.exe)"), R"(C:\)");
  EXPECT_EQ(parentDirectory(win, R"(\\server\share\zivurerored.exe)"), R"(\\server\share\)");
  EXPECT_EQ(parentDirectory(win, "zivurerored.exe"), ".");
  EXPECT_EQ(parentDirectory(posix, "/opt/z/zivurerored"), "/opt/z");
}

}  // namespace
}  // namespace launcher
