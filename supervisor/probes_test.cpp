#include "probes.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace supervisor {
namespace {

using Json = nlohmann::json;

// A server still migrating its database answers with something other than an "ok" document; only
// the same version and build id count as current.
TEST(ClassifyHealth, StartingOutdatedCurrent) {
  struct Case {
    std::optional<Json> health;
    AppState expected;
  };
  const Case cases[] = {
      {std::nullopt, AppState::starting},
      {Json::array(), AppState::starting},
      {Json{{"status", "starting"}, {"version", "1.1.5"}, {"build_id", "1.1.5-a"}}, AppState::starting},
      {Json{{"version", "1.1.5"}, {"build_id", "1.1.5-a"}}, AppState::starting},
      {Json{{"status", "ok"}, {"version", "1.1.5"}, {"build_id", "1.1.5-b"}}, AppState::outdated},
      {Json{{"status", "ok"}, {"version", "1.1.4"}, {"build_id", "1.1.5-a"}}, AppState::outdated},
      {Json{{"status", "ok"}, {"version", "1.1.5"}}, AppState::outdated},
      {Json{{"status", "ok"}, {"version", "1.1.5"}, {"build_id", "1.1.5-a"}}, AppState::current},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_health(c.health, "1.1.5", "1.1.5-a").state, c.expected) << (c.health ? c.health->dump() : "none");
  }
  const AppInspection outdated = classify_health(Json{{"status", "ok"}, {"version", "1.1.5"}}, "1.1.5", "1.1.5-a");
  EXPECT_EQ(outdated.running_version, "1.1.5");
  EXPECT_EQ(outdated.running_build, "unbekannt");
}

}  // namespace
}  // namespace supervisor
