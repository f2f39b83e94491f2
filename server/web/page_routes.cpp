#include "web/page_routes.h"

#include "http/file_answer.h"

namespace studio {

void register_page_routes(Router& router, const Config& config) {
  const auto static_dir = config.static_dir;
  router.get("/", [static_dir](Request&) {
    Response page = file_answer_in(static_dir, "index.html", "Die Oberfläche des Studios fehlt (app/static/index.html).");
    // The page names the versioned script and style files; a kept copy would show an old
    // interface after an application update.
    page.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
    page.headers.set("Pragma", "no-cache");
    return page;
  });
  router.get("/static/{path...}", [static_dir](Request& request) {
    return file_answer_in(static_dir, request.path_param("path"));
  });
}

}  // namespace studio
