#pragma once
// Whether the studio can be used: /api/health (the supervisor and the interface wait for the
// library), /api/status (the interface's engine indicator and model list) and /api/startup-ready
// (the launcher opens the app window when it says ready).

#include "clients/ace_client.h"
#include "core/config.h"
#include "http/router.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace studio {

inline constexpr std::chrono::milliseconds STATUS_HEALTH_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds STATUS_MODELS_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds READINESS_HEALTH_TIMEOUT{4500};

// The engine's default model as the last successful model list named it; generation uses it when a
// request names no model. Unset until the first status call that reached the model list.
class DefaultModel {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> name);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
};

struct ModelInventory {
  nlohmann::ordered_json models;         // a list, as the engine names its models
  std::optional<std::string> default_model;
};

// The engine's model inventory: GET /v1/model_inventory ({models, default_model}), or, on an engine
// that does not offer it (404), GET /v1/models in that shape or in the OpenRouter list form
// ({"object": "list", "data": [{"id": "acestep/<name>"}]}). Throws EngineError when neither answers.
ModelInventory read_model_inventory(const AceClient& engine, std::chrono::milliseconds timeout);

void register_status_routes(Router& router, const Config& config, const AceClient& engine, DefaultModel& default_model);

}  // namespace studio
