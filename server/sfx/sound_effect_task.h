#pragma once
// Sound-effect tasks: a request of the generation route with the operation "sound_effect" records a
// queued task and is answered at once; the effect itself is rendered in the background by the
// sound-effect worker of the separate MOSS environment, which the server follows line by line, and
// the result becomes a library entry of kind "sound_effect" owned by the task's owner. The music
// engine is never involved.

#include "core/config.h"
#include "core/request_context.h"
#include "generation/generate_request.h"
#include "jobs/job_runner.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace studio {

inline constexpr std::string_view SFX_QUEUED_TEXT = "Wartet auf die separate Soundeffekt-Engine …";
inline constexpr std::string_view SFX_DEFAULT_TITLE = "Neuer Soundeffekt";

// Everything the background run needs, copied out of the request: the run starts after the answer
// and never sees the request or its profile.
struct SoundEffectJob {
  std::string task_id;
  std::string description;
  double duration = 6.0;
  std::string audio_format;
  std::string title;
  std::uint32_t seed = 0;
  std::string prompt_language;
  std::optional<std::string> owner_user_id;
};

// Records the queued task of a checked sound-effect request for the profile of `context`, then
// starts its run on `jobs` (after the row is committed) and returns the answer of the route.
nlohmann::ordered_json start_sound_effect_task(const Config& config, JobRunner& jobs, const GenerateRequest& request,
                                               const RequestContext& context);

// Runs the worker for `job` and stores its effect, or fails the task with the reason. Every
// outcome ends in the task row; the worker's WAV file never outlives the run. When `stop` is
// requested (the server stops), the worker's process group is killed and the task fails; a server
// that is killed outright takes the group along all the same.
void run_sound_effect_task(const Config& config, const SoundEffectJob& job, std::stop_token stop);

}  // namespace studio
