#include "jobs/task_routes.h"

#include "audio/render.h"
#include "auth/audio_header.h"
#include "auth/ownership.h"
#include "components/component_status.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/text.h"
#include "jobs/task_state.h"
#include "library/library.h"
#include "library/stored_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <list>
#include <system_error>
#include <vector>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view ENGINE_JOB_FAILED_TEXT = "Die Musikgenerierung ist fehlgeschlagen.";
constexpr std::string_view ENGINE_FORGOT_JOB_TEXT =
    "ACE-Step kennt diesen Auftrag nicht mehr (wurde ACE-Step neu gestartet?). Bitte starte den Song erneut.";
constexpr std::string_view GENERATING_TEXT = "ACE-Step generiert den Song …";
constexpr std::string_view CLAIMED_TEXT = "Song ist komponiert; Gesang und Effekte werden nachbearbeitet …";
constexpr std::string_view FINISHING_ELSEWHERE_TEXT = "Audio-Nachbearbeitung läuft …";
constexpr std::string_view SEPARATING_VOICE_TEXT =
    "KI-Gesang wird vom Instrumental getrennt; der Effekt wirkt nur auf die Stimme …";
constexpr std::string_view DENOISING_TEXT = "Hintergrundrauschen wird behutsam reduziert …";
constexpr std::string_view NO_AUDIO_TEXT = "ACE-Step meldet Erfolg, hat aber keine Audiodatei zurückgegeben.";
constexpr std::string_view NOT_AUDIO_TEXT =
    "Generierter Song konnte nicht gespeichert werden: ACE-Step hat statt einer Audiodatei etwas anderes geliefert.";
constexpr std::string_view DONE_TEXT = "Song und Audio-Nachbearbeitung abgeschlossen.";
constexpr std::string_view TAKE_MISSING_TEXT =
    "Die gespeicherte Originalaufnahme wurde nicht gefunden; das Instrumental wurde separat gesichert.";
constexpr std::string_view VOCAL_EFFECT_MODE = "Demucs CPU stem separation + FFmpeg DSP";
constexpr std::string_view VOCAL_EFFECT_UNAVAILABLE_TEXT =
    "KI-Vocal-FX ist nicht eingerichtet; der Song wurde ohne Stimmeffekt gespeichert.";
// The component label whose errors are translated into plain language.
constexpr std::string_view VOCAL_FX_ERROR_LABEL = "KI-Vocal-FX";
constexpr std::string_view SONG_NOT_STORED_TEXT = "Generierter Song konnte nicht gespeichert werden: ";
constexpr std::string_view UNEXPECTED_FAILURE_TEXT =
    "Die Audio-Nachbearbeitung wurde unerwartet abgebrochen; bitte den Auftrag erneut starten.";

// Progress values rise in the order of the steps: 91 at the claim, 93 while the voice is
// separated, 96 while noise is reduced, and 100 when finish_job closes the task. 92 is never
// written to the row; it is only answered to a poll that lost the claim.
constexpr int CLAIMED_PROGRESS = 91;
constexpr int FINISHING_ELSEWHERE_PROGRESS = 92;
constexpr int SEPARATING_VOICE_PROGRESS = 93;
constexpr int DENOISING_PROGRESS = 96;
constexpr int RUNNING_MIN_PROGRESS = 10;

// The row read with these columns is passed down to store_output, so a column used anywhere along
// that path has to be listed here.
constexpr std::string_view TASK_COLUMNS =
    "id, ace_task_id, status, title, prompt, lyrics, audio_format, error, source_take_id, keep_original_vocal, "
    "vocal_gain_db, instrumental_output, owner_user_id, source_song_id, output_kind, operation, engine, progress, "
    "progress_message, vocal_effect, vocal_effect_amount, audio_cover_strength, noise_reduction, opening_style";

enum class EngineState { running, done, failed };

// The songs stored for a task, oldest first.
Json task_songs(const Config& config, const Request& request, std::string_view task_id) {
  Db db = Db::read(config.db_path, request.context);
  Json songs = Json::array();
  // Ownership is part of the condition, so a task id alone does not bring up another profile's
  // songs. rowid settles the order of songs with equal created_at, keeping versions in the order
  // they were stored.
  for (const Row& row : db.query("SELECT " + std::string(SONG_COLUMNS) + " FROM songs WHERE task_id = ? AND " +
                                     std::string(OWNED_BY_CURRENT_PROFILE) + " ORDER BY created_at, rowid",
                                 {task_id})) {
    songs.push_back(song_to_dict(row));
  }
  return songs;
}

