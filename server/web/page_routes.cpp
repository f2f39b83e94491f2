#include "web/page_routes.h"

#include "core/api_error.h"

#include <fstream>
#include <sstream>

namespace studio {

void register_page_routes(Router& router, const Config& config) {
  const auto index_file = config.static_dir / "index.html";
  router.get("/", [index_file](Request&) {
    std::ifstream in(index_file, std::ios::binary);
    if (!in) throw service_unavailable("Die Oberfläche des Studios fehlt (app/static/index.html).");
    std::ostringstream page;
    page << in.rdbuf();
    Response response = Response::text(page.str(), "text/html; charset=utf-8");
    // The page names the versioned script and style files; a cached copy would keep an old
    // interface alive after an update.
    response.headers.set("Cache-Control", "no-store, max-age=0");
    response.headers.set("Pragma", "no-cache");
    return response;
  });
}

}  // namespace studio
