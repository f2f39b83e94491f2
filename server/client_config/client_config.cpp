/*
 * Builds the JSON that GET /api/config returns: fixed engine facts, limits from the configuration,
 * and the install state of the sound effect engine and the vocal effect processor. For both
 * components readiness is checked first and then handed to the install-state lookup, so the flag
 * and the state rest on the same check. A component that is not ready also carries the cleaned end
 * of its installer log. Nothing is cached here; each request builds the answer anew.
 */
#include "client_config/client_config.h"

#include "components/component_status.h"
#include "core/files.h"
#include "core/text.h"
#include "http/router.h"
#include "system/system_info.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::int64_t BYTES_PER_MB = 1048576;

bool exists_quietly(const fs::path& path) {
  // With the error code overload a file system error does not throw; the path then counts as
  // missing.
  std::error_code ignored;
  return !path.empty() && fs::exists(path, ignored);
}

// `line` without terminal colour sequences: ESC "[", digits and semicolons, then one letter. An
// ESC that does not begin such a sequence stays.
std::string strip_colour_sequences(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // For "\x1b[1;32mOK" the scan stops at "m" and copying resumes at "O". If the text ends
      // before a letter, the ESC is copied below and the rest follows as ordinary characters.
      std::size_t end = i + 2;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == ';')) ++end;
      const bool letter = end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') || (line[end] >= 'A' && line[end] <= 'Z'));
      if (letter) {
        i = end + 1;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

// The component's status, plus the end of its installer log while it is not ready. `log_key` is
// the key of the log search of the system view; `configured_log` is used when that finds no file.
Json component_status(const ComponentState& state, bool ready, std::string_view log_key, const Config& config,
                      const fs::path& configured_log) {
  Json status{{"state", state.state}, {"phase", state.phase}, {"message", state.message}, {"error", state.error}};
  // A ready component has neither log_tail nor log_file, so readers must treat both keys as
  // optional.
  if (ready) return status;
  std::optional<fs::path> log;
  if (const auto entry = find_system_log(config, log_key)) log = existing_system_log(*entry);
  const fs::path file = log.value_or(configured_log);
  status["log_tail"] = install_log_tail(file);
  status["log_file"] = file.filename().string();
  return status;
}

}  // namespace

std::vector<std::string> install_log_tail(const fs::path& file) {
  const auto raw = read_file_end(file, INSTALL_LOG_TAIL_BYTES);
  if (!raw) return {};
  // Decoding and encoding again matters because the JSON library by default throws when it
  // serialises invalid UTF-8.
  std::string text = to_utf8(to_code_points(*raw));
  // Output redrawn with carriage returns becomes one line: "10%\r20%\n" turns into "10%20%".
  std::erase(text, '\r');
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(text)) {
    // Colours go before trimming, so a line holding only colour codes is dropped and codes do not
    // use up the length limit.
    const std::string cleaned = trim(strip_colour_sequences(line));
    if (!cleaned.empty()) lines.push_back(cut_code_points(cleaned, INSTALL_LOG_LINE_CHARS));
  }
  if (lines.size() > INSTALL_LOG_TAIL_LINES) {
    // Drops the oldest lines; the size check above keeps the end iterator from falling before
    // begin().
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(INSTALL_LOG_TAIL_LINES));
  }
  return lines;
}

// Needs the interpreter, the ready marker and the worker together; a marker left without the
// others does not count. Only existence is tested.
bool sound_effect_engine_ready(const Config& config) {
  return exists_quietly(config.sfx_python) && exists_quietly(config.sfx_ready_marker) &&
         exists_quietly(config.sfx_worker);
}

Json client_config(const Config& config) {
  const bool moss_ready = sound_effect_engine_ready(config);
  const ComponentState moss = component_install_state(config.sfx_status_file, config.sfx_install_lock, moss_ready,
                                                      "install_sfx_worker.sh", "MOSS SoundEffect");
  const bool vocal_ready = vocal_fx_processor_ready(config);
  const ComponentState vocal = component_install_state(config.vocal_fx_status_file, config.vocal_fx_install_lock,
                                                       vocal_ready, "install_vocal_fx_worker.sh", "KI-Vocal-FX");
  return Json{
      {"ace_step_url", config.ace_step_url},
      {"max_upload_mb", config.max_upload_bytes / BYTES_PER_MB},
      {"voice_reference_mode", "reference_audio"},
      {"source_audio_modes", {"cover", "complete", "style_reference"}},
      {"sound_effect_engine", "MOSS-SoundEffect-v2.0"},
      {"sound_effect_engine_ready", moss_ready},
      {"sound_effect_engine_installing", moss.state == "installing"},
      {"sound_effect_engine_failed", moss.state == "failed"},
      {"sound_effect_engine_status", component_status(moss, moss_ready, "moss-install", config, config.sfx_install_log)},
      {"vocal_effect_processor_ready", vocal_ready},
      {"vocal_effect_processor", "Demucs CPU vocal separation + FFmpeg DSP"},
      {"vocal_effect_processor_installing", vocal.state == "installing"},
      {"vocal_effect_processor_failed", vocal.state == "failed"},
      {"vocal_effect_processor_status",
       component_status(vocal, vocal_ready, "vocal-fx-install", config, config.vocal_fx_install_log)},
      {"version", config.app_version},
  };
}

void register_client_config_routes(Router& router, const Config& config) {
  // The handler keeps this pointer, so the configuration must outlive the router's use of the
  // route.
  const Config* c = &config;
  router.get("/api/config", [c](Request&) { return Response::json(client_config(*c)); });
}

}  // namespace studio
