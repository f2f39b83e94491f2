#include "launcher-src/services.h"

#include <algorithm>
#include <cctype>

#include "launcher-src/format.h"
#include "launcher-src/log.h"
#include "launcher-src/text.h"

namespace launcher {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds pathConversionLimit = seconds(8);
constexpr milliseconds stopScriptLimit = seconds(60);
constexpr milliseconds portClosedLimit = seconds(20);
constexpr milliseconds taskkillLimit = seconds(8);
constexpr milliseconds connectLimit{250};
constexpr milliseconds connectPause{200};
constexpr int connectionRefusedCode = 10061;  // WSAECONNREFUSED
constexpr int taskkillNotFoundCode = 128;

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of an umlaut have where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// What a finished run means as an error: nullopt for exit code 0.
std::optional<Error> runFailure(const ProcessRun& run, milliseconds limit) {
  // The time limit is tested before the exit code, so a run that was cut off is reported as such
  // whatever code it carries. `limit` only feeds the text: 8000 ms reads as 8 seconds.
  if (run.timedOut) {
    return Error(format("Zeitlimit von %d Sekunden überschritten",
                        std::chrono::duration_cast<seconds>(limit).count()));
  }
  if (run.exitCode != 0) return Error(format("exit status %d", run.exitCode));
  return std::nullopt;
}

void appendRawToLog(LauncherContext& context, std::string_view output) {
  // Without an open log the output is dropped, and the result of the write is ignored, so logging
  // cannot turn a stop into a failure.
  if (output.empty() || !context.launcherLog) return;
  (void)context.launcherLog->write(output);
}

// `relative` ("/"-separated) under System32 of SystemRoot, else under the platform's system folder.
Result<std::string> systemFolderProgram(LauncherContext& context, std::string_view relative) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  const std::string inSystem32 = fromSlash(style, relative);
  std::string tried;
  if (auto root = platform.environmentVariable("SystemRoot"); root && !root->empty()) {
    // With SystemRoot C:\Windows, "WindowsPowerShell/v1.0/powershell.exe" becomes
    // C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe.
    tried = joinPath(style, joinPath(style, *root, "System32"), inSystem32);
    auto info = platform.fileStatus(tried);
    // A folder with the program's name does not count; the search then goes on in the platform's
    // system folder.
    if (info && !info->isDirectory) return tried;
  }
  auto fallback = platform.systemProgramPath(inSystem32);
  if (fallback) return *fallback;
  // `tried` is empty only when SystemRoot is unset or empty. There is no tried path to name then,
  // so the platform's own error is wrapped instead.
  if (tried.empty()) return errorf("Systemprogramm %s wurde nicht gefunden: %w", inSystem32, fallback.error());
  return errorf("Systemprogramm fehlt: %s", tried);
}

ProcessCommand wslCommand(const std::string& wsl, std::initializer_list<std::string> tail) {
  ProcessCommand command;
  command.program = wsl;
  // --exec runs what follows without a Linux shell, so blanks in a path need no quoting, but
  // program and arguments must arrive as separate items of `tail`.
  command.arguments = {"--distribution", std::string(distributionName), "--user", "root", "--exec"};
  command.arguments.insert(command.arguments.end(), tail);
  hiddenProcess(command);
  return command;
}

std::string appWindowClosedMarkerPath(LauncherContext& context) {
  return joinPath(context.platform.pathStyle(), context.logFolder, appWindowClosedMarkerName);
}

}  // namespace

void hiddenProcess(ProcessCommand& command) { command.hidden = true; }

Result<std::string> preferredPowerShellExe(LauncherContext& context) {
  return systemFolderProgram(context, "WindowsPowerShell/v1.0/powershell.exe");
}

Result<std::string> preferredWSLExe(LauncherContext& context) { return systemFolderProgram(context, "wsl.exe"); }

