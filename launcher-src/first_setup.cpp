/*
 * Finds out whether the WSL distribution is registered and runs the Windows installer for it. The
 * query retries through wsl.exe and reports failures to the log alone, so its caller sees a plain
 * yes or no. The setup returns a Status and works in a fixed order: check the files, build the
 * command, open the setup log, start cmd.exe and wait. It reads projectRoot and logFolder from the
 * context, so both must be set before it is called.
 */
#include "launcher-src/first_setup.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "launcher-src/format.h"
#include "launcher-src/install_root.h"
#include "launcher-src/log.h"
#include "launcher-src/services.h"
#include "launcher-src/text.h"

namespace launcher {

namespace {

// The log texts of the query spell out the 7, so they have to change together with this number.
constexpr int distroQueryAttempts = 7;
constexpr std::chrono::milliseconds distroQueryPauseStep{500};
// A list query normally answers within a second; the limit only keeps a hanging wsl.exe from
// holding the start for ever.
constexpr std::chrono::milliseconds distroQueryLimit = std::chrono::seconds(30);

constexpr std::string_view setupBatchFile = "INSTALL_ZIVURERORED.cmd";
constexpr std::string_view setupLogName = "setup-cmd.log";
// What the installer hands on to (the studio, the distribution's scripts and programs, the
// diagnosis), checked before anything runs so that a damaged tree fails here and not half-way
// through an installation.
constexpr std::array<std::string_view, 9> setupRequiredFiles = {
    "app/main",           "app/static/index.html",   "requirements.txt",
    "tools/install_wsl.sh", "tools/install_windows.ps1", "tools/diagnose_windows.ps1",
    "tools/start_wsl.sh", "tools/launcher",          "tools/extract_acestep"};

}  // namespace

std::string decodeWslListOutput(std::string_view bytes) {
  std::string text;
  // Asking for i + 1 keeps the second byte of a pair in range and leaves a last single byte out.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: AC 20 becomes 0x20AC. Without the casts to unsigned char, a byte
    // from 0x80 up could be sign-extended and would then spoil the upper bits of the unit.
    const auto unit = static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0 || unit == 0xFEFF) continue;
    appendUtf8(text, unit);
  }
  return text;
}

bool isDistroRegistered(LauncherContext& context, std::string_view name) {
  Platform& platform = context.platform;
  for (int attempt = 1; attempt <= distroQueryAttempts; ++attempt) {
    // Looked up anew in each attempt, so a lookup that fails once does not settle the remaining
    // attempts.
    auto wsl = preferredWSLExe(context);
    // The empty error is a placeholder that runProcess overwrites below; when the lookup failed,
    // its error stays and is logged like a failed run.
    Result<ProcessRun> run = wsl ? Result<ProcessRun>(Error()) : Result<ProcessRun>(wsl.error());
    if (wsl) {
      ProcessCommand command;
      command.program = *wsl;
      command.arguments = {"--list", "--quiet"};
      hiddenProcess(command);
      run = platform.runProcess(command, distroQueryLimit);
    }
    // Three kinds of failure are brought into one value. The time limit is tested before the exit
    // code, so a run that was cut off is reported as such whatever code it carries.
    std::optional<Error> failure;
    if (!run) {
      failure = run.error();
    } else if (run->timedOut) {
      failure = Error("Zeitlimit ueberschritten");
    } else if (run->exitCode != 0) {
      failure = Error(format("exit status %d", run->exitCode));
    }
    if (failure) {
      writeLog(context, "WSL-Distro-Abfrage %d/7 fehlgeschlagen (moeglicher WSL-Kaltstart): %v", attempt, *failure);
    } else if (run->output.find(name) != std::string::npos ||
               decodeWslListOutput(run->output).find(name) != std::string::npos) {
      return true;
    } else {
      writeLog(context, "WSL-Distro-Abfrage %d/7 war erfolgreich, aber '%s' wurde noch nicht gemeldet.", attempt, name);
    }
    // The pause grows by 500 ms per attempt and is left out after the last one, which makes 10.5 s
    // of waiting in all when no attempt succeeds.
    if (attempt < distroQueryAttempts) platform.sleepFor(distroQueryPauseStep * attempt);
  }
  return false;
}

