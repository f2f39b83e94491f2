/*
 * Finds out whether newer versions of the optional components exist and merges the stored answers
 * with their live state. check_component_updates holds the mutex, runs the git probe and then the
 * pip probe, writes both items to the state file and answers through the same function that serves
 * a plain list request. The probes start child processes through run_probe; an expected failure
 * becomes a ProbeFailure, which each probe turns into an item marked `failed`, so it does not
 * discard the other probe's result.
 */
#include "components/component_updates.h"

#include "components/component_status.h"
#include "components/component_support.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "proc/process.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace studio {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> probe_environment() {
  std::vector<std::string> env = current_environment();
  // A value that the server's environment already has is kept. With prompts off, git fails at once
  // where it would ask for credentials, instead of waiting out the time limit.
  set_environment(env, "GIT_TERMINAL_PROMPT", "0", true);
  set_environment(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1", true);
  return env;
}

// The last `count` code points of `text`.
std::string last_code_points(std::string_view text, std::size_t count) {
  // Counts code points, not bytes, so the cut never splits a UTF-8 character; 300 points with a
  // count of 260 lose the first 40.
  const std::u32string points = to_code_points(text);
  if (points.size() <= count) return std::string(text);
  return to_utf8(std::u32string_view(points).substr(points.size() - count));
}

std::string lower_ascii(std::string text) {
  // Changes the bytes A to Z alone, so neither the locale nor the bytes of multi-byte characters
  // play a part.
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct ProbeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ProbeFailure when the program cannot be started or overruns `limit`. An exit code other
// than 0 is not an error here; callers read `return_code` where it matters to them.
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
  if (run.timed_out) {
    throw ProbeFailure("Zeitlimit von " + std::to_string(limit.count() / 1000) + " s überschritten.");
  }
  run.standard_output = clean_output(run.standard_output);
  run.standard_error = clean_output(run.standard_error);
  return run;
}

}  // namespace

const std::vector<std::string>& vocal_fx_update_allowlist() {
  // Entries must be in lower case with hyphens, because the probe brings pip's spelling into that
  // form before it compares.
  static const std::vector<std::string> allowlist = {
      "dora-search", "openunmix", "lameenc",  "julius",    "einops",  "omegaconf",  "retrying",
      "submitit",    "treetable", "pyyaml",   "argbind",   "tqdm",    "cloudpickle"};
  return allowlist;
}

// ---- Update probes ----

