/*
 * Takes a generation request from its body to a queued task: it checks the request, finds the
 * chosen audio, builds caption and lyrics, hands form and files to the engine and stores the task
 * row. After the body has been read, everything runs under one mutex, so the test for an active
 * task and the insert of the new one cannot interleave with another generation request. A Progress
 * travels along and collects the steps reached and the texts to redact. Errors below 500 reach the
 * user unchanged, a full disk gets its own answer, and other failures leave a diagnosis record
 * whose id the user can quote.
 */
#include "generation/generation.h"

#include "audio/render.h"
#include "auth/ownership.h"
#include "caption/caption.h"
#include "caption/guidance.h"
#include "components/component_status.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "generation/diagnostics.h"
#include "generation/engine_form.h"
#include "generation/generate_request.h"
#include "http/file_answer.h"
#include "library/stored_file.h"
#include "sfx/sound_effect_task.h"
#include "style/section_tags.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Apart from the hint on unreadable recordings, the texts down to EFFECT_WITH_SOURCE_TEXT are the
// 400 answers of check_request.
constexpr std::string_view UNKNOWN_MODE_TEXT = "Unbekannter Erstellungsmodus.";
constexpr std::string_view DESCRIPTION_MISSING_TEXT = "Bitte beschreibe zuerst deinen Song.";
constexpr std::string_view PROMPT_MISSING_TEXT = "Bitte gib einen Musikstil bzw. Prompt ein.";
constexpr std::string_view EFFECT_PROMPT_TOO_SHORT_TEXT = "Bitte beschreibe den einzelnen Soundeffekt genauer.";
constexpr std::string_view AUDIO_FORMAT_TEXT = "Audioformat nicht unterstützt.";
constexpr std::string_view UNREADABLE_RECORDING_HINT =
    "Die Datei ist beschädigt oder kein lesbares Audio; bitte nimm sie neu auf oder lade sie erneut hoch.";
constexpr std::string_view MODEL_NAME_TEXT = "Der ausgewählte ACE-Step-Modellname ist ungültig.";
constexpr std::string_view ADG_WITHOUT_BASE_TEXT =
    "ADG wird nur von einem ausdrücklich erkannten ACE-Step-Base-Modell unterstützt; Turbo und andere "
    "Modellfamilien sind ausgeschlossen.";
constexpr std::string_view TURBO_STEPS_TEXT = "Das ausgewählte Turbo-Modell unterstützt maximal 20 Inference Steps.";
constexpr std::string_view TURBO_ADG_TEXT =
    "Adaptive Dual Guidance wird von Turbo-Modellen nicht unterstützt. Deaktiviere ADG oder wähle ein Base-Modell.";
constexpr std::string_view TURBO_COMPLETE_TEXT =
    "ACE-Step Complete benötigt ein Base-Modell. Wähle ein Base-Modell oder verwende Cover.";
constexpr std::string_view KEEP_VOCAL_WITHOUT_TAKE_TEXT =
    "Bitte wähle zuerst eine Gesangsaufnahme als Songvorlage aus, damit dein Originalgesang eingemischt werden kann.";
constexpr std::string_view STYLE_REFERENCE_WITHOUT_SOURCE_TEXT =
    "Für eine Klangreferenz wähle bitte einen hochgeladenen Ausschnitt oder einen Song aus der Bibliothek aus.";
constexpr std::string_view STYLE_REFERENCE_WITH_VOICE_TEXT =
    "Stimmenprofil und komplette Klangreferenz können nicht gleichzeitig verwendet werden. Entferne das "
    "Stimmenprofil oder nutze den Referenzmodus Cover.";
constexpr std::string_view STYLE_REFERENCE_WITH_KEPT_VOCAL_TEXT =
    "Bei einer globalen Klangreferenz kann der Originalgesang nicht separat beigemischt werden.";
constexpr std::string_view STYLE_REFERENCE_OPERATION_TEXT =
    "Der Klangreferenz-Modus ist für neue Songgenerierungen vorgesehen.";
constexpr std::string_view TAKE_AND_SONG_TEXT =
    "Bitte wähle entweder eine Aufnahme oder einen Song aus der Bibliothek als Vorlage.";
constexpr std::string_view REPAINT_WITHOUT_SONG_TEXT = "Für Repaint muss ein Song aus der Bibliothek ausgewählt sein.";
constexpr std::string_view REPAINT_OPERATION_TEXT = "Repaint benötigt den Repaint-Auftragstyp.";
constexpr std::string_view REPAINT_RANGE_TEXT = "Der Repaint-Bereich muss mindestens 3 Sekunden lang sein.";
constexpr std::string_view REPAINT_WITH_VOICE_TEXT =
    "Repaint kann nicht mit einem separaten Stimmenprofil oder Originalgesang-Mix kombiniert werden.";
constexpr std::string_view REPAINT_MODE_TEXT = "Repaint benötigt den Repaint-Modus und einen Quellsong.";
constexpr std::string_view COVER_WITHOUT_SOURCE_TEXT =
    "Für Cover oder Remastering muss ein Song aus der Bibliothek oder eine Aufnahme ausgewählt sein.";
constexpr std::string_view EFFECT_WITH_SOURCE_TEXT = "Soundeffekte werden ohne Songvorlage erzeugt.";

