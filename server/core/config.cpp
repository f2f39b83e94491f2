/*
 * Turns the process environment and an optional .env file into the Config that the server runs on.
 * The environment is copied into a map first, the project root is found from it, the .env file
 * under that root fills in missing keys, and load_config() derives the paths, limits and addresses
 * from the result. Path spelling is handled by helpers that look at text alone, while
 * resolve_path() follows symlinks on disk. Settings that cannot be used end in a ConfigError with
 * German text. No folder is created before create_base_directories().
 */
#include "core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <system_error>

// POSIX leaves the declaration of this array to the program; a null pointer ends it.
extern char** environ;

namespace studio {
namespace fs = std::filesystem;

namespace {

// path_setting() uses a fallback as it stands, without expanding "~" or tidying, so these paths
// have to be written absolute and tidy.
constexpr std::string_view DEFAULT_LOG_DIR = "/home/velmarant/Velmarant-Studio/logs";
constexpr std::string_view DEFAULT_ENGINE_DIR = "/home/velmarant/engine/ACE-Step-1.5";
constexpr std::string_view DEFAULT_BASE_PYTHON = "/home/velmarant/.venvs/velmarant/bin/python";
constexpr std::string_view DEFAULT_SFX_PYTHON = "/home/velmarant/.venvs/zivurerored-sfx/bin/python";
constexpr std::string_view DEFAULT_MOSS_REPOSITORY = "https://github.com/OpenMOSS/MOSS-TTS.git";
// Unlike the DEFAULT_ paths around it, this one cannot be replaced by a variable: load_config()
// assigns it directly and derives the vocal-effect marker, lock and status file from it.
constexpr std::string_view VOCAL_FX_PYTHON = "/home/velmarant/.venvs/zivurerored-vocalfx/bin/python";
constexpr std::string_view DEFAULT_COMFYUI_DIR = "/home/velmarant/ComfyUI";
constexpr std::string_view DEFAULT_COMFYUI_VENV_DIR = "/home/velmarant/.venvs/zivurerored-comfyui";

// Symlink hops allowed while resolving one path before it counts as a loop (the kernel's own limit).
constexpr int MAX_SYMLINK_HOPS = 40;

constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

// Returns a view into `text`, valid only as long as the caller's string. Text made of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITESPACE);
  return text.substr(first, last - first + 1);
}

// Removes every leading and trailing `quote`, as a value like ""abc"" is meant to read abc.
std::string_view strip_char(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

std::string with_forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The closing slash is part of the test: "/mnt/c" matches, while "/mnt" itself and "/mntx/c" do
// not.
bool starts_with_linux_mount(std::string_view text) {
  return text.starts_with("/mnt/") || text.starts_with("/media/");
}

// The value of the first variable that is set and non-empty.
std::optional<std::string> first_set(const Environment& env, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const auto found = env.find(std::string(name));
    // The order of `names` is their rank, and an empty value passes the decision on: with
    // ZIVURERORED_DATA_DIR set to nothing, VELMARANT_DATA_DIR still counts.
    if (found != env.end() && !found->second.empty()) return found->second;
  }
  return std::nullopt;
}

// A null `user_name` asks for the account the process runs under.
std::optional<std::string> home_from_passwd(const char* user_name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  const int rc = user_name == nullptr
                     ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result)
                     : getpwnam_r(user_name, &entry, buffer.data(), buffer.size(), &result);
  // An unknown account is not an error for these calls: they return 0 and leave `result` null, so
  // both have to be tested.
  if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return std::nullopt;
  // pw_dir points into `buffer`, which ends with this function, hence the copy.
  return std::string(result->pw_dir);
}

}  // namespace

// "~" and "~/x" take HOME from `env` (the account's home when HOME is not set at all); "~user/x"
// takes that account's home. Anything that cannot be expanded stays as written, so the error shows
// up where the path is used, with the path as the user wrote it.
std::string expand_user(const std::string& text, const Environment& env) {
  if (!text.starts_with('~')) return text;
  const auto slash = text.find('/');
  // The name stands between "~" and the first slash: in "~studio/x" the slash is at 7, so six
  // characters from position 1 give "studio", and `rest` below becomes "/x". A plain "~" or "~/x"
  // leaves the name empty.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    const auto found = env.find("HOME");
    home = found != env.end() ? std::optional<std::string>(found->second) : home_from_passwd(nullptr);
  } else {
    home = home_from_passwd(user.c_str());
  }
  if (!home) return text;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  // The loop above keeps a lone "/", and joining that with "/x" would give "//x".
  if (*home == "/" && !rest.empty()) return rest;
  return *home + rest;
}

