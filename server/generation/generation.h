#pragma once
// POST /api/generate: the studio's main action. Checks the creator's settings, refuses while
// another GPU job is queued or running, prepares the lyrics, builds the caption, hands one job to
// the engine's /release_task (with reference or source audio) and records a queued task, which the
// interface then polls.
//
// Requests are served one at a time: one process-wide lock is held from the first check to the
// answer, lyrics creation included, since all engines share one GPU. Every failure inside the
// server (status 500 or more, or an unexpected error) is written to generation-errors.log under a
// diagnosis id that the answer names.

#include "clients/ace_client.h"
#include "core/config.h"
#include "generation/lyrics_preparation.h"
#include "http/router.h"
#include "jobs/job_runner.h"
#include "status/status_routes.h"

#include <cstddef>
#include <string_view>

namespace studio {

// A generation request carries at most a song's lyrics and settings; anything larger is refused
// (413) before it is read.
inline constexpr std::size_t GENERATE_MAX_BODY_BYTES = 1024 * 1024;

// Registers POST /api/generate. `lyrics` creates and reviews lyrics for requests that need them;
// sound effects are rendered as jobs of `jobs`. Everything passed in must outlive the router.
void register_generation_routes(Router& router, const Config& config, const AceClient& engine,
                                DefaultModel& default_model, LyricsPreparation& lyrics, JobRunner& jobs);

}  // namespace studio
