#pragma once
// What one launcher process shares between its steps: the platform, its own version and, once the
// normal run has found them, the project root, the log folder and the open launcher log. They are
// set on the main thread before any other thread starts and only read afterwards.

#include <memory>
#include <string>

#include "launcher-src/platform.h"
#include "launcher-src/version.h"

namespace launcher {

struct LauncherContext {
  explicit LauncherContext(Platform& p, std::string ownVersion = std::string(launcherVersion))
      : platform(p), version(std::move(ownVersion)) {}

  Platform& platform;
  // The launcher's own version; tests give another one to exercise the version rules.
  std::string version;
  std::string projectRoot;
  std::string logFolder;
  // Null until the launcher log is open, and again after it is closed.
  std::unique_ptr<AppendFile> launcherLog;
};

}  // namespace launcher
