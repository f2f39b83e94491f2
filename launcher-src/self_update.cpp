#include "launcher-src/self_update.h"

#include <cstddef>
#include <string_view>

#include "launcher-src/format.h"
#include "launcher-src/install_root.h"
#include "launcher-src/log.h"
#include "launcher-src/messages.h"
#include "launcher-src/text.h"
#include "launcher-src/version.h"

namespace launcher {

namespace {

// A file that could be a Windows executable: the "MZ" of its header and at least the size of the
// smallest launcher build. It guards against truncated or foreign files, not against tampering;
// the update channel checks the download's hash before it stages anything.
constexpr std::size_t minimumExecutableSize = 4096;

bool looksLikeExecutable(std::string_view bytes) {
  return bytes.size() >= minimumExecutableSize && bytes.substr(0, 2) == "MZ";
}

bool isMissing(Platform& platform, const std::string& path) {
  const auto status = platform.fileStatus(path);
  return !status && status.error().is(ErrorCode::notFound);
}

}  // namespace

bool scheduleStagedLauncherUpdate(LauncherContext& context) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  auto running = platform.executablePath();
  if (!running) return false;
  auto executable = platform.absolutePath(*running);
  if (!executable) return false;
  const std::string folder = parentDirectory(style, *executable);
  const std::string staged = *executable + std::string(stagedLauncherSuffix);

  auto versionText = platform.readFile(staged + std::string(stagedVersionSuffix));
  if (!versionText) return false;
  const std::string version(trimSpace(*versionText));
  // After a complete application update the tree already carries the staged release; a tree of
  // another version means the update stopped half-way, and the staged launcher may not fit it.
  const auto installed = readProjectVersion(platform, folder);
  if (!installed || *installed != version) return false;
  if (compareVersions(version, context.version) != 1) return false;

  // A folder in its place fails to read; a short file fails the check.
  const auto bytes = platform.readFile(staged);
  if (!bytes || !looksLikeExecutable(*bytes)) return false;

  ProcessCommand helper;
  helper.program = staged;
  helper.arguments = {std::string(applyStagedLauncherArgument), *executable};
  helper.workingDirectory = folder;
  if (Status started = platform.startDetached(helper); !started) {
    bootstrapLog(context, "Konnte Launcher-Update-Helfer nicht starten: %v", started.error());
    return false;
  }
  bootstrapLog(context, "Launcher-Update %s wird vor dem normalen Start aktiviert", version);
  return true;
}

Status applyStagedLauncher(LauncherContext& context, const std::string& target) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  if (trimSpace(target).empty()) return Error("Zielpfad fuer Launcher-Update fehlt");
  auto absoluteTarget = platform.absolutePath(target);
  if (!absoluteTarget) return absoluteTarget.error();
  const std::string& installed = *absoluteTarget;
  const std::string staged = installed + std::string(stagedLauncherSuffix);

  // A copy of the launcher started with the helper argument from anywhere else must not replace
  // the installed one.
  auto self = platform.executablePath();
  if (!self || !sameFilePath(platform, *self, staged)) {
    return Error("Update-Helfer wurde nicht aus der erwarteten Staging-EXE gestartet");
  }

  auto bytes = platform.readFile(staged);
  if (!bytes) return errorf("bereitgestellte EXE kann nicht gelesen werden: %w", bytes.error());
  if (!looksLikeExecutable(*bytes)) return Error("bereitgestellte EXE ist ungueltig");
  const std::string swap = installed + ".swap";
  const std::string previous = installed + ".previous";
  if (Status written = platform.writeFile(swap, *bytes); !written) {
    return errorf("neue EXE kann nicht vorbereitet werden: %w", written.error());
  }

  // The old launcher holds its file until its process has ended, which it does right after
  // starting this helper. Between the two renames the target is missing for a moment; at every
  // other point of the loop some launcher must be in place, so the old one in `previous` is only
  // deleted while the target exists, and a failed undo is retried before anything else.
  const auto began = platform.steadyTime();
  while (platform.steadyTime() - began < swapPatience) {
    if (isMissing(platform, installed) && !platform.renameFile(previous, installed)) {
      platform.sleepFor(swapRetryPause);
      continue;
    }
    (void)platform.removeFile(previous);
    if (!platform.renameFile(installed, previous)) {
      platform.sleepFor(swapRetryPause);
      continue;
    }
    if (!platform.renameFile(swap, installed)) {
      (void)platform.renameFile(previous, installed);
      platform.sleepFor(swapRetryPause);
      continue;
    }
    // The staged launcher is this helper's own running file: Windows refuses to delete it, and
    // without its version file the next start ignores it.
    (void)platform.removeFile(staged);
    (void)platform.removeFile(staged + std::string(stagedVersionSuffix));
    (void)platform.removeFile(staged + std::string(blockedMarkerSuffix));
    ProcessCommand next;
    next.program = installed;
    next.workingDirectory = parentDirectory(style, installed);
    if (Status started = platform.startDetached(next); !started) {
      return errorf("neuer Launcher wurde installiert, konnte aber nicht automatisch gestartet werden: %w",
                    started.error());
    }
    return {};
  }

  // Giving up must not leave the user without a launcher: an undo that never succeeded still has
  // the old one in `previous`, and failing that the new one is better than none.
  if (isMissing(platform, installed) && !platform.renameFile(previous, installed)) {
    (void)platform.renameFile(swap, installed);
  }
  (void)platform.removeFile(swap);

  // The user started ZivurErored and waited all this time: the launcher left in place runs now,
  // without handing over again. The user hears of it once per staged release; a lock that lasts
  // (a second session still running, for one) would otherwise bring the same box at every start.
  const std::string marker = staged + std::string(blockedMarkerSuffix);
  const bool told = platform.fileStatus(marker).ok();
  if (!told) (void)platform.writeFile(marker, "");
  ProcessCommand fallback;
  fallback.program = installed;
  fallback.arguments = {std::string(told ? skipStagedLauncherArgument : stagedLauncherBlockedArgument)};
  fallback.workingDirectory = parentDirectory(style, installed);
  const Error locked(
      "die bisherige EXE ist noch gesperrt; das Update konnte innerhalb von 90 Sekunden nicht aktiviert werden");
  if (Status started = platform.startDetached(fallback); !started) {
    return errorf("%s; die bisherige EXE konnte nicht gestartet werden: %v", locked.message(), started.error());
  }
  return locked;
}

void reportBlockedLauncherUpdate(LauncherContext& context) {
  showWindowsMessage(context, "ZivurErored-Update noch nicht aktiv",
                     "Das Update des ZivurErored-Launchers konnte nicht aktiviert werden, weil die bisherige "
                     "zivurerored.exe 90 Sekunden lang gesperrt blieb (läuft ZivurErored noch in einem anderen "
                     "Fenster?). ZivurErored startet jetzt mit der bisherigen Version; das Update wird bei jedem "
                     "Start erneut versucht.",
                     messageBoxInfoOk);
}

}  // namespace launcher
