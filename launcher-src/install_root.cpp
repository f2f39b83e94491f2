/*
 * Decides which folder is the project root and brings the product files there up to the launcher's
 * version. resolveInstallRoot looks at the executable's own folder first; only if that is no
 * complete project does it turn to the install folder from prepareProductInstallDir. In both
 * places the installed version is compared before anything is unpacked, and a newer tree is left
 * alone. Failures come back as errors with German texts for the user, except a failed shortcut,
 * which is only logged.
 */
#include "launcher-src/install_root.h"

#include <array>

#include "launcher-src/format.h"
#include "launcher-src/log.h"
#include "launcher-src/payload.h"
#include "launcher-src/text.h"
#include "launcher-src/version.h"

namespace launcher {

namespace {

// A status that cannot be read counts as "no file", just like an absent path, so doubt makes a
// project incomplete.
bool isFile(Platform& platform, const std::string& path) {
  const auto status = platform.fileStatus(path);
  return status && !status->isDirectory;
}

bool allFiles(Platform& platform, const std::string& directory, std::span<const char* const> names) {
  const PathStyle style = platform.pathStyle();
  for (const char* name : names) {
    if (!isFile(platform, joinPath(style, directory, fromSlash(style, name)))) return false;
  }
  return true;
}

}  // namespace

// The wrapper sets are not mixed: a folder with the current INSTALL and START files but only the
// former DIAGNOSE file is incomplete. Accepting the former names lets an older installation be
// recognised, renamed and updated in place.
bool isCompleteProject(Platform& platform, const std::string& directory) {
  static constexpr std::array<const char*, 5> required = {
      "app/main", "tools/install_wsl.sh", "tools/install_windows.ps1", "tools/diagnose_windows.ps1",
      "tools/start_windows.ps1"};
  static constexpr std::array<const char*, 3> currentWrappers = {
      "INSTALL_ZIVURERORED.cmd", "START_ZIVURERORED.cmd", "DIAGNOSE_ZIVURERORED.cmd"};
  static constexpr std::array<const char*, 3> formerWrappers = {
      "INSTALL_VELMARANT.cmd", "START_VELMARANT.cmd", "DIAGNOSE_VELMARANT.cmd"};
  if (!allFiles(platform, directory, required)) return false;
  return allFiles(platform, directory, currentWrappers) || allFiles(platform, directory, formerWrappers);
}

Result<InstallRoot> resolveInstallRoot(LauncherContext& context) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  auto executable = platform.executablePath();
  if (!executable) return executable.error();
  const std::string ownFolder = parentDirectory(style, *executable);

  if (isCompleteProject(platform, ownFolder)) {
    // An application update may have replaced the tree with a newer release before its staged
    // launcher was activated; unpacking the older payload over it would undo that update.
    const auto installed = readProjectVersion(platform, ownFolder);
    // Only a strictly newer tree is kept: with 1.2.0 installed and a 1.1.5 launcher nothing is
    // unpacked. An equal version, or one that cannot be read, goes on to the unpacking below.
    if (installed && compareVersions(*installed, context.version) == 1) {
      bootstrapLog(context, "Behalte extern aktualisierten Programmstand %s; Launcher-Payload ist %s", *installed,
                   context.version);
      // handedOver stays false, so the caller carries on with the normal run from this folder.
      return InstallRoot{ownFolder};
    }
    if (Status unpacked = extractEmbeddedPayload(context, ownFolder); !unpacked) {
      return errorf("Programmdateien konnten nicht aktualisiert werden: %w", unpacked.error());
    }
    return InstallRoot{ownFolder};
  }

  std::string base;
  const auto localAppData = platform.environmentVariable("LOCALAPPDATA");
  // A variable holding only blanks is treated as unset. The fallback builds the usual place from
  // the home folder, for example C:\Users\anna\AppData\Local.
  if (localAppData && !trimSpace(*localAppData).empty()) {
    base = *localAppData;
  } else {
    auto home = platform.homeDirectory();
    if (!home) return home.error();
    base = joinPath(style, joinPath(style, *home, "AppData"), "Local");
  }
  auto root = prepareProductInstallDir(context, base);
  if (!root) return root.error();
  const std::string installedExecutable = joinPath(style, *root, installedExecutableName);
  // Must be read after the folder is prepared and before the payload is unpacked. A renamed legacy
  // tree then counts as an existing installation, and a fresh folder is not mistaken for one once
  // it has been filled.
  const bool firstInstall = !isCompleteProject(platform, *root);

