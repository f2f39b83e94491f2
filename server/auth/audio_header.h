#pragma once
// The check that an uploaded file really is the audio its extension claims, by its first bytes.

#include <string_view>

namespace studio {

// True when `header` (the first bytes of the stored file, at most 32 are looked at) fits
// `extension` (".wav", ".MP3", ...; compared without regard to case). Unknown extensions fail.
bool audio_header_matches(std::string_view extension, std::string_view header);

// True when `header` fits any audio type the studio knows, whatever its name says.
bool is_audio_header(std::string_view header);

}  // namespace studio
