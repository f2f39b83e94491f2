#pragma once
// GET /api/config: the small document the web interface loads at start and polls for the engine
// badges: the engine address, the upload limit, the fixed generation modes, and the state of the
// two optional audio components, with the end of their installer log while they are not ready.
// A component problem never fails the document; it shows in that component's status.

#include "core/config.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace studio {

class Router;

inline constexpr std::size_t INSTALL_LOG_TAIL_BYTES = 12000;
inline constexpr std::size_t INSTALL_LOG_TAIL_LINES = 8;
inline constexpr std::size_t INSTALL_LOG_LINE_CHARS = 320;

// The last lines of an installer log as the interface shows them: from the file's last 12000 bytes
// (invalid UTF-8 replaced), without carriage returns, terminal colour sequences, surrounding blanks
// and empty lines, each cut to 320 characters, the last 8 of them. An unreadable file gives none.
std::vector<std::string> install_log_tail(const std::filesystem::path& file);

// The sound-effect engine can run: its interpreter, its ready marker and the worker in the product
// tree exist.
bool sound_effect_engine_ready(const Config& config);

// The configuration document, keys in the order the interface expects.
nlohmann::ordered_json client_config(const Config& config);

void register_client_config_routes(Router& router, const Config& config);

}  // namespace studio
