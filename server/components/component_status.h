#pragma once
// The optional audio components (sound effects and vocal effects) as the studio server sees them:
// their state, read truthfully from the ready marker, the status document and the worker lock that
// the installer scripts own, and the readiness of the vocal processor. The server only reads these
// files; the workers write them (component_install.h starts a worker).

#include "core/config.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct UpdateableComponent {
  std::string id;
  std::string name;
  std::filesystem::path python;
  std::filesystem::path ready_marker;
  std::filesystem::path lock_dir;
  std::filesystem::path status_file;
  std::filesystem::path worker_script;
  std::filesystem::path installer_script;
  std::filesystem::path log;
  std::string expected_worker;
};

// The components that can be updated on their own, in the order the update list shows them.
std::vector<UpdateableComponent> updateable_components(const Config& config);

struct ComponentState {
  std::string state;  // installing, failed, ready, not_installed
  std::string phase;
  std::string message;
  std::string error;
};

// The state of one component; a live worker wins over a ready marker, a lock without a worker is a
// failure. `label` is the component's display name and decides whether errors are translated.
ComponentState component_install_state(const std::filesystem::path& status_file, const std::filesystem::path& lock_dir,
                                       bool ready, std::string_view expected_script, std::string_view label);

// A plain-language text for a Vocal-FX failure; only the label "KI-Vocal-FX" is translated.
std::string friendly_component_error(std::string_view component, std::string_view error);

// The runner that separates the voice before an effect is applied, inside the product tree.
std::filesystem::path demucs_runner_path(const Config& config);

// The vocal effects can run: interpreter, ready marker, the Demucs runner and an executable ffmpeg
// on the server's search path. Looks at the file system on every call, so an installation that
// finishes while the server runs counts at once.
bool vocal_fx_processor_ready(const Config& config);

}  // namespace studio