Result<std::unique_ptr<ChildProcess>> startAppServices(LauncherContext& context) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  const std::string script = joinPath(style, joinPath(style, context.projectRoot, "tools"), "start_windows.ps1");
  // Checked before PowerShell is started, because PowerShell itself would start well even without
  // the script and the caller would get a running child instead of an error.
  auto info = platform.fileStatus(script);
  if (!info || info->isDirectory) return errorf("Startskript fehlt: %s", script);

  auto powerShell = preferredPowerShellExe(context);
  if (!powerShell) return errorf("PowerShell konnte den versteckten Dienststart nicht ausfuehren: %w", powerShell.error());
  ProcessCommand command;
  command.program = *powerShell;
  command.arguments = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script};
  command.workingDirectory = context.projectRoot;
  hiddenProcess(command);

  // The log pointer is null while no log is open. The log line below follows the error check, so
  // it appears only for a start that worked.
  auto child = platform.startProcess(command, context.launcherLog.get());
  if (!child) return errorf("PowerShell konnte den versteckten Dienststart nicht ausfuehren: %w", child.error());
  writeLog(context, "Windows-Dienststart verborgen ausgefuehrt: %s", script);
  return std::move(*child);
}

Status stopAppServicesWithMode(LauncherContext& context, StopMode mode) {
  Platform& platform = context.platform;
  std::string root = context.projectRoot;
  std::replace(root.begin(), root.end(), '\\', '/');

  auto wsl = preferredWSLExe(context);
  // Three kinds of failure meet in this one variable: no wsl.exe, a run that could not be started,
  // and a run that timed out or ended with a non-zero code. The output goes to the log only in the
  // last case.
  std::optional<Error> conversionFailure;
  std::string converted;
  if (!wsl) {
    conversionFailure = wsl.error();
  } else if (auto run = platform.runProcess(wslCommand(*wsl, {"wslpath", "-a", root}), pathConversionLimit); !run) {
    conversionFailure = run.error();
  } else {
    converted = run->output;
    conversionFailure = runFailure(*run, pathConversionLimit);
    if (conversionFailure) appendRawToLog(context, run->output);
  }
  if (conversionFailure) {
    writeLog(context, "WSL-Projektpfad fuer das gezielte Herunterfahren konnte nicht rechtzeitig ermittelt werden: %v",
             *conversionFailure);
    return errorf("WSL-Projektpfad konnte nicht ermittelt werden: %w", *conversionFailure);
  }

  const std::string linuxRoot(trimSpace(converted));
  // The path must be a single absolute line, since it is put in front of the script path below. An
  // empty one would make root run /tools/stop_wsl.sh from the top of the distribution.
  if (linuxRoot.empty() || linuxRoot.front() != '/' || linuxRoot.find_first_of("\r\n") != std::string::npos) {
    writeLog(context, "Ungueltiger WSL-Projektpfad beim gezielten Herunterfahren: %q", linuxRoot);
    return errorf("ungueltiger WSL-Projektpfad: %q", linuxRoot);
  }

  // The root appears twice: as part of the script's path and as the script's first argument.
  // --force has to come after it.
  ProcessCommand stop = wslCommand(*wsl, {"bash", linuxRoot + "/tools/stop_wsl.sh", linuxRoot});
  if (mode == StopMode::hard) stop.arguments.push_back("--force");
  auto run = platform.runProcess(stop, stopScriptLimit);
  std::optional<Error> stopFailure;
  std::string output;
  if (!run) {
    stopFailure = run.error();
  } else {
    output = run->output;
    // Logged before the outcome is judged, so the output of a script that ran into its limit is
    // kept too.
    appendRawToLog(context, output);
    if (run->timedOut) {
      writeLog(context, "Gezieltes Herunterfahren erreichte das feste Zeitlimit von 60 Sekunden.");
      return Error("WSL-Stoppskript hat das Zeitlimit ueberschritten");
    }
    stopFailure = runFailure(*run, stopScriptLimit);
  }
  if (stopFailure) {
    writeLog(context, "Gezieltes Herunterfahren der ZivurErored-Prozesse meldet einen Fehler: %v", *stopFailure);
    return errorf("WSL-Stoppskript fehlgeschlagen: %w (%s)", *stopFailure, trimSpace(output));
  }

  // Exit code 0 of the script is not enough; both ports must refuse connections as seen from
  // Windows. The engine port is tried only once the studio port is closed, so the two waits can
  // add up to about 40 seconds.
  if (!waitForTCPPortClosed(context, studioServerPort, portClosedLimit)) {
    writeLog(context,
             "FEHLER: Windows-Loopback-Port 8787 ist nach dem WSL-Stoppskript weiterhin erreichbar oder nicht "
             "eindeutig pruefbar.");
    return Error(
        "Port 8787 ist weiterhin belegt oder nicht eindeutig pruefbar; ein neuer Webserver wird nicht gestartet");
  }
  if (!waitForTCPPortClosed(context, engineApiPort, portClosedLimit)) {
    writeLog(context,
             "FEHLER: Windows-Loopback-Port 8001 ist nach dem WSL-Stoppskript weiterhin erreichbar oder nicht "
             "eindeutig pruefbar.");
    return Error(
        "Port 8001 ist weiterhin belegt oder nicht eindeutig pruefbar; eine neue ACE-Step-API wird nicht gestartet");
  }
  writeLog(context,
           "WSL-Stoppskript und Windows-Loopback-Pruefung bestaetigen: Ports 8787/8001 und die verwalteten "
           "ZivurErored-Prozessgruppen sind beendet.");
  return {};
}