constexpr std::string_view VOCAL_FX_NOT_READY_TEXT =
    "Der KI-Stimmverzerrer ist noch nicht bereit. Demucs und FFmpeg werden unabhängig von der separaten "
    "MOSS-Soundeffekt-Engine eingerichtet. Prüfe den Status in Systemkonfiguration. Es wird kein Song ohne den "
    "ausgewählten Effekt gestartet.";
constexpr std::string_view VOICE_MISSING_TEXT = "Das ausgewählte Stimmenprofil existiert nicht mehr.";
constexpr std::string_view VOICE_FILE_MISSING_TEXT = "Die Audiodatei des Stimmenprofils fehlt.";
constexpr std::string_view TAKE_MISSING_TEXT = "Die ausgewählte Gesangsaufnahme existiert nicht mehr.";
constexpr std::string_view TAKE_FILE_MISSING_TEXT = "Die Audiodatei der gespeicherten Referenz fehlt.";
constexpr std::string_view SONG_MISSING_TEXT = "Der ausgewählte Bibliothekstitel existiert nicht mehr.";
constexpr std::string_view EFFECT_AS_SOURCE_TEXT =
    "Ein Soundeffekt kann nicht als vollständige Songvorlage verwendet werden.";
constexpr std::string_view SONG_FILE_MISSING_TEXT = "Die Audiodatei des Bibliothekstitels fehlt.";
constexpr std::string_view NO_TASK_ID_TEXT = "ACE-Step hat keine Task-ID zurückgegeben.";
constexpr std::string_view QUEUED_MESSAGE = "Wartet auf ACE-Step …";
constexpr std::string_view INTERNAL_FAILURE_TEXT = "Songgenerierung konnte intern nicht gestartet werden.";

// Worded as things to avoid, because it is appended to the exclusion and not to the description of
// the music.
constexpr std::string_view NOISE_CUE = "unwanted background hiss, hum, static, digital crackle";
// Used while the vocal style is "genre": the voice of the reference may shape the singing where
// nothing selected contradicts it. The second text, for an explicitly chosen vocal style, leaves
// the reference's voice out.
constexpr std::string_view REFERENCE_GUIDANCE_GENRE =
    "reference sound must be clearly audible throughout: match instrument timbres, amp/cab and synth tones, "
    "drum/bass character, effects, room and mix; match vocal texture only where it does not conflict with the "
    "selected vocal delivery; compose a new melody and arrangement";
constexpr std::string_view REFERENCE_GUIDANCE_DELIVERY =
    "reference sound must be clearly audible throughout: match instrument timbres, amp/cab and synth tones, "
    "drum/bass character, effects, room and mix; selected vocal delivery takes priority; compose a new melody "
    "and arrangement";

// The call runs while generation_lock_ is held, so other generation requests can wait this long
// behind it.
constexpr std::chrono::milliseconds FORMAT_INPUT_TIMEOUT{120000};
constexpr double FORMAT_INPUT_TEMPERATURE = 0.75;

bool blank(std::string_view text) { return trim(text).empty(); }

// A trimmed, non-empty id, or nothing.
std::optional<std::string> chosen_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  // An id of blanks counts as not chosen. describe, check_request and generate_song all read ids
  // through this function, so they agree on whether a source or voice was selected.
  std::string trimmed = trim(*id);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The length counts bytes, and an umlaut or a space fails because its bytes lie outside the listed
// ASCII characters. "family/model-1.5:base" passes. An empty name is refused here, so
// check_request asks only when it has a name.
bool valid_model_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '/' || c == '-';
  });
}

// Gives the readable C++ name of an exception's type for the record and the log, such as
// "studio::ApiError", and falls back to the mangled name when demangling fails.
std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it has to be released with std::free and not
  // with delete.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// A stored audio file that goes to the engine with the form.
struct AudioInput {
  // Either the stored file or, after EngineInputs::readable, a WAV copy that disappears together
  // with that object.
  fs::path path;
  std::string upload_name;   // the name the engine sees
  // Meant for people: it appears in the conversion error and as style_reference_name in the
  // answer, while the engine gets upload_name.
  std::string display_name;  // the take's name or the song's title
};

// The name the engine sees for a stored file: the name the user knows, with the stored file's real
// extension in place of any audio extension of its own. The engine's temporary copy takes its
// suffix, and with it the way it is read, from this name.
std::string upload_name(const std::string& preferred, const std::string& stored,
                        const std::vector<std::string>& audio_extensions) {
  if (blank(preferred)) return stored;
  std::string name = trim(preferred);
  const std::string own = to_lower(std::filesystem::path(name).extension().string());
  // Only a known audio extension is cut off, so a dot inside a title survives. With ".mp3" in the
  // list and a stored "a1.webm", "Solo.mp3" becomes "Solo.webm", and "Take 1.neu" becomes "Take
  // 1.neu.webm".
  if (!own.empty() && std::find(audio_extensions.begin(), audio_extensions.end(), own) != audio_extensions.end()) {
    name.resize(name.size() - own.size());
  }
  return name + std::filesystem::path(stored).extension().string();
}

// The engine reads sources and references with soundfile, which reads WAV and FLAC on every
// installation; other recordings (the browser's WebM, M4A, AAC, MP3) would fail there or be
// ignored silently. They reach the engine as WAV copies, which live as long as this object.
class EngineInputs {
 public:
  explicit EngineInputs(fs::path folder) : folder_(std::move(folder)) {}
  // Two objects with the same list would both delete the files, the first of them while the other
  // may still need them.
  EngineInputs(const EngineInputs&) = delete;
  EngineInputs& operator=(const EngineInputs&) = delete;
  ~EngineInputs() {
    // The error_code overload keeps the destructor from throwing while another exception may be
    // under way. A copy that was never written is no problem, since removing a missing file is not
    // an error.
    for (const fs::path& copy : copies_) {
      std::error_code ignored;
      fs::remove(copy, ignored);
    }
  }

