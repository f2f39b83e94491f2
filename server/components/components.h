#pragma once
// The optional audio components (sound effects and vocal effects) as the studio server sees them:
// their state, read truthfully from the ready marker, the status document and the worker lock that
// the installer scripts own; the readiness of the vocal processor; update checks (git for MOSS, pip
// for Vocal-FX); and the start of an update or repair worker as the service user.
//
// The server only reads the component files, with one exception: an install creates the lock
// directory (with this server's pid and start ticks as `starter.pid` and `starter.pid.start`) under
// the same flock on the environment folder that the background launcher takes; the worker takes the
// lock by creating its `pid` file, writes the status document from then on and removes the lock
// when it ends.

#include "core/config.h"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

class Router;

inline constexpr std::string_view SERVICE_USER = "velmarant";
inline constexpr std::string_view SERVICE_HOME = "/home/velmarant";

struct UpdateableComponent {
  std::string id;
  std::string name;
  std::filesystem::path python;
  std::filesystem::path ready_marker;
  std::filesystem::path lock_dir;
  std::filesystem::path status_file;
  std::filesystem::path worker_script;
  std::filesystem::path installer_script;
  std::filesystem::path log;
  std::string expected_worker;
};

// The components that can be updated on their own, in the order the update list shows them.
std::vector<UpdateableComponent> updateable_components(const Config& config);

// The only packages of the Vocal-FX environment that an update may touch.
const std::vector<std::string>& vocal_fx_update_allowlist();

struct WorkerActivity {
  bool active = false;
  pid_t pid = 0;
};

// Whether a worker holds `lock_dir`: its `pid` (then `launcher.pid`) names a live, non-zombie
// process that either matches the start ticks in "<pid file>.start" or carries `expected_script`
// on its command line (an unreadable command line counts as the worker's). A lock without `pid`
// is held while the process in `starter.pid` runs with the start ticks in `starter.pid.start`.
WorkerActivity install_worker_active(const std::filesystem::path& lock_dir, std::string_view expected_script);

struct ComponentState {
  std::string state;  // installing, failed, ready, not_installed
  std::string phase;
  std::string message;
  std::string error;
};

// The state of one component; a live worker wins over a ready marker, a lock without a worker is a
// failure. `label` is the component's display name and decides whether errors are translated.
ComponentState component_install_state(const std::filesystem::path& status_file, const std::filesystem::path& lock_dir,
                                       bool ready, std::string_view expected_script, std::string_view label);

// A plain-language text for a Vocal-FX failure; only the label "KI-Vocal-FX" is translated.
std::string friendly_component_error(std::string_view component, std::string_view error);

// The runner that separates the voice before an effect is applied, inside the product tree.
std::filesystem::path demucs_runner_path(const Config& config);

// The vocal effects can run: interpreter, ready marker, the Demucs runner and an executable ffmpeg
// on the server's search path. Looks at the file system on every call, so an installation that
// finishes while the server runs counts at once.
bool vocal_fx_processor_ready(const Config& config);

// Time limits of the update probes.
struct ComponentProbeLimits {
  std::chrono::milliseconds git_local{5000};
  std::chrono::milliseconds git_remote{20000};
  std::chrono::milliseconds pip{35000};
};

// One update item each; a probe that fails or runs out of time yields check_state "failed".
nlohmann::ordered_json probe_moss_update(const Config& config, const ComponentProbeLimits& limits = {});
nlohmann::ordered_json probe_vocal_fx_update(const Config& config, const ComponentProbeLimits& limits = {});

// The update list from the cache, with the current state of every component.
nlohmann::ordered_json component_updates_payload(const Config& config);
// Runs both probes, stores the cache and answers the update list.
nlohmann::ordered_json check_component_updates(const Config& config, const ComponentProbeLimits& limits = {});
// Starts the update or repair worker of `component_id`. Throws ApiError 404, 409, 503 or 500.
nlohmann::ordered_json install_component_update(const Config& config, std::string_view component_id);

// A component log opened for appending; the caller closes `fd`.
struct OpenedLog {
  std::filesystem::path path;
  int fd = -1;
};
// Opens the log named like `preferred` in the first folder of the fallback chain that can be
// written (never on the Windows mount, never through a link); as root it is handed to the service
// user. Throws std::runtime_error with the German reason when no folder can be used.
OpenedLog open_component_update_log(const Config& config, const std::filesystem::path& preferred);

void register_component_routes(Router& router, const Config& config);

}  // namespace studio
