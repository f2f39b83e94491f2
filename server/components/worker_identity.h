#pragma once
// Whether an installer worker holds a component's lock directory. The worker records its pid (and
// start ticks) there when it takes the lock; a starter that created the lock records its own until
// then. A recycled pid never counts as the worker.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace studio {

struct WorkerActivity {
  bool active = false;
  pid_t pid = 0;
};

// Whether a worker holds `lock_dir`: its `pid` (then `launcher.pid`) names a live, non-zombie
// process that either matches the start ticks in "<pid file>.start" or carries `expected_script`
// on its command line (an unreadable command line counts as the worker's). A lock without `pid`
// is held while the process in `starter.pid` runs with the start ticks in `starter.pid.start`.
WorkerActivity install_worker_active(const std::filesystem::path& lock_dir, std::string_view expected_script);

}  // namespace studio