  AudioInput readable(const AudioInput& input) {
    const std::string extension = to_lower(input.path.extension().string());
    if (extension == ".wav" || extension == ".flac") return input;
    // The path is recorded before the conversion starts, so a half-written file from a failed
    // conversion is removed as well. The reference stays valid because nothing else is added to
    // the vector during this call.
    const fs::path& copy = copies_.emplace_back(folder_ / engine_input_copy_name());
    try {
      transcode_audio(input.path, copy, "wav");
    } catch (const RenderError& error) {
      // FFmpeg's own words name the file's path; they go to the log, the user gets the file's name.
      log_warning("Aufnahme für ACE-Step nicht umwandelbar: " + std::string(error.what()));
      throw bad_gateway("„" + input.display_name + "“ konnte nicht für ACE-Step in WAV umgewandelt werden. " +
                        std::string(UNREADABLE_RECORDING_HINT));
    }
    AudioInput converted = input;
    converted.path = copy;
    // The name has to change with the content, as the engine chooses its way of reading by the
    // suffix: "Solo.webm" goes out as "Solo.wav".
    converted.upload_name = fs::path(input.upload_name).replace_extension(".wav").string();
    return converted;
  }

 private:
  fs::path folder_;
  std::vector<fs::path> copies_;
};

// What the request knows about itself while it runs, for the diagnosis record.
struct Progress {
  GenerationFacts facts;
  // Steps in the order they were entered. Each is added before its work begins, so the last one
  // names the place of a failure.
  std::vector<std::string> trail;
  // Texts that must not appear in the record. Whatever is derived from the user's words has to be
  // added before a call that could echo it in an error.
  std::vector<std::string> user_texts;

  void step(std::string name) { trail.push_back(std::move(name)); }
  void user_text(const std::string& text) {
    if (!text.empty()) user_texts.push_back(text);
  }
};

// One object serves all calls of the route. What belongs to a single request lives in local
// variables and in its Progress, which is passed down by reference; the members hold only what the
// requests share.
class Generation {
 public:
  Generation(const Config& config, const AceClient& engine, DefaultModel& default_model,
             LyricsPreparation& lyrics, JobRunner& jobs)
      : config_(config), engine_(engine), default_model_(default_model), lyrics_(lyrics), jobs_(jobs) {}

  Response generate(const Request& request) {
    // Reading comes before the lock and outside the try block: a malformed body gets its 422 at
    // once, without waiting for a running request and without a diagnosis record.
    const GenerateRequest r = read_generate_request(request);
    // Held through the lyrics and engine calls until the task row is stored. Without it, two
    // requests arriving together could both find no active task and both queue one; as it is, the
    // second waits and then meets the first one's row in check_request.
    std::lock_guard<std::mutex> serialised(generation_lock_);
    Progress progress = describe(r);
    try {
      return run(request, r, progress);
    } catch (const ApiError& error) {
      // Refusals such as 400, 404 or 409 tell the user what to change and need no record. From 500
      // on, the status and text are kept and the diagnosis id and log location are appended.
      if (error.status() < 500) throw;
      const DiagnosticEntry entry = diagnose(progress, type_name(typeid(error)), error.detail());
      throw ApiError(error.status(), error.detail() + " (Diagnose-ID " + entry.trace_id + "; Protokoll: " +
                                         entry.location() + ")");
    } catch (const ValidationError&) {
      throw;
    } catch (const std::exception& error) {
      // A full disk is for the user to clear, not a fault to diagnose (nor could the diagnosis be
      // written).
      if (is_disk_full(error)) {
        log_warning(std::string("Songgenerierung: Speicherplatz voll: ") + error.what());
        throw insufficient_storage(std::string(DISK_FULL_TEXT));
      }
      const DiagnosticEntry entry = diagnose(progress, type_name(typeid(error)), error.what());
      throw internal_failure(entry);
    } catch (...) {
      // Catches thrown objects that are not a std::exception, so that even these end in an answer
      // with a diagnosis id.
      throw internal_failure(diagnose(progress, "unknown", "exception of unknown type"));
    }
  }

 private:
  // Names the id and the place of the record but not the exception's own text, which stays in the
  // redacted record.
  static ApiError internal_failure(const DiagnosticEntry& entry) {
    return ApiError(500, std::string(INTERNAL_FAILURE_TEXT) + " Diagnose-ID " + entry.trace_id +
                             ". Details: " + entry.location());
  }

  // Collects lengths, flags and settings for the record. The user's own words go into user_texts
  // alone, where they serve to redact the error text and the trail.
  Progress describe(const GenerateRequest& r) const {
    Progress progress;
    GenerationFacts& facts = progress.facts;
    facts.operation = r.operation;
    facts.mode = r.mode;
    const std::string model = trim(r.model);
    // Reads the remembered default and does not ask the engine, so preparing the record costs no
    // request. With no model chosen and none remembered, the record says "server-default".
    facts.model = !model.empty() ? model : default_model_.get().value_or("server-default");
    facts.source_mode = r.source_mode;
    facts.has_source_take = chosen_id(r.source_take_id).has_value();
    facts.has_source_song = chosen_id(r.source_song_id).has_value();
    facts.has_voice_profile = chosen_id(r.voice_id).has_value();
    facts.batch_size = r.batch_size;
    facts.audio_format = r.audio_format;
    facts.prompt_chars = code_point_length(!r.prompt.empty() ? r.prompt : r.description);
    facts.lyrics_chars = code_point_length(r.lyrics);
    facts.ace_step_url = engine_.base_url();
    for (const std::string* text : {&r.prompt, &r.description, &r.lyrics, &r.lyrics_theme, &r.title, &r.exclude}) {
      progress.user_text(*text);
    }
    return progress;
  }

