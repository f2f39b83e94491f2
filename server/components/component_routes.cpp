/*
 * Binds three HTTP routes to the component functions and wraps the JSON they return in responses.
 */
#include "components/component_routes.h"

#include "components/component_install.h"
#include "components/component_updates.h"
#include "http/message.h"
#include "http/router.h"

namespace studio {

void register_component_routes(Router& router, const Config& config) {
  // The handlers keep this address and run after this function has returned, so `config` must
  // outlive the router.
  const Config* c = &config;
  router.get("/api/system/updates", [c](Request&) { return Response::json(component_updates_payload(*c)); });
  router.post("/api/system/updates/check", [c](Request&) { return Response::json(check_component_updates(*c)); });
  router.post("/api/system/updates/{component_id}/install", [c](Request& r) {
    return Response::json(install_component_update(*c, r.path_param("component_id")));
  });
}

}  // namespace studio