namespace {

// A path as written in a setting, with doubled slashes, "." parts and a trailing slash dropped, so
// that parent_path() and comparisons behave as they would for the tidy spelling.
fs::path tidy_path(const std::string& text) {
  fs::path tidy;
  for (const fs::path& part : fs::path(text)) {
    // A trailing slash shows up as an empty last part, so "/a//b/./c/" becomes "/a/b/c". A ".." is
    // kept, because the part before it may be a symlink; resolve_path() settles that on disk.
    if (part.empty() || part == ".") continue;
    tidy /= part;
  }
  return tidy.empty() ? fs::path(".") : tidy;
}

// A relative setting stays relative here; a caller that needs an absolute path wraps the result in
// make_absolute().
fs::path path_setting(const Environment& env, std::initializer_list<std::string_view> names,
                      std::string_view fallback) {
  const auto value = first_set(env, names);
  return value ? tidy_path(expand_user(*value, env)) : fs::path(fallback);
}

fs::path make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ignored;
  const fs::path cwd = fs::current_path(ignored);
  // When the working directory cannot be determined, the path is handed back relative instead of
  // failing.
  return cwd.empty() ? path : cwd / path;
}

std::int64_t parse_integer_setting(std::string_view name, const std::string& value) {
  // Accepts what a Python-era .env accepted: surrounding blanks, a sign, and "_" between digits.
  std::string_view text = trim(value);
  std::string digits;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Ruling out "_" at both ends also keeps text[i + 1] below inside the text, since a "_" met in
  // the loop is never the last character. "1_000" reads as 1000; "1__0", "_1" and a lone sign are
  // refused.
  bool valid = !text.empty() && text.front() != '_' && text.back() != '_';
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != '_' || text[i + 1] == '_') {
      valid = false;
    }
  }
  std::int64_t number = 0;
  if (valid) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number too large for 64 bits comes back with an error code from from_chars, so it is
    // refused instead of wrapping.
    valid = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!valid) {
    throw ConfigError(std::string(name) + " muss eine ganze Zahl sein (Bytes), gefunden: \"" + value + "\".");
  }
  // `number` was read without its sign and is at most 9223372036854775807, so negating it cannot
  // overflow. For the same reason -9223372036854775808 is refused.
  return negative ? -number : number;
}

