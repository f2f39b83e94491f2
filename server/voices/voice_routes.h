#pragma once
// Voices (short samples of the user's singing voice, reference audio for generation) and takes
// (vocal recordings, source audio for generation and the vocal mixed over a backing): one family
// of routes that differ only in their folder, table and texts. Uploads are streamed to disk.

#include "core/config.h"
#include "http/router.h"

namespace studio {

// /api/voices... and /api/takes...
void register_voice_routes(Router& router, const Config& config);

}  // namespace studio
