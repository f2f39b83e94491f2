#include "launcher-src/first_setup.h"

#include "launcher-src/format.h"
#include "launcher-src/log.h"
#include "launcher-src/services.h"
#include "launcher-src/text.h"

namespace launcher {

namespace {

constexpr int distroQueryAttempts = 7;
constexpr std::chrono::milliseconds distroQueryPauseStep{500};
// A list query normally answers within a second; the limit only keeps a hanging wsl.exe from
// holding the start for ever.
constexpr std::chrono::milliseconds distroQueryLimit = std::chrono::seconds(30);

}  // namespace

std::string decodeWslListOutput(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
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
    auto wsl = preferredWSLExe(context);
    Result<ProcessRun> run = wsl ? Result<ProcessRun>(Error()) : Result<ProcessRun>(wsl.error());
    if (wsl) {
      ProcessCommand command;
      command.program = *wsl;
      command.arguments = {"--list", "--quiet"};
      hiddenProcess(command);
      run = platform.runProcess(command, distroQueryLimit);
    }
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
    if (attempt < distroQueryAttempts) platform.sleepFor(distroQueryPauseStep * attempt);
  }
  return false;
}

Status runWindowsSetupFromExe(LauncherContext& context) {
  (void)context;
  return Error(
      "dieser Launcher-Build kann die WSL-Umgebung noch nicht selbst einrichten; die Ersteinrichtung aus "
      "ZivurErored.exe ist noch nicht enthalten");
}

}  // namespace launcher
