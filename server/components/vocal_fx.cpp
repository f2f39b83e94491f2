/*
 * Decides readiness by testing paths from Config one after another, stopping at the first that is
 * absent.
 */
#include "components/vocal_fx.h"

#include "proc/process.h"

#include <system_error>

namespace studio {

namespace fs = std::filesystem;

fs::path demucs_runner_path(const Config& config) { return config.root / "tools" / "demucs_compat_runner"; }

bool vocal_fx_processor_ready(const Config& config) {
  // With an error_code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code error;
  return fs::exists(config.vocal_fx_python, error) && fs::exists(config.vocal_fx_ready_marker, error) &&
         fs::exists(demucs_runner_path(config), error) && find_on_path("ffmpeg", config.search_path).has_value();
}

}  // namespace studio
