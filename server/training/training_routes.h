#pragma once
// The adapter training workspace: the per-profile view of datasets and finished adapters, the
// upload of a training dataset, the readiness test of the engine's training tool-chain, the
// preprocessing and training jobs (whose watchers run on `runner`) and the loading of a finished
// adapter into the engine.

#include "clients/ace_client.h"
#include "core/config.h"
#include "http/router.h"
#include "jobs/job_runner.h"

namespace studio {

// /api/training...
void register_training_routes(Router& router, const Config& config, const AceClient& engine, JobRunner& runner);

}  // namespace studio
