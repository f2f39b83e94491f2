#pragma once
// The staged self-update. A running Windows executable cannot replace its own file, so an
// application update leaves the new launcher beside the installed one (E + ".update") with its
// version (E + ".update.version"). The next start of E hands over to it as an update helper and
// ends; the helper waits until E is free, swaps itself into place (keeping the old launcher as
// E + ".previous") and starts the new launcher, which then runs normally.

#include <chrono>
#include <string>
#include <string_view>

#include "launcher-src/context.h"

namespace launcher {

inline constexpr std::string_view stagedLauncherSuffix = ".update";
inline constexpr std::string_view stagedVersionSuffix = ".version";
inline constexpr std::string_view applyStagedLauncherArgument = "--apply-staged-launcher";
// The helper gave up and started the launcher left in place with one of these: it then runs
// normally without handing over again, telling the user first (only the first time for a staged
// release, which the marker E + ".update.blocked" records).
inline constexpr std::string_view stagedLauncherBlockedArgument = "--staged-launcher-blocked";
inline constexpr std::string_view skipStagedLauncherArgument = "--skip-staged-launcher";
inline constexpr std::string_view blockedMarkerSuffix = ".blocked";
// How long the helper waits for the old launcher to let go of its file, and the pause between
// two attempts.
inline constexpr std::chrono::milliseconds swapPatience{90000};
inline constexpr std::chrono::milliseconds swapRetryPause{500};

// Starts the staged launcher as update helper when the staged files describe a plausible launcher
// that is newer than this one and matches the tree's VERSION.txt; true when the helper runs and
// this process must end at once. Every failed check ends it silently with false; only a helper
// that cannot be started is logged to the bootstrap log.
bool scheduleStagedLauncherUpdate(LauncherContext& context);

// The update helper's work: swaps the staged launcher (`target` + ".update", which must be this
// process's own file) into `target` and starts it. Whatever fails, a startable launcher is left
// at `target`; when the old launcher stays locked, the one left is started so that the user's
// start is not lost.
Status applyStagedLauncher(LauncherContext& context, const std::string& target);

// Tells the user that the launcher update could not be activated and that the old launcher runs.
void reportBlockedLauncherUpdate(LauncherContext& context);

}  // namespace launcher
