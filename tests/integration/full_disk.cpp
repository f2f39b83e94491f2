#include "tests/integration/full_disk.h"

namespace studio::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> FullDisk::environment() const {
  // Sanitizer builds want their runtime first in the list of loaded libraries; the preloaded one
  // only replaces a few write functions.
  return {{"LD_PRELOAD", ZIVUR_FULL_DISK_LIBRARY},
          {"ZIVUR_FULL_DISK_SWITCH", switch_file().string()},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

void FullDisk::fill(const fs::path& folder) const {
  // The library compares the paths of open files as the kernel names them, so without links;
  // the switch changes in one step, since the server may read it at any time.
  const fs::path pending = dir_.path() / "full-folder.new";
  write_file(pending, fs::canonical(folder).string());
  fs::rename(pending, switch_file());
}

void FullDisk::make_room() const { fs::remove(switch_file()); }

}  // namespace studio::testing