// A whole number of seconds from `name`, at least `minimum` and at most a week; `fallback` when unset.
std::chrono::seconds seconds_setting(const Environment& env, const char* name, std::int64_t minimum,
                                     std::chrono::seconds fallback) {
  const auto value = first_set(env, {name});
  if (!value) return fallback;
  const std::string refused = std::string(name) + " muss eine ganze Zahl von Sekunden " +
                              (minimum > 0 ? "größer als 0" : "ab 0") + " sein, gefunden: \"" + *value + "\".";
  std::int64_t seconds = 0;
  try {
    seconds = parse_integer_setting(name, *value);
  } catch (const ConfigError&) {
    // The caught message speaks of bytes; this one names seconds and the permitted minimum.
    throw ConfigError(refused);
  }
  // A week is 604800 seconds: that value still passes, 604801 does not.
  if (seconds < minimum || seconds > 7 * 24 * 3600) throw ConfigError(refused);
  return std::chrono::seconds(seconds);
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream content;
  // For an empty file this sets the fail bit of `content`, not of `in`, so the file counts as read
  // and gives an empty string.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

// A missing, unreadable, empty or non-ASCII BUILD_ID.txt leads to APP_VERSION, so the result does
// not depend on the file being there and loading goes on.
std::string read_build_id(const fs::path& root) {
  const fs::path file = root / "BUILD_ID.txt";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::string(APP_VERSION);
  const auto text = read_whole_file(file);
  if (!text) return std::string(APP_VERSION);
  // A file that is not ASCII (or holds nothing) was not written by the build; the version is the
  // honest fallback.
  const bool ascii =
      std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string_view trimmed = trim(*text);
  if (!ascii || trimmed.empty()) return std::string(APP_VERSION);
  return std::string(trimmed);
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives the key "A" and the
    // value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace keeps the first of duplicate entries, which is the one getenv() reports.
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

fs::path resolve_project_root(const Environment& env) {
  if (const auto given = first_set(env, {"ZIVURERORED_PROJECT_ROOT"})) {
    // "~" is not expanded here. The variable has to come from the real environment: in .env it
    // would be too late, because that file is found through the root.
    return make_absolute(tidy_path(*given));
  }
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw ConfigError("Der Projektordner lässt sich nicht bestimmen (/proc/self/exe: " + ec.message() + ").");
  }
  // Drops the file name and the folder holding it: "/srv/studio/bin/server" gives "/srv/studio".
  // The executable therefore has to sit one folder below the root.
  return executable.parent_path().parent_path();
}

void apply_env_file(const fs::path& root, Environment& env) {
  const fs::path file = root / ".env";
  std::error_code ec;
  // Having no .env file is normal. One that exists but cannot be read is an error below, since
  // going on would silently replace the user's settings with defaults.
  if (!fs::is_regular_file(file, ec)) return;
  auto content = read_whole_file(file);
  if (!content) {
    throw ConfigError("Die Einstellungsdatei " + file.string() + " kann nicht gelesen werden.");
  }
  std::string text = std::move(*content);
  // Windows editors like to put a byte-order mark in front of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  std::size_t start = 0;
  while (start <= text.size()) {
    // Either character ends a line, so "\r\n" yields an extra empty line that is skipped. After
    // the last line `start` becomes text.size() + 1, which ends the loop.
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) continue;
    // Blanks are trimmed before the quotes go, so blanks inside quotes survive. Double quotes are
    // removed first, then single ones. A "#" after a value is part of the value, as only whole
    // lines can be comments.
    const std::string_view value = strip_char(strip_char(trim(line.substr(equals + 1)), '"'), '\'');
    // emplace leaves an existing key alone: the real environment wins over the file, and the first
    // of two equal keys in the file wins. A variable exported as empty also keeps the file's value
    // out, and first_set() then passes over it.
    env.emplace(std::string(key), std::string(value));
  }
}

// With the project at "/mnt/c/Studio" the data goes to LINUX_DATA_DIR; at "/srv/studio" it goes to
// "/srv/studio/data". This looks at the spelling of `root` and follows no symlinks.
fs::path default_data_dir(const fs::path& root) {
  if (starts_with_linux_mount(with_forward_slashes(root.string()))) return fs::path(LINUX_DATA_DIR);
  return root / "data";
}

bool is_windows_mounted_text(std::string_view text) {
  const std::string slashes = with_forward_slashes(std::string(text));
  if (starts_with_linux_mount(slashes)) return true;
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The slash after the colon is required: "C:\Studio" matches once its backslash is turned, "C:"
  // and "C:x" do not.
  return slashes.size() >= 3 && is_letter(slashes[0]) && slashes[1] == ':' && slashes[2] == '/';
}

bool is_windows_mounted_path(const fs::path& path) {
  // The second test catches a link such as "/srv/data" that leads to "/mnt/d/data", which the
  // spelling alone does not reveal.
  return is_windows_mounted_text(path.string()) || is_windows_mounted_text(resolve_path(path).string());
}

