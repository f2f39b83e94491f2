#pragma once
// The studio server's configuration: every directory, file and setting it uses, resolved once at
// start from the project root, the process environment and the optional `.env` file in the root.
// Changing the environment later has no effect; the Config value is handed to whoever needs it.
//
// Start sequence (main.cpp):
//   Environment env = process_environment();
//   const auto root = resolve_project_root(env);
//   apply_env_file(root, env);
//   const Config config = load_config(root, env);
//   create_base_directories(config);

#include "core/update_channel.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

using Environment = std::map<std::string, std::string>;

// A setting that stops the server at start (for example a MAX_UPLOAD_BYTES that is no integer).
// The message is German and names the variable and its value, because it ends up in the log that a
// user reads.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view APP_VERSION = "1.1.5";

// Where the data lives when the project root lies on a Windows drive mounted into the distribution:
// that file system's permissions break logs and worker processes, so the data stays on Linux's own.
inline constexpr std::string_view LINUX_DATA_DIR = "/home/velmarant/Velmarant-Studio/data";

inline constexpr std::string_view DEFAULT_ACE_STEP_URL = "http://127.0.0.1:8001";
// Where the studio starts ComfyUI, and so where it looks for it.
inline constexpr std::string_view DEFAULT_COMFYUI_URL = "http://127.0.0.1:8188";
inline constexpr std::int64_t DEFAULT_MAX_UPLOAD_BYTES = 200LL * 1024 * 1024;
// The largest upload limit a setting may ask for (1 TiB): far beyond any recording, and small
// enough that the limit plus the request framing allowance never overflows.
inline constexpr std::int64_t MAX_UPLOAD_LIMIT = 1LL << 40;

// Session and password settings; the profile code owns their meaning.
inline constexpr std::string_view SESSION_COOKIE = "zivurerored_session";
inline constexpr std::int64_t SESSION_TTL_SECONDS = 30LL * 24 * 60 * 60;
inline constexpr int PASSWORD_ITERATIONS = 600'000;

// How long one sound-effect worker may run before its process group is killed: far beyond a real
// render (about a minute), but a hung worker would otherwise hold the GPU and block every later job.
inline constexpr std::chrono::seconds DEFAULT_SFX_WORKER_TIME_LIMIT{30 * 60};
// How long the engine may deny knowing a job before its task fails (it was restarted meanwhile).
inline constexpr std::chrono::seconds DEFAULT_ENGINE_LOST_JOB_GRACE{20};

inline constexpr std::string_view DEFAULT_SERVICE_USER = "velmarant";
inline constexpr std::int64_t TRAINING_MAX_TOTAL_BYTES = 1024LL * 1024 * 1024;

struct Config {
  std::filesystem::path root;  // the project root
  std::string app_version{APP_VERSION};
  std::string app_build_id;  // BUILD_ID.txt of the root, else the version

  std::filesystem::path data_dir;  // absolute and symlink-resolved
  std::filesystem::path music_dir;
  std::filesystem::path voice_dir;
  std::filesystem::path take_dir;
  std::filesystem::path album_dir;
  std::filesystem::path album_cover_dir;
  // The server's own scratch folder: the sound-effect worker's WAV and the separation work folders.
  // Only this server writes here, so the start-up sweep may remove what an earlier run left.
  std::filesystem::path work_dir;
  std::filesystem::path db_path;
  std::filesystem::path static_dir;
  std::filesystem::path log_dir;
  std::filesystem::path host_log_dir;     // the Windows-visible log folder in the root
  std::filesystem::path profile_log_dir;  // never on a Windows mount

  std::filesystem::path engine_dir;
  std::string ace_step_url;  // without trailing slashes
  std::string ace_step_token;  // trimmed; empty when the engine needs none
  std::chrono::seconds engine_lost_job_grace = DEFAULT_ENGINE_LOST_JOB_GRACE;  // ZIVURERORED_ENGINE_LOST_JOB_SECONDS
  std::int64_t max_upload_bytes = DEFAULT_MAX_UPLOAD_BYTES;
  std::vector<std::string> allowed_audio;  // upload extensions, lower case with the dot

  std::filesystem::path base_python;      // interpreter of the engine's environment
  std::filesystem::path sfx_python;       // interpreter of the sound-effect environment
  std::filesystem::path vocal_fx_python;  // fixed; a field so that tests can point it elsewhere
  std::filesystem::path moss_repo_dir;
  std::string moss_repository;  // git remote of the MOSS-TTS source, also used by the installer
  std::filesystem::path sfx_worker;
  std::chrono::seconds sfx_worker_time_limit = DEFAULT_SFX_WORKER_TIME_LIMIT;  // ZIVURERORED_SFX_TIME_LIMIT_SECONDS
  std::filesystem::path sfx_ready_marker;
  std::filesystem::path sfx_install_lock;
  std::filesystem::path sfx_status_file;
  std::filesystem::path vocal_fx_ready_marker;
  std::filesystem::path vocal_fx_install_lock;
  std::filesystem::path vocal_fx_status_file;
  std::filesystem::path sfx_install_log;
  std::filesystem::path sfx_older_install_log;
  std::filesystem::path vocal_fx_install_log;
  std::filesystem::path component_worker_root;  // never on a Windows mount
  std::filesystem::path linux_data_dir{LINUX_DATA_DIR};  // fixed; a field so that tests can point it elsewhere
  std::filesystem::path component_update_state_file;

