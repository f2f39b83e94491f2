#pragma once
// ZIP archives written with libarchive: the stems download packs several large WAV files, which
// are read from disk piece by piece and never held in memory whole.

#include <filesystem>
#include <string>
#include <vector>

namespace studio {

// One file of an archive: stored under `name` (a bare file name), read from `source`.
struct ZipMember {
  std::string name;
  std::filesystem::path source;
};

// Writes `archive` as a deflate-compressed ZIP holding the members in the given order. Throws
// std::runtime_error with libarchive's (or the file system's) reason when a member cannot be read
// or the archive cannot be written; a partly written archive is then left for the caller to remove.
void write_deflate_zip(const std::filesystem::path& archive, const std::vector<ZipMember>& members);

}  // namespace studio
