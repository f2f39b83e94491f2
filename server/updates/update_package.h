#pragma once
// Unpacking a verified update package and putting it in place of the installed program files, as
// one transaction that survives a crash: either the new tree and the staged launcher are in place,
// or the project root is as it was.
//
// The moves are listed in a journal (install-journal.json in the runtime folder) before the first
// one is made, and the journal is removed once the last one is done. Each item is swapped in with
// one atomic exchange where the file system offers it (Linux's RENAME_EXCHANGE), so that app/ is
// never missing, even for an instant; elsewhere the old item is moved into the backup and the new
// one into its place. Where each item lies is read from the file system, by the identity (device
// and inode) of the new item that the journal records, so a journal left by a crash at any point
// tells what remains to be done.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace studio {

// Why an installation step failed, as the German text that follows "Anwendungsupdate wurde nicht
// installiert: ".
struct UpdateFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UpdatePlaces {
  std::filesystem::path root;         // the project root
  std::filesystem::path runtime_dir;  // .runtime/app-update: staging, launcher in transit, backups, journal
};

struct AppliedUpdate {
  std::string version;
  std::filesystem::path backup_path;
  std::string message;
};

// How an installation changes the project root, for tests that stop it between two changes.
struct ApplyOptions {
  // Called before each change of the project root, the backup or the journal, with its name
  // ("write journal", "exchange app", "back up app", "place app", ..., "remove journal").
  std::function<void(std::string_view step)> before_step;
  // False: never swap with one exchange, as on a file system that cannot (a Windows drive).
  bool exchange = true;
};

// Unpacks `archive` (a ZIP, read with libarchive) into a fresh staging folder under the path rules
// of update packages, checks its content against `version`, moves the installed program folders
// and release files into a new backup folder named after `installed_version` and the local time,
// moves the staged ones into the root and stages the new launcher as zivurerored.exe.update with
// its version file. Extracted files get mode 0755 when the entry has an execute bit, else 0644.
// Throws UpdateFailure; every move made by then is undone in reverse order. The staging folder and
// the launcher in transit are removed in every case. The caller holds the installation lock.
AppliedUpdate extract_and_apply_update_package(const std::filesystem::path& archive, const std::string& version,
                                               const std::string& installed_version, const UpdatePlaces& places,
                                               const ApplyOptions& options = {});

struct RecoveredUpdate {
  enum class Outcome { finished, undone };
  Outcome outcome = Outcome::undone;
  std::string version;
  std::filesystem::path backup_path;
  std::string message;  // the result message of a finished installation
};

// Completes an installation that a crash interrupted, as found from its journal: finished when the
// new app/ was already in place (so the server that runs now is the new one), else undone; an
// installation that had failed and was being undone is undone. Also removes staging folders and a
// launcher in transit that an installation left before it wrote its journal. nullopt when no
// journal was found. Throws UpdateFailure when the journal cannot be read or a move fails; the
// journal then stays for the next start. The caller holds the installation lock.
std::optional<RecoveredUpdate> recover_interrupted_update(const UpdatePlaces& places);

}  // namespace studio