// Keeps the key in the answer with a JSON null instead of turning a missing text into an empty
// one.
Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Reads everything from the database, so a finished task is answered without the engine. For a
// failed task the list can still hold songs that were stored from earlier outputs before the
// failure.
Json finished_answer(const Config& config, const Request& request, const Row& task) {
  return Json{{"task_id", task.text("id")},
              {"status", task.text("status")},
              {"error", nullable_text(task.optional_text("error"))},
              {"progress", task.integer("progress")},
              {"message", task.text("progress_message")},
              {"output_kind", task.text("output_kind")},
              {"songs", task_songs(config, request, task.text("id"))}};
}

Json failed_answer(std::string_view task_id, std::string_view error) {
  return Json{{"task_id", task_id}, {"status", "failed"}, {"error", error}, {"songs", Json::array()}};
}

// The state of the job's item: 0/"running" and anything unknown count as running.
EngineState engine_state(const Json& status) {
  // Compared as a double, so 1 and 1.0 both mean done; a number such as 3 keeps the task running.
  if (status.is_number()) {
    const double value = status.get<double>();
    if (value == 1) return EngineState::done;
    if (value == 2) return EngineState::failed;
    return EngineState::running;
  }
  // The match is exact: "Success" or the text "1" counts as running, and the next poll asks again.
  if (status.is_string()) {
    const std::string text = status.get<std::string>();
    if (text == "succeeded" || text == "success" || text == "completed") return EngineState::done;
    if (text == "failed" || text == "error") return EngineState::failed;
  }
  return EngineState::running;
}

// A missing, null or non-text member gives an empty string, which callers take as the cue to try
// the next name.
std::string text_field(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The items of a /query_result answer: the list itself or the list under `data`; anything that is
// not an object is no item. They point into `payload`, which the poll owns: items and their parts
// are moved out of it rather than copied, since an engine answer can be large.
std::vector<Json*> engine_items(Json& payload) {
  Json* list = &payload;
  if (payload.is_object() && payload.contains("data")) list = &payload["data"];
  std::vector<Json*> items;
  if (!list->is_array()) return items;
  for (Json& item : *list) {
    if (item.is_object()) items.push_back(&item);
  }
  return items;
}

// The item that reports our job, or null. An item that names another job is never ours, whatever
// its position: taking it would store another job's audio, perhaps another profile's, in this
// library. Only an item that names no job at all may stand in as the first item.
Json* job_item(const std::vector<Json*>& items, const std::string& engine_task_id) {
  for (Json* item : items) {
    const auto id = item->find("task_id");
    if (id == item->end()) continue;
    // An engine that counts its jobs names them by number; the task keeps that number as text.
    if ((id->is_string() && id->get_ref<const std::string&>() == engine_task_id) ||
        (id->is_number_integer() && id->dump() == engine_task_id)) {
      return item;
    }
  }
  if (!items.empty()) {
    const auto id = items.front()->find("task_id");
    if (id == items.front()->end() || id->is_null()) return items.front();
  }
  return nullptr;
}

// The elements of an item's `result` (the engine sends it as JSON text; a list or a single object
// are taken as well), moved out of the item: one per variant of a finished job, and while the job
// runs one element that carries its progress, stage and error. Elements that are not objects are
// ignored.
std::vector<Json> result_elements(Json& item) {
  const auto found = item.find("result");
  if (found == item.end()) return {};
  Json result;
  if (found->is_string()) {
    // Outside JSON: parsed with the depth and number limits that guard every recursive step later,
    // straight from the item's text.
    auto parsed = parse_json_input(found->get_ref<const std::string&>());
    if (!std::holds_alternative<Json>(parsed)) return {};
    result = std::move(std::get<Json>(parsed));
  } else {
    result = std::move(*found);
  }
  std::vector<Json> elements;
  if (result.is_object()) {
    elements.push_back(std::move(result));
  } else if (result.is_array()) {
    for (Json& element : result) {
      if (element.is_object()) elements.push_back(std::move(element));
    }
  }
  return elements;
}

// The member `name` of `object`, or null when it has none.
const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() ? &*found : nullptr;
}

// What an item reports of its job: fields of the item itself (an engine that sends them there) win
// over those of its first result element (where the engine's query_result puts them).
struct JobReport {
  EngineState state = EngineState::running;
  Json progress = nullptr;  // a number, 0..1 or 0..100, or null
  std::string error;
  bool unknown = false;  // the engine does not know the job (any more)
  std::vector<Json> outputs;
};

