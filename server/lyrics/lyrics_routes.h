#pragma once
// POST /api/lyrics: the lyric writer for the creation view.

#include "clients/ace_client.h"
#include "http/router.h"

namespace studio {

void register_lyrics_routes(Router& router, const AceClient& engine);

}  // namespace studio
