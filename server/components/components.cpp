/*
 * Shows the optional audio components with their live state, looks for newer versions and starts
 * their update or repair workers, all reached over HTTP routes. An install request takes the
 * process mutex and then the flock, replaces a stale lock folder with a new one, checks the rights
 * of the service user, stages the scripts, opens a log and spawns the worker. Once the worker has
 * created `pid` in the lock folder, the lock and the status document belong to it. The state
 * functions only read those files; check_component_updates stores its results in a cache file of
 * its own.
 */
#include "components/components.h"

#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "http/message.h"
#include "http/router.h"
#include "proc/process.h"
#include "system/utf8_repair.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace studio {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view VOCAL_FX_LABEL = "KI-Vocal-FX";

// Serialises the update check and the whole start sequence of an install within this process; the
// lock directory does the same across processes.
std::mutex& component_mutex() {
  // A function-local static is set up on first use, also when two threads arrive together. A
  // thread that holds the mutex must not ask for it again, which is why check_component_updates
  // answers through a helper that does not lock.
  static std::mutex mutex;
  return mutex;
}

std::string read_small_file(const fs::path& file) {
  // A stream that failed to open yields no characters, so a missing file and an empty one look
  // alike to callers such as read_status and live_process_in.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists_quietly(const fs::path& path) {
  // The overload with an error code does not throw when a parent folder cannot be searched; such a
  // path counts as absent.
  std::error_code error;
  return fs::exists(path, error);
}

