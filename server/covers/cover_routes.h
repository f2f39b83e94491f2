#pragma once
// /api/system/flux2..., /api/system/comfyui/... and /api/albums/{album_id}/cover/generate.

#include "core/config.h"
#include "covers/flux2.h"
#include "http/router.h"

namespace studio {

void register_cover_routes(Router& router, const Config& config, CoverLimits limits = {});

}  // namespace studio