  // The download is usually older than an installation that updated itself in the app: unpacking
  // it would undo that update and leave the staged launcher of the update unused for good. The
  // installed launcher runs instead; it activates its staged update first.
  if (!firstInstall) {
    const auto installed = readProjectVersion(platform, *root);
    if (installed && compareVersions(*installed, context.version) == 1) {
      ProcessCommand command;
      command.program = installedExecutable;
      command.workingDirectory = *root;
      // When the installed launcher does not start, the run ends with an error; it does not fall
      // back to unpacking the older payload.
      if (Status started = platform.startDetached(command); !started) {
        return errorf("Im Programmordner %s ist bereits ZivurErored %s installiert, neuer als diese EXE (%s). Der "
                      "installierte Launcher konnte nicht gestartet werden: %w. Bitte starte ZivurErored über "
                      "das Startmenü oder %s.",
                      *root, *installed, context.version, started.error(), installedExecutable);
      }
      bootstrapLog(context, "Installierter Programmstand %s ist neuer als diese EXE (%s); starte den installierten Launcher %s",
                   *installed, context.version, installedExecutable);
      // The true value is handedOver: the installed launcher is now responsible, and this process
      // has written nothing into the tree.
      return InstallRoot{*root, true};
    }
  }

  if (Status unpacked = extractEmbeddedPayload(context, *root); !unpacked) return unpacked.error();
  // Comes after the unpacking, so a failed unpack returns before this step replaces the installed
  // executable.
  if (Status copied = copyExecutable(context, *executable, installedExecutable); !copied) {
    return copied.error();
  }
  // Later starts then go to the installed copy, not to the download. A missing shortcut does not
  // stop the start.
  if (firstInstall) {
    if (Status linked = platform.createStartMenuShortcut(std::string(startMenuShortcutName), installedExecutable, *root);
        !linked) {
      bootstrapLog(context, "WARNUNG: Startmenü-Verknüpfung konnte nicht angelegt werden: %v", linked.error());
    }
  }
  return InstallRoot{*root};
}

// The rename has to come before createDirectories: once an empty target exists, the legacy folder
// would no longer be taken over.
Result<std::string> prepareProductInstallDir(LauncherContext& context, const std::string& base) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  const std::string target = joinPath(style, base, installFolderName);
  const std::string legacy = joinPath(style, base, legacyInstallFolderName);
  // Only a target that is known to be absent is replaced by the legacy folder; when its status
  // cannot be read for another reason, both folders are left as they are.
  const auto targetStatus = platform.fileStatus(target);
  // An incomplete legacy folder stays where it is, and a new folder is created beside it.
  if (!targetStatus && targetStatus.error().is(ErrorCode::notFound) && isCompleteProject(platform, legacy)) {
    if (Status renamed = platform.renameFile(legacy, target); !renamed) {
      return errorf("bestehende Installation konnte nicht nach ZivurErored umbenannt werden: %w", renamed.error());
    }
  }
  if (Status made = platform.createDirectories(target); !made) {
    return errorf("ZivurErored-Installationsordner kann nicht angelegt werden: %w", made.error());
  }
  return target;
}

bool sameFilePath(Platform& platform, const std::string& a, const std::string& b) {
  const auto absoluteA = platform.absolutePath(a);
  const auto absoluteB = platform.absolutePath(b);
  // For copyExecutable this answer means that it goes on and copies.
  if (!absoluteA || !absoluteB) return false;
  const PathStyle style = platform.pathStyle();
  return platform.pathsEqualIgnoringCase(cleanPath(style, *absoluteA), cleanPath(style, *absoluteB));
}

Status copyExecutable(LauncherContext& context, const std::string& source, const std::string& destination) {
  Platform& platform = context.platform;
  // When the launcher already runs from the destination, going on would make it delete and replace
  // its own running file.
  if (sameFilePath(platform, source, destination)) return {};
  auto bytes = platform.readFile(source);
  if (!bytes) return errorf("EXE konnte nicht in den ZivurErored-Programmordner kopiert werden: %w", bytes.error());
  // The temporary file lies beside the destination, so the rename stays within one folder and the
  // destination name never shows a half-written executable.
  const std::string temporary = destination + std::string(temporaryFileSuffix);
  if (Status written = platform.writeFile(temporary, *bytes); !written) return written;
  // A failed delete shows up as a failed rename below, with the more telling error.
  (void)platform.removeFile(destination);
  if (Status renamed = platform.renameFile(temporary, destination); !renamed) {
    (void)platform.removeFile(temporary);
    return renamed;
  }
  return {};
}

// Reads context.projectRoot, so it can only be used once the root has been set.
Status ensurePackageFiles(LauncherContext& context, const std::string& fileName) {
  Platform& platform = context.platform;
  const std::string path = joinPath(platform.pathStyle(), context.projectRoot, fileName);
  const auto status = platform.fileStatus(path);
  if (!status) return errorf("Datei fehlt: %s (%w)", path, status.error());
  if (status->isDirectory) return errorf("Datei erwartet, aber Ordner gefunden: %s", path);
  // Only the presence of cmd.exe is tested; the path found is not passed on.
  if (!platform.systemProgramPath("cmd.exe")) {
    return Error("cmd.exe wurde nicht gefunden; ZivurErored muss auf Windows gestartet werden");
  }
  return {};
}

}  // namespace launcher
