#pragma once
// ComfyUI on demand: what the studio knows about its installation (the installer's state document,
// the installer process, the files of a finished installation, ComfyUI answering on its port), and
// starting the installer and the start script of the product tree.

#include "core/config.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>

namespace studio {

inline constexpr std::chrono::milliseconds COMFYUI_START_LIMIT{std::chrono::seconds(70)};

// The setup state: {"state", "installed", "running", "worker_running", "pid", "detail", "log_tail",
// "base_url", "directory", "venv"}. `state` is the document's "installing" or "starting" while its
// installer lives, else "running", "installed", "failed" or "not_installed"; a document that still
// says "installing" or "starting" after its installer ended without a finished installation reads
// as "failed". An unreadable or half-written document counts as empty.
nlohmann::ordered_json comfyui_setup_state(const Config& config);

// Starts tools/install_comfyui.sh detached, records it as installing and answers the setup state;
// an existing installation is left alone (answered with `message`). Throws ApiError 409 while an
// installer runs, 500 when the script is missing or cannot be started.
nlohmann::ordered_json start_comfyui_installation(const Config& config);

// Runs tools/start_comfyui.sh (at most `limit`) and answers the setup state; a ComfyUI that already
// answers is left alone (answered with `message`). Throws ApiError 409 when ComfyUI is not
// installed, 500 when the script is missing, cannot be started or runs out of time, 502 with its
// error output when it fails.
nlohmann::ordered_json start_comfyui_service(const Config& config,
                                             std::chrono::milliseconds limit = COMFYUI_START_LIMIT);

}  // namespace studio