std::optional<long long> parse_pid(std::string_view text) {
  const std::string trimmed = trim(text);
  // With at most 18 digits the value stays below 10^18, so `value * 10` cannot overflow. `1234`
  // with a line break gives 1234, while `-5`, `12a` and an empty file give nothing.
  if (trimmed.empty() || trimmed.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The fields of a stat line after the command name (which may hold blanks and ")").
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // Searching from the end matters because the name may itself hold `)`: for `42 (a) b) S 1` the
  // last bracket leaves `S 1`, so field 0 is the process state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// A process that has ended but was not yet waited for keeps its stat entry. Without this test such
// a worker would still look alive and hold its lock.
bool is_zombie(pid_t pid) {
  const auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] == "Z";
}

// The status document's fields as text; an unreadable or non-object document counts as empty.
json read_status(const fs::path& status_file) {
  // The `false` turns parse exceptions off, so a document that is missing or cut short counts as
  // empty instead of failing the request.
  const json parsed = json::parse(read_small_file(status_file), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::string status_text(const json& status, const char* key) {
  const auto found = status.find(key);
  return found != status.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string or_default(std::string value, std::string fallback) {
  return value.empty() ? fallback : value;
}

std::string environment_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // For `PATH` the entry `PATH=/bin` passes with 9 > 4 and `=` at index 4, and the value starts
    // at index 5. A variable set to nothing returns the same empty text as one that is not set.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

void set_environment(std::vector<std::string>& env, std::string_view name, std::string_view value, bool keep = false) {
  for (auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      // With `keep` the function still returns after the first match, so no second entry of the
      // same name is appended.
      if (!keep) entry = std::string(name) + "=" + std::string(value);
      return;
    }
  }
  env.push_back(std::string(name) + "=" + std::string(value));
}

std::vector<std::string> probe_environment() {
  std::vector<std::string> env = current_environment();
  // Nobody can answer a prompt of a probe, so git is told to fail rather than ask, and pip to skip
  // the check for a newer pip.
  set_environment(env, "GIT_TERMINAL_PROMPT", "0", true);
  set_environment(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1", true);
  return env;
}

// Each call uses a new Utf8Repair, so no leftover bytes of an earlier output reach this one.
std::string clean_output(std::string_view bytes) { return Utf8Repair().feed(bytes, true); }

// The last `count` code points of `text`.
std::string last_code_points(std::string_view text, std::size_t count) {
  const std::u32string points = to_code_points(text);
  if (points.size() <= count) return std::string(text);
  // Cutting between code points keeps the result valid UTF-8; a byte offset could fall into the
  // middle of an umlaut.
  return to_utf8(std::u32string_view(points).substr(points.size() - count));
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Marks the failures a probe expects. Only this type is turned into an item with check_state
// `failed`; any other exception leaves the probe and ends the whole check.
struct ProbeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

SplitRun run_probe(const fs::path& executable, std::vector<std::string> argv, std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.executable = executable;
  options.argv = std::move(argv);
  options.env = probe_environment();
  SplitRun run;
  try {
    run = run_split(options, limit);
  } catch (const std::exception& error) {
    throw ProbeFailure(std::string("Programm konnte nicht gestartet werden: ") + error.what());
  }
  // The limit is held in milliseconds and shown in whole seconds: 35000 reads as 35 s.
  if (run.timed_out) {
    throw ProbeFailure("Zeitlimit von " + std::to_string(limit.count() / 1000) + " s überschritten.");
  }
  // Cleaned before it is parsed or stored, since the JSON parser rejects invalid UTF-8 and error
  // texts end up in the cache file.
  run.standard_output = clean_output(run.standard_output);
  run.standard_error = clean_output(run.standard_error);
  return run;
}

}  // namespace

std::vector<UpdateableComponent> updateable_components(const Config& config) {
  const fs::path tools = config.root / "tools";
  // The `id` is the route parameter, the key in the cached results and the name of the staging
  // folder, so all three change with it; an old cache entry under another id is no longer matched.
  return {
      {"moss", "MOSS SoundEffect", config.sfx_python, config.sfx_ready_marker, config.sfx_install_lock,
       config.sfx_status_file, tools / "install_sfx_worker.sh", tools / "install_sfx.sh", config.sfx_install_log,
       "install_sfx_worker.sh"},
      {"vocal-fx", "KI-Vocal-FX / Demucs", config.vocal_fx_python, config.vocal_fx_ready_marker,
       config.vocal_fx_install_lock, config.vocal_fx_status_file, tools / "install_vocal_fx_worker.sh",
       tools / "install_vocal_fx.sh", config.vocal_fx_install_log, "install_vocal_fx_worker.sh"},
  };
}

const std::vector<std::string>& vocal_fx_update_allowlist() {
  static const std::vector<std::string> allowlist = {
      "dora-search", "openunmix", "lameenc",  "julius",    "einops",  "omegaconf",  "retrying",
      "submitit",    "treetable", "pyyaml",   "argbind",   "tqdm",    "cloudpickle"};
  return allowlist;
}

namespace {

// The live, non-zombie process that a pid file names.
std::optional<pid_t> live_process_in(const fs::path& pid_file) {
  const auto number = parse_pid(read_small_file(pid_file));
  // 0 and 1 are never accepted as a worker, and the upper bound is the largest value that fits a
  // 32-bit pid_t.
  if (!number || *number <= 1 || *number > 0x7fffffff) return std::nullopt;
  const auto pid = static_cast<pid_t>(*number);
  if (!exists_quietly("/proc/" + std::to_string(pid) + "/stat") || is_zombie(pid)) return std::nullopt;
  return pid;
}

// Whether "<pid file>.start" holds the start ticks of `pid`.
bool started_as_recorded(pid_t pid, const fs::path& pid_file) {
  const std::string recorded = trim(read_small_file(pid_file.string() + ".start"));
  const auto ticks = process_start_ticks(pid);
  // A pid can be given to a new process after the old one ended; the start ticks tell the two
  // apart. Without a record, or when the ticks cannot be read, the answer is no.
  return !recorded.empty() && ticks && std::to_string(*ticks) == recorded;
}

}  // namespace

// Looks for a process that still owns the lock, from the strongest sign to the weakest: a recorded
// pid with matching start ticks, the same pid with the script's name in its command line and,
// while no `pid` file exists, the starter that created the lock. A live process whose readable
// command line lacks the name is taken for a stranger with a reused pid.
WorkerActivity install_worker_active(const fs::path& lock_dir, std::string_view expected_script) {
  for (const char* name : {"pid", "launcher.pid"}) {
    const fs::path pid_file = lock_dir / name;
    const auto live = live_process_in(pid_file);
    if (!live) continue;
    const pid_t pid = *live;
    if (started_as_recorded(pid, pid_file)) return {true, pid};

    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string cmdline_file = proc + "/cmdline";
    if (!exists_quietly(cmdline_file)) return {true, pid};
    const int fd = ::open(cmdline_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The pid comes from the component's own lock: a command line hidden from us is still its worker.
      if (errno == EACCES || errno == EPERM) return {true, pid};
      continue;
    }
    std::string command_line;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) command_line.append(buffer, static_cast<std::size_t>(got));
    // A failed read may leave a partial line that proves nothing, so this pid file is then passed
    // over and the next one tried.
    const bool read_failed = got < 0;
    ::close(fd);
    if (read_failed) continue;
    // The kernel separates the arguments with NUL. As blanks they form one searchable text, in
    // which the script's name is also found behind `bash` or runuser.
    for (auto& c : command_line) {
      if (c == '\0') c = ' ';
    }
    if (command_line.find(expected_script) != std::string::npos) return {true, pid};
  }
  // A lock that no worker has taken yet (it has no `pid`) is held while the process that created it runs.
  if (exists_quietly(lock_dir / "pid")) return {};
  const fs::path starter_file = lock_dir / "starter.pid";
  const auto starter = live_process_in(starter_file);
  if (starter && started_as_recorded(*starter, starter_file)) return {true, *starter};
  return {};
}

std::string friendly_component_error(std::string_view component, std::string_view error) {
  if (component != VOCAL_FX_LABEL || error.empty()) return std::string(error);
  // The folded copy serves the two searches below. The module name is cut from the original
  // `error`, so its spelling reaches the user unchanged.
  const std::string folded = case_fold(error);
  if (folded.find("torchcodec") != std::string::npos) {
    return "Die Demucs-Audiospur konnte nicht geschrieben werden. ZivurErored verwendet jetzt einen eigenen "
           "SoundFile-WAV-Ausgabepfad, der TorchCodec nicht benötigt. Bitte die Vocal-FX-Reparatur einmal "
           "abschließen lassen; Details stehen im vocal-fx-install.log.";
  }
  if (folded.find("soundfile") != std::string::npos &&
      (folded.find("no module named") != std::string::npos || folded.find("not found") != std::string::npos)) {
    return "Die SoundFile-Ausgabe für den Stimmverzerrer fehlt. Bitte KI-Vocal-FX unter Systemkonfiguration "
           "reparieren lassen; Details stehen im vocal-fx-install.log.";
  }
  // No module named '<name>' or "<name>", on the untranslated text.
  constexpr std::string_view marker = "No module named ";
  // Starting again at `at + 1` finds later hits: `No module named foo; No module named 'bar'` has
  // no quote after the first marker and so reports `bar`.
  for (auto at = error.find(marker); at != std::string_view::npos; at = error.find(marker, at + 1)) {
    const std::size_t open = at + marker.size();
    if (open >= error.size() || (error[open] != '\'' && error[open] != '"')) continue;
    const std::size_t close = error.find_first_of("'\"", open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    const std::string module(error.substr(open + 1, close - open - 1));
    if (module == "cloudpickle") {
      return "Die Python-Abhängigkeit cloudpickle fehlt. ZivurErored installiert sie bei der Vocal-FX-Reparatur "
             "automatisch nach. Details stehen im vocal-fx-install.log.";
    }
    return "Eine benötigte Vocal-FX-Python-Abhängigkeit (" + module +
           ") fehlt. ZivurErored versucht die Einrichtung beim nächsten Programmstart erneut. Details stehen im "
           "vocal-fx-install.log.";
  }
  return "Die Vocal-FX-Einrichtung ist fehlgeschlagen. Details stehen im vocal-fx-install.log.";
}

ComponentState component_install_state(const fs::path& status_file, const fs::path& lock_dir, bool ready,
                                       std::string_view expected_script, std::string_view label) {
  const json status = read_status(status_file);
  const std::string name(label);
  const std::string phase = status_text(status, "phase");
  const std::string message = status_text(status, "message");
  const std::string raw_error = status_text(status, "error");
  const std::string error = friendly_component_error(label, raw_error);

  std::error_code ignored;
  // A lock folder outranks everything else: with an active worker the document supplies phase and
  // message, and without one the result is `failed`, whatever `ready` says.
  if (fs::is_directory(lock_dir, ignored)) {
    if (install_worker_active(lock_dir, expected_script).active) {
      return {"installing", or_default(phase, "starting"), or_default(message, name + " wird aktualisiert …"), ""};
    }
    return {"failed", "worker_stopped",
            "Der Installationsprozess ist nicht mehr aktiv. Beim nächsten Programmstart wird die Einrichtung erneut "
            "versucht.",
            or_default(error, "Installationssperre ohne aktiven Worker gefunden.")};
  }
  // The marker outranks the document, so an old `failed` entry does not hide a component that is
  // ready.
  if (ready) return {"ready", "ready", or_default(message, name + " ist einsatzbereit."), ""};
  const std::string state = case_fold(status_text(status, "state"));
  if (state == "failed") {
    return {"failed", or_default(phase, "failed"), or_default(message, name + " konnte nicht eingerichtet werden."),
            or_default(error, "Details im Installationsprotokoll.")};
  }
  // Reached only when there is no lock folder, so no worker stands behind this entry any more.
  if (state == "installing") {
    return {"failed", "worker_stopped",
            "Der frühere Installationsprozess wurde beendet. Beim nächsten Programmstart wird die Einrichtung erneut "
            "versucht.",
            or_default(error, "Kein aktiver Installationsprozess gefunden.")};
  }
  return {"not_installed", "not_installed",
          name + " ist noch nicht eingerichtet. Beim nächsten Programmstart wird die Einrichtung gestartet.", ""};
}

fs::path demucs_runner_path(const Config& config) { return config.root / "tools" / "demucs_compat_runner"; }

bool vocal_fx_processor_ready(const Config& config) {
  // A missing file ends the chain before the search for ffmpeg has to walk the path list.
  return exists_quietly(config.vocal_fx_python) && exists_quietly(config.vocal_fx_ready_marker) &&
         exists_quietly(demucs_runner_path(config)) &&
         find_on_path("ffmpeg", config.search_path).has_value();
}

// ---- Update probes ----

namespace {

json update_item(const UpdateableComponent& component, bool installed, std::string current, std::string latest,
                 bool update_available, std::string check_state, std::string detail) {
  // `can_install` is just a starting value here; component_updates_payload_locked replaces it with
  // the live answer.
  return json{{"id", component.id},
              {"name", component.name},
              {"installed", installed},
              {"current_version", std::move(current)},
              {"latest_version", std::move(latest)},
              {"update_available", update_available},
              {"check_state", std::move(check_state)},
              {"detail", std::move(detail)},
              {"can_install", true}};
}

const UpdateableComponent& component_by_id(const std::vector<UpdateableComponent>& components, std::string_view id) {
  for (const auto& component : components) {
    if (component.id == id) return component;
  }
  // The probes ask for ids fixed in the code, so a miss is a programming error. It is thrown
  // outside their try blocks and therefore not reported as a failed check.
  throw std::logic_error("unknown component");
}

}  // namespace

json probe_moss_update(const Config& config, const ComponentProbeLimits& limits) {
  const auto components = updateable_components(config);
  const auto& moss = component_by_id(components, "moss");
  const fs::path checkout = config.moss_repo_dir;
  const bool has_checkout = exists_quietly(checkout / ".git");
  // The checkout and its project file must be there as well, which is stricter than the `ready`
  // flag of the update list: that one needs just the interpreter and the marker.
  const bool installed = exists_quietly(moss.python) && exists_quietly(moss.ready_marker) && has_checkout &&
                         exists_quietly(checkout / "moss_soundeffect_v2" / "pyproject.toml");
  std::string current = "nicht installiert";
  std::string latest = "nicht abfragbar";
  try {
    const auto git = find_on_path("git", config.search_path);
    if (!git) throw ProbeFailure("git wurde nicht gefunden.");
    const std::string safe = "safe.directory=" + checkout.string();
    std::string local_commit;
    // `current` is filled before the network is asked, so a failed remote query still shows the
    // installed commit. An empty answer becomes `unbekannt`.
    if (has_checkout) {
      const SplitRun shortened =
          run_probe(*git, {"git", "-c", safe, "-C", checkout.string(), "rev-parse", "--short", "HEAD"}, limits.git_local);
      current = or_default(trim(shortened.standard_output), "unbekannt");
    }
    const SplitRun remote =
        run_probe(*git, {"git", "ls-remote", config.moss_repository, "refs/heads/main"}, limits.git_remote);
    if (remote.return_code != 0) {
      throw ProbeFailure(
          cut_code_points(or_default(trim(remote.standard_error), "GitHub ist momentan nicht erreichbar."), 240));
    }
    std::istringstream tokens(remote.standard_output);
    std::string remote_commit;
    tokens >> remote_commit;
    if (remote_commit.empty()) throw ProbeFailure("Der Remote-Branch lieferte keinen Commit.");
    // The seven characters are for display; the comparison below uses the whole hash.
    latest = remote_commit.substr(0, 7);
    if (has_checkout) {
      const SplitRun full =
          run_probe(*git, {"git", "-c", safe, "-C", checkout.string(), "rev-parse", "HEAD"}, limits.git_local);
      if (full.return_code == 0) local_commit = trim(full.standard_output);
    }
    // An incomplete installation is always offered. For a complete one, different hashes give true
    // and equal ones false; an unread local hash gives false too, since nothing could be compared.
    const bool update_available = !installed || (!local_commit.empty() && local_commit != remote_commit);
    return update_item(moss, installed, current, latest, update_available, "checked",
                       installed ? "MOSS-TTS-Hauptbranch wurde verglichen."
                                 : "Komponente ist noch nicht vollständig eingerichtet.");
  } catch (const ProbeFailure& failure) {
    return update_item(moss, installed, current, latest, false, "failed",
                       "Updateprüfung nicht möglich: " + cut_code_points(failure.what(), 220));
  }
}

json probe_vocal_fx_update(const Config& config, const ComponentProbeLimits& limits) {
  const auto components = updateable_components(config);
  const auto& vocal = component_by_id(components, "vocal-fx");
  const bool has_python = exists_quietly(vocal.python);
  const bool installed = has_python && exists_quietly(vocal.ready_marker);
  // Without the interpreter there is no pip to ask, so the item is answered at once as available
  // for setup and no process is started.
  if (!has_python) {
    return update_item(vocal, false, "nicht installiert", "Installationspaket", true, "checked",
                       "Die isolierte Vocal-FX-Umgebung fehlt und kann hier eingerichtet werden.");
  }
  try {
    const SplitRun run = run_probe(
        vocal.python, {vocal.python.string(), "-m", "pip", "list", "--outdated", "--format=json"}, limits.pip);
    if (run.return_code != 0) {
      // A Python traceback ends with the actual error, so the last 260 code points say more than
      // the first.
      throw ProbeFailure(
          last_code_points(or_default(trim(run.standard_error), "Paketindex konnte nicht abgefragt werden."), 260));
    }
    const json packages = json::parse(run.standard_output, nullptr, false);
    if (!packages.is_array()) throw ProbeFailure("Die Paketliste ist kein gültiges JSON.");
    const auto& allowlist = vocal_fx_update_allowlist();
    std::vector<std::string> versions;
    std::size_t offered = 0;
    for (const auto& entry : packages) {
      // A single entry of the wrong shape fails the probe, so a damaged list is never reported as
      // up to date.
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
        throw ProbeFailure("Die Paketliste enthält einen ungültigen Eintrag.");
      }
      // `Dora_Search` becomes `dora-search`, the form the allowlist uses; the text shown keeps
      // pip's own spelling.
      const std::string name = replace_all(lower_ascii(entry["name"].get<std::string>()), "_", "-");
      if (std::find(allowlist.begin(), allowlist.end(), name) == allowlist.end()) continue;
      ++offered;
      // `offered` counts on past the lines shown: eight hits give 8 in the version text and five
      // names in the detail. A version that is missing or not a text reads `?`.
      if (versions.size() < 5) {
        const auto text = [&entry](const char* key) {
          return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string("?");
        };
        versions.push_back(entry["name"].get<std::string>() + ": " + text("version") + " → " + text("latest_version"));
      }
    }
    std::string detail;
    for (const auto& line : versions) detail += (detail.empty() ? "" : "; ") + line;
    return update_item(vocal, installed, "Demucs 4.0.1 · SoundFile 0.13.1",
                       offered > 0 ? std::to_string(offered) + " sichere Paketaktualisierung(en)"
                                   : "Kompatible Pakete aktuell",
                       offered > 0 || !installed, "checked",
                       offered > 0 ? detail
                                   : "Keine Aktualisierung innerhalb der freigegebenen Pakete gefunden. GPU-kritische "
                                     "Versionen bleiben fest.");
  } catch (const ProbeFailure& failure) {
    return update_item(vocal, installed, installed ? "installiert" : "nicht installiert", "nicht abfragbar", false,
                       "failed", "Paketprüfung nicht möglich: " + cut_code_points(failure.what(), 220));
  }
}

namespace {

json component_updates_payload_locked(const Config& config) {
  // Plain list requests read the cache without the mutex, which relies on check_component_updates
  // replacing the file as a whole.
  json cache = json::parse(read_small_file(config.component_update_state_file), nullptr, false);
  if (!cache.is_object()) cache = json::object();
  json payload{{"checked_at", cache.contains("checked_at") ? cache["checked_at"] : json(nullptr)},
               {"components", json::array()}};
  for (const auto& component : updateable_components(config)) {
    json item;
    if (cache.contains("components") && cache["components"].is_array()) {
      for (const auto& cached : cache["components"]) {
        // The loop runs to the end, so of two entries with the same id the later one is used. With
        // no match `item` stays null and gets the placeholder below.
        if (cached.is_object() && cached.value("id", "") == component.id) item = cached;
      }
    }
    if (!item.is_object()) {
      item = update_item(component, false, "noch nicht geprüft", "–", false, "not_checked",
                         "Bitte zuerst nach Updates suchen.");
    }
    // Looked up now, not taken from the cache, so an installation that finished after the last
    // check shows at once.
    const bool ready = exists_quietly(component.python) && exists_quietly(component.ready_marker);
    const ComponentState state = component_install_state(component.status_file, component.lock_dir, ready,
                                                         component.expected_worker, component.name);
    item["runtime_state"] = state.state;
    item["runtime_message"] = state.message;
    item["runtime_error"] = state.error;
    item["can_install"] = state.state != "installing";
    // The placeholder says not installed; a ready component corrects that. An item that was really
    // checked keeps the probe's own answer.
    if (state.state == "ready" && item.value("check_state", "") == "not_checked") item["installed"] = true;
    payload["components"].push_back(std::move(item));
  }
  return payload;
}

}  // namespace

json component_updates_payload(const Config& config) { return component_updates_payload_locked(config); }

json check_component_updates(const Config& config, const ComponentProbeLimits& limits) {
  std::lock_guard lock(component_mutex());
  // The probes run one after the other under the mutex. With the default limits that can last 30 s
  // for git and 35 s for pip, and an install request to this server waits as long.
  const json cache{{"checked_at", now_iso()},
                   {"components", json::array({probe_moss_update(config, limits), probe_vocal_fx_update(config, limits)})}};
  std::error_code ignored;
  fs::create_directories(config.component_update_state_file.parent_path(), ignored);
  // The temporary file lies next to its target, so both are on one file system, as an atomic
  // rename requires.
  write_file_atomically(config.component_update_state_file, cache.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                        config.component_update_state_file.string() + ".tmp");
  return component_updates_payload_locked(config);
}

// ---- Install ----

namespace {

// Thrown while the lock is still this server's own, so install_component_update removes the lock
// after catching it.
struct StartFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The worker took the lock and ended at once; its status document and the lock are its own.
struct WorkerEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `exists` has to be tested before the ids are used, because they start at 0, which is root.
struct Account {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Account service_account() {
  const std::string name(SERVICE_USER);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwnam_r puts the strings of the entry into this buffer; only the two ids are copied out, so
  // nothing points to it after the return. A lookup error, a buffer that is too small included,
  // counts as no such account.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return {true, found->pw_uid, found->pw_gid};
}

std::string current_user_name() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "unknown";
  }
  // The name lies in `buffer` and is copied into the returned string before the buffer is freed.
  return found->pw_name;
}

std::string errno_text(int error) { return std::strerror(error); }

// Gives the directory `path` (never a link) to `account` with `mode`, through its descriptor.
void hand_over_directory(const fs::path& path, const Account& account, mode_t mode) {
  // Owner and mode are changed through this descriptor, so replacing the entry at `path` in the
  // meantime cannot redirect the change to another directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw StartFailure(path.string() + ": " + errno_text(errno));
  const bool ok = (!account.exists || ::fchown(fd, account.uid, account.gid) == 0) && ::fchmod(fd, mode) == 0;
  // Saved before the close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!ok) throw StartFailure(path.string() + ": " + errno_text(error));
}

// Replaces `target` with a new file holding `content`: the old entry (a link included) is removed
// first and the new one is created exclusively, so a planted link is never followed.
void write_new_file(const fs::path& target, std::string_view content, mode_t mode, const Account* owner,
                    const struct stat* times = nullptr) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw StartFailure(target.string() + ": " + errno_text(errno));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw StartFailure(target.string() + ": " + errno_text(errno));
  std::size_t written = 0;
  bool ok = true;
  // write() may take just a part: after 4096 of 10000 bytes the next call starts at offset 4096. A
  // call interrupted by a signal is repeated, and a return of 0 counts as failure so that the loop
  // cannot spin.
  while (ok && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The umask trims the mode given to open(): 0750 under a umask of 077 comes out as 0700. fchmod
  // sets the mode exactly.
  ok = ok && ::fchmod(fd, mode) == 0;
  if (ok && owner && owner->exists) ok = ::fchown(fd, owner->uid, owner->gid) == 0;
  // The time stamps come last, because writing the content sets a new modification time.
  if (ok && times) {
    const struct timespec stamps[2] = {times->st_atim, times->st_mtim};
    ok = ::futimens(fd, stamps) == 0;
  }
  const int error = errno;
  ::close(fd);
  if (!ok) throw StartFailure(target.string() + ": " + errno_text(error));
}

// access() tests the rights of the calling process, so under root it says little about the service
// user; the root branch of prepare_component_update_runtime therefore asks through a child process
// first.
bool writable_and_traversable(const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

// A program on the server's PATH, or on the system's default one when the server has none.
fs::path program(std::string_view name, const Config& config) {
  const auto found = find_on_path(name, config.search_path.empty() ? SYSTEM_PATH : config.search_path);
  // An empty path stands for not found, and the callers test for it with `empty()`.
  return found ? *found : fs::path();
}

// Makes sure the worker can run as the service user and returns the command prefix that starts it
// so ("runuser -u velmarant --" as root, nothing otherwise).
std::vector<std::string> prepare_component_update_runtime(const Config& config, const fs::path& lock_dir,
                                                          const fs::path& status_file) {
  const std::string user(SERVICE_USER);
  // The worker creates `pid` in the lock folder, removes that folder from its parent when it ends
  // and writes the status document, so it needs write and search rights in all three places.
  const std::vector<fs::path> paths = {lock_dir, lock_dir.parent_path(), status_file.parent_path()};
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    const Account account = service_account();
    if (!account.exists) throw StartFailure("Der WSL-Laufzeitbenutzer '" + user + "' fehlt.");
    const fs::path runuser = program("runuser", config);
    if (runuser.empty()) {
      throw StartFailure("runuser wurde nicht gefunden; Komponentenupdates können nicht als Laufzeitbenutzer starten.");
    }
    if (program("bash", config).empty()) {
      throw StartFailure("bash wurde nicht gefunden; Komponentenupdates können nicht gestartet werden.");
    }
    // Folders that create_directories makes here belong to root, so each is handed over before the
    // check below tries it as the service user.
    for (const fs::path& folder : {lock_dir.parent_path(), status_file.parent_path()}) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) throw StartFailure(folder.string() + ": " + error.message());
      hand_over_directory(folder, account, 0750);
    }
    hand_over_directory(lock_dir, account, 0750);
    // The `--` ends runuser's own options, so everything that callers append is taken as the
    // command and its arguments.
    prefix = {runuser.string(), "-u", user, "--"};

    // The system's own interpreter: one found through the server's PATH may lie where the service
    // user cannot reach it.
    const auto python = find_on_path("python3", SYSTEM_PATH);
    if (!python) throw StartFailure("python3 wurde nicht gefunden; die Update-Berechtigungen können nicht geprüft werden.");
    SpawnOptions probe;
    probe.executable = runuser;
    // The paths follow the script and arrive in `sys.argv[1:]`. It prints those that the service
    // user cannot write and enter, and exits with 1 if there is one, otherwise with 0.
    probe.argv = prefix;
    probe.argv.insert(probe.argv.end(),
                      {python->string(), "-c",
                       "import os, sys\n"
                       "bad = [p for p in sys.argv[1:] if not os.access(p, os.W_OK | os.X_OK)]\n"
                       "print(', '.join(bad))\n"
                       "sys.exit(1 if bad else 0)\n"});
    for (const auto& path : paths) probe.argv.push_back(path.string());
    probe.env = current_environment();
    // The environment is a copy of the server's, which may be root's; these three are overwritten
    // so that the child does not work with another user's home.
    set_environment(probe.env, "HOME", SERVICE_HOME);
    set_environment(probe.env, "USER", user);
    set_environment(probe.env, "LOGNAME", user);
    // The server's own working directory may be closed to the service user; the root folder
    // normally is not.
    probe.working_dir = "/";
    SplitRun run;
    try {
      run = run_split(probe, std::chrono::seconds(10));
    } catch (const std::exception& error) {
      throw StartFailure(std::string("Berechtigungsprüfung als Laufzeitbenutzer fehlgeschlagen: ") + error.what());
    }
    if (run.timed_out) {
      throw StartFailure("Berechtigungsprüfung als Laufzeitbenutzer fehlgeschlagen: Zeitlimit von 10 s überschritten.");
    }
    // Exit code 1 is the script's verdict, but an uncaught Python exception ends with 1 as well.
    // Standard output is then empty and the error output takes the place of the path list.
    if (run.return_code == 1) {
      const std::string listed = or_default(trim(clean_output(run.standard_output)),
                                            or_default(trim(clean_output(run.standard_error)), "unbekannter Pfad"));
      throw StartFailure("Der Laufzeitbenutzer kann Update-/Statuspfade nicht beschreiben: " + listed);
    }
    if (run.return_code != 0) {
      throw StartFailure("Berechtigungsprüfung als Laufzeitbenutzer fehlgeschlagen: Exitcode " +
                         std::to_string(run.return_code) + " " + trim(clean_output(run.standard_error)));
    }
  } else {
    const std::string me = current_user_name();
    // Without root the server cannot switch users, so it has to be the service user already. The
    // prefix then stays empty and bash is started directly.
    if (me != user) {
      throw StartFailure("Komponentenupdates müssen als " + user + " laufen; API-Benutzer ist " + me + ".");
    }
  }
  // For a server without root this is the actual check of the three folders. A missing status
  // folder also ends the start here, since access() fails on it.
  for (const auto& path : paths) {
    if (!writable_and_traversable(path)) {
      throw StartFailure("Der Laufzeitbenutzer kann das Update-Verzeichnis nicht beschreiben: " + path.string());
    }
  }
  return prefix;
}

struct StagedScripts {
  fs::path worker;
  fs::path installer;
  fs::path status_writer;
};

// Copies the scripts off the project root (which may lie on the Windows mount, where the service
// user may not execute files) into the component's own staging folder.
StagedScripts stage_component_update_scripts(const Config& config, const UpdateableComponent& component) {
  const bool root = ::geteuid() == 0;
  // Without root no owner has to be changed: prepare_component_update_runtime has already made
  // sure that this process is the service user.
  const Account account = root ? service_account() : Account{};
  // The id comes from the fixed component table, not from the text of the request, so it is a
  // plain folder name.
  const fs::path folder = config.component_worker_root / component.id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw StartFailure(folder.string() + ": " + error.message());
  if (root) hand_over_directory(folder, account, 0750);

  const fs::path writer = config.root / "tools" / "write_install_status";
  // The worker sources the body both component workers share from its own folder.
  std::vector<std::pair<fs::path, mode_t>> copies = {{component.worker_script, 0750},
                                                     {config.root / "tools" / "install_worker.bash", 0640},
                                                     {component.installer_script, 0750},
                                                     {writer, 0640}};
  if (component.id == "vocal-fx") copies.push_back({config.root / "tools" / "demucs_compat_runner", 0640});
  for (const auto& [source, mode] : copies) {
    struct stat info {};
    // stat() follows links, so a link to a regular file is accepted as a source. A missing file or
    // a folder ends the start before any worker runs.
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw StartFailure("Komponenten-Skript fehlt: " + source.string());
    }
    // Every start copies the files again, so a script changed in the project reaches the next
    // worker. `info` carries the source's time stamps over to the copy.
    write_new_file(folder / source.filename(), read_small_file(source), mode, root ? &account : nullptr, &info);
  }
  return {folder / component.worker_script.filename(), folder / component.installer_script.filename(),
          folder / writer.filename()};
}

