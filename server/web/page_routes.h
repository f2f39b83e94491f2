#pragma once
// The interface: GET / answers index.html without caching, GET /static/... the other files of the
// static folder unchanged.

#include "core/config.h"
#include "http/router.h"

namespace studio {

void register_page_routes(Router& router, const Config& config);

}  // namespace studio
