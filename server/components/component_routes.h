#pragma once
// The component update routes: the update list, a fresh check, and the start of an update.

#include "core/config.h"

namespace studio {

class Router;

void register_component_routes(Router& router, const Config& config);

}  // namespace studio