// The temporary-folder fallback is a predictable name: it must be a real directory that belongs to
// this server (or, once handed over, to the service user), never a link someone planted.
bool trusted_directory(const fs::path& folder, std::string& reason) {
  struct stat info {};
  // lstat() describes a link itself and not its target, so a link fails the directory test below.
  if (::lstat(folder.c_str(), &info) != 0) {
    reason = errno_text(errno);
    return false;
  }
  const Account account = service_account();
  // For a server running as root with a service user of uid 1000, a directory owned by 0 or 1000
  // passes and one owned by 1001 is refused.
  if (!S_ISDIR(info.st_mode) || (info.st_uid != ::geteuid() && !(account.exists && info.st_uid == account.uid))) {
    reason = "kein eigenes Verzeichnis";
    return false;
  }
  return true;
}

}  // namespace

OpenedLog open_component_update_log(const Config& config, const fs::path& preferred) {
  const fs::path name = preferred.filename();
  // The effective user id in the name gives servers of different users separate folders; for root
  // it ends in `-0`.
  const fs::path temporary_base = fs::temp_directory_path() / ("nuvrastudio-" + std::to_string(::geteuid()));
  const fs::path temporary_logs = temporary_base / "logs";
  // The order is the preference and the first folder that works is used; the folder of the
  // configured path itself comes last.
  const std::vector<fs::path> folders = {config.profile_log_dir,
                                         config.log_dir,
                                         config.data_dir / "logs" / "components",
                                         config.linux_data_dir / "logs" / "components",
                                         temporary_logs,
                                         preferred.parent_path()};
  const bool root = ::geteuid() == 0;
  const Account account = root ? service_account() : Account{};
  std::vector<std::string> errors;
  std::vector<fs::path> tried;
  for (const auto& folder : folders) {
    const fs::path path = folder / name;
    // An empty folder would turn `path` into a bare file name in the working directory. Configured
    // folders may coincide, and a path already tried is not tried again.
    if (folder.empty() || is_windows_mounted_path(path) ||
        std::find(tried.begin(), tried.end(), path) != tried.end()) {
      continue;
    }
    tried.push_back(path);
    try {
      if (folder == temporary_logs) {
        // The levels are made one by one, parent first, and an entry that already exists must pass
        // trusted_directory. create_directories would accept a link to a directory without a word.
        for (const auto& part : {temporary_base, temporary_logs}) {
          if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw StartFailure(errno_text(errno));
          std::string reason;
          if (!trusted_directory(part, reason)) throw StartFailure(reason);
        }
      } else {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw StartFailure(error.message());
      }
      // O_NOFOLLOW makes the open fail if the log itself is a link. O_APPEND puts each write at
      // the current end, so a new run adds to an existing log.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0660);
      if (fd < 0) throw StartFailure(errno_text(errno));
      bool ok = true;
      if (root && account.exists) {
        if (folder != temporary_base && folder != temporary_logs) hand_over_directory(folder, account, 0750);
        // The mode is set again because the umask may have reduced the 0660 asked of open().
        ok = ::fchown(fd, account.uid, account.gid) == 0 && ::fchmod(fd, 0660) == 0;
      } else {
        ok = ::fchmod(fd, root ? 0660 : 0640) == 0;
      }
      if (!ok) {
        const int error = errno;
        ::close(fd);
        throw StartFailure(errno_text(error));
      }
      return {path, fd};
    } catch (const std::exception& failure) {
      // One failed folder does not end the search: its reason is kept for the final message and
      // the next candidate follows.
      errors.push_back(path.string() + ": " + failure.what());
    }
  }
  // No error was collected, so each candidate was skipped without an attempt.
  if (errors.empty()) throw std::runtime_error("Kein beschreibbarer Linux-Speicherort gefunden.");
  std::string details;
  // Five failures start at index 2 and show the last three. The size test prevents the unsigned
  // subtraction from wrapping when there are fewer than three.
  for (std::size_t i = errors.size() > 3 ? errors.size() - 3 : 0; i < errors.size(); ++i) {
    details += (details.empty() ? "" : " | ") + errors[i];
  }
  throw std::runtime_error("Kein beschreibbares Komponentenprotokoll gefunden: " + details);
}