JobReport job_report(Json* item) {
  JobReport report;
  if (item == nullptr) return report;  // the answer does not speak of the job: it still runs
  report.outputs = result_elements(*item);
  if (const auto status = item->find("status"); status != item->end()) report.state = engine_state(*status);
  // Only a number is copied; whatever else an engine sends there may be large.
  const Json* progress = member(*item, "progress");
  if ((progress == nullptr || progress->is_null()) && !report.outputs.empty()) {
    progress = member(report.outputs.front(), "progress");
  }
  if (progress != nullptr && progress->is_number() && std::isfinite(progress->get<double>())) {
    report.progress = *progress;
  }
  for (const char* name : {"error", "message"}) {
    const auto own = item->find(name);
    if (own != item->end() && own->is_string() && !own->get_ref<const std::string&>().empty()) {
      report.error = own->get<std::string>();
      break;
    }
  }
  for (std::size_t i = 0; report.error.empty() && i < report.outputs.size(); ++i) report.error = text_field(report.outputs[i], "error");
  // The engine's answer for an id it does not know: status 0 and an empty result, with nothing
  // else. A job it knows always has a result element, queued or not.
  report.unknown = report.state == EngineState::running && report.outputs.empty() && !item->contains("progress") &&
                   !item->contains("message");
  return report;
}

// The engine's metas without the values it sends for "unknown": "N/A" and other empty texts, and
// anything but a number for the tempo and the length, so that no song shows "N/A BPM".
Json known_metas(const Json& metas) {
  Json known = Json::object();
  for (const auto& [key, value] : metas.items()) {
    if (value.is_null()) continue;
    if (value.is_string()) {
      const std::string text = to_lower(trim(value.get<std::string>()));
      if (text.empty() || text == "n/a" || text == "none" || text == "null" || text == "unknown") continue;
    }
    if ((key == "bpm" || key == "duration") && !value.is_number()) continue;
    known[key] = value;
  }
  return known;
}

// Any other level, an empty one included, means no reduction and is recorded as "off".
bool is_noise_reduction_level(std::string_view level) {
  return level == "light" || level == "balanced" || level == "strong";
}

