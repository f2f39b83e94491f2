/*
 * Checks the order of versions, the version built into the launcher and the reading of
 * VERSION.txt. The reading runs on a FakePlatform, with a separate folder for the good, the
 * damaged and the absent file, so the cases do not affect one another.
 */
#include "launcher-src/version.h"

#include <gtest/gtest.h>

#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

TEST(Version, CompareVersionsTable) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},       // numbers, not texts
      {"1.2.0", "1.1.5", 1},
      {"1.0.9", "1.1.5", -1},
      {"1.1.5", "1.1.5", 0},
      {" 1.1.5\n", "1.1.5", 0},
      {"01.001.5", "1.1.5", 0},
      {"1.1", "1.1.5", 0},          // unparsable counts as equal
      {"1.1.5.0", "1.0.0", 0},
      {"eins.zwei.drei", "1.0.0", 0},
      {"1.1.-5", "1.0.0", 0},
      {"+1.1.5", "1.0.0", 0},
      {"1..5", "1.0.0", 0},
      {"", "1.0.0", 0},
      {"1.1.5", "9.9.9", -1},
      {"99999999999999999999.0.0", "9.0.0", 1},  // no overflow into a wrong answer
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// With an invalid built-in version compareVersions would return 0 for every tree, and none would
// look older or newer.
TEST(Version, LauncherVersionIsValid) { EXPECT_TRUE(isValidVersion(launcherVersion)) << launcherVersion; }

TEST(Version, ReadProjectVersion) {
  testing::FakePlatform platform;
  platform.addFile(R"(C:\p\VERSION.txt)", "  1.2.0\r\n");
  const auto good = readProjectVersion(platform, R"(C:\p)");
  // ASSERT ends the test here on failure, before the result is dereferenced.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "1.2.0");

  platform.addFile(R"(C:\q\VERSION.txt)", "1.2\n");
  const auto bad = readProjectVersion(platform, R"(C:\q)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(ungueltige Versionsnummer "1.2")");

  const auto missing = readProjectVersion(platform, R"(C:\nichts)");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorCode::notFound)) << "a read error is passed on unchanged";
}

}  // namespace
}  // namespace launcher
