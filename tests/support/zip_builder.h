#pragma once
// ZIP archives for tests, written with libarchive: regular files with chosen permission bits,
// symbolic links and folder entries, in the order given.

#include <filesystem>
#include <string>
#include <vector>

namespace studio::testing {

struct ZipEntry {
  enum class Kind { file, symlink, folder };
  std::string name;
  std::string content;  // the link target for a symlink
  unsigned mode = 0644;
  Kind kind = Kind::file;
};

// Writes `entries` to `archive` as a ZIP (deflate) made on Unix, so that each entry's file type
// and permission bits travel in its external attributes. Throws std::runtime_error on failure.
void write_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);

}  // namespace studio::testing
