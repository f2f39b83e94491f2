#pragma once
// The start of an update or repair worker of an optional component, as the service account that
// Config::service_user names.
//
// The server creates the lock directory (with this server's pid and start ticks as `starter.pid`
// and `starter.pid.start`) under the same flock on the environment folder that the background
// launcher takes; the worker takes the lock by creating its `pid` file, writes the status document
// from then on and removes the lock when it ends.

#include "core/config.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace studio {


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

}  // namespace studio
