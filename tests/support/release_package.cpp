/*
 * Builds the file list of a fake release package in memory, ready to be passed to write_zip().
 */
#include "tests/support/release_package.h"

namespace studio::testing {

std::string launcher_bytes(const std::string& version) {
  std::string bytes = "MZ launcher " + version;
  // Pads with filler bytes to exactly 4096; a longer text would be cut to that size.
  bytes.resize(4096, '\x90');
  return bytes;
}

// Every name starts with the top folder, whose trailing slash is part of `top`. Entries without a
// mode take ZipEntry's default of 0644.
std::vector<ZipEntry> release_package(const std::string& version, const std::string& build_id) {
  const std::string top = "ZivurErored-" + version + "/";
  return {
      {top, "", 0755, ZipEntry::Kind::folder},
      {top + "app/main", "#!/bin/sh\necho studio " + version + "\n", 0755},
      {top + "app/static/index.html", "<!doctype html><title>" + version + "</title>\n"},
      {top + "tools/start_wsl.sh", "#!/bin/bash\n", 0775},
      {top + "docs/manual.md", "Handbuch " + version + "\n"},
      {top + "embedded_payload/app/main", "#!/bin/sh\n", 0755},
      {top + "embedded_payload/BUILD_ID.txt", build_id + "\n"},
      {top + "VERSION.txt", version + "\n"},
      {top + "BUILD_ID.txt", build_id + "\n"},
      {top + "README.md", "ZivurErored " + version + "\n"},
      {top + "APP_DEPENDENCIES_UPDATE_PENDING", ""},
      {top + "ZivurErored.exe", launcher_bytes(version)},
  };
}

}  // namespace studio::testing
