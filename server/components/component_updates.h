#pragma once
// Update checks of the optional components (git for MOSS, pip for Vocal-FX) and the update list the
// system view shows: the cached check results with the current state of every component.

#include "core/config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace studio {

// The only packages of the Vocal-FX environment that an update may touch.
const std::vector<std::string>& vocal_fx_update_allowlist();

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

}  // namespace studio
