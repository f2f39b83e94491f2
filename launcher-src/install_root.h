#pragma once
// Where the product lives: the project root that holds the unpacked product tree. An executable
// inside a complete project tree is the installed copy and uses its own folder; any other copy is
// free-standing and installs into "zivurerored" under the local application-data folder.

#include <string>

#include "launcher-src/context.h"

namespace launcher {

inline constexpr std::string_view installFolderName = "zivurerored";
inline constexpr std::string_view legacyInstallFolderName = "Velmarant Studio";
inline constexpr std::string_view installedExecutableName = "zivurerored.exe";
inline constexpr std::string_view startMenuShortcutName = "ZivurErored";

// Whether `directory` holds the five required program files (app/main, tools/install_wsl.sh,
// tools/install_windows.ps1, tools/diagnose_windows.ps1, tools/start_windows.ps1) and one complete
// set of cmd wrappers, current names or former names, each as a file (not a folder).
bool isCompleteProject(Platform& platform, const std::string& directory);

// The project root that resolveInstallRoot found, or that the run was handed over to the
// installed launcher there (the caller then ends at once).
struct InstallRoot {
  std::string path;
  bool handedOver = false;
};

// Finds the project root and brings its product files up to date; see the file comment. The
// installed copy keeps a tree whose VERSION.txt is newer than the launcher (logged to the
// bootstrap log) and otherwise unpacks its payload over it. A free-standing copy prepares the
// install folder, unpacks into it and copies itself there as zivurerored.exe, and on the first
// install adds a Start-menu shortcut to that copy. When the install folder already holds a newer
// release, the free-standing copy changes nothing there and starts the installed launcher instead,
// which also activates a launcher update staged beside it.
Result<InstallRoot> resolveInstallRoot(LauncherContext& context);

// `base`/zivurerored, created with its parents. A complete legacy install folder
// `base`/Velmarant Studio is renamed to it first, but only when zivurerored does not exist yet.
Result<std::string> prepareProductInstallDir(LauncherContext& context, const std::string& base);

// Whether two paths name the same file: both made absolute and compared ignoring letter case.
// A path that cannot be made absolute makes the answer false.
bool sameFilePath(Platform& platform, const std::string& a, const std::string& b);

// Copies the executable `source` to `destination` through a temporary file; nothing happens when
// both name the same file.
Status copyExecutable(LauncherContext& context, const std::string& source, const std::string& destination);

// Checks that the project root holds `fileName` as a file and that the system's cmd.exe exists.
Status ensurePackageFiles(LauncherContext& context, const std::string& fileName);

}  // namespace launcher
