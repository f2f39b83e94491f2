#pragma once
// The names of the style presets that the creation view offers, in its own spelling ("R&B",
// "Old School Hip-Hop", "Folk / Viking Metal"). Each name resolves to its own catalogue key, so a
// catalogue key can be shown under the name the view marks as a preset.

#include <array>
#include <string>
#include <string_view>

namespace studio {

extern const std::array<std::string_view, 108> STYLE_PRESET_NAMES;

// The preset name whose catalogue form is `key` ("r b" gives "R&B"), or "" when no preset has it.
std::string_view preset_name_for_key(std::string_view key);

}  // namespace studio
