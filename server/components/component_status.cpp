/*
 * Works out what to tell the user about each optional audio component from what lies on disk.
 * updateable_components supplies the fixed table of paths; component_install_state combines the
 * caller's `ready` flag with the status document and the lock folder, and asks
 * install_worker_active whether a worker is still alive. Failure texts pass through
 * friendly_component_error on the way. Nothing is cached or written here, so each call sees the
 * file system as it is at that moment.
 */
#include "components/component_status.h"

#include "components/component_support.h"
#include "components/worker_identity.h"
#include "core/text.h"
#include "proc/process.h"

#include <nlohmann/json.hpp>

namespace studio {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view VOCAL_FX_LABEL = "KI-Vocal-FX";

// The status document's fields as text; an unreadable or non-object document counts as empty.
json read_status(const fs::path& status_file) {
  // With exceptions switched off, a broken or empty document parses to a discarded value, which is
  // not an object and so becomes `{}` below.
  const json parsed = json::parse(read_small_file(status_file), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::string status_text(const json& status, const char* key) {
  // A missing key and a value of another type both give an empty text, so callers need just one
  // fallback through or_default.
  const auto found = status.find(key);
  return found != status.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::vector<UpdateableComponent> updateable_components(const Config& config) {
  const fs::path tools = config.root / "tools";
  // The fields are filled by position, in the order UpdateableComponent declares them; the last
  // one is the bare script name that install_worker_active looks for in a command line.
  return {
      {"moss", "MOSS SoundEffect", config.sfx_python, config.sfx_ready_marker, config.sfx_install_lock,
       config.sfx_status_file, tools / "install_sfx_worker.sh", tools / "install_sfx.sh", config.sfx_install_log,
       "install_sfx_worker.sh"},
      {"vocal-fx", "KI-Vocal-FX / Demucs", config.vocal_fx_python, config.vocal_fx_ready_marker,
       config.vocal_fx_install_lock, config.vocal_fx_status_file, tools / "install_vocal_fx_worker.sh",
       tools / "install_vocal_fx.sh", config.vocal_fx_install_log, "install_vocal_fx_worker.sh"},
  };
}

// The checks run from the most specific text to the most general and the first hit decides: `No
// module named 'torchcodec'` gets the TorchCodec text, not the one about a missing module.
std::string friendly_component_error(std::string_view component, std::string_view error) {
  if (component != VOCAL_FX_LABEL || error.empty()) return std::string(error);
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
  for (auto at = error.find(marker); at != std::string_view::npos; at = error.find(marker, at + 1)) {
    // For `No module named 'yaml'` the quotes are at index 16 and 21, so `substr(17, 4)` gives
    // `yaml`. A hit without a quote, or with an empty name, moves on to the next one.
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
  // The lock is looked at before `ready`, so a repair of a working component shows as installing,
  // and a lock left by a dead worker shows as failed even with the marker in place.
  if (fs::is_directory(lock_dir, ignored)) {
    if (install_worker_active(lock_dir, expected_script).active) {
      return {"installing", or_default(phase, "starting"), or_default(message, name + " wird aktualisiert …"), ""};
    }
    return {"failed", "worker_stopped",
            "Der Installationsprozess ist nicht mehr aktiv. Beim nächsten Programmstart wird die Einrichtung erneut "
            "versucht.",
            or_default(error, "Installationssperre ohne aktiven Worker gefunden.")};
  }
  if (ready) return {"ready", "ready", or_default(message, name + " ist einsatzbereit."), ""};
  const std::string state = case_fold(status_text(status, "state"));
  if (state == "failed") {
    return {"failed", or_default(phase, "failed"), or_default(message, name + " konnte nicht eingerichtet werden."),
            or_default(error, "Details im Installationsprotokoll.")};
  }
  // Without a lock folder nobody is working on it, so a document that still says installing is
  // reported as failed.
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
  return exists_quietly(config.vocal_fx_python) && exists_quietly(config.vocal_fx_ready_marker) &&
         exists_quietly(demucs_runner_path(config)) &&
         find_on_path("ffmpeg", config.search_path).has_value();
}

}  // namespace studio
