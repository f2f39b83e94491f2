/*
 * Finds Edge, recognises studio windows by their title, waits for one to appear and later watches
 * for its end. Both a quit marker and a window that stays away lead to the same cleanup: the
 * profile's Edge processes are ended by a PowerShell script, and only then is the one-shot close
 * signalled. All access to windows, files, time and processes goes through the context's Platform,
 * so the loops measure time with its steady clock and pause with its sleep. Closing needs a
 * matching title and a process on the app profile, while waiting and watching go by the title
 * alone.
 */
#include "launcher-src/app_window.h"

#include <algorithm>
#include <cctype>

#include "launcher-src/format.h"
#include "launcher-src/log.h"
#include "launcher-src/services.h"
#include "launcher-src/text.h"

namespace launcher {

extern const std::string_view embeddedEdgeProfileStopScript;  // generated from edge_profile_stop.ps1

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Must stay in lower case, since isStudioWindow lowers the title before it searches for this word.
constexpr std::string_view titleWord = "zivurerored";
constexpr milliseconds windowLookPause{250};
constexpr milliseconds watchPause{60};
// How long a window already seen must stay away before the watcher takes it as closed; shorter
// gaps are forgiven.
constexpr milliseconds missingLimit{3000};
constexpr milliseconds edgeStopLimit = seconds(12);

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of UTF-8 umlauts would be where char is signed.
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool isStudioWindow(const TopLevelWindow& window) {
  return !window.title.empty() && lowerAscii(window.title).find(titleWord) != std::string::npos;
}

// Whether the window's process runs on the app profile: its command line names the profile
// directory (letter case ignored, as Windows paths are).
bool ownedByProfile(Platform& platform, const TopLevelWindow& window, const std::string& profile) {
  // An empty profile would be found in every command line and make every process an owner, so it
  // is refused here, as is a window without a process id.
  if (window.processId == 0 || profile.empty()) return false;
  const auto commandLine = platform.processCommandLine(window.processId);
  // A command line that can't be read counts as not owned, so such a window is left open.
  return commandLine && lowerAscii(*commandLine).find(lowerAscii(profile)) != std::string::npos;
}

std::string runtimeMarker(LauncherContext& context, std::string_view name) {
  const PathStyle style = context.platform.pathStyle();
  return joinPath(style, joinPath(style, context.projectRoot, ".runtime"), name);
}

// A status that fails for whatever reason counts as absent.
bool exists(Platform& platform, const std::string& path) { return platform.fileStatus(path).ok(); }

// The profile directory as the script and the window owner check compare it: absolute, without
// trailing separators.
Result<std::string> profilePath(LauncherContext& context, const std::string& profile) {
  auto absolute = context.platform.absolutePath(profile);
  if (!absolute) return absolute.error();
  std::string path = *absolute;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Appends one character as one or two 16-bit units, low byte first. U+1D11E lies above 0xFFFF:
// less 0x10000 it is 0xD11E, whose upper bits 0x34 give 0xD834 and whose lower ten bits 0x11E give
// 0xDD1E, so the bytes are 34 D8 1E DD.
void appendUtf16Le(std::string& out, char32_t rune) {
  auto unit = [&out](std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  if (rune >= 0x10000) {
    const std::uint32_t rest = static_cast<std::uint32_t>(rune) - 0x10000;
    unit(0xD800 + (rest >> 10));
    unit(0xDC00 + (rest & 0x3FF));
  } else {
    unit(static_cast<std::uint32_t>(rune));
  }
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four 6-bit indexes. Bytes missing at the end leave
    // zero bits, and their characters become '='; a single last byte 0 gives "AA==".
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[group & 0x3F] : '=');
  }
  return out;
}

}  // namespace

std::string appProfileDirectory(LauncherContext& context) {
  const PathStyle style = context.platform.pathStyle();
  return joinPath(style, joinPath(style, context.projectRoot, "browser-profile"), "zivurerored-app");
}