void stopAppServices(LauncherContext& context) {
  if (Status stopped = stopAppServicesWithMode(context, StopMode::normal); !stopped) {
    writeLog(context, "WARNUNG beim regulären Stoppen der ZivurErored-Dienste: %v", stopped.error());
  }
}

void stopAppServicesHard(LauncherContext& context) {
  if (Status stopped = stopAppServicesWithMode(context, StopMode::hard); !stopped) {
    writeLog(context, "FEHLER beim gezielten Force-Stop der ZivurErored-Dienste: %v", stopped.error());
  }
}

bool waitForTCPPortClosed(LauncherContext& context, int port, milliseconds limit) {
  Platform& platform = context.platform;
  const milliseconds deadline = platform.steadyTime() + limit;
  while (platform.steadyTime() < deadline) {
    const ConnectAttempt attempt = platform.connectLoopback(port, connectLimit);
    if (!attempt.connected) {
      const std::string text = lowerAscii(attempt.errorText);
      if (attempt.noListener || attempt.errorCode == connectionRefusedCode || text.find("actively refused") != std::string::npos ||
          text.find("connection refused") != std::string::npos) {
        return true;
      }
    }
    platform.sleepFor(connectPause);
  }
  return false;
}

Status terminateWindowsProcessTree(LauncherContext& context, std::int64_t processId) {
  if (processId < 2) return errorf("ungueltige Windows-Prozess-ID %d", processId);
  auto taskkill = systemFolderProgram(context, "taskkill.exe");
  Result<ProcessRun> run = taskkill ? Result<ProcessRun>(Error()) : Result<ProcessRun>(taskkill.error());
  if (taskkill) {
    ProcessCommand command;
    command.program = *taskkill;
    command.arguments = {"/PID", std::to_string(processId), "/T", "/F"};
    hiddenProcess(command);
    run = context.platform.runProcess(command, taskkillLimit);
  }
  if (run && run->timedOut) {
    return errorf("Windows-Prozessbaum %d konnte nicht innerhalb von 8 Sekunden beendet werden", processId);
  }
  std::optional<Error> failure = run ? runFailure(*run, taskkillLimit) : std::optional<Error>(run.error());
  const std::string output = run ? run->output : std::string();
  // taskkill ends with 128 when the process is gone already; its text is in the language of
  // Windows ("wurde nicht gefunden" on a German system), so the English text is only a fallback.
  const bool alreadyGone =
      run && (run->exitCode == taskkillNotFoundCode || lowerAscii(output).find("not found") != std::string::npos);
  if (failure && !alreadyGone) {
    return errorf("taskkill fuer Prozessbaum %d: %w (%s)", processId, *failure, trimSpace(output));
  }
  return {};
}

Status markAppWindowClosed(LauncherContext& context) {
  Platform& platform = context.platform;
  // The folder may not exist yet, and without it the marker could not be written.
  if (Status made = platform.createDirectories(context.logFolder); !made) return made;
  return platform.writeFile(appWindowClosedMarkerPath(context), formatRfc3339(platform.now()) + "\n");
}

Status clearAppWindowClosedMarker(LauncherContext& context) {
  Status removed = context.platform.removeFile(appWindowClosedMarkerPath(context));
  // Only a missing file is turned into success; other errors, such as a locked file, reach the
  // caller unchanged.
  if (!removed && removed.error().is(ErrorCode::notFound)) return {};
  return removed;
}

}  // namespace launcher
