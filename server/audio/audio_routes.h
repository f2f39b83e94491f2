#pragma once
// The library routes that derive a new song from an existing one through an FFmpeg render: the
// mixing desk, the remaster and the insertion of a sound effect.

#include "core/config.h"
#include "http/router.h"

namespace studio {

// POST /api/songs/{song_id}/mix, /remaster and /insert-effect.
void register_audio_routes(Router& router, const Config& config);

}  // namespace studio
