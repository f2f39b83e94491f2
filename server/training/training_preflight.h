#pragma once
// The readiness test of the engine's training tool-chain, run before a user starts preprocessing or
// training: the trainer's files, the engine interpreter, the account the trainer runs as, and a
// probe run by that interpreter as that account (packages, ROCm build of torch, GPU, file rights).
// It never fails as a request: every problem becomes one of the report's reasons.

#include "core/config.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace studio {

// How a training process is started as the service user: `runuser -u <user> --` when the server
// runs as root, nothing when it already runs as that user; `error` says why neither holds.
struct RuntimePrefix {
  std::vector<std::string> argv;
  std::optional<std::string> error;
};
RuntimePrefix training_runtime_command_prefix(const Config& config);

// The server's environment with the service user's home and names and the ROCm settings the
// trainer needs, for every training process.
std::vector<std::string> training_environment(const Config& config);

// The preflight report (ready, reasons in their fixed order, the probe's findings, variants).
nlohmann::ordered_json training_preflight(const Config& config);

}  // namespace studio
