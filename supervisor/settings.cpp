/*
 * Works out the supervisor's settings from environment variables, the program's location and two
 * text files, and builds from them the environment for the services. The root is settled first,
 * since the default server program and the version files are looked up beneath it. The service
 * environment starts as a copy of the inherited one and then overrides chosen names, so variables
 * not named there pass through. The runtime folders it points to are listed by a separate function
 * that must stay in step with it.
 */
#include "settings.h"

#include "cli/command_line.h"
#include "core/text.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace supervisor {
namespace {

namespace fs = std::filesystem;

// Earlier names win, and a variable set to an empty text counts as unset, so the search goes on to
// the next name.
std::string first_set(const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto found = env.find(name);
    if (found != env.end() && !found->second.empty()) return found->second;
  }
  return {};
}

fs::path made_absolute(const fs::path& path) {
  std::error_code ignored;
  const fs::path result = fs::absolute(path, ignored);
  return result.empty() ? path : result;
}

fs::path resolved_setting(const Environment& env, std::initializer_list<const char*> names, const char* fallback) {
  const std::string value = first_set(env, names);
  return studio::resolve_path(value.empty() ? fs::path(fallback) : fs::path(studio::expand_user(value, env)));
}

std::string read_trimmed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return studio::trim(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string get(const Environment& env, const char* name) {
  const auto found = env.find(name);
  return found == env.end() ? std::string() : found->second;
}

// The colon is added only when something follows, because an empty entry in PATH means the current
// directory.
std::string with_prefix(const std::string& front, const std::string& existing) {
  return existing.empty() ? front : front + ":" + existing;
}

}  // namespace

Settings load_settings(const Environment& env, const std::string& program) {
  Settings settings;
  const std::string root = first_set(env, {"ZIVURERORED_PROJECT_ROOT", "VELMARANT_PROJECT_ROOT"});
  if (!root.empty()) {
    settings.root = studio::resolve_path(studio::expand_user(root, env));
  } else {
    // A program called by its bare name was found through PATH, so that text says nothing about
    // the folder; the /proc link names the running binary instead.
    fs::path self = program.find('/') != std::string::npos ? fs::path(program) : fs::path("/proc/self/exe");
    if (self == "/proc/self/exe") {
      std::error_code error;
      self = fs::read_symlink(self, error);
    }
    // Two levels up from the binary: /srv/studio/bin/supervisor gives /srv/studio.
    settings.root = studio::resolve_path(made_absolute(self).parent_path().parent_path());
  }

  const std::string python = first_set(env, {"ZIVURERORED_PYTHON", "VELMARANT_PYTHON"});
  settings.python_explicit = !python.empty();
  // A virtual environment's bin/python is usually a link to the system interpreter; following it
  // would start the engine outside its environment.
  settings.python = made_absolute(studio::expand_user(python.empty() ? DEFAULT_PYTHON : python, env));

  settings.engine_dir = resolved_setting(env, {"ZIVURERORED_ENGINE_DIR", "VELMARANT_ENGINE_DIR"}, DEFAULT_ENGINE_DIR);
  settings.log_dir = resolved_setting(env, {"ZIVURERORED_LOG_DIR", "VELMARANT_LOG_DIR"}, DEFAULT_LOG_DIR);
  const std::string data = first_set(env, {"ZIVURERORED_DATA_DIR", "VELMARANT_DATA_DIR"});
  settings.data_dir = made_absolute(studio::expand_user(data.empty() ? DEFAULT_DATA_DIR : data, env));
  const std::string server = first_set(env, {"ZIVURERORED_SERVER_PROGRAM"});
  settings.server_program = server.empty() ? settings.root / studio::SERVER_PROGRAM : made_absolute(server);

  settings.app_version = read_trimmed(settings.root / "VERSION.txt");
  if (settings.app_version.empty()) settings.app_version = std::string(studio::APP_VERSION);
  settings.build_id = read_trimmed(settings.root / "BUILD_ID.txt");
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and pass
  // as ASCII. An empty or non-ASCII build id is replaced by the version.
  const bool ascii = std::all_of(settings.build_id.begin(), settings.build_id.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (settings.build_id.empty() || !ascii) settings.build_id = settings.app_version;

  const std::string browser = studio::to_lower(studio::trim(get(env, "ZIVURERORED_EXTERNAL_BROWSER")));
  settings.external_browser = browser == "1" || browser == "true" || browser == "yes";
  return settings;
}

std::string allocator_setting(const Environment& env) {
  const std::string legacy = studio::trim(get(env, "PYTORCH_CUDA_ALLOC_CONF"));
  const auto current = env.find("PYTORCH_ALLOC_CONF");
  // The new variable wins even when it is set to nothing; the older one counts only if the new one
  // is absent.
  std::string value = studio::trim(current != env.end() ? current->second : legacy);
  // A value that already mentions expandable_segments is kept, even with False.
  // max_split_size_mb:128 becomes max_split_size_mb:128,expandable_segments:True, while an empty
  // value becomes ,expandable_segments:True and loses its leading comma below.
  if (value.find("expandable_segments") == std::string::npos) value += ",expandable_segments:True";
  const auto first = value.find_first_not_of(',');
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(',') - first + 1);
}