// Works through a queue of path parts and builds up `resolved` from the root. A symlink is
// replaced by the parts of its target, which go through the same loop and may be links themselves.
fs::path resolve_path(const fs::path& path) {
  std::deque<fs::path> pending;
  for (const fs::path& part : make_absolute(path).relative_path()) pending.push_back(part);

  fs::path resolved = "/";
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Links before the ".." have already been followed, so with "/a/l" pointing to "/x/y" the
      // path "/a/l/.." gives "/x", not "/a". At the root parent_path() stays "/", so ".." cannot
      // climb higher.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(next, ec);
    // A part that does not exist or cannot be examined is taken as written, and so is a symlink
    // loop: resolving is a best effort that must never fail a start.
    if (ec || !fs::is_symlink(status) || ++hops > MAX_SYMLINK_HOPS) {
      // Only symlinks raise `hops`, because the condition stops at its first true part. Forty
      // links are followed; from the 41st on they are kept as plain parts.
      resolved = std::move(next);
      continue;
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      resolved = std::move(next);
      continue;
    }
    // A relative target continues from `resolved`, which is still the folder holding the link
    // because `next` has not been taken over.
    if (target.is_absolute()) resolved = "/";
    // Kept in a variable because relative_path() returns a new object, and both iterators below
    // must belong to the same one.
    const fs::path target_rest = target.relative_path();
    // The target goes in front of what is left. For "/a/l/f" with "l" pointing to "../b" the queue
    // becomes "..", "b", "f", and the result is "/b/f".
    pending.insert(pending.begin(), target_rest.begin(), target_rest.end());
  }
  return resolved;
}