  std::filesystem::path comfyui_dir;
  std::filesystem::path comfyui_venv_dir;
  std::filesystem::path comfyui_install_script;
  std::filesystem::path comfyui_start_script;
  std::filesystem::path comfyui_state_file;
  std::filesystem::path comfyui_pid_file;
  std::filesystem::path comfyui_log_file;
  std::filesystem::path flux2_config_file;
  std::filesystem::path flux2_workflow_file;
  std::string comfyui_url;  // ZIVURERORED_COMFYUI_URL as set (unchecked), else DEFAULT_COMFYUI_URL
  // The ComfyUI that the setup state reports as running; fixed, a field so that tests can point it elsewhere.
  std::string comfyui_probe_url{DEFAULT_COMFYUI_URL};

  // The update channel is fixed when the product is built, not something a user configures; the
  // fields let tests point the studio at a channel and a key of their own.
  std::string app_update_manifest_url{built_in_update_manifest_url()};
  std::string app_update_public_key{built_in_update_public_key()};
  std::filesystem::path app_update_runtime_dir;

  std::filesystem::path training_root;
  std::filesystem::path training_active_state;
  std::int64_t training_max_total_bytes = TRAINING_MAX_TOTAL_BYTES;
  std::vector<std::string> training_variants;
  std::filesystem::path training_checkpoint_dir;  // ZIVURERORED_CHECKPOINT_DIR, else checkpoints in engine_dir
  // The account that owns the engine and runs the trainer; training files are handed to it.
  std::string service_user{DEFAULT_SERVICE_USER};

  // Facts about the host that the start scripts hand over, and where the system information looks
  // for the kernel, the graphics devices and outside programs.
  std::string host_os;
  std::string host_arch;
  std::string wsl_version;
  std::string wsl_distro;
  std::string windows_install_path;
  std::string windows_log_path;
  std::filesystem::path proc_version_file{"/proc/version"};
  std::filesystem::path drm_class_dir{"/sys/class/drm"};
  std::string search_path;  // PATH of the server's environment
};

// A snapshot of the process environment (environ) at the time of the call.
Environment process_environment();

// The project root: ZIVURERORED_PROJECT_ROOT when set and non-empty (the supervisor passes it when it
// starts a staged copy of the binary off the Windows mount), else the parent of the folder holding
// the running executable (/proc/self/exe). The result is absolute. Throws ConfigError when neither
// is available.
std::filesystem::path resolve_project_root(const Environment& env);

// Reads `.env` in `root` if it is a regular file and adds its keys to `env`, never replacing a key
// that `env` already holds (even with an empty value), so the real environment always wins. Lines
// are trimmed; empty lines, lines starting with "#" and lines without "=" are skipped; the line is
// split at the first "="; the value is trimmed, then stripped of surrounding double quotes, then of
// single quotes. Lines may end in "\n", "\r\n" or "\r"; a leading UTF-8 byte-order mark and lines
// with an empty key are ignored. Throws ConfigError when the file exists but cannot be read.
void apply_env_file(const std::filesystem::path& root, Environment& env);

// Builds the configuration from `root` and `env`. Where a row lists several variables, the first
// one that is set and non-empty wins (an empty MAX_UPLOAD_BYTES counts as unset too); a leading "~"
// in a path variable takes HOME from `env` (the account's home from the user database when `env`
// has no HOME). Pure apart from reading BUILD_ID.txt in the root and examining the file system to
// resolve symlinks; creates nothing. Throws ConfigError for a setting that must stop the start (a
// MAX_UPLOAD_BYTES that is no integer).
Config load_config(const std::filesystem::path& root, const Environment& env);

// Creates the data, music, voice, take, album and album-cover folders with their parents. Every
// other folder is created by the code that writes into it. Throws ConfigError when one cannot be made.
void create_base_directories(const Config& config);

// A leading "~" of a path setting expanded: "~" and "~/x" take HOME from `env` (the account's home
// when `env` has no HOME), "~user/x" that account's home; anything else is returned as written.
std::string expand_user(const std::string& text, const Environment& env);

// The data folder when no variable names one: LINUX_DATA_DIR when the root (backslashes read as
// "/") lies under /mnt/ or /media/, else `data` in the root. Not yet resolved.
std::filesystem::path default_data_dir(const std::filesystem::path& root);

// True when `text` (backslashes read as "/") starts with /mnt/ or /media/ or with a drive letter and ":/".
bool is_windows_mounted_text(std::string_view text);

// The text rule above, applied to `path` as written and, failing that, to its resolved form (a
// symlink in a Linux folder may point onto a Windows drive).
bool is_windows_mounted_path(const std::filesystem::path& path);

// `path` made absolute with every symlink resolved, as far as the path exists: components that do
// not exist (or cannot be examined) are appended as written, and a dangling symlink is still
// followed to its target text. Never throws for missing paths.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace studio