// These are the seven folders that service_environment puts into variables; a path changed in one
// place must change in the other. The parent miopen is not listed, so creating them has to include
// missing parents.
std::vector<fs::path> runtime_folders(const Settings& settings) {
  const fs::path runtime_home = settings.data_dir / "runtime-home";
  return {settings.data_dir / "miopen" / "user-db",
          settings.data_dir / "miopen" / "kernel-cache",
          settings.data_dir / "matplotlib",
          runtime_home,
          runtime_home / ".config",
          runtime_home / ".cache",
          runtime_home / ".config" / "miopen" / "miopen-lockfiles"};
}

Environment service_environment(const Environment& inherited, const Settings& settings) {
  Environment env = inherited;
  const fs::path runtime_home = settings.data_dir / "runtime-home";
  env["MIOPEN_USER_DB_PATH"] = (settings.data_dir / "miopen" / "user-db").string();
  env["MIOPEN_CUSTOM_CACHE_DIR"] = (settings.data_dir / "miopen" / "kernel-cache").string();
  env["MPLCONFIGDIR"] = (settings.data_dir / "matplotlib").string();
  env["HOME"] = runtime_home.string();
  env["XDG_CONFIG_HOME"] = (runtime_home / ".config").string();
  env["XDG_CACHE_HOME"] = (runtime_home / ".cache").string();
  env["MIOPEN_LOCKFILE_DIR"] = (runtime_home / ".config" / "miopen" / "miopen-lockfiles").string();
  // float32 is ignored by the installed engine and silently becomes float16, which produced NaN
  // latents; bfloat16 is the stable choice on these cards.
  env["ACESTEP_ROCM_DTYPE"] = "bfloat16";
  env["MIOPEN_FIND_MODE"] = "FAST";
  env["ACESTEP_OFFLOAD_TO_CPU"] = "true";
  // Both spellings are looked up in the inherited environment and the result goes under the new
  // name; the old one is removed so that no contradicting value reaches the services.
  env["PYTORCH_ALLOC_CONF"] = allocator_setting(inherited);
  env.erase("PYTORCH_CUDA_ALLOC_CONF");

  // The interpreter's folder goes first so that a plain python started by a service is looked up
  // there before anywhere else.
  env["PATH"] = with_prefix(settings.python.parent_path().string(), get(inherited, "PATH"));
  env["PYTHONPATH"] = with_prefix(settings.root.string(), get(inherited, "PYTHONPATH"));
  env["ACESTEP_API_URL"] = "http://127.0.0.1:8001";
  env["ACESTEP_LM_BACKEND"] = "pt";
  env["ACESTEP_NO_INIT"] = "true";
  env["ACESTEP_CONFIG_PATH"] = "acestep-v15-turbo";
  env["ACESTEP_LM_MODEL_PATH"] = "acestep-5Hz-lm-1.7B";
  env["ACESTEP_INIT_LLM"] = "auto";
  env["ACESTEP_DOWNLOAD_SOURCE"] = "auto";
  env["HSA_ENABLE_DXG_DETECTION"] = "1";
  env["HSA_OVERRIDE_GFX_VERSION"] = "11.0.0";
  env["TOKENIZERS_PARALLELISM"] = "false";
  // HOME and XDG_CACHE_HOME were redirected above, which would move the default model caches into
  // runtime-home; the fixed paths keep them independent of that.
  env["HF_HOME"] = "/home/velmarant/.cache/huggingface";
  env["MODELSCOPE_CACHE"] = "/home/velmarant/.cache/modelscope";
  env["ZIVURERORED_DATA_DIR"] = settings.data_dir.string();
  // The studio server takes its root from here before its own location, so that a staged copy
  // of the binary still serves this tree.
  env["ZIVURERORED_PROJECT_ROOT"] = settings.root.string();
  return env;
}

std::vector<std::string> flatten(const Environment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace supervisor