namespace {

void remove_lock(const fs::path& lock_dir) {
  std::error_code ignored;
  fs::remove_all(lock_dir, ignored);  // the configured path itself; a link there is removed, not followed
}

// Creates `pid_file` with this server's pid unless it exists: whoever creates it first owns the lock.
bool claim_lock(const fs::path& pid_file) {
  const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Any failure returns false, not just an existing file. If the lock folder is gone, the worker
  // has already finished with it, and start_worker treats that as taken too.
  if (fd < 0) return false;
  const std::string content = std::to_string(::getpid()) + "\n";
  // Whoever created the file has the lock; its content does not decide that, so a failed write
  // changes nothing here.
  const ssize_t ignored = ::write(fd, content.data(), content.size());
  (void)ignored;
  ::close(fd);
  return true;
}

// Creates the lock with the starter record (this server's pid and start ticks) already inside, so
// that no one takes it for stale before the worker has written its pid: the folder is filled under
// another name and renamed into place, which fails when a lock exists.
void create_lock(const fs::path& lock_dir, const std::string& busy) {
  const auto refused = [&lock_dir](int error) {
    return service_unavailable("Komponentenupdate kann nicht sicher gestartet werden: " + lock_dir.string() + ": " +
                               errno_text(error));
  };
  // mkdtemp replaces the six X in place with a unique ending. The draft lies beside the lock,
  // hence on the same file system, without which the rename would fail.
  std::string draft = lock_dir.string() + ".XXXXXX";
  if (!::mkdtemp(draft.data())) throw refused(errno);
  try {
    // mkdtemp creates the folder with 0700; 0750 lets the group read it as well.
    if (::chmod(draft.c_str(), 0750) != 0) throw refused(errno);
    const auto ticks = process_start_ticks(::getpid());
    write_new_file(fs::path(draft) / "starter.pid", std::to_string(::getpid()) + "\n", 0644, nullptr);
    // If the own start ticks cannot be read, 0 is written. That matches no running process in
    // started_as_recorded, so such a starter does not hold the lock.
    write_new_file(fs::path(draft) / "starter.pid.start", std::to_string(ticks.value_or(0)) + "\n", 0644, nullptr);
    // A plain rename() would replace an existing empty folder. RENAME_NOREPLACE fails on any
    // existing entry, so of two starters just one gets the lock.
    if (::renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_NOREPLACE) != 0) {
      // Someone else's lock is a conflict for the caller, other errors mean the service is
      // unavailable. Both pass through the last handler below, which removes the draft and throws
      // them on.
      if (errno == EEXIST || errno == ENOTEMPTY) throw conflict(busy);
      throw refused(errno);
    }
  } catch (const StartFailure& failure) {
    remove_lock(draft);
    throw service_unavailable(std::string("Komponentenupdate kann nicht sicher gestartet werden: ") + failure.what());
  } catch (...) {
    remove_lock(draft);
    throw;
  }
}