  // The folders are tried in this order and the first writable one gets the record; the server log
  // then receives a line with the same id.
  DiagnosticEntry diagnose(const Progress& progress, const std::string& type, std::string_view text) const {
    const DiagnosticEntry entry =
        write_generation_diagnostic({config_.log_dir, config_.data_dir / "logs", config_.host_log_dir}, progress.facts,
                                    type, text, progress.trail, progress.user_texts);
    log_error_line(entry, type);
    return entry;
  }

  static void log_error_line(const DiagnosticEntry& entry, const std::string& type);

  // The model whose limits apply: the request's, else the engine's default, else nothing.
  // check_request and the form both use this answer, so the controls that are checked and those
  // that are sent follow the same name.
  std::optional<std::string> effective_model(const GenerateRequest& r) const {
    std::string model = trim(r.model);
    if (!model.empty()) return model;
    if (auto fallback = known_default_model(); fallback && !blank(*fallback)) return trim(*fallback);
    return std::nullopt;
  }

  // The engine's default model as the last status call learned it; before any such call the engine
  // is asked now, so that the model's limits hold for the first song as well.
  std::optional<std::string> known_default_model() const {
    if (auto known = default_model_.get()) return known;
    try {
      ModelInventory inventory = read_model_inventory(engine_, STATUS_MODELS_TIMEOUT);
      // Remembered for later requests, which then find it without another call to the engine.
      default_model_.set(inventory.default_model);
      return inventory.default_model;
    } catch (const EngineError&) {
      // An unreachable engine does not fail the request at this point; the model merely stays
      // unknown. check_request then works with an empty name, which refuses ADG and sets no turbo
      // limits.
      return std::nullopt;
    }
  }

  // The refusals every request meets first, in their fixed order, before any file or engine access.
  void check_request(const GenerateRequest& r) const {
    const bool sound_effect = r.operation == "sound_effect";
    const auto take = chosen_id(r.source_take_id);
    const auto song = chosen_id(r.source_song_id);
    const bool voice = chosen_id(r.voice_id).has_value();
    const bool source = take || song;
    if (!sound_effect && r.mode != "simple" && r.mode != "custom") throw bad_request(std::string(UNKNOWN_MODE_TEXT));
    if (!sound_effect && r.mode == "simple" && blank(r.description)) {
      throw bad_request(std::string(DESCRIPTION_MISSING_TEXT));
    }
    if (!sound_effect && r.mode == "custom" && blank(r.prompt)) throw bad_request(std::string(PROMPT_MISSING_TEXT));
    // Sound effects skip the mode rules and take the prompt or, when that is blank, the
    // description. The length counts code points after trimming: "Tür" has 3 and is refused,
    // "Türe" has 4 and passes.
    if (sound_effect && code_point_length(trim(!blank(r.prompt) ? r.prompt : r.description)) < 4) {
      throw bad_request(std::string(EFFECT_PROMPT_TOO_SHORT_TEXT));
    }
    // This is the format stored with the task. The engine's form carries ENGINE_AUDIO_FORMAT
    // instead, so a bad choice has to be caught here.
    static const std::vector<std::string> FORMATS = {"mp3", "wav", "flac", "opus", "aac"};
    if (std::find(FORMATS.begin(), FORMATS.end(), r.audio_format) == FORMATS.end()) {
      throw bad_request(std::string(AUDIO_FORMAT_TEXT));
    }
    // When no model is named and no default is remembered, this line asks the engine.
    const std::string model = effective_model(r).value_or("");
    if (!model.empty() && !valid_model_name(model)) throw bad_request(std::string(MODEL_NAME_TEXT));
    const bool turbo = is_turbo_model(model);
    const bool base = is_base_model(model);
    if (r.use_adg && !base) throw bad_request(std::string(ADG_WITHOUT_BASE_TEXT));
    if (turbo && r.inference_steps > 20) throw bad_request(std::string(TURBO_STEPS_TEXT));
    // Reached only by a name that counts as both families, such as "base-turbo"; other turbo names
    // with ADG have already been refused two lines earlier as not being a base model.
    if (turbo && r.use_adg) throw bad_request(std::string(TURBO_ADG_TEXT));
    // The source mode alone is not enough: without a take or song nothing would be completed, and
    // the form would send "text2music".
    if (turbo && r.source_mode == "complete" && source) throw bad_request(std::string(TURBO_COMPLETE_TEXT));
    if (r.keep_original_vocal && !take) throw bad_request(std::string(KEEP_VOCAL_WITHOUT_TAKE_TEXT));
    if (r.source_mode == "style_reference") {
      if (!source) throw bad_request(std::string(STYLE_REFERENCE_WITHOUT_SOURCE_TEXT));
      // A voice profile may stay selected for an instrumental, since generate_song loads it only
      // for sung output. The case of a kept vocal is let through here so that the next check can
      // answer with its more fitting text.
      if (voice && !(r.instrumental || r.keep_original_vocal)) {
        throw bad_request(std::string(STYLE_REFERENCE_WITH_VOICE_TEXT));
      }
      if (r.keep_original_vocal) throw bad_request(std::string(STYLE_REFERENCE_WITH_KEPT_VOCAL_TEXT));
      if (r.operation != "generate") throw bad_request(std::string(STYLE_REFERENCE_OPERATION_TEXT));
    }
    if (take && song) throw bad_request(std::string(TAKE_AND_SONG_TEXT));
    if (r.source_mode == "repaint") {
      if (!song || take) throw bad_request(std::string(REPAINT_WITHOUT_SONG_TEXT));
      if (r.operation != "repaint") throw bad_request(std::string(REPAINT_OPERATION_TEXT));
      // Missing ends are refused here, because read_generate_request compares the two only when
      // both are set. The form builder relies on this and never has to use its 0.0 fallback.
      if (!r.repainting_start || !r.repainting_end || *r.repainting_end <= *r.repainting_start ||
          *r.repainting_end - *r.repainting_start < 3.0) {
        throw bad_request(std::string(REPAINT_RANGE_TEXT));
      }
      if (voice || r.keep_original_vocal) throw bad_request(std::string(REPAINT_WITH_VOICE_TEXT));
    } else if (r.operation == "repaint") {
      // Together with the branch above, this makes operation and source mode name a repaint either
      // both or not at all.
      throw bad_request(std::string(REPAINT_MODE_TEXT));
    }
    // Looks at the operation, not at the source mode, because "cover" is the source mode's default
    // and is present in plain song requests too.
    if ((r.operation == "cover" || r.operation == "remaster") && !source) {
      throw bad_request(std::string(COVER_WITHOUT_SOURCE_TEXT));
    }
    if (sound_effect && source) throw bad_request(std::string(EFFECT_WITH_SOURCE_TEXT));

    // The GPU is shared by every profile, so the oldest active task of any of them blocks.
    Db db = Db::read(config_.db_path, RequestContext{});
    // Queued tasks block as well as running ones. Rows with the same created_at are told apart by
    // rowid, so the title named in the refusal does not vary between calls.
    const auto active = db.query_one(
        "SELECT title, status FROM tasks WHERE status IN ('queued', 'running') ORDER BY created_at, rowid LIMIT 1");
    if (active) {
      throw conflict("Eine andere GPU-Aufgabe läuft bereits: " + active->text("title") + " (" +
                     active->text("status") + "). Bitte warte, bis sie abgeschlossen ist.");
    }
  }