std::string locateEdge(LauncherContext& context) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  // The order decides which installation wins when several exist.
  for (std::string_view variable : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    auto base = platform.environmentVariable(variable);
    if (!base || base->empty()) continue;
    const std::string candidate = joinPath(style, *base, fromSlash(style, "Microsoft/Edge/Application/msedge.exe"));
    auto info = platform.fileStatus(candidate);
    if (info && !info->isDirectory) return candidate;
  }
  return {};
}

bool hasVisibleZivurEroredWindow(LauncherContext& context) {
  const auto windows = context.platform.visibleWindows();
  return std::any_of(windows.begin(), windows.end(), isStudioWindow);
}

int closeZivurEroredWindows(LauncherContext& context, const std::string& profile) {
  Platform& platform = context.platform;
  const auto path = profilePath(context, profile);
  int posted = 0;
  for (const TopLevelWindow& window : platform.visibleWindows()) {
    // A profile path that can't be resolved matches no window, so the result is then 0 and not an
    // error.
    if (!isStudioWindow(window) || !path || !ownedByProfile(platform, window, *path)) continue;
    if (platform.postCloseRequest(window.handle)) ++posted;
  }
  return posted;
}

Status waitForZivurEroredWindow(LauncherContext& context, milliseconds limit, const OneShot<Status>& edgeProcessDone) {
  Platform& platform = context.platform;
  const milliseconds deadline = platform.steadyTime() + limit;
  // Keeps how the start process ended, so that it is logged once and can still choose the error
  // text after the loop.
  std::optional<Status> edgeEnd;
  // With a limit of zero the body never runs and the time-out error follows at once. The last
  // pause may end up to 250 ms after the deadline.
  while (platform.steadyTime() < deadline) {
    if (hasVisibleZivurEroredWindow(context)) {
      writeLog(context, "Sichtbares ZivurErored-Edge-App-Fenster wurde bestaetigt.");
      return {};
    }
    if (!edgeEnd) {
      if (auto ended = edgeProcessDone.tryGet()) {
        edgeEnd = *ended;
        if (!ended->ok()) {
          writeLog(context,
                   "Edge-Startprozess endete mit %v; pruefe weiter auf ein durch Edge uebergebenes App-Fenster.",
                   ended->error());
        } else {
          writeLog(context,
                   "Edge-Startprozess hat die Steuerung beendet; pruefe weiter auf das eigentliche Browserfenster.");
        }
      }
    }
    platform.sleepFor(windowLookPause);
  }
  // A failed start process is the more telling cause, so it is named in place of the time limit.
  if (edgeEnd && !edgeEnd->ok()) {
    return errorf("Edge hat kein sichtbares ZivurErored-App-Fenster geoeffnet (Edge-Prozessmeldung: %v)",
                  edgeEnd->error());
  }
  // Whole seconds keep the message short: 720400 ms is rounded to 720 s and shown as 12m0s.
  const auto rounded = std::chrono::round<seconds>(limit);
  return errorf("innerhalb von %s wurde kein sichtbares ZivurErored-App-Fenster erkannt. Das Studio wurde nicht "
                "freigegeben",
                durationText(rounded));
}