// Every start of an installation, here and in the background launcher, looks at the lock, replaces a
// stale one and takes it while holding an exclusive flock on the component's environment folder;
// the kernel releases it when its holder ends.
class InstallGuard {
 public:
  InstallGuard(const fs::path& folder, const std::string& busy) {
    // O_CLOEXEC matters here: a worker that inherited this descriptor would hold the flock for its
    // whole run.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      throw service_unavailable("Komponentenupdate kann nicht sicher gestartet werden: " + folder.string() + ": " +
                                errno_text(errno));
    }
    // A holder keeps it for a few seconds at most (until its worker has taken the lock).
    for (int attempt = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++attempt) {
      // After 300 pauses of 50 ms, about 15 s, the folder counts as busy; an unexpected flock
      // error gives up at once. The descriptor is closed by hand because the destructor does not
      // run when the constructor throws.
      if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= 300) {
        ::close(fd_);
        throw conflict(busy);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Closing the descriptor releases the flock. A copied guard would close the same number twice,
  // hence the deleted copy operations.
  ~InstallGuard() { ::close(fd_); }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;

 private:
  int fd_ = -1;
};

// Waits for a worker in the background so that it never lingers as a zombie of this server.
void reap_later(pid_t pid) {
  // The thread owns a copy of the pid and needs nothing from the request. It must not be started
  // for a pid whose exit code poll_exit has already collected, as that number may be in use again.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// After the spawn come two waits of at most 60 × 50 ms = 3 s each: first until the worker has
// taken the lock, then until it is seen alive. StartFailure tells the caller to remove the lock,
// WorkerEnded to leave it alone.
std::string start_worker(const Config& config, const UpdateableComponent& component,
                         const std::vector<std::string>& prefix) {
  const StagedScripts staged = stage_component_update_scripts(config, component);
  OpenedLog log;
  try {
    log = open_component_update_log(config, component.log);
  } catch (const std::exception& error) {
    throw StartFailure(error.what());
  }
  const fs::path bash = program("bash", config);
  if (bash.empty()) {
    ::close(log.fd);
    throw StartFailure("bash wurde nicht gefunden; Komponentenupdates können nicht gestartet werden.");
  }
  SpawnOptions options;
  options.argv = prefix;
  // The worker script receives these six values after its own name by position, so their order is
  // part of its interface.
  options.argv.insert(options.argv.end(),
                      {bash.string(), staged.worker.string(), component.lock_dir.string(),
                       component.status_file.string(), staged.installer.string(), config.base_python.string(),
                       log.path.string(), staged.status_writer.string()});
  // With a prefix this is runuser, without one it is bash.
  options.executable = options.argv.front();
  options.working_dir = SERVICE_HOME;
  options.env = current_environment();
  const std::string user(SERVICE_USER);
  set_environment(options.env, "HOME", SERVICE_HOME);
  set_environment(options.env, "USER", user);
  set_environment(options.env, "LOGNAME", user);
  const std::string path = environment_value(options.env, "PATH");
  // A PATH that is set but empty is replaced as well, since the script could not find its tools
  // with it.
  set_environment(options.env, "PATH", path.empty() ? std::string(SYSTEM_PATH) : path);
  set_environment(options.env, "XDG_CACHE_HOME", std::string(SERVICE_HOME) + "/.cache");
  set_environment(options.env, "ZIVURERORED_SFX_INSTALL_LOG", log.path.string());
  set_environment(options.env, "ZIVURERORED_VOCAL_INSTALL_LOG", log.path.string());
  // The worker's output goes straight into the log. The server closes its own copy of the
  // descriptor after the spawn, whether that worked or not.
  options.output_fd = log.fd;
  options.new_session = true;
  ProcessIdentity worker;
  try {
    worker = spawn_process(options);
  } catch (const std::exception& error) {
    ::close(log.fd);
    throw StartFailure(error.what());
  }
  ::close(log.fd);

  // The worker takes the lock by creating its `pid` file; from then on it alone writes the status
  // document. One that has not done so in time is given up: creating that file first keeps it from
  // taking the lock later.
  const fs::path pid_file = component.lock_dir / "pid";
  const std::string see_log = " Siehe " + log.path.filename().string() + ".";
  std::optional<int> ended;
  bool taken = false;
  for (int attempt = 0; attempt < 60 && !taken && !ended; ++attempt) {
    // A missing lock folder also counts as taken: the worker removes it when it ends, so a very
    // short run may be over before this look.
    taken = exists_quietly(pid_file) || !exists_quietly(component.lock_dir);
    if (!taken && !(ended = poll_exit(worker.pid))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Settles the race at the deadline. If the file can be created, the worker came too late and can
  // no longer take the lock; if not, it was faster, even when its exit has already been seen.
  if (!taken && !claim_lock(pid_file)) taken = true;
  if (!taken) {
    // A worker that ended has already been collected by poll_exit. One that still runs is told to
    // stop and waited for in the background, so the request does not hang on it.
    if (ended) throw StartFailure("Update-Worker wurde sofort mit Exitcode " + std::to_string(*ended) + " beendet." + see_log);
    ::kill(worker.pid, SIGTERM);
    reap_later(worker.pid);
    throw StartFailure("Update-Worker hat die Installationssperre nicht übernommen." + see_log);
  }

  // If the first wait already saw the worker end, this loop is skipped and the exit code decides
  // below.
  for (int attempt = 0; attempt < 60 && !ended; ++attempt) {
    if (install_worker_active(component.lock_dir, component.expected_worker).active) {
      reap_later(worker.pid);
      return component.name + " wurde zur Aktualisierung gestartet.";
    }
    if ((ended = poll_exit(worker.pid))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The worker has the lock and still runs but was not recognised within 3 s; this is reported as
  // running, not as a failure.
  if (!ended) {
    reap_later(worker.pid);
    return component.name + " wird im Hintergrund aktualisiert.";
  }
  // Exit code 0 this early is a run that finished quickly and counts as started. Any other code
  // leaves the lock and the status document as the worker left them.
  if (*ended != 0) throw WorkerEnded("Update-Worker wurde sofort mit Exitcode " + std::to_string(*ended) + " beendet." + see_log);
  return component.name + " wurde zur Aktualisierung gestartet.";
}

}  // namespace

json install_component_update(const Config& config, std::string_view component_id) {
  // `component` points into this vector, which therefore has to live until the end of the
  // function.
  const auto components = updateable_components(config);
  const UpdateableComponent* component = nullptr;
  for (const auto& candidate : components) {
    if (candidate.id == component_id) component = &candidate;
  }
  if (!component) throw not_found("Diese Komponente kann nicht separat aktualisiert werden.");

  // The mutex comes before the flock, so threads of this server queue here and polling is left for
  // other processes. The guard is declared later and is therefore released first.
  std::lock_guard lock(component_mutex());
  const std::string busy = component->name + " wird bereits bearbeitet.";
  std::error_code error;
  fs::create_directories(component->lock_dir.parent_path(), error);
  // The flock needs an existing folder. If creating it failed, the ignored error shows up here,
  // when the guard cannot open the folder and throws.
  const InstallGuard guard(component->lock_dir.parent_path(), busy);
  if (fs::is_directory(component->lock_dir, error)) {
    if (install_worker_active(component->lock_dir, component->expected_worker).active) throw conflict(busy);
  }
  // Reached only when the lock is absent or stale. The guard keeps other starters from creating a
  // new lock between the check and this removal.
  remove_lock(component->lock_dir);
  create_lock(component->lock_dir, busy);

  std::vector<std::string> prefix;
  try {
    prefix = prepare_component_update_runtime(config, component->lock_dir, component->status_file);
  } catch (const std::exception& failure) {
    // No worker has been started yet, so the lock is still this server's to remove.
    remove_lock(component->lock_dir);
    throw service_unavailable(std::string("Komponentenupdate kann nicht sicher gestartet werden: ") + failure.what());
  }
  std::string message;
  try {
    // WorkerEnded must be caught ahead of std::exception, from which it derives; otherwise the
    // general handler would remove a lock that belongs to the worker.
    message = start_worker(config, *component, prefix);
  } catch (const WorkerEnded& ended) {
    throw ApiError(500, std::string("Update konnte nicht gestartet werden: ") + ended.what());
  } catch (const std::exception& failure) {
    remove_lock(component->lock_dir);
    throw ApiError(500, std::string("Update konnte nicht gestartet werden: ") + failure.what());
  }
  return json{{"ok", true}, {"component", component->id}, {"state", "installing"}, {"message", message}};
}

void register_component_routes(Router& router, const Config& config) {
  // The handlers keep this address beyond the call, so `config` has to live as long as the router.
  // An unknown component id is turned away later, in install_component_update.
  const Config* c = &config;
  router.get("/api/system/updates", [c](Request&) { return Response::json(component_updates_payload(*c)); });
  router.post("/api/system/updates/check", [c](Request&) { return Response::json(check_component_updates(*c)); });
  router.post("/api/system/updates/{component_id}/install", [c](Request& r) {
    return Response::json(install_component_update(*c, r.path_param("component_id")));
  });
}

}  // namespace studio
