#pragma once
// The application update channel: the fixed HTTPS manifest of the maker's update server, the
// state document in .runtime/app-update, and the routes that check for a new release and install it.

#include "core/config.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>

namespace studio {

class Router;

struct AppUpdateLimits {
  std::chrono::milliseconds manifest_connect{8000};
  std::chrono::milliseconds manifest_total{25000};
  std::chrono::milliseconds package_connect{10000};
  // The package transfer fails when no byte arrives for this long.
  std::chrono::seconds package_stall{90};
  // And it must be complete within this floor plus the announced size at the slowest rate that
  // still counts as a working connection, so that a server sending a trickle cannot hold the
  // installation for ever (350 MiB: about three hours; a typical package: a few minutes).
  std::chrono::seconds package_deadline_floor{60};
  std::int64_t package_min_bytes_per_second = 32 * 1024;
};

// GET /api/system/app-updates, POST /api/system/app-updates/check, POST /api/system/app-updates/install.
void register_app_update_routes(Router& router, const Config& config, AppUpdateLimits limits = {});

// The channel view of the stored state.
nlohmann::ordered_json app_update_view(const Config& config);

// Fetches the manifest and replaces the state document with the outcome; never throws for a fetch
// failure (the outcome is then the state's detail). Answers the channel view.
nlohmann::ordered_json check_app_update_channel(const Config& config, const AppUpdateLimits& limits);

// Downloads, verifies and installs the stored manifest's package after checking the signed
// manifest again (signature, expiry, still newer than the installed version and never older than
// the highest one installed). One installation at a time, across processes: another one answers
// 409. Throws ApiError.
nlohmann::ordered_json install_app_update(const Config& config, const AppUpdateLimits& limits);

// Completes an installation that a crash interrupted (see update_package.h) and records the outcome
// in the state document. Called at every start of the server, before it serves; never throws (a
// failure is logged, and the next start tries again).
void recover_interrupted_app_update(const Config& config);

}  // namespace studio
