/*
 * Reports whether ComfyUI is being installed, installed or answering, and starts its installer and
 * its start script through bash. The state is worked out afresh on each call from the state
 * document, the process behind its pid, the files of a finished installation and a probe; nothing
 * is kept in memory between calls. The installer is spawned and left running, and its pid goes
 * into the document, which is how a later call finds it and refuses to start a second one. The
 * start script, by contrast, is waited for, up to a time limit.
 */
#include "covers/comfyui_setup.h"

#include "clients/comfyui_client.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/json_input.h"
#include "core/text.h"
#include "proc/process.h"
#include "system/utf8_repair.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view INSTALLER_NAME = "install_comfyui.sh";
constexpr std::string_view NOT_SET_UP_TEXT = "ComfyUI ist optional und noch nicht eingerichtet.";
constexpr std::string_view ENDED_WITHOUT_SUCCESS_TEXT =
    "Die ComfyUI-Einrichtung wurde ohne Erfolg beendet. Details im Installationsprotokoll.";
constexpr std::string_view INSTALLING_TEXT =
    "ComfyUI wird isoliert eingerichtet. Die bestehende ACE-Step-/ROCm-Umgebung bleibt unverändert.";
// Counted in bytes, so the tail may begin in the middle of a multi-byte character; log_tail
// repairs the text before it goes into JSON, whose dump throws on invalid UTF-8 by default.
constexpr std::size_t LOG_TAIL_BYTES = 12000;
constexpr std::size_t START_ERROR_CHARS = 1800;

Json read_state_document(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = parse_json_input(content);
  // A value that parses but is not an object, such as a list, also counts as empty, so the callers
  // can look up members without checking.
  if (const Json* document = std::get_if<Json>(&parsed); document != nullptr && document->is_object()) return *document;
  return Json::object();
}

std::string text_of(const Json& document, std::string_view name) {
  const auto found = document.find(name);
  return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The document's pid: a non-negative integer or a text of digits, else 0.
pid_t pid_of(const Json& document) {
  const auto found = document.find("pid");
  if (found == document.end()) return 0;
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value > 0 && value < (1LL << 31) ? static_cast<pid_t>(value) : 0;
  }
  if (found->is_string()) {
    const std::string& text = found->get_ref<const std::string&>();
    // At most nine digits are accepted, so std::stol cannot overflow and 999999999 still fits a
    // pid_t; a sign or a space makes the text invalid.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(text));
  }
  return 0;
}

// The stat line looks like "4242 (bash) Z 1", and the name in parentheses may itself contain a
// closing one, so the search runs from the end; the state letter stands two characters after the
// last one. If the file cannot be read, the answer is false.
bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The installer still runs: the pid exists, has not ended, and is the installer script, not
// whatever process got the pid of an installer that died without rewriting its document.
bool installer_running(pid_t pid) {
  // Signal 0 sends nothing and only tests that the process exists and may be signalled. Pids of 0
  // and below would address process groups and 1 is the init process, so they are ruled out first;
  // 0 is also what pid_of gives for a missing pid.
  if (pid <= 1 || ::kill(pid, 0) != 0 || is_zombie(pid)) return false;
  return process_command_line(pid).find(INSTALLER_NAME) != std::string::npos;
}

// All three must exist, so a partly built installation without its ready marker does not count. An
// error while looking counts as absent, as the error_code overload does not throw.
bool comfyui_installed(const Config& config) {
  std::error_code ignored;
  return fs::exists(config.comfyui_dir / "main.py", ignored) &&
         fs::exists(config.comfyui_venv_dir / "bin" / "python", ignored) &&
         fs::exists(config.comfyui_venv_dir / ".zivurerored-comfyui-ready", ignored);
}

// The probe returns the reason of a failure, so an empty result means that ComfyUI answered.
bool comfyui_running(const Config& config) {
  return !probe_system_stats(config.comfyui_probe_url, std::chrono::milliseconds(1800), std::chrono::milliseconds(800))
              .has_value();
}

// Only a regular file of its own is read: a link in the log folder must not reveal another file.
std::string log_tail(const fs::path& log) {
  return Utf8Repair().feed(read_file_end(log, LOG_TAIL_BYTES).value_or(""), true);
}

fs::path bash_program(const Config& config) {
  if (const auto found = find_on_path("bash", config.search_path)) return *found;
  return "/bin/bash";
}

// Drops earlier entries of that name before adding the new one, so the child sees a single value.
// The equals sign belongs to the prefix: setting PATH leaves PATH_EXTRA=1 alone.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + value);
}

SpawnOptions script_options(const Config& config, const fs::path& script) {
  SpawnOptions options;
  options.executable = bash_program(config);
  // The script is an argument of bash and so needs no executable bit. Its path also shows in the
  // command line of the process, where installer_running looks for the installer's name.
  options.argv = {options.executable.string(), script.string()};
  options.working_dir = config.root;
  options.env = current_environment();
  set_variable(options.env, "ZIVURERORED_COMFYUI_DIR", config.comfyui_dir.string());
  set_variable(options.env, "ZIVURERORED_COMFYUI_VENV", config.comfyui_venv_dir.string());
  set_variable(options.env, "ZIVURERORED_COMFYUI_LOG", config.comfyui_log_file.string());
  options.new_session = true;
  return options;
}