  Response run(const Request& request, const GenerateRequest& r, Progress& progress) {
    progress.step("Prüfung der Anfrage");
    // Stands before the split into songs and effects, so that a sound effect also waits for the
    // shared GPU.
    check_request(r);
    // Sound effects have an engine of their own and are rendered after the answer.
    if (r.operation == "sound_effect") {
      progress.step("Soundeffekt-Auftrag");
      return Response::json(start_sound_effect_task(config_, jobs_, r, request.context));
    }
    return generate_song(request, r, progress);
  }

  Response generate_song(const Request& request, const GenerateRequest& r, Progress& progress);

  // Asks the engine to revise existing lyrics and returns the given ones when the answer holds no
  // usable text. Errors of the call itself pass through; generate_song catches them and keeps the
  // user's lyrics.
  std::string prepare_lyrics_only(const std::string& caption, const std::string& lyrics,
                                  const std::string& language) const {
    Json body;
    body["prompt"] = caption;
    body["lyrics"] = lyrics;
    body["temperature"] = FORMAT_INPUT_TEMPERATURE;
    // The engine takes this parameter as JSON text inside the JSON body. Dumping the language as a
    // JSON value adds the quotes and escapes, so "de" gives {"language": "de"}.
    body["param_obj"] = "{\"language\": " + Json(language).dump() + "}";
    const Json answer = engine_.ace_request("POST", "/format_input", FORMAT_INPUT_TIMEOUT, &body);
    std::string revised;
    if (answer.is_object()) {
      const auto found = answer.find("lyrics");
      if (found != answer.end() && found->is_string()) revised = trim(found->get<std::string>());
    }
    // Only the lyrics are taken: the returned caption could replace the chosen genre.
    return revised.empty() ? lyrics : revised;
  }

  // These references are kept for as long as the route exists, so the objects behind them must
  // outlive the router's handler.
  const Config& config_;
  const AceClient& engine_;
  DefaultModel& default_model_;
  LyricsPreparation& lyrics_;
  JobRunner& jobs_;
  std::mutex generation_lock_;  // one per server process: the router is built once
};

void Generation::log_error_line(const DiagnosticEntry& entry, const std::string& type) {
  // The server log names only the id and where the record went; the record holds the rest.
  log_error("Songgenerierung fehlgeschlagen (" + type + "); Diagnose-ID " + entry.trace_id + "; " +
                          entry.location());
}

