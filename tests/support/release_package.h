#pragma once
// The content of a release package as the maker builds it, for the update tests: everything in one
// folder "ZivurErored-<version>", the required program files, a launcher starting with "MZ" and the
// dependency marker.

#include "tests/support/zip_builder.h"

#include <string>
#include <vector>

namespace studio::testing {

// A launcher file large enough for the staged self-update (4096 bytes, "MZ" first).
std::string launcher_bytes(const std::string& version);

// The entries of a release package for `version` whose BUILD_ID.txt files hold `build_id`.
std::vector<ZipEntry> release_package(const std::string& version, const std::string& build_id);

}  // namespace studio::testing
