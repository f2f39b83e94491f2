#pragma once
// The application update channel: the fixed HTTPS manifest of the maker's update server, the
// state document in .runtime/app-update, and the routes that check for a new release and install it.

#include "core/config.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>

namespace studio {

class Router;

struct AppUpdateLimits {
  std::chrono::milliseconds manifest_connect{8000};
  std::chrono::milliseconds manifest_total{25000};
  std::chrono::milliseconds package_connect{10000};
  // The package transfer fails when no byte arrives for this long (not a limit on the whole transfer).
  std::chrono::seconds package_stall{90};
};

// GET /api/system/app-updates, POST /api/system/app-updates/check, POST /api/system/app-updates/install.
void register_app_update_routes(Router& router, const Config& config, AppUpdateLimits limits = {});

// The channel view of the stored state.
nlohmann::ordered_json app_update_view(const Config& config);

// Fetches the manifest and replaces the state document with the outcome; never throws for a fetch
// failure (the outcome is then the state's detail). Answers the channel view.
nlohmann::ordered_json check_app_update_channel(const Config& config, const AppUpdateLimits& limits);

// Downloads, verifies and installs the stored manifest's package. One installation at a time in
// the process: another one answers 409. Throws ApiError.
nlohmann::ordered_json install_app_update(const Config& config, const AppUpdateLimits& limits);

}  // namespace studio
