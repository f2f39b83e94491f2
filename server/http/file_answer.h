#pragma once
// Answers with files: the interface's static files, song audio, covers and downloads. Files are
// streamed from an open descriptor with byte ranges (never read whole into memory), carry
// "Accept-Ranges: bytes" and a media type from one table, and are only ever taken from inside the
// folder they are served from.

#include "http/message.h"

#include <filesystem>
#include <string_view>

namespace studio {

// The media type for a file name's extension (case-insensitive); "application/octet-stream" when
// unknown. Covers every audio format the studio writes or accepts.
std::string_view media_type_for(const std::filesystem::path& file_name);

// Answers the file `relative` inside `folder`. A path that is absolute, climbs out with "..",
// leads out through a symbolic link, or names no regular file answers 404 {"detail": missing_text}.
Response file_answer_in(const std::filesystem::path& folder, std::string_view relative,
                        std::string_view missing_text = "Datei nicht gefunden.");

// Answers a file whose path the caller has already checked (a stored song, say).
// Throws ApiError 404 with `missing_text` when it cannot be opened as a regular file.
Response file_answer(const std::filesystem::path& file, std::string_view missing_text = "Datei nicht gefunden.");

}  // namespace studio
