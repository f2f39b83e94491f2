#pragma once
// The system information view: where the studio lives, whether the machine meets its needs, and
// the fixed table of log files a user may open. No GPU library is loaded; the only outside
// programs run are short probes with time limits (rocm-smi, the engine's interpreter, ffmpeg), all
// at once, and none of them can fail the answer.

#include "core/config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

class Router;

struct SystemLog {
  std::string key;
  std::filesystem::path primary;
  std::string label;
  std::vector<std::filesystem::path> candidates;  // primary first, each path once
};

// The logs a user may open, in the order the view lists them.
std::vector<SystemLog> system_logs(const Config& config);
// The entry for `key`, or nothing for a key outside the table.
std::optional<SystemLog> find_system_log(const Config& config, std::string_view key);

// The first candidate that is a regular file and can be opened for reading. When none is and the
// log is the sound-effect installer's, its primary file is created (mode 0644) and returned.
std::optional<std::filesystem::path> existing_system_log(const SystemLog& log);

struct CompatibilityRow {
  std::string name;
  std::string required;
  std::string available;
  bool ok = false;
};

// Time limits of the outside probes; they run side by side, so the table takes about the longest.
struct ProbeLimits {
  std::chrono::milliseconds gpu{5000};
  std::chrono::milliseconds python{5000};
  std::chrono::milliseconds ffmpeg{3000};
};

std::vector<CompatibilityRow> system_compatibility(const Config& config, const ProbeLimits& limits = {});

nlohmann::ordered_json system_info(const Config& config, const ProbeLimits& limits = {});

// Pure pieces of the table, line by line and without regular expressions.
bool wsl_version_matches(std::string_view text);  // a version number "2.<digit>…"
std::string rocm_build_of(std::string_view torch_version);  // digits and dots after "rocm", or ""
std::optional<std::string> gpu_name_from_rocm_smi(std::string_view output);
std::optional<std::string> gpu_name_from_engine_log(std::string_view text);  // the last one named

void register_system_routes(Router& router, const Config& config);

}  // namespace studio