// Working files of one output item: every path handed to it is removed when the item's storage
// ends, whatever happened.
class ItemFiles {
 public:
  ~ItemFiles() {
    for (const fs::path& path : paths_) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
  const fs::path& add(fs::path path) { return paths_.emplace_back(std::move(path)); }

 private:
  std::list<fs::path> paths_;  // a list, so that references handed out stay valid
};

// The first `count` bytes of `file` (fewer when it is shorter or unreadable).
std::string first_bytes(const fs::path& file, std::size_t count) {
  std::string bytes(count, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Replaces `target` by `source` atomically (both in the music folder).
void move_over(const fs::path& source, const fs::path& target) { fs::rename(source, target); }

void set_progress(const Config& config, const std::string& task_id, int progress, std::string_view message) {
  set_task_state(config.db_path, task_id, {.progress = progress, .message = std::string(message)});
}

// Downloads, post-processes and stores one output item as a song of the task's owner. Returns the
// stored song's JSON, or nothing when the item names no audio. Post-processing failures degrade to
// the engine's audio plus a note in the metadata; a refused address or a failed download throws
// the 502 ApiError. Whatever happens, no intermediate or partial file stays behind.
std::optional<Json> store_output(const TaskPollingServices& services, const Request& request, const Row& task,
                                 const Json& output, int number, bool several) {
  std::string address = text_field(output, "file");
  if (address.empty()) address = text_field(output, "audio_url");
  if (address.empty()) return std::nullopt;

  const Config& config = services.config;
  const std::string task_id = task.text("id");
  const std::string format = task.text("audio_format");
  const std::string song_id = new_id();
  ItemFiles files;
  // Every stage but the last works on lossless audio; only the last one writes the user's format.
  // Working files are hidden, so that what a crash leaves of them is cleared at the next start.
  const auto intermediate = [&](std::string_view tag) -> const fs::path& {
    return files.add(config.music_dir /
                     hidden_name(song_id + "." + std::string(tag) + "." + std::string(ENGINE_AUDIO_FORMAT)));
  };

  Json metadata = Json::object();
  if (const auto metas = output.find("metas"); metas != output.end() && metas->is_object()) metadata = known_metas(*metas);
  if (task.text("operation") == "remaster") {
    const double strength = task.real("audio_cover_strength");
    metadata["remaster"] = Json{{"method", "ace_step_cover"},
                                {"audio_cover_strength", strength},
                                {"preservation", strength >= 0.9   ? "high"
                                                 : strength >= 0.8 ? "moderate"
                                                                   : "creative"}};
  }

  const bool keep_vocal = task.integer("keep_original_vocal") != 0;
  const std::string effect = task.text("vocal_effect");
  const double amount = task.real("vocal_effect_amount");
  const std::string take_id = task.optional_text("source_take_id").value_or("");
  bool vocal_mixed = false;
  bool effect_applied = false;

  const fs::path& engine_audio = intermediate("engine");
  services.engine.download_audio(address, engine_audio);
  // An error page or a run of zeros is no song, whatever the engine called it.
  if (!is_audio_header(first_bytes(engine_audio, 32))) throw bad_gateway(std::string(NOT_AUDIO_TEXT));
  fs::path audio = engine_audio;  // the newest stage's result

  if (keep_vocal && !take_id.empty()) {
    std::optional<fs::path> take_file;
    {
      Db db = Db::read(config.db_path, request.context);
      if (const auto take = find_owned_row(db, OwnedTable::takes, take_id, "file_name")) {
        take_file = stored_file_in(config.take_dir, take->text("file_name"));
      }
    }
    if (take_file) {
      const fs::path& mixed = intermediate("mixed");
      try {
        mix_voice_with_backing(engine_audio, *take_file, mixed, ENGINE_AUDIO_FORMAT, task.real("vocal_gain_db"), effect,
                               amount);
        audio = mixed;
        vocal_mixed = true;
        effect_applied = effect != "none" && amount > 0;
      } catch (const RenderError& error) {
        log_warning("Auftrag " + task_id + ": " + error.what());
        metadata["vocal_mix_error"] = error.summary();
      }
    } else {
      metadata["vocal_mix_error"] = TAKE_MISSING_TEXT;
    }
  } else if (task.integer("instrumental_output") == 0 && effect != "none" && amount > 0) {
    set_progress(config, task_id, SEPARATING_VOICE_PROGRESS, SEPARATING_VOICE_TEXT);
    const fs::path& processed = intermediate("vocal-effect");
    try {
      if (!services.generated_vocal_effect) throw RenderError(std::string(VOCAL_EFFECT_UNAVAILABLE_TEXT));
      services.generated_vocal_effect(engine_audio, processed, std::string(ENGINE_AUDIO_FORMAT), effect, amount, task_id);
      audio = processed;
      effect_applied = true;
      metadata["vocal_effect_mode"] = VOCAL_EFFECT_MODE;
    } catch (const std::exception& error) {
      // Users get the plain-language form; the log keeps what actually went wrong.
      log_warning("Auftrag " + task_id + ": Stimmeffekt nicht angewendet: " + error.what());
      metadata["vocal_effect_error"] = friendly_component_error(VOCAL_FX_ERROR_LABEL, error.what());
    }
  }

  std::string stored_format = format;
  std::optional<PendingFile> song_file(std::in_place, config.music_dir, song_id + "." + format);
  bool written = false;
  if (task.text("output_kind") == "song") {
    const std::string level = task.text("noise_reduction");
    const bool reduce = is_noise_reduction_level(level);
    bool applied = false;
    if (reduce) {
      set_progress(config, task_id, DENOISING_PROGRESS, DENOISING_TEXT);
      try {
        process_music_noise_reduction(audio, song_file->path(), format, level);
        applied = written = true;
      } catch (const RenderError& error) {
        log_warning("Auftrag " + task_id + ": " + error.what());
        metadata["noise_reduction_error"] = error.summary();
      }
    }
    metadata["noise_reduction"] =
        Json{{"method", reduce ? "ffmpeg_afftdn" : "none"}, {"level", reduce ? level : "off"}, {"applied", applied}};
    metadata["opening_style"] = task.text("opening_style");
  }
  if (!written && format == ENGINE_AUDIO_FORMAT) {
    move_over(audio, song_file->path());
  } else if (!written) {
    try {
      transcode_audio(audio, song_file->path(), format);
    } catch (const RenderError& error) {
      // The song is there, only not in the chosen format: it stays lossless rather than lost.
      log_warning("Auftrag " + task_id + ": " + error.what());
      metadata["audio_format_error"] =
          "Der Song wurde als FLAC gespeichert, weil das Format „" + format + "“ nicht erzeugt werden konnte. " +
          error.summary();
      stored_format = std::string(ENGINE_AUDIO_FORMAT);
      song_file.emplace(config.music_dir, song_id + "." + stored_format);
      move_over(audio, song_file->path());
    }
  }
  const std::string file_name = song_file->final_name();

  const std::string title = several ? task.text("title") + " – Version " + std::to_string(number) : task.text("title");
  if (keep_vocal || effect != "none") {
    metadata["original_vocal_mixed"] = vocal_mixed;
    metadata["vocal_effect"] = effect;
    metadata["vocal_effect_amount"] = amount;
    metadata["vocal_effect_applied"] = effect_applied;
  }

  Json song = with_db(config.db_path, request.context, [&](Db& db) {
    db.execute("INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
               "metadata_json, owner_user_id, favorite, kind, parent_song_id) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
               {song_id, task_id, title, task.text("prompt"), task.text("lyrics"), file_name, stored_format, now_iso(),
                metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                task.optional_text("owner_user_id"), task.text("output_kind"), task.optional_text("source_song_id")});
    return song_to_dict(*db.query_one("SELECT " + std::string(SONG_COLUMNS) + " FROM songs WHERE id = ?", {song_id}));
  });
  song_file->publish();
  song["file_name"] = file_name;
  return song;
}

// Runs as the one poll that claimed the task: stores every output item and closes the task. A
// failure that stops the storage (a refused address, a failed download, anything unexpected) ends
// the task as failed, so that it never stays "processing"; songs stored from earlier items stay.
Json finish_job(const TaskPollingServices& services, const Request& request, const Row& task,
               const std::vector<Json>& outputs) {
  const Config& config = services.config;
  const std::string task_id = task.text("id");
  Json stored = Json::array();
  try {
    const bool several = outputs.size() != 1;
    for (std::size_t index = 0; index < outputs.size(); ++index) {
      if (auto song = store_output(services, request, task, outputs[index], static_cast<int>(index) + 1, several)) {
        stored.push_back(std::move(*song));
      }
    }
  } catch (const ApiError& error) {
    set_task_state(config.db_path, task_id, {.status = "failed", .error = error.detail()});
    throw;
  } catch (const std::exception& error) {
    if (is_disk_full(error)) {
      // Storing the song (a stage's file, its row) found the disk full: the user can act on that.
      log_warning("Auftrag " + task_id + ": Speichern der Songs abgebrochen: " + error.what());
      const ApiError full = insufficient_storage(std::string(SONG_NOT_STORED_TEXT) + std::string(DISK_FULL_TEXT));
      set_task_state(config.db_path, task_id, {.status = "failed", .error = full.detail()});
      throw full;
    }
    log_error("Auftrag " + task_id + ": Speichern der Songs abgebrochen: " + error.what());
    set_task_state(config.db_path, task_id, {.status = "failed", .error = std::string(UNEXPECTED_FAILURE_TEXT)});
    throw;
  }
  if (stored.empty()) {
    set_task_state(config.db_path, task_id, {.status = "failed", .error = std::string(NO_AUDIO_TEXT)});
    return failed_answer(task_id, NO_AUDIO_TEXT);
  }
  with_db(config.db_path, RequestContext{}, [&](Db& db) {
    db.execute("UPDATE tasks SET status = 'succeeded', progress = 100, progress_message = ?, error = NULL WHERE id = ?",
               {DONE_TEXT, task_id});
  });
  return Json{{"task_id", task_id}, {"status", "succeeded"}, {"songs", std::move(stored)}};
}

Json poll_engine(const TaskPollingServices& services, const Request& request, const Row& task) {
  const Config& config = services.config;
  const std::string task_id = task.text("id");
  const std::string engine_task_id = task.text("ace_task_id");
  const Json query{{"task_id_list", Json::array({engine_task_id})}};
  Json payload = services.engine.ace_request("POST", "/query_result", ENGINE_DEFAULT_TIMEOUT, &query);
  JobReport report = job_report(job_item(engine_items(payload), engine_task_id));

  // A job the engine has forgotten (it was restarted) never ends by itself: after a grace time the
  // task fails, which frees the GPU for the next song.
  if (report.unknown && services.lost_jobs->unknown_for(task_id) >= config.engine_lost_job_grace) {
    services.lost_jobs->forget(task_id);
    set_task_state(config.db_path, task_id,
                   {.status = "failed", .error = std::string(ENGINE_FORGOT_JOB_TEXT), .only_while_waiting = true});
    return failed_answer(task_id, ENGINE_FORGOT_JOB_TEXT);
  }
  if (!report.unknown) services.lost_jobs->forget(task_id);

  if (report.state == EngineState::failed) {
    std::string error = report.error.empty() ? std::string(ENGINE_JOB_FAILED_TEXT) : report.error;
    error = cut_code_points(error, TASK_ERROR_MAX_CHARS);
    set_task_state(config.db_path, task_id, {.status = "failed", .error = error, .only_while_waiting = true});
    return failed_answer(task_id, error);
  }
  if (report.state == EngineState::running) {
    const int progress = std::max<int>(static_cast<int>(task.integer("progress")), RUNNING_MIN_PROGRESS);
    set_task_state(config.db_path, task_id,
                   {.status = "running", .progress = progress, .message = std::string(GENERATING_TEXT),
                    .only_while_waiting = true});
    return Json{{"task_id", task_id},     {"status", "running"},    {"progress", std::move(report.progress)},
                {"message", GENERATING_TEXT}, {"output_kind", "song"}, {"songs", Json::array()}};
  }

  // The claim: of all polls that see the job done, exactly one changes the row. A task that is
  // already finished is not claimed again, so a poll that read the task before another poll closed
  // it cannot store the songs a second time.
  const bool claimed = with_db(config.db_path, RequestContext{}, [&](Db& db) {
    return db.execute("UPDATE tasks SET status = 'processing', progress = ?, progress_message = ? "
                      "WHERE id = ? AND status NOT IN ('processing', 'succeeded', 'failed')",
                      {CLAIMED_PROGRESS, CLAIMED_TEXT, task_id}) == 1;
  });
  if (!claimed) {
    return Json{{"task_id", task_id},
                {"status", "running"},
                {"progress", FINISHING_ELSEWHERE_PROGRESS},
                {"message", FINISHING_ELSEWHERE_TEXT},
                {"songs", Json::array()}};
  }
  return finish_job(services, request, task, report.outputs);
}

Response poll_task(const TaskPollingServices& services, const Request& request) {
  std::optional<Row> task;
  {
    // The handle is closed at the end of this block, before the request to the engine and any long
    // storage work begin.
    Db db = Db::read(services.config.db_path, request.context);
    task = find_owned_row(db, OwnedTable::tasks, request.path_param("task_id"), TASK_COLUMNS);
  }
  // An unknown task and one owned by another profile get the same answer, which does not reveal
  // that the latter exists.
  if (!task) throw not_found(std::string(TASK_NOT_FOUND_TEXT));
  const std::string status = task->text("status");
  if (status == "succeeded" || status == "failed") return Response::json(finished_answer(services.config, request, *task));
  if (status == "processing") {
    // 'processing' is internal to the server; the client sees "running" together with the progress
    // the claiming poll has written.
    return Response::json(Json{{"task_id", task->text("id")},
                               {"status", "running"},
                               {"progress", task->integer("progress")},
                               {"message", task->text("progress_message")},
                               {"output_kind", task->text("output_kind")},
                               {"songs", Json::array()}});
  }
  // Such tasks are not polled at the engine here; the row's status is passed on as it stands.
  // Finished and processing ones were already answered above.
  if (task->text("engine") == "moss_sfx") {
    return Response::json(Json{{"task_id", task->text("id")},
                               {"status", status},
                               {"progress", task->integer("progress")},
                               {"message", task->text("progress_message")},
                               {"output_kind", "sound_effect"},
                               {"engine", "moss_sfx"},
                               {"songs", task_songs(services.config, request, task->text("id"))}});
  }
  return Response::json(poll_engine(services, request, *task));
}

}  // namespace

std::chrono::steady_clock::duration LostJobWatch::unknown_for(const std::string& task_id) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  return now - first_seen_.try_emplace(task_id, now).first->second;
}

void LostJobWatch::forget(const std::string& task_id) {
  const std::lock_guard lock(mutex_);
  first_seen_.erase(task_id);
}

void register_task_routes(Router& router, const TaskPollingServices& services) {
  // The handler captures this pointer, not a copy, so the services object must live as long as the
  // router can call the route.
  const TaskPollingServices* s = &services;
  router.get("/api/tasks/{task_id}", [s](Request& r) { return poll_task(*s, r); });
}

}  // namespace studio
