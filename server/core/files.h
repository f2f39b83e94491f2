#pragma once
// File writes that another process (or a crash) never sees half done.

#include <filesystem>
#include <string_view>

namespace studio {

// Writes `content` to `temporary` (beside `target`), flushes it to disk and renames it over
// `target`, so readers see either the old or the new file. `mode` sets the permissions of the new
// file before it becomes visible. Throws std::system_error when any step fails; the temporary file
// is removed then.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::filesystem::path& temporary, unsigned mode = 0644);

// The same with the temporary file named after the target plus ".tmp".
void write_file_atomically(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644);

}  // namespace studio