void watchZivurEroredWindowClosed(LauncherContext& context, OneShotClose& windowClosed, const std::string& profile) {
  Platform& platform = context.platform;
  const std::string quitMarker = runtimeMarker(context, quitRequestMarkerName);
  const std::string forceStopMarker = runtimeMarker(context, forceStopRequestMarkerName);
  // Until the window was seen once, its absence means nothing, so a slow start doesn't end the
  // watch.
  bool seen = false;
  bool missing = false;
  milliseconds missingSince{0};
  while (true) {
    // The markers are looked at before the windows, so a quit request acts even if no window ever
    // appeared. Only the quit marker is removed; if just the force-stop marker exists, that
    // removal has nothing to do.
    if (exists(platform, quitMarker) || exists(platform, forceStopMarker)) {
      (void)platform.removeFile(quitMarker);
      writeLog(context,
               "Beenden wurde angefordert; schließe das ZivurErored-App-Fenster und dessen dediziertes "
               "Browser-Profil.");
      // The close requests go out before the script ends the processes, while the windows still
      // exist to receive them.
      writeLog(context, "WM_CLOSE an %d sichtbare ZivurErored-Fenster gesendet.",
               closeZivurEroredWindows(context, profile));
      if (Status ended = terminateEdgeProfileProcesses(context, profile); !ended) {
        writeLog(context, "WARNUNG: Edge-Profil konnte im Beenden-Watcher nicht vollständig geschlossen werden: %v",
                 ended.error());
      }
      break;
    }
    if (hasVisibleZivurEroredWindow(context)) {
      seen = true;
      // A window that returns clears the gap, so the next absence is timed from its own start.
      missing = false;
    } else if (seen) {
      if (!missing) {
        missing = true;
        // The gap starts at the first look that misses the window, not at the moment it went.
        missingSince = platform.steadyTime();
      } else if (platform.steadyTime() - missingSince >= missingLimit) {
        writeLog(context, "Das dedizierte ZivurErored-Fenster ist geschlossen; starte die kontrollierte Prozessbeendigung.");
        if (Status ended = terminateEdgeProfileProcesses(context, profile); !ended) {
          writeLog(context, "WARNUNG: Edge-Profil nach manuellem Fensterschluss nicht vollständig beendet: %v",
                   ended.error());
        }
        break;
      }
    }
    platform.sleepFor(watchPause);
  }
  // Reached on both ways out of the loop, even when ending Edge failed, so whoever waits for the
  // signal isn't left hanging and resumes only after the cleanup was tried.
  windowClosed.close();
}

std::string_view edgeProfileStopScript() { return embeddedEdgeProfileStopScript; }

std::string encodePowerShellCommand(std::string_view script) {
  std::string utf16;
  // Two bytes for each input byte are enough: ASCII doubles, and longer UTF-8 sequences need no
  // more than their own length.
  utf16.reserve(script.size() * 2);
  for (std::size_t i = 0; i < script.size();) {
    const DecodedRune decoded = decodeRune(script, i);
    i += decoded.width;
    // A broken byte sequence becomes U+FFFD, so encoding has no failure case.
    appendUtf16Le(utf16, decoded.valid ? decoded.rune : U'\uFFFD');
  }
  return base64(utf16);
}

Status terminateEdgeProfileProcesses(LauncherContext& context, const std::string& profile) {
  auto path = profilePath(context, profile);
  // Without an absolute path no process is started.
  if (!path) return path.error();

  // The file is kept with a byte-order mark and CR LF line ends; the command needs neither.
  std::string script(edgeProfileStopScript());
  if (script.starts_with("\xEF\xBB\xBF")) script.erase(0, 3);
  std::erase(script, '\r');

  auto powerShell = preferredPowerShellExe(context);
  if (!powerShell) {
    return errorf("Edge-Prozesse des ZivurErored-Profils konnten nicht vollständig beendet werden: %w",
                  powerShell.error());
  }
  ProcessCommand command;
  command.program = *powerShell;
  command.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encodePowerShellCommand(script)};
  command.extraEnvironment = {{std::string(edgeProfileVariable), *path}};
  hiddenProcess(command);
  auto run = context.platform.runProcess(command, edgeStopLimit);
  if (!run) {
    return errorf("Edge-Prozesse des ZivurErored-Profils konnten nicht vollständig beendet werden: %w", run.error());
  }
  // Logged before the time-out and exit code are judged, so what the script printed is kept for
  // failed runs too.
  if (const std::string_view output = trimSpace(run->output); !output.empty()) {
    writeLog(context, "Edge-Profil-Beendigung: %s", output);
  }
  // The time-out comes before the exit code and has its own message, since a run cut short didn't
  // finish by itself.
  if (run->timedOut) return Error("Edge-Profil reagiert nicht innerhalb von 12 Sekunden");
  if (run->exitCode != 0) {
    return errorf("Edge-Prozesse des ZivurErored-Profils konnten nicht vollständig beendet werden: %w",
                  Error(format("exit status %d", run->exitCode)));
  }
  return {};
}

}  // namespace launcher
