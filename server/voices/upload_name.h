#pragma once
// The names under which an uploaded recording is known: the file name the browser sent, cleaned
// for display and download, and the extension that decides how the file is stored.

#include <string>
#include <string_view>

namespace studio {

inline constexpr std::size_t MAX_UPLOAD_NAME_CHARS = 180;

// The uploaded file name as users see it again: backslashes read as slashes, only the last path
// component, without control characters (U+0000-U+001F, U+007F), at most 180 characters.
// `fallback` when nothing remains (or nothing was sent).
std::string clean_upload_file_name(std::string_view sent, std::string_view fallback);

// The lower-cased extension of a file name with its dot (".wav"), or "" when it has none. A name
// that only starts with a dot (".wav") or ends with one has no extension.
std::string upload_extension(std::string_view file_name);

}  // namespace studio
