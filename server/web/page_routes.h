#pragma once
// The studio's page: GET / answers the interface's index.html.

#include "core/config.h"
#include "http/router.h"

namespace studio {

void register_page_routes(Router& router, const Config& config);

}  // namespace studio