Result<std::vector<std::string>> batchArgs(std::string_view batchFile) {
  // The colon is refused along with the separators because "C:x.cmd" names a file on a drive
  // without containing a slash.
  const bool bare = !batchFile.empty() && batchFile.find_first_of("\\/:") == std::string_view::npos;
  if (!bare) return errorf("ungueltiger Batch-Dateiname: %q", batchFile);
  // The last dot counts: "setup.cmd.exe" yields ".exe" and is refused, and a name without a dot
  // yields an empty extension, which is refused as well.
  const std::size_t dot = batchFile.rfind('.');
  std::string extension(dot == std::string_view::npos ? std::string_view() : batchFile.substr(dot));
  // Taking the character as unsigned char matters, since tolower is undefined for negative values
  // other than EOF.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".cmd" && extension != ".bat") {
    return errorf("nur .cmd- und .bat-Dateien sind erlaubt: %q", batchFile);
  }
  return std::vector<std::string>{"/D", "/C", "call", std::string(batchFile)};
}

Status runWindowsSetupFromExe(LauncherContext& context) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  if (Status present = ensurePackageFiles(context, std::string(setupBatchFile)); !present) return present;
  for (std::string_view relative : setupRequiredFiles) {
    const auto info = platform.fileStatus(joinPath(style, context.projectRoot, fromSlash(style, relative)));
    if (!info) return errorf("erforderliche Installationsdatei fehlt oder ist ungueltig: %s: %w", relative, info.error());
    // A folder passes the status call, so it needs its own check.
    if (info->isDirectory) {
      return errorf("erforderliche Installationsdatei fehlt oder ist ungueltig: %s: %w", relative,
                    Error("Pfad ist ein Ordner"));
    }
  }
  auto arguments = batchArgs(setupBatchFile);
  if (!arguments) return arguments.error();
  // ensurePackageFiles has found cmd.exe in the system folders; it is never taken from the
  // project root or the search path, where another program of that name could lie.
  auto cmd = platform.systemProgramPath("cmd.exe");
  if (!cmd) return cmd.error();
  ProcessCommand command;
  command.program = *cmd;
  command.arguments = std::move(*arguments);
  command.workingDirectory = context.projectRoot;
  hiddenProcess(command);

  const std::string logPath = joinPath(style, context.logFolder, setupLogName);
  // Opened before the child starts, so that a log that cannot be written stops the setup while
  // nothing has run yet. The child gets a bare pointer to the file, and setupLog keeps it open
  // until the wait is over.
  auto setupLog = platform.openAppend(logPath);
  if (!setupLog) return errorf("Installationsprotokoll konnte nicht geöffnet werden: %w", setupLog.error());
  writeLog(context, "Ersteinrichtung aus ZivurErored.exe verborgen gestartet; Ausgabe: %s", logPath);

  // No time limit: a download and provisioning take as long as they take, and a killed installer
  // would leave a half-imported distribution behind.
  std::optional<Error> failure;
  // The variable child is still in scope in the else branch, so a failed start and a non-zero exit
  // code end in the same failure value and share the handling below.
  if (auto child = platform.startProcess(command, setupLog->get()); !child) {
    failure = child.error();
  } else if (const ProcessExit exit = (*child)->wait(); exit.exitCode != 0) {
    failure = Error(format("exit status %d", exit.exitCode));
  }
  if (failure) {
    writeLog(context, "Ersteinrichtung fehlgeschlagen: %v", *failure);
    setupLog->reset();
    return errorf("Windows-Installer wurde nicht erfolgreich abgeschlossen: %w", *failure);
  }
  writeLog(context, "Windows-Installer wurde erfolgreich beendet.");
  setupLog->reset();
  return {};
}

}  // namespace launcher