// Waits for a detached child in the background so that it never lingers as a zombie of the server.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Json comfyui_setup_state(const Config& config) {
  const Json document = read_state_document(config.comfyui_state_file);
  const std::string file_state = text_of(document, "state");
  const pid_t pid = pid_of(document);
  const bool worker_running = installer_running(pid);
  const bool installed = comfyui_installed(config);
  const bool running = comfyui_running(config);
  const bool underway = file_state == "installing" || file_state == "starting";

  std::string detail = text_of(document, "detail");
  if (detail.empty()) detail = text_of(document, "message");
  if (detail.empty()) detail = NOT_SET_UP_TEXT;
  std::string state;
  // The order of these cases decides. A living installer comes first; after that, what is found on
  // the machine outranks the document: "failed" with an answering ComfyUI gives "running", and
  // "installing" with a dead pid but a finished installation gives "installed".
  if (worker_running && underway) {
    state = file_state;
  } else if (running) {
    state = "running";
  } else if (installed) {
    state = "installed";
  } else if (file_state == "failed") {
    state = "failed";
  } else if (underway) {
    // The installer ended (or was killed) without rewriting its document and left nothing usable.
    state = "failed";
    detail = ENDED_WITHOUT_SUCCESS_TEXT;
  } else {
    state = "not_installed";
  }
  // The pid is reported as recorded, even when its process has ended; worker_running tells whether
  // the installer lives.
  return Json{{"state", state},
              {"installed", installed},
              {"running", running},
              {"worker_running", worker_running},
              {"pid", pid > 0 ? Json(pid) : Json(nullptr)},
              {"detail", detail},
              {"log_tail", log_tail(config.comfyui_log_file)},
              {"base_url", DEFAULT_COMFYUI_URL},
              {"directory", config.comfyui_dir.string()},
              {"venv", config.comfyui_venv_dir.string()}};
}

Json start_comfyui_installation(const Config& config) {
  if (comfyui_installed(config)) {
    Json state = comfyui_setup_state(config);
    state["message"] = "ComfyUI ist bereits installiert. Es werden keine vorhandenen Dateien überschrieben.";
    return state;
  }
  if (installer_running(pid_of(read_state_document(config.comfyui_state_file)))) {
    throw conflict("Die ComfyUI-Einrichtung läuft bereits.");
  }
  std::error_code ignored;
  if (!fs::is_regular_file(config.comfyui_install_script, ignored)) {
    throw ApiError(500, "Das integrierte ComfyUI-Installationsprogramm fehlt.");
  }
  SpawnOptions options = script_options(config, config.comfyui_install_script);
  set_variable(options.env, "ZIVURERORED_COMFYUI_STATE", config.comfyui_state_file.string());
  set_variable(options.env, "ZIVURERORED_PYTHON", config.base_python.string());
  options.output_log = config.comfyui_log_file;
  ProcessIdentity installer;
  try {
    fs::create_directories(config.comfyui_log_file.parent_path());
    fs::create_directories(config.comfyui_state_file.parent_path());
    installer = spawn_process(options);
  } catch (const std::exception& error) {
    throw ApiError(500, std::string("ComfyUI-Installation konnte nicht gestartet werden: ") + error.what());
  }
  reap_later(installer.pid);
  const Json document{{"state", "installing"},
                      {"pid", installer.pid},
                      {"started_at", now_iso()},
                      {"detail", INSTALLING_TEXT}};
  try {
    // A name of this write's own: the installer writes the same document at the same time.
    const fs::path temporary = config.comfyui_state_file.parent_path() / (".comfyui-install." + random_hex(8) + ".tmp");
    write_file_atomically(config.comfyui_state_file, document.dump(2, ' ', false), temporary);
  } catch (const std::exception&) {
    // The installer records its own state; the answer below still shows it running.
  }
  return comfyui_setup_state(config);
}

Json start_comfyui_service(const Config& config, std::chrono::milliseconds limit) {
  // Asked before the installation check, so a ComfyUI that was started by other means is accepted
  // even when the installation's files are absent.
  if (comfyui_running(config)) {
    Json state = comfyui_setup_state(config);
    state["message"] = "ComfyUI ist bereits erreichbar.";
    return state;
  }
  if (!comfyui_installed(config)) throw conflict("Bitte ComfyUI zuerst automatisch installieren.");
  std::error_code ignored;
  if (!fs::is_regular_file(config.comfyui_start_script, ignored)) throw ApiError(500, "Das ComfyUI-Startprogramm fehlt.");
  SpawnOptions options = script_options(config, config.comfyui_start_script);
  set_variable(options.env, "ZIVURERORED_COMFYUI_PID", config.comfyui_pid_file.string());
  SplitRun run;
  try {
    fs::create_directories(config.comfyui_log_file.parent_path());
    run = run_split(options, limit);
  } catch (const std::exception& error) {
    throw ApiError(500, std::string("ComfyUI konnte nicht gestartet werden: ") + error.what());
  }
  if (run.timed_out) {
    throw ApiError(500, "ComfyUI konnte nicht gestartet werden: Zeitlimit von " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                            " Sekunden überschritten.");
  }
  if (run.return_code != 0) {
    std::string output = trim(Utf8Repair().feed(run.standard_error, true));
    if (output.empty()) output = trim(Utf8Repair().feed(run.standard_output, true));
    if (output.empty()) output = "ComfyUI-Start fehlgeschlagen.";
    const std::size_t length = code_point_length(output);
    // The end of the output is kept, since a script's last lines tend to name the error: of 2000
    // code points the first 200 are dropped. Cutting by code points cannot split a character's
    // bytes.
    if (length > START_ERROR_CHARS) output = to_utf8(to_code_points(output).substr(length - START_ERROR_CHARS));
    throw bad_gateway(output);
  }
  return comfyui_setup_state(config);
}

}  // namespace studio