// Expects `env` to hold the .env values already. Where two names are given for a setting, the
// ZIVURERORED_ one wins. Paths are not checked for existence; numbers out of range throw
// ConfigError.
Config load_config(const fs::path& root, const Environment& env) {
  Config config;
  config.root = root;
  config.app_build_id = read_build_id(root);

  const auto data_setting = first_set(env, {"ZIVURERORED_DATA_DIR", "VELMARANT_DATA_DIR"});
  // Has to be settled before the lines below, which hang the music, voice, take, album and
  // database paths on it. Resolving once here lets them all share the followed path.
  config.data_dir = resolve_path(data_setting ? tidy_path(expand_user(*data_setting, env)) : default_data_dir(root));
  config.music_dir = config.data_dir / "music";
  config.voice_dir = config.data_dir / "voices";
  config.take_dir = config.data_dir / "takes";
  config.album_dir = config.data_dir / "albums";
  config.album_cover_dir = config.album_dir / "covers";
  config.work_dir = config.data_dir / "tmp";
  config.db_path = config.data_dir / "velmarant.sqlite3";
  config.static_dir = root / "app" / "static";
  config.log_dir = path_setting(env, {"ZIVURERORED_LOG_DIR", "VELMARANT_LOG_DIR"}, DEFAULT_LOG_DIR);
  config.host_log_dir = root / "logs";

  // Component logs and worker folders are written by processes that the Windows mount's permissions
  // would break, so they fall back to Linux's own file system even when the data folder does not.
  const fs::path linux_data_dir(LINUX_DATA_DIR);
  config.profile_log_dir = config.data_dir / "logs" / "components";
  if (is_windows_mounted_path(config.profile_log_dir)) {
    // With the data folder at "/mnt/d/daten" the songs stay there, while these logs move to
    // "logs/components" under LINUX_DATA_DIR.
    config.profile_log_dir = linux_data_dir / "logs" / "components";
  }
  const auto worker_setting = first_set(env, {"ZIVURERORED_COMPONENT_WORKER_DIR"});
  const fs::path worker_root = worker_setting ? tidy_path(expand_user(*worker_setting, env))
                                              : config.data_dir / "runtime" / "component-workers";
  // The check also covers a folder named in ZIVURERORED_COMPONENT_WORKER_DIR: a setting on a
  // Windows mount is replaced, not obeyed.
  config.component_worker_root = is_windows_mounted_path(worker_root)
                                     ? linux_data_dir / "runtime" / "component-workers"
                                     : make_absolute(worker_root);

  config.engine_dir = path_setting(env, {"ZIVURERORED_ENGINE_DIR", "VELMARANT_ENGINE_DIR"}, DEFAULT_ENGINE_DIR);
  std::string url = first_set(env, {"ACESTEP_API_URL"}).value_or(std::string(DEFAULT_ACE_STEP_URL));
  while (!url.empty() && url.back() == '/') url.pop_back();
  config.ace_step_url = url;
  // A token of blanks alone ends up empty, just like a missing one.
  config.ace_step_token = std::string(trim(first_set(env, {"ACESTEP_API_TOKEN"}).value_or("")));
  // The field's own initial value serves as the fallback, so the default is kept in the struct.
  // Zero is accepted here, whereas the sound-effect time limit below must be at least 1.
  config.engine_lost_job_grace =
      seconds_setting(env, "ZIVURERORED_ENGINE_LOST_JOB_SECONDS", 0, config.engine_lost_job_grace);
  if (const auto limit = first_set(env, {"MAX_UPLOAD_BYTES"})) {
    config.max_upload_bytes = parse_integer_setting("MAX_UPLOAD_BYTES", *limit);
    // Zero or a negative limit would refuse every upload; a limit beyond MAX_UPLOAD_LIMIT would
    // overflow the size arithmetic of the request guard and the transport and so lift every limit.
    if (config.max_upload_bytes <= 0 || config.max_upload_bytes > MAX_UPLOAD_LIMIT) {
      throw ConfigError("MAX_UPLOAD_BYTES muss eine ganze Zahl zwischen 1 und " + std::to_string(MAX_UPLOAD_LIMIT) +
                        " sein (Bytes), gefunden: \"" + *limit + "\".");
    }
  }
  // Entries are lower case and carry the dot, so an extension has to be brought into that form
  // before it is looked up.
  config.allowed_audio = {".wav", ".mp3", ".flac", ".ogg", ".opus", ".m4a", ".aac", ".webm"};

  config.base_python = path_setting(env, {"ZIVURERORED_PYTHON", "VELMARANT_PYTHON"}, DEFAULT_BASE_PYTHON);
  config.sfx_python = path_setting(env, {"ZIVURERORED_SFX_PYTHON", "VELMARANT_SFX_PYTHON"}, DEFAULT_SFX_PYTHON);
  config.vocal_fx_python = fs::path(VOCAL_FX_PYTHON);
  // A sibling of the engine folder, so moving the engine by its setting moves this too:
  // "/opt/e/ACE-Step-1.5" gives "/opt/e/MOSS-TTS".
  config.moss_repo_dir = config.engine_dir.parent_path() / "MOSS-TTS";
  config.moss_repository =
      first_set(env, {"ZIVURERORED_MOSS_REPOSITORY"}).value_or(std::string(DEFAULT_MOSS_REPOSITORY));
  config.sfx_worker = root / "tools" / "sound_effect_worker";
  config.sfx_worker_time_limit =
      seconds_setting(env, "ZIVURERORED_SFX_TIME_LIMIT_SECONDS", 1, config.sfx_worker_time_limit);
  // The markers sit in the environment's root, two levels above its bin/python.
  const fs::path sfx_env_root = config.sfx_python.parent_path().parent_path();
  // "/v/bin/python" puts the marker into "/v". The interpreter path must stay unresolved for this:
  // in a virtual environment bin/python is usually a symlink, and following it would lead out of
  // the environment.
  config.sfx_ready_marker = sfx_env_root / ".zivurerored-ready-v3";
  config.sfx_install_lock = sfx_env_root / ".zivurerored-moss-installing";
  config.sfx_status_file = sfx_env_root / ".zivurerored-moss-status.json";
  const fs::path vocal_fx_env_root = config.vocal_fx_python.parent_path().parent_path();
  // vocal_fx_processor_ready() requires this very file, so changing the name here without changing
  // it in the installer makes an existing installation count as not ready.
  config.vocal_fx_ready_marker = vocal_fx_env_root / ".zivurerored-vocal-fx-ready-v6";
  config.vocal_fx_install_lock = vocal_fx_env_root / ".zivurerored-vocal-fx-installing";
  config.vocal_fx_status_file = vocal_fx_env_root / ".zivurerored-vocal-fx-status.json";
  config.sfx_install_log = config.log_dir / "moss-install.log";
  config.sfx_older_install_log = config.log_dir / "sound-effect-install.log";
  // Lies under profile_log_dir, not under log_dir like the sound-effect logs above, and so follows
  // the data folder and its Windows-mount fallback.
  config.vocal_fx_install_log = config.profile_log_dir / "vocal-fx-install.log";
  config.component_update_state_file = root / ".runtime" / "component-updates.json";

  config.comfyui_dir = path_setting(env, {"ZIVURERORED_COMFYUI_DIR"}, DEFAULT_COMFYUI_DIR);
  config.comfyui_venv_dir = path_setting(env, {"ZIVURERORED_COMFYUI_VENV"}, DEFAULT_COMFYUI_VENV_DIR);
  config.comfyui_install_script = root / "tools" / "install_comfyui.sh";
  config.comfyui_start_script = root / "tools" / "start_comfyui.sh";
  config.comfyui_state_file = config.data_dir / "comfyui-install.json";
  config.comfyui_pid_file = config.data_dir / "comfyui.pid";
  config.comfyui_log_file = config.log_dir / "comfyui-install.log";
  config.flux2_config_file = config.data_dir / "flux2-local.json";
  config.flux2_workflow_file = config.data_dir / "flux2-album-cover-api.json";
  config.comfyui_url = first_set(env, {"ZIVURERORED_COMFYUI_URL"}).value_or(std::string(DEFAULT_COMFYUI_URL));

  config.app_update_runtime_dir = root / ".runtime" / "app-update";
  config.training_root = config.data_dir / "training";
  config.training_active_state = config.training_root / "active-job.json";
  config.training_variants = {"base", "turbo", "sft"};
  // The default is passed as a view of a temporary string, which lives until this statement ends;
  // path_setting() has made its own path from it by then.
  config.training_checkpoint_dir = make_absolute(
      path_setting(env, {"ZIVURERORED_CHECKPOINT_DIR"}, (config.engine_dir / "checkpoints").string()));
  // The size of a whole training dataset; a setting so that a smaller machine can ask for less.
  if (const auto limit = first_set(env, {"ZIVURERORED_TRAINING_MAX_BYTES"})) {
    config.training_max_total_bytes = parse_integer_setting("ZIVURERORED_TRAINING_MAX_BYTES", *limit);
    // The setting can lower the limit but not raise it: TRAINING_MAX_TOTAL_BYTES itself passes,
    // one byte more is refused.
    if (config.training_max_total_bytes <= 0 || config.training_max_total_bytes > TRAINING_MAX_TOTAL_BYTES) {
      throw ConfigError("ZIVURERORED_TRAINING_MAX_BYTES muss eine ganze Zahl zwischen 1 und " +
                        std::to_string(TRAINING_MAX_TOTAL_BYTES) + " sein (Bytes), gefunden: \"" + *limit + "\".");
    }
  }
  config.service_user = first_set(env, {"ZIVURERORED_SERVICE_USER"}).value_or(std::string(DEFAULT_SERVICE_USER));

  // These fallbacks are wording for a reader, not machine values, so code that compares the fields
  // has to expect them.
  config.host_os = first_set(env, {"ZIVURERORED_HOST_OS"}).value_or("Windows-Host nicht vom Launcher gemeldet");
  config.host_arch = first_set(env, {"ZIVURERORED_HOST_ARCH"}).value_or("unbekannt");
  config.wsl_version = first_set(env, {"ZIVURERORED_WSL_VERSION"}).value_or("nicht übermittelt");
  // WSL sets WSL_DISTRO_NAME itself, so the name is usually known even when the launcher passes
  // nothing.
  config.wsl_distro = first_set(env, {"ZIVURERORED_WSL_DISTRO", "WSL_DISTRO_NAME"}).value_or("Velmarant-ROCm");
  // Without the launcher's value this holds the Linux path of the root, so it is not certain to be
  // in Windows form.
  config.windows_install_path = first_set(env, {"ZIVURERORED_WINDOWS_INSTALL_PATH"}).value_or(root.string());
  config.windows_log_path =
      first_set(env, {"ZIVURERORED_WINDOWS_LOG_PATH"}).value_or(config.host_log_dir.string());
  // Taken from `env` and stored, which lets the readiness test point it at a temporary folder.
  config.search_path = first_set(env, {"PATH"}).value_or("");
  return config;
}

void create_base_directories(const Config& config) {
  for (const fs::path* folder : {&config.data_dir, &config.music_dir, &config.voice_dir, &config.take_dir,
                                 &config.album_dir, &config.album_cover_dir}) {
    std::error_code ec;
    // Creates missing parents as well and accepts a folder that already exists, so calling this on
    // each start does no harm.
    fs::create_directories(*folder, ec);
    if (ec) {
      // The first failure ends the loop; folders created before it stay in place.
      throw ConfigError("Der Ordner " + folder->string() + " kann nicht angelegt werden: " + ec.message());
    }
  }
}

}  // namespace studio
