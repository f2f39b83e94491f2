#pragma once
// A full disk for the server under test, without privileges: the preloaded full_disk library
// (tests/preload/full_disk.cpp) refuses every write of data below a folder with ENOSPC while its
// switch names that folder. Creating, renaming, removing and reading files go on, as on a real
// full disk; the test fills and frees the disk while the server runs.

#include "tests/support/temp_dir.h"

#include <filesystem>
#include <map>
#include <string>

namespace studio::testing {

class FullDisk {
 public:
  // The environment that preloads the library into a server and the programs it starts.
  std::map<std::string, std::string> environment() const;
  // From now on, writes below `folder` (an existing folder) find the disk full.
  void fill(const std::filesystem::path& folder) const;
  // Writes go through again.
  void make_room() const;

 private:
  std::filesystem::path switch_file() const { return dir_.path() / "full-folder"; }

  TempDir dir_;
};

}  // namespace studio::testing
