#pragma once
// The library: the songs and sound effects of the current profile, and its albums. The JSON forms
// here are shared by every feature that answers with a song or an album.

#include "core/config.h"
#include "core/db.h"
#include "http/router.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::string_view SONG_NOT_FOUND_TEXT = "Song nicht gefunden.";
inline constexpr std::string_view ALBUM_NOT_FOUND_TEXT = "Album nicht gefunden.";

// The columns song_to_dict() reads, for SELECT lists.
inline constexpr std::string_view SONG_COLUMNS =
    "id, title, prompt, lyrics, audio_format, created_at, metadata_json, favorite, kind, parent_song_id";

// A songs row (with SONG_COLUMNS) as the song JSON of the API.
nlohmann::ordered_json song_to_dict(const Row& song);

// The album `album_id` if it belongs to the current profile.
std::optional<Row> album_owned_row(Db& db, std::string_view album_id);

// The album JSON of an owned album; throws 404 "Album nicht gefunden." otherwise.
nlohmann::ordered_json album_payload(Db& db, std::string_view album_id);

// Trims every id, drops empty ones and repeats, keeping the first occurrence's order.
std::vector<std::string> clean_ids(const std::vector<std::string>& ids);

// /api/library..., /api/songs/{song_id}/audio and /api/albums...
void register_library_routes(Router& router, const Config& config);

}  // namespace studio
