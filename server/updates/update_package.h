#pragma once
// Unpacking a verified update package and putting it in place of the installed program files, as
// one transaction: either the new tree and the staged launcher are in place, or the project root
// is as it was.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace studio {

// Why an installation step failed, as the German text that follows "Anwendungsupdate wurde nicht
// installiert: ".
struct UpdateFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UpdatePlaces {
  std::filesystem::path root;         // the project root
  std::filesystem::path runtime_dir;  // .runtime/app-update: staging, launcher in transit, backups
};

struct AppliedUpdate {
  std::string version;
  std::filesystem::path backup_path;
  std::string message;
};

// Unpacks `archive` (a ZIP, read with libarchive) into a fresh staging folder under the path rules
// of update packages, checks its content against `version`, moves the installed program folders
// and release files into a new backup folder named after `installed_version` and the local time,
// moves the staged ones into the root and stages the new launcher as zivurerored.exe.update with
// its version file. Extracted files get mode 0755 when the entry has an execute bit, else 0644.
// Throws UpdateFailure; every move made by then is undone in reverse order. The staging folder and
// the launcher in transit are removed in every case.
AppliedUpdate extract_and_apply_update_package(const std::filesystem::path& archive, const std::string& version,
                                               const std::string& installed_version, const UpdatePlaces& places);

}  // namespace studio