// Goes from cheap checks to costly work: effect readiness and stored files first, then caption and
// lyrics, then the engine, and the database row last. A failure before the engine has accepted the
// job therefore leaves no task behind, and no row that would block later requests.
Response Generation::generate_song(const Request& request, const GenerateRequest& r, Progress& progress) {
  // The engine renders no voice in two cases: the user wants none, or their own recording is mixed
  // in later. Its opposite, sung, decides below about voice profile, vocal effect, lyrics calls
  // and tags.
  const bool instrumental_output = r.instrumental || r.keep_original_vocal;
  const bool sung = !instrumental_output;
  const bool simple = r.mode == "simple";
  const bool remaster = r.operation == "remaster";
  const bool style_reference_mode = r.source_mode == "style_reference";

  progress.step("Bereitschaft des Stimmeffekts");
  // An effect with amount 0 counts as switched off, so a missing processor does not stop that
  // song.
  if (sung && r.vocal_effect != "none" && r.vocal_effect_amount > 0 && !vocal_fx_processor_ready(config_)) {
    throw service_unavailable(std::string(VOCAL_FX_NOT_READY_TEXT));
  }

  progress.step("Stimmenprofil, Aufnahme und Bibliothekstitel");
  std::optional<AudioInput> voice;
  // At most one of reference and source gets filled, both from the same chosen take or song; the
  // source mode decides which.
  std::optional<AudioInput> reference;
  std::optional<AudioInput> source;
  std::optional<std::string> source_song_title;
  const auto voice_id = chosen_id(r.voice_id);
  const auto take_id = chosen_id(r.source_take_id);
  const auto song_id = chosen_id(r.source_song_id);
  {
    // The braces end the read access before the slow lyrics and engine calls. Unlike the check for
    // active tasks, this one uses the request's own context, since voices, takes and songs belong
    // to a profile.
    Db db = Db::read(config_.db_path, request.context);
    // For output without singing, the profile is not even looked up, so a deleted one causes no
    // error there.
    if (sung && voice_id) {
      const auto row = find_owned_row(db, OwnedTable::voices, *voice_id, "name, file_name, original_name");
      if (!row) throw not_found(std::string(VOICE_MISSING_TEXT));
      // The row can outlive its file, hence a separate text for a missing file here and in the two
      // cases below.
      const auto file = stored_file_in(config_.voice_dir, row->text("file_name"));
      if (!file) throw not_found(std::string(VOICE_FILE_MISSING_TEXT));
      voice = AudioInput{*file, upload_name(row->text("original_name"), row->text("file_name"), config_.allowed_audio), row->text("name")};
    }
    std::optional<AudioInput> chosen;
    if (take_id) {
      const auto row = find_owned_row(db, OwnedTable::takes, *take_id, "name, file_name, original_name");
      if (!row) throw not_found(std::string(TAKE_MISSING_TEXT));
      const auto file = stored_file_in(config_.take_dir, row->text("file_name"));
      if (!file) throw not_found(std::string(TAKE_FILE_MISSING_TEXT));
      chosen = AudioInput{*file, upload_name(row->text("original_name"), row->text("file_name"), config_.allowed_audio), row->text("name")};
    } else if (song_id) {
      const auto row = find_owned_row(db, OwnedTable::songs, *song_id, "title, file_name, kind");
      if (!row) throw not_found(std::string(SONG_MISSING_TEXT));
      // Only the row tells what kind of title it is, so this refusal cannot be made in
      // check_request.
      if (row->text("kind") == "sound_effect") throw bad_request(std::string(EFFECT_AS_SOURCE_TEXT));
      const auto file = stored_file_in(config_.music_dir, row->text("file_name"));
      if (!file) throw not_found(std::string(SONG_FILE_MISSING_TEXT));
      // A song is uploaded under its title with the stored extension: "Sommer" stored as "x7.flac"
      // goes out as "Sommer.flac".
      chosen = AudioInput{*file, upload_name(row->text("title"), row->text("file_name"), config_.allowed_audio), row->text("title")};
      source_song_title = row->text("title");
    }
    // This choice fixes the form field: a reference goes out as reference_audio and lends its
    // sound, a source goes out as src_audio and is reworked.
    if (chosen) (style_reference_mode ? reference : source) = std::move(chosen);
  }
  // describe could judge only by the id in the request. From here on the record says whether a
  // profile was really loaded.
  progress.facts.has_voice_profile = voice.has_value();

  progress.step("Caption");
  // Shared by the performance, instrument and vocal guidance, so that all three describe the same
  // selection.
  GuidanceSettings settings;
  settings.style_preset = r.style_preset;
  settings.prompt = r.prompt;
  settings.description = r.description;
  settings.instrumental = r.instrumental;
  settings.keep_original_vocal = r.keep_original_vocal;
  settings.has_voice_profile = voice.has_value();
  settings.language = r.language;
  settings.vocal_gender = r.vocal_gender;
  settings.vocal_style = r.vocal_style;
  settings.guitar_realism = r.guitar_realism;
  settings.human_performance = r.human_performance;
  settings.natural_sound = r.natural_sound;
  settings.guitar_tone = r.guitar_tone;
  settings.guitar_role = r.guitar_role;
  settings.band_feel = r.band_feel;
  settings.drums_presence = static_cast<int>(r.drums_presence);
  settings.guitar_drive = static_cast<int>(r.guitar_drive);
  settings.bass_presence = static_cast<int>(r.bass_presence);
  settings.percussion_presence = static_cast<int>(r.percussion_presence);
  settings.epiano_presence = static_cast<int>(r.epiano_presence);

  const std::string raw_prompt = simple ? r.description : r.prompt;
  // A preset wins over the free text. Guitar and vocal guidance and the later lyrics tags all take
  // this one text, which keeps caption and lyrics in the same style.
  const std::string style_text = blank(r.style_preset) ? raw_prompt : r.style_preset;
  // With a loaded profile, the voice comes from the recording, so the lyrics helpers get
  // "reference" in place of the selected gender.
  const std::string lyric_gender = voice ? "reference" : r.vocal_gender;

  CaptionInputs inputs;
  inputs.raw_prompt = raw_prompt;
  inputs.style_preset = r.style_preset;
  inputs.performance = build_performance_guidance(settings);
  // The user's own exclusions come first; the noise cue takes what room is left of the budget.
  inputs.exclusion = trim(simple ? std::string() : r.exclude);
  // An exclusion of "piano" becomes "piano; unwanted background hiss, …"; with nothing excluded,
  // the cue stands alone. In simple mode the exclude field is ignored, so only the cue can remain.
  if (r.noise_reduction != "off") {
    inputs.exclusion = inputs.exclusion.empty() ? std::string(NOISE_CUE) : inputs.exclusion + "; " + std::string(NOISE_CUE);
  }
  inputs.instruments = build_instrument_guidance(settings);
  inputs.vocal = build_vocal_guidance(settings);
  inputs.style_guitar = build_style_guitar_guidance(style_text, settings.guitar_drive, r.guitar_tone);
  inputs.style_vocal = sung ? build_style_vocal_guidance(style_text, lyric_gender, r.vocal_style) : std::string();
  inputs.vocal_gender = r.vocal_gender;
  inputs.guitar_tone = r.guitar_tone;
  if (r.bpm) inputs.bpm = static_cast<int>(*r.bpm);
  // A remaster overrides the selected opening. The stored row and the answer repeat this rule
  // further down, and all three places have to agree.
  inputs.opening = remaster ? "preserve" : r.opening_style;
  if (style_reference_mode && reference) {
    inputs.reference = r.vocal_style == "genre" ? REFERENCE_GUIDANCE_GENRE : REFERENCE_GUIDANCE_DELIVERY;
  }
  std::string caption = build_music_generation_prompt(inputs);
  // Works on the finished caption, so it has to follow the call above.
  if (remaster) caption = build_remaster_caption(caption, r.audio_cover_strength);
  // The caption contains the user's wording and is about to go to the engine, whose errors may
  // quote it.
  progress.user_text(caption);

  progress.step("Songtext");
  const std::string request_lyrics = trim(r.lyrics);
  std::string lyrics = request_lyrics;
  LyricsBrief brief{!blank(raw_prompt) ? raw_prompt : caption, r.style_preset, r.language, lyric_gender,
                    r.vocal_style, r.title, r.lyrics_theme};
  // Lyrics calls are made only for sung songs without a source file. Missing lyrics are written in
  // simple mode or with use_format; existing ones are revised only with use_format. A custom
  // request with empty lyrics and use_format off keeps them empty.
  if (sung && !source && lyrics.empty() && (simple || r.use_format)) {
    // A failure here ends the request, unlike one in the revision below, because there are no
    // lyrics to fall back on.
    lyrics = lyrics_.create_lyrics(brief);
  } else if (sung && !source && !lyrics.empty() && r.use_format) {
    try {
      const std::string revised = prepare_lyrics_only(caption, lyrics, r.language);
      // Registered before the review, which sends this text on and could fail with it in the
      // message.
      progress.user_text(revised);
      LyricsBrief review = brief;
      // The review gets the selected gender, even where the brief says "reference" because of a
      // voice profile.
      review.vocal_gender = r.vocal_gender;
      lyrics = lyrics_.review_lyrics(revised, review);
    } catch (const std::exception& error) {
      // A revision is an offer; the user's own lyrics always remain usable.
      log_warning(std::string("Songtext-Überarbeitung übersprungen: ") + type_name(typeid(error)));
      lyrics = request_lyrics;
    }
  }
  // Redaction looks for the exact text, so the lyrics are registered once as they stand and once
  // more after tagging.
  progress.user_text(lyrics);
  if (sung) {
    // The inner call adds the style's tags first, and the natural delivery tags are then applied
    // to its result.
    lyrics = apply_natural_vocal_delivery_tags(apply_style_vocal_tags(lyrics, style_text, lyric_gender, r.vocal_style));
    progress.user_text(lyrics);
  }

  progress.step("Formular für ACE-Step");
  EngineJob job;
  job.caption = caption;
  job.lyrics = lyrics;
  job.instrumental_output = instrumental_output;
  job.source_audio = source.has_value();
  // The engine gets a single reference_audio, and a style reference takes precedence over the
  // voice, in the same order as the attachments below. The flag has to match the file that is
  // really sent.
  job.voice_profile = voice.has_value() && !reference.has_value();
  job.effective_model = effective_model(r);
  // Built before the files are prepared, so a fixed seed without a value is refused before any
  // recording is converted.
  const std::vector<FormField> form = build_acestep_generation_form(r, job);
  std::vector<FormFile> files;
  // Has to live until the upload below has returned, since its destructor deletes the WAV copies
  // that the form's files point to.
  EngineInputs engine_inputs(config_.music_dir);
  const auto attach = [&files, &engine_inputs](std::string field, const AudioInput& stored) {
    const AudioInput input = engine_inputs.readable(stored);
    // Path, name and media type all come from the converted input; taking one of them from the
    // stored file would announce a WAV copy as its old format.
    files.push_back({std::move(field), input.path, input.upload_name, std::string(media_type_for(input.path))});
  };
  if (reference) {
    attach("reference_audio", *reference);
  } else if (voice) {
    attach("reference_audio", *voice);
  }
  if (source) attach("src_audio", *source);

  progress.step("ACE-Step /release_task");
  const Json answer = engine_.ace_request_form("/release_task", form, files);
  std::string ace_task_id;
  // Stays null in the answer when the engine reports no position.
  Json queue_position = nullptr;
  if (answer.is_object()) {
    if (const auto found = answer.find("task_id"); found != answer.end()) {
      // The engine's id may be text or an integer: " 42 " and 42 both end up as "42". Any other
      // kind leaves the id empty and leads to the error below.
      if (found->is_string()) ace_task_id = trim(found->get<std::string>());
      if (found->is_number_integer()) ace_task_id = found->dump();
    }
    if (const auto found = answer.find("queue_position"); found != answer.end()) queue_position = *found;
  }
  // Thrown before the insert: a queued row without an engine id could not be matched to its job,
  // yet would block further requests as an active task.
  if (ace_task_id.empty()) throw bad_gateway(std::string(NO_TASK_ID_TEXT));

  progress.step("Auftrag speichern");
  std::string title = trim(r.title);
  // Reached only when the user cleared the title. A remaster of "Sommer" is then called "Sommer –
  // Remaster", and a library song used in another way, also as a style reference, lends its plain
  // title. A take does not lend its name.
  if (title.empty()) {
    if (source_song_title && remaster) {
      title = *source_song_title + " – Remaster";
    } else if (source_song_title && r.operation == "cover") {
      title = *source_song_title + " – Cover";
    } else if (source_song_title) {
      title = *source_song_title;
    } else {
      title = "Neuer Song";
    }
  }
  const std::string opening = remaster ? "preserve" : r.opening_style;
  const std::string task_id = new_id();
  // An instrumental stores "[inst]", just as the engine got it. With a kept vocal, the row holds
  // the request's trimmed lyrics without tags, because tagging is done for sung output alone.
  const std::string sent_lyrics = instrumental_output ? "[inst]" : lyrics;
  // The songs keep the words they will have: over a kept own vocal the user sings their own lyrics,
  // although the engine renders only the backing.
  const std::string stored_lyrics = r.keep_original_vocal ? lyrics : sent_lyrics;
  // Once this row exists, check_request refuses further jobs until its status is no longer queued
  // or running. Status, output kind, engine and progress are literals in the SQL, so the value
  // list skips them; a new column needs its value at the same position in both lists.
  with_db(config_.db_path, request.context, [&](Db& db) {
    db.execute(
        "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, source_take_id, "
        "keep_original_vocal, vocal_gain_db, instrumental_output, owner_user_id, source_song_id, output_kind, "
        "operation, effect_duration, engine, progress, progress_message, vocal_effect, vocal_effect_amount, "
        "audio_cover_strength, noise_reduction, opening_style) "
        "VALUES (?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'song', ?, ?, 'acestep', 0, ?, ?, ?, ?, ?, ?)",
        {task_id, ace_task_id, title, caption, stored_lyrics, r.audio_format, now_iso(), take_id, r.keep_original_vocal,
         r.vocal_gain_db, instrumental_output, request.context.user_id, song_id, r.operation, r.effect_duration,
         QUEUED_MESSAGE, r.vocal_effect, r.vocal_effect_amount, r.audio_cover_strength, r.noise_reduction, opening});
  });

  // The source mode has a default even for requests without audio, so the answer reports it only
  // when a file was really used.
  const bool file_used = reference.has_value() || source.has_value();
  Json result;
  result["task_id"] = task_id;
  result["status"] = "queued";
  result["queue_position"] = queue_position;
  // This and the next flags report what was loaded, not what was asked for: a profile selected for
  // an instrumental gives false.
  result["voice_reference_used"] = voice.has_value();
  result["style_reference_used"] = reference.has_value();
  result["style_reference_name"] = reference ? Json(reference->display_name) : Json(nullptr);
  result["source_audio_used"] = source.has_value();
  result["source_mode"] = file_used ? Json(r.source_mode) : Json(nullptr);
  result["source_song_id"] = song_id ? Json(*song_id) : Json(nullptr);
  result["operation"] = r.operation;
  result["output_kind"] = "song";
  result["original_vocal_mix_requested"] = r.keep_original_vocal;
  result["vocal_effect"] = r.vocal_effect;
  result["vocal_effect_amount"] = r.vocal_effect_amount;
  // The effective opening, which for a remaster is "preserve" whatever the request said.
  result["opening_style"] = opening;
  result["noise_reduction"] = r.noise_reduction;
  result["instrument_controls"] = Json{{"drums_presence", r.drums_presence},
                                       {"guitar_drive", r.guitar_drive},
                                       {"bass_presence", r.bass_presence},
                                       {"percussion_presence", r.percussion_presence},
                                       {"epiano_presence", r.epiano_presence}};
  return Response::json(result);
}

}  // namespace

void register_generation_routes(Router& router, const Config& config, const AceClient& engine,
                                DefaultModel& default_model, LyricsPreparation& lyrics, JobRunner& jobs) {
  // The handler shares ownership, which keeps this one object, and with it the one mutex, alive
  // across requests. An object made anew for each request would bring its own mutex and serialise
  // nothing.
  auto generation = std::make_shared<Generation>(config, engine, default_model, lyrics, jobs);
  router.post("/api/generate", [generation](Request& request) { return generation->generate(request); },
              RouteOptions{.max_body_bytes = GENERATE_MAX_BODY_BYTES});
}

}  // namespace studio