namespace {

json update_item(const UpdateableComponent& component, bool installed, std::string current, std::string latest,
                 bool update_available, std::string check_state, std::string detail) {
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

// The result points into `components`, so the caller has to keep that vector alive while it uses
// the reference.
const UpdateableComponent& component_by_id(const std::vector<UpdateableComponent>& components, std::string_view id) {
  for (const auto& component : components) {
    if (component.id == id) return component;
  }
  throw std::logic_error("unknown component");
}

}  // namespace

json probe_moss_update(const Config& config, const ComponentProbeLimits& limits) {
  const auto components = updateable_components(config);
  const auto& moss = component_by_id(components, "moss");
  const fs::path checkout = config.moss_repo_dir;
  const bool has_checkout = exists_quietly(checkout / ".git");
  const bool installed = exists_quietly(moss.python) && exists_quietly(moss.ready_marker) && has_checkout &&
                         exists_quietly(checkout / "moss_soundeffect_v2" / "pyproject.toml");
  std::string current = "nicht installiert";
  std::string latest = "nicht abfragbar";
  try {
    const auto git = find_on_path("git", config.search_path);
    if (!git) throw ProbeFailure("git wurde nicht gefunden.");
    // Git refuses a repository that belongs to another user unless it is listed under
    // safe.directory; passed with `-c`, the entry holds for this one command.
    const std::string safe = "safe.directory=" + checkout.string();
    std::string local_commit;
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
    // ls-remote prints the hash, a tab and the ref name, so the first token is the full hash.
    std::istringstream tokens(remote.standard_output);
    std::string remote_commit;
    tokens >> remote_commit;
    if (remote_commit.empty()) throw ProbeFailure("Der Remote-Branch lieferte keinen Commit.");
    latest = remote_commit.substr(0, 7);
    if (has_checkout) {
      const SplitRun full =
          run_probe(*git, {"git", "-c", safe, "-C", checkout.string(), "rev-parse", "HEAD"}, limits.git_local);
      if (full.return_code == 0) local_commit = trim(full.standard_output);
    }
    // Full hashes are compared, since short forms can differ in length. A local hash that could
    // not be read stays empty, and then no update is claimed.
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
  if (!has_python) {
    return update_item(vocal, false, "nicht installiert", "Installationspaket", true, "checked",
                       "Die isolierte Vocal-FX-Umgebung fehlt und kann hier eingerichtet werden.");
  }
  try {
    const SplitRun run = run_probe(
        vocal.python, {vocal.python.string(), "-m", "pip", "list", "--outdated", "--format=json"}, limits.pip);
    if (run.return_code != 0) {
      // The end of the error output is kept, because Python prints the actual error last.
      throw ProbeFailure(
          last_code_points(or_default(trim(run.standard_error), "Paketindex konnte nicht abgefragt werden."), 260));
    }
    const json packages = json::parse(run.standard_output, nullptr, false);
    if (!packages.is_array()) throw ProbeFailure("Die Paketliste ist kein gültiges JSON.");
    const auto& allowlist = vocal_fx_update_allowlist();
    std::vector<std::string> versions;
    std::size_t offered = 0;
    for (const auto& entry : packages) {
      // One malformed entry fails the whole probe instead of being skipped, even if its package
      // would not be on the allowlist.
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
        throw ProbeFailure("Die Paketliste enthält einen ungültigen Eintrag.");
      }
      const std::string name = replace_all(lower_ascii(entry["name"].get<std::string>()), "_", "-");
      if (std::find(allowlist.begin(), allowlist.end(), name) == allowlist.end()) continue;
      ++offered;
      // With seven hits the version text says 7 while the detail names the first five.
      if (versions.size() < 5) {
        const auto text = [&entry](const char* key) {
          return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string("?");
        };
        versions.push_back(entry["name"].get<std::string>() + ": " + text("version") + " → " + text("latest_version"));
      }
    }
    std::string detail;
    for (const auto& line : versions) detail += (detail.empty() ? "" : "; ") + line;
    // The interpreter exists here but the marker may be missing; `!installed` then offers the
    // component even when pip lists nothing new.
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

// Takes no lock itself: check_component_updates calls it while holding component_mutex, which one
// thread cannot take twice.
json component_updates_payload_locked(const Config& config) {
  json cache = json::parse(read_small_file(config.component_update_state_file), nullptr, false);
  if (!cache.is_object()) cache = json::object();
  json payload{{"checked_at", cache.contains("checked_at") ? cache["checked_at"] : json(nullptr)},
               {"components", json::array()}};
  for (const auto& component : updateable_components(config)) {
    json item;
    if (cache.contains("components") && cache["components"].is_array()) {
      for (const auto& cached : cache["components"]) {
        // There is no break, so with a repeated id the last cached entry wins.
        if (cached.is_object() && cached.value("id", "") == component.id) item = cached;
      }
    }
    if (!item.is_object()) {
      item = update_item(component, false, "noch nicht geprüft", "–", false, "not_checked",
                         "Bitte zuerst nach Updates suchen.");
    }
    const bool ready = exists_quietly(component.python) && exists_quietly(component.ready_marker);
    const ComponentState state = component_install_state(component.status_file, component.lock_dir, ready,
                                                         component.expected_worker, component.name);
    // Overwritten on every call, so the cached item never shows an old state.
    item["runtime_state"] = state.state;
    item["runtime_message"] = state.message;
    item["runtime_error"] = state.error;
    item["can_install"] = state.state != "installing";
    if (state.state == "ready" && item.value("check_state", "") == "not_checked") item["installed"] = true;
    payload["components"].push_back(std::move(item));
  }
  return payload;
}

}  // namespace

json component_updates_payload(const Config& config) { return component_updates_payload_locked(config); }

json check_component_updates(const Config& config, const ComponentProbeLimits& limits) {
  std::lock_guard lock(component_mutex());
  // With the default limits git may take 5 + 20 + 5 s and pip 35 s, 65 s in all, during which an
  // install start in this process waits for the mutex.
  const json cache{{"checked_at", now_iso()},
                   {"components", json::array({probe_moss_update(config, limits), probe_vocal_fx_update(config, limits)})}};
  std::error_code ignored;
  fs::create_directories(config.component_update_state_file.parent_path(), ignored);
  // Bytes that are not valid UTF-8 are replaced; the strict default of `dump` would throw on them.
  write_file_atomically(config.component_update_state_file, cache.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                        config.component_update_state_file.string() + ".tmp");
  return component_updates_payload_locked(config);
}

}  // namespace studio
