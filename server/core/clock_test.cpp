#include "core/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

namespace studio {
namespace {

// The tests run with TZ=Europe/Berlin (see the CMake registration), which has a daylight-saving
// change, so both offsets and the colon in the offset are checked.
TEST(IsoLocalTime, WritesOffsetWithColonInWinterAndSummer) {
  ASSERT_STREQ(std::getenv("TZ"), "Europe/Berlin");
  tzset();
  EXPECT_EQ(iso_local_time(1763557387), "2025-11-19T14:03:07+01:00");
  EXPECT_EQ(iso_local_time(1751371200), "2025-07-01T14:00:00+02:00");
}

TEST(NewId, IsVersionFourUuidAsLowerHexAndUnique) {
  const std::regex shape("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace studio
