#include "style/presets.h"

#include "style/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace studio {
namespace {

// A misspelt preset would resolve to a shorter key (or none) and never be marked as selected.
TEST(StylePresets, EveryPresetResolvesToItsOwnCatalogueKeyOnce) {
  std::set<std::string> keys;
  for (const std::string_view name : STYLE_PRESET_NAMES) {
    const std::string key = resolve_style_key(name);
    EXPECT_EQ(key, normalize_style_name(name)) << name;
    EXPECT_TRUE(keys.insert(key).second) << "two presets share " << key;
  }
}

TEST(StylePresets, KeysMapBackToThePresetSpelling) {
  const struct {
    std::string_view key;
    std::string_view name;
  } cases[] = {
      {"r b", "R&B"},
      {"old school hip hop", "Old School Hip-Hop"},
      {"folk viking metal", "Folk / Viking Metal"},
      {"liquid dnb", "Liquid DnB"},
      {"idm", "IDM"},
      {"pop", "Pop"},
      {"melodic death metal", ""},  // in the catalogue, but no preset of its own
      {"hip hop", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preset_name_for_key(c.key), c.name) << c.key;
}

}  // namespace
}  // namespace studio
