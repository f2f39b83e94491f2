#pragma once
// The supervisor's settings, read once at start from its environment and the project root, and the
// environment its two services run with.

#include "core/config.h"
#include "core/log.h"

#include <filesystem>
#include <string>
#include <vector>

namespace supervisor {

using studio::Environment;

inline constexpr int APP_PORT = 8787;
inline constexpr int API_PORT = 8001;
inline constexpr const char* APP_URL = "http://127.0.0.1:8787/";
inline constexpr const char* APP_HEALTH = "http://127.0.0.1:8787/api/health";
inline constexpr const char* API_HEALTH = "http://127.0.0.1:8001/health";

inline constexpr const char* DEFAULT_PYTHON = "/home/velmarant/.venvs/velmarant/bin/python";
inline constexpr const char* DEFAULT_ENGINE_DIR = "/home/velmarant/engine/ACE-Step-1.5";
inline constexpr const char* DEFAULT_LOG_DIR = "/home/velmarant/Velmarant-Studio/logs";
inline constexpr const char* DEFAULT_DATA_DIR = "/home/velmarant/Velmarant-Studio/data";

struct Settings {
  std::filesystem::path root;        // absolute, links resolved
  std::filesystem::path python;      // absolute, links deliberately kept
  bool python_explicit = false;      // given by ZIVURERORED_PYTHON or VELMARANT_PYTHON
  std::filesystem::path engine_dir;  // absolute, links resolved
  std::filesystem::path log_dir;     // absolute, links resolved
  std::filesystem::path data_dir;    // absolute
  // The file the studio server runs from: ZIVURERORED_SERVER_PROGRAM, which the start script sets
  // to a copy outside the Windows mount when the tree's app/main may not be executed there; else
  // <root>/app/main. Its command line names <root>/app/main in either case.
  std::filesystem::path server_program;
  std::string app_version;
  std::string build_id;
  bool external_browser = false;

  std::filesystem::path runtime_dir() const { return root / ".runtime"; }
  std::filesystem::path console_log() const { return log_dir / "launcher-console.log"; }
  std::filesystem::path api_log() const { return log_dir / "acestep-api.log"; }
  std::filesystem::path web_log() const { return log_dir / studio::STUDIO_SERVER_LOG_NAME; }
};

// Reads the settings. `program` is how the supervisor was started (argv[0]); the project root
// defaults to the parent of its folder. A staged copy is started with argv[0] naming the tree's
// tools/launcher, so argv[0] is used rather than the executable's own location.
Settings load_settings(const Environment& env, const std::string& program);

// The allocator setting both services get: PYTORCH_ALLOC_CONF, else the legacy
// PYTORCH_CUDA_ALLOC_CONF, trimmed, with ",expandable_segments:True" appended when it lacks
// expandable_segments and leading or trailing commas stripped.
std::string allocator_setting(const Environment& env);

// The service environment: the inherited one with the ROCm runtime folders, the engine settings,
// the interpreter's folder in front of PATH and the root in front of PYTHONPATH. Pure.
Environment service_environment(const Environment& inherited, const Settings& settings);

// The folders the service environment names, which must exist before the services start.
std::vector<std::filesystem::path> runtime_folders(const Settings& settings);

// "NAME=value" entries for a child's environment.
std::vector<std::string> flatten(const Environment& env);

}  // namespace supervisor
