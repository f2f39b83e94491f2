/*
 * Runs model installation, preprocessing and LoRA training as detached processes, one job at a
 * time for the whole server. preprocess and start_training check the input and build a
 * PhaseRequest; start_job records the job, spawns its first phase and starts a watcher, which
 * calls finish_phase once the process group is gone. finish_phase judges the result or spawns the
 * stored next phase. The database row is the authority, the JSON files are copies. lock_ guards
 * watched_ and the job record, so methods ending in _locked, spawn_phase and finish_phase expect
 * it to be held.
 */
#include "training/training_jobs.h"

#include "core/api_error.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "jobs/job_runner.h"
#include "proc/process.h"
#include "training/training_files.h"
#include "training/training_log.h"
#include "training/training_preflight.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t REASONS_CHARS = 1500;
constexpr std::size_t SUMMARY_WINDOW_CHARS = 500000;
constexpr std::size_t LOG_TAIL_LINES = 80;
// The log tail is stored with a job that has ended, whatever its result; the shorter error tail is
// added only when finish_phase falls through to its exit code branch.
constexpr std::size_t LOG_TAIL_CHARS = 16000;
constexpr std::size_t ERROR_TAIL_LINES = 30;
constexpr std::size_t ERROR_TAIL_CHARS = 4000;
constexpr std::size_t OUTPUT_NAME_CHARS = 48;
// A stop repeated this long after the first one kills the group: a trainer that ignores SIGTERM
// would otherwise hold the GPU until the machine restarts.
constexpr std::time_t KILL_AFTER_SECONDS = 60;
constexpr std::chrono::milliseconds WATCH_INTERVAL{100};

constexpr const char* LOG_NAME = "training.log";

// These texts are stored in the job record as stage and next_stage, and finish_phase picks its
// branch by comparing against them.
constexpr std::string_view STAGE_INSTALLATION = "model_installation";
constexpr std::string_view STAGE_PREPROCESSING = "preprocessing";
constexpr std::string_view STAGE_TRAINING = "training";

constexpr std::string_view ALREADY_RUNNING_TEXT =
    "Es läuft bereits ein Trainings- oder Vorverarbeitungslauf. Bitte warte, bis dieser abgeschlossen ist.";
constexpr std::string_view INTERRUPTED_TEXT =
    "Der Trainingsprozess ist nicht mehr aktiv. Das Ergebnis und das Protokoll bleiben erhalten.";
constexpr std::string_view CANCELLED_TEXT =
    "Der Lernvorgang wurde auf Wunsch beendet. Bereits geladene Modell-Dateien bleiben erhalten.";
constexpr std::string_view STOPPING_TEXT = "Trainingsprozess wird beendet …";
constexpr std::string_view STOP_ANSWER_TEXT = "Der Trainingsprozess wurde zum Beenden aufgefordert.";
constexpr std::string_view INSTALLING_TEXT = "SFT-Modell wird automatisch heruntergeladen und installiert …";

// Used while the record says "starting", before a process exists; running_message takes over once
// spawn_phase has one. An unknown stage gets a neutral text instead of an error.
std::string start_message(std::string_view stage) {
  if (stage == STAGE_INSTALLATION) return std::string(INSTALLING_TEXT);
  if (stage == STAGE_PREPROCESSING) return "Vorverarbeitung wird gestartet …";
  if (stage == STAGE_TRAINING) return "LoRA-Training wird gestartet …";
  return "Lernprozess wird gestartet …";
}

std::string running_message(std::string_view stage) {
  if (stage == STAGE_INSTALLATION) return std::string(INSTALLING_TEXT);
  if (stage == STAGE_PREPROCESSING) return "Audiodaten werden vorbereitet …";
  if (stage == STAGE_TRAINING) return "LoRA-Training läuft …";
  return "Lernprozess läuft …";
}

// A missing name, a value that is no string and a document that is no object all read as empty
// text. Callers can therefore pass the null that latest_job returns when there is no job.
std::string text_of(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  const auto found = object.find(std::string(name));
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// "starting" is not active here: refresh_active_locked leaves such a job unchanged, stop refuses
// it, and start_job tests separately whether its process lives.
bool is_active_status(const std::string& status) { return status == "running" || status == "stopping"; }

bool is_profile_key(std::string_view key) {
  return key.size() == 20 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The job's own state document as named by a job document; nothing when the names are not ours.
std::optional<fs::path> state_path_of(const Config& config, const Json& job) {
  // Both names come from a stored document and become path components, so their form is checked
  // first. A value such as "../x" yields no path instead of one that leaves the jobs folder.
  const std::string key = text_of(job, "profile_key");
  const std::string job_id = text_of(job, "job_id");
  if (!is_profile_key(key) || !is_training_id(job_id)) return std::nullopt;
  return config.training_root / "profiles" / key / "jobs" / job_id / "state.json";
}

// Entries that are no strings are skipped without leaving a doubled separator: ["a", 5, "b"]
// joined by a space gives "a b".
std::string join(const Json& texts, std::string_view separator) {
  std::string joined;
  for (const Json& text : texts) {
    if (!text.is_string()) continue;
    if (!joined.empty()) joined += separator;
    joined += text.get<std::string>();
  }
  return joined;
}

// The name of a dataset as a folder name: runs of other characters than letters, digits, "_", "."
// and "-" become "-", the ends are stripped, at most 48 characters; the dataset id when empty.
std::string output_folder_name(const std::string& name, const std::string& dataset_id) {
  // Works on bytes, so a multi-byte letter is one run and becomes a single "-". "Mein Lied (neu)!"
  // turns into "Mein-Lied-neu-" and, once the ends are stripped, "Mein-Lied-neu"; a name made only
  // of such characters ends up empty and gives the dataset id.
  std::string cleaned;
  bool in_run = false;
  for (const char c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (kept) cleaned += c;
    if (!kept && !in_run) cleaned += '-';
    in_run = !kept;
  }
  cleaned = strip_chars(cleaned, U"-._");
  // After the loop only ASCII is left, so cutting by bytes cannot split a character.
  if (cleaned.size() > OUTPUT_NAME_CHARS) cleaned.resize(OUTPUT_NAME_CHARS);
  return cleaned.empty() ? dataset_id : cleaned;
}

// Both files of the final adapter must exist. The error code overload makes an unreadable folder
// count as incomplete instead of throwing, and an empty path is refused because it would otherwise
// point to "final" below the working directory.
bool adapter_complete(const fs::path& output_dir) {
  std::error_code error;
  return !output_dir.empty() && fs::exists(output_dir / "final" / "adapter_config.json", error) &&
         fs::exists(output_dir / "final" / "adapter_model.safetensors", error);
}

// Judges a preprocessing run that exited 0 by the tensors it left, not by its exit code. `job` is
// the job's folder, which holds the log.
void validate_preprocessing(Json& state, const TrainingFolder& job) {
  const fs::path tensor_dir(text_of(state, "tensor_dir"));
  std::set<std::string> finals;
  // training_final_tensor_files appends "tensors" itself, so it gets the parent of tensor_dir, the
  // dataset folder. Only file names are kept, because the expected names carry no folder either.
  for (const fs::path& file : training_final_tensor_files(tensor_dir.parent_path())) finals.insert(file.filename().string());
  std::set<std::string> expected;
  if (state.contains("expected_tensor_files") && state["expected_tensor_files"].is_array()) {
    for (const Json& name : state["expected_tensor_files"]) {
      if (!name.is_string()) continue;
      const std::string text = name.get<std::string>();
      // The same ending rule as for the files on disk, so an expected name is one that a finished
      // tensor could have.
      if (text.ends_with(".pt") && !text.ends_with(".tmp.pt")) expected.insert(text);
    }
  }
  std::size_t count = 0;
  std::size_t expected_count = 0;
  if (!expected.empty()) {
    // Only expected names count here, so tensors left from an earlier state of the dataset do not
    // hide a gap. With a.pt, b.pt and c.pt expected and a.pt, c.pt and old.pt on disk, count is 2
    // and expected_count 3.
    for (const std::string& name : expected) count += finals.count(name);
    expected_count = expected.size();
  } else {
    count = finals.size();
    const auto audio = state.find("expected_audio_count");
    // Without a list of names, the number of audio files is the target; without that too, the
    // target equals what was found and no shortfall is reported.
    expected_count = audio != state.end() && audio->is_number_unsigned() ? audio->get<std::size_t>() : count;
  }

  const std::string log_text = training_log_end(LOG_NAME, SUMMARY_WINDOW_CHARS, job.fd());
  const auto summary = training_preprocess_summary(log_text);
  const std::string counts = std::to_string(count);
  // One usable tensor is enough for "succeeded", since start_training also asks for no more than
  // one. The message tells a partial run, such as 2/3, from a full one.
  if (count > 0) {
    state["status"] = "succeeded";
    if (count < expected_count) {
      state["message"] = "Vorverarbeitung teilweise abgeschlossen: " + counts + "/" + std::to_string(expected_count) +
                         " Tensor-Dateien erstellt. Nicht verarbeitete Audios stehen im Protokoll.";
    } else if (summary && summary->failed > 0) {
      state["message"] = "Vorverarbeitung abgeschlossen: " + counts + " Tensor-Datei(en); " +
                         std::to_string(summary->failed) + " Datei(en) konnten nicht verarbeitet werden.";
    } else {
      state["message"] = "Vorverarbeitung abgeschlossen: " + counts + " Tensor-Datei(en).";
    }
  } else {
    state["status"] = "failed";
    if (summary && summary->total == 0) {
      state["message"] =
          "ACE-Step hat keine Audiodateien im Trainingsdatensatz erkannt. Prüfe die Audio-Pfade und das Protokoll.";
    } else if (summary) {
      state["message"] = "ACE-Step hat " + std::to_string(summary->processed) + "/" + std::to_string(summary->total) +
                         " Audiodateien verarbeitet und " + std::to_string(summary->failed) +
                         " Fehler gemeldet, aber keine fertigen Tensor-Dateien gespeichert. Prüfe das Protokoll.";
    } else {
      state["message"] =
          "ACE-Step wurde ohne finale Tensor-Dateien beendet. Prüfe die Pass-1-/Pass-2-Fehler im Protokoll.";
    }
    // The hint is looked up only when no tensor counted; with none found, error_summary stays
    // unset and the message stands alone.
    const std::string hint = training_preprocess_failure_hint(log_text);
    if (!hint.empty()) state["error_summary"] = hint;
  }
  if (summary) {
    state["preprocess_summary"] =
        Json{{"processed", summary->processed}, {"total", summary->total}, {"failed", summary->failed}};
  }
  state["tensor_count"] = count;
  state["expected_tensor_count"] = expected_count;
}

// One entry that is no string empties the whole list. The list is a command line, and dropping a
// single argument would shift the meaning of those after it; finish_phase treats an empty command
// as not recoverable.
std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const Json& item : value) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

}  // namespace

// What start_job needs to launch a job. When the model has to be installed first, stage and
// command describe the installation, while next_stage and next_command hold the step the user
// asked for. preprocess and start_training fill it with designated initializers, which must follow
// the order of declaration, so moving a field can break both.
struct TrainingJobs::PhaseRequest {
  std::string stage{};
  std::string dataset_id{};
  std::string model_variant{};
  std::vector<std::string> command{};
  std::string job_id{};  // empty: a new one
  fs::path tensor_dir{};
  fs::path output_dir{};  // empty: none
  std::optional<std::vector<std::string>> expected_tensor_files{};
  std::optional<std::size_t> expected_audio_count{};
  std::string next_stage{};
  std::vector<std::string> next_command{};
};

// The common head of the preprocessing and the training command. Callers append their own options
// at the end, so the order here is the order the trainer sees.
std::vector<std::string> TrainingJobs::trainer_command(const std::string& model_variant) const {
  return {config_.base_python.string(),
          (config_.engine_dir / "train.py").string(),
          "--plain",
          "--yes",
          "fixed",
          "--checkpoint-dir",
          config_.training_checkpoint_dir.string(),
          "--model-variant",
          model_variant};
}

std::vector<std::string> TrainingJobs::installation_command(const std::string& variant) const {
  // The only variant with an installer. preprocess and start_training refuse other missing
  // variants before they get here, so this check covers a new caller.
  if (variant != "sft") throw conflict("Für das Modell '" + variant + "' ist keine automatische Installation hinterlegt.");
  const fs::path tool = config_.root / "tools" / "ensure_training_checkpoint";
  std::error_code error;
  if (!fs::is_regular_file(tool, error)) {
    throw service_unavailable("Der automatische ACE-Step-Modellinstaller fehlt in dieser ZivurErored-Version.");
  }
  return {config_.base_python.string(), tool.string(), "--variant", variant, "--checkpoint-dir",
          config_.training_checkpoint_dir.string()};
}

// Checks the dataset and the environment, then starts the preprocessing job. Everything that can
// be refused for the dataset or the preflight is refused before start_job, so such a refusal
// leaves no job record behind.
Json TrainingJobs::preprocess(const RequestContext& context, const std::string& dataset_id,
                              const std::string& model_variant, long long max_duration) {
  const fs::path dataset = training_dataset_dir(config_, context, dataset_id);
  const Json document = training_read_json(config_, dataset / "dataset.json", Json::object());
  const auto samples = document.is_object() ? document.find("samples") : document.end();
  // Guards against a file that is no object, a missing list and an empty one. The end iterator is
  // compared before samples is dereferenced, so the order of the conditions matters.
  if (!document.is_object() || samples == document.end() || samples->empty() || samples->is_null()) {
    throw bad_request("Der Trainingsdatensatz enthält keine Audiodateien.");
  }
  const std::vector<fs::path> audio = training_expected_audio(config_, dataset);
  if (audio.empty()) {
    throw bad_request(
        "Im Trainingsdatensatz wurden keine lesbaren Audiodateien gefunden. Bitte speichere die Audiodateien erneut "
        "im Bereich 'Lernen'.");
  }
  std::vector<std::string> expected;
  // The tensor is expected under the stem of its audio file: audio/001.wav gives 001.pt.
  // validate_preprocessing puts these names in a set, so 001.wav and 001.flac together count as
  // one expected tensor.
  for (const fs::path& file : audio) expected.push_back(file.stem().string() + ".pt");

  fs::create_directories(config_.training_checkpoint_dir);
  training_hand_over(config_, config_.training_checkpoint_dir);
  const Json preflight = training_preflight(config_);
  // A preflight answer without "ready" counts as not ready. The joined reasons are cut by code
  // points, so no character is split.
  if (!preflight.value("ready", false)) {
    throw service_unavailable(
        cut_code_points("Vorverarbeitung ist noch nicht möglich: " + join(preflight.at("reasons"), " "), REASONS_CHARS));
  }

  const fs::path tensors = dataset / "tensors";
  const fs::path run_output = dataset / "preprocess-run-output";
  training_create_folder(config_, tensors);
  training_create_folder(config_, run_output);
  std::vector<std::string> command = trainer_command(model_variant);
  command.insert(command.end(), {"--dataset-dir",
                                            tensors.string(),
                                            "--output-dir",
                                            run_output.string(),
                                            "--preprocess",
                                            "--audio-dir",
                                            (dataset / "audio").string(),
                                            "--dataset-json",
                                            (dataset / "dataset.json").string(),
                                            "--tensor-output",
                                            tensors.string(),
                                            "--max-duration",
                                            std::to_string(max_duration)});

  PhaseRequest request{.stage = std::string(STAGE_PREPROCESSING),
                       .dataset_id = dataset_id,
                       .model_variant = model_variant,
                       .command = command,
                       .tensor_dir = tensors,
                       .expected_tensor_files = expected,
                       .expected_audio_count = audio.size()};
  const auto variants = preflight.find("variants");
  const bool installed = variants != preflight.end() && variants->value(model_variant, false);
  // A variant that the preflight does not list counts as missing. For "sft" the job then begins
  // with the installation, and the complete preprocessing command travels along as next_command
  // for finish_phase to start.
  if (!installed) {
    if (model_variant != "sft") {
      throw conflict("Das ACE-Step-Modell '" + model_variant + "' ist im Checkpoint-Ordner nicht installiert.");
    }
    request.stage = std::string(STAGE_INSTALLATION);
    request.command = installation_command(model_variant);
    request.next_stage = std::string(STAGE_PREPROCESSING);
    request.next_command = command;
  }
  return start_job(context, std::move(request));
}

Json TrainingJobs::start_training(const RequestContext& context, const LoraSettings& settings) {
  const fs::path dataset = training_dataset_dir(config_, context, settings.dataset_id);
  // Looks at the tensors on disk, not at the result of an earlier job, so a partly successful
  // preprocessing run is enough to train.
  if (training_final_tensor_files(dataset).empty()) {
    throw conflict(
        "Bitte den Datensatz zuerst vorverarbeiten. Es werden fertige Tensor-Dateien benötigt; temporäre .tmp.pt-"
        "Dateien reichen nicht aus.");
  }
  fs::create_directories(config_.training_checkpoint_dir);
  training_hand_over(config_, config_.training_checkpoint_dir);
  const Json preflight = training_preflight(config_);
  if (!preflight.value("ready", false)) {
    throw service_unavailable(
        cut_code_points("LoRA-Training ist noch nicht möglich: " + join(preflight.at("reasons"), " "), REASONS_CHARS));
  }

  const Json document = training_read_json(config_, dataset / "dataset.json", Json::object());
  const std::string name = document.is_object() && document.contains("metadata")
                               ? text_of(document["metadata"], "name")
                               : std::string();
  // Chosen here rather than in start_job because the output folder lies inside the job's folder
  // and its path is already part of the command. start_job still checks the form of the id.
  const std::string job_id = random_hex(8);
  const fs::path tensors = dataset / "tensors";
  // A dataset without a name uses its id. The folder itself is created in start_job, after the job
  // folder above it exists.
  const fs::path output = training_profile_root(config_, context) / "jobs" / job_id / "output" /
                          output_folder_name(name.empty() ? settings.dataset_id : name, settings.dataset_id);
  std::vector<std::string> command = trainer_command(settings.model_variant);
  command.insert(command.end(), {"--adapter-type",
                                            "lora",
                                            "--dataset-dir",
                                            tensors.string(),
                                            "--output-dir",
                                            output.string(),
                                            "--epochs",
                                            std::to_string(settings.epochs),
                                            "--lr",
                                            training_learning_rate_text(settings.learning_rate),
                                            "--rank",
                                            std::to_string(settings.rank),
                                            "--alpha",
                                            std::to_string(settings.alpha),
                                            "--batch-size",
                                            "1",
                                            "--gradient-accumulation",
                                            std::to_string(settings.gradient_accumulation),
                                            "--save-every",
                                            "5",
                                            "--log-every",
                                            "1"});
  PhaseRequest request{.stage = std::string(STAGE_TRAINING),
                       .dataset_id = settings.dataset_id,
                       .model_variant = settings.model_variant,
                       .command = command,
                       .job_id = job_id,
                       .tensor_dir = tensors,
                       .output_dir = output};
  const auto variants = preflight.find("variants");
  const bool installed = variants != preflight.end() && variants->value(settings.model_variant, false);
  if (!installed) {
    if (settings.model_variant != "sft") {
      throw conflict("Das ACE-Step-Modell '" + settings.model_variant + "' ist im Checkpoint-Ordner nicht installiert.");
    }
    request.stage = std::string(STAGE_INSTALLATION);
    request.command = installation_command(settings.model_variant);
    request.next_stage = std::string(STAGE_TRAINING);
    request.next_command = command;
  }
  return start_job(context, std::move(request));
}

// Claims the single job slot, creates the folder and the record, and spawns the first phase. lock_
// is held from the check for a running job to the start of the watcher, so two requests at the
// same time cannot both find the slot free.
Json TrainingJobs::start_job(const RequestContext& context, PhaseRequest request) {
  const RuntimePrefix prefix = training_runtime_command_prefix(config_);
  if (prefix.error) throw service_unavailable(*prefix.error);
  const fs::path profile_root = training_profile_root(config_, context);
  const TrainingFolder jobs = TrainingFolder::open(config_, profile_root / "jobs", true);
  // Comes after the open call, so a jobs folder created just now is handed over too.
  training_hand_over_tree(config_, profile_root);

  std::lock_guard guard(lock_);
  // Marks a job whose process has vanished as interrupted first; otherwise a stale "running" would
  // block new jobs. The newest job counts whichever profile owns it.
  const Json active = refresh_active_locked();
  if (active.is_object()) {
    const std::string status = text_of(active, "status");
    // A job between two phases is "starting" while its process lives; a "starting" left by a
    // crash has no live process and blocks nothing.
    if (is_active_status(status) || (status == "starting" && is_alive_locked(active))) {
      throw conflict(std::string(ALREADY_RUNNING_TEXT));
    }
  }
  const std::string job_id = request.job_id.empty() ? random_hex(8) : request.job_id;
  if (!is_training_id(job_id)) throw bad_request("Ungültige Trainingsjob-ID.");
  const fs::path job_dir = profile_root / "jobs" / job_id;
  // Relative to the opened jobs folder, so the path is not resolved again from the root. An
  // existing folder makes this fail, which keeps a job from writing into the folder of another.
  if (::mkdirat(jobs.fd(), job_id.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "Der Ordner des Trainingsjobs kann nicht angelegt werden: " + job_dir.string());
  }
  training_hand_over(config_, job_dir);
  if (!request.output_dir.empty()) training_create_folder(config_, request.output_dir);

  const std::string now = now_iso();
  Json state{{"job_id", job_id},
             {"profile_key", training_profile_key(context)},
             {"stage", request.stage},
             {"dataset_id", request.dataset_id},
             {"model_variant", request.model_variant},
             {"status", "starting"},
             {"message", start_message(request.stage)},
             {"started_at", now},
             {"updated_at", now},
             {"log_file", (job_dir / LOG_NAME).string()},
             {"tensor_dir", request.tensor_dir.string()},
             {"output_dir", request.output_dir.string()},
             {"adapter_name", "ZivurErored-" + request.dataset_id.substr(0, 8) + "-" + request.model_variant}};
  if (request.expected_tensor_files) state["expected_tensor_files"] = *request.expected_tensor_files;
  if (request.expected_audio_count) state["expected_audio_count"] = *request.expected_audio_count;
  // Stored only as a pair: finish_phase can do nothing with a stage without its command, or the
  // other way round.
  if (!request.next_stage.empty() && !request.next_command.empty()) {
    state["next_stage"] = request.next_stage;
    state["next_command"] = request.next_command;
  }
  // Recorded before the spawn, so a failed start still leaves a job that can be shown, and
  // spawn_phase updates an existing row.
  record_locked(state);

  ProcessIdentity phase;
  try {
    phase = spawn_phase(state, job_dir, request.command);
  } catch (const std::exception& error) {
    const std::string message = std::string("Lernprozess konnte nicht gestartet werden: ") + error.what();
    state["status"] = "failed";
    state["message"] = message;
    state["finished_at"] = now_iso();
    record_locked(state);
    throw ApiError(500, message);
  }
  const auto self = shared_from_this();
  // The captured shared pointer keeps this object alive as long as the watcher runs. The watcher
  // needs lock_ for its first look, so it cannot judge the phase before start_job has returned.
  const bool watched = runner_.start("training-" + job_id.substr(0, 8), [self, job_id, job_dir, phase](std::stop_token stop) {
    self->watch(stop, job_id, job_dir, phase);
  });
  // The server is stopping: the detached phase runs on and the next server judges it.
  if (!watched) watched_.erase(job_id);
  return Json{{"ok", true},
              {"job_id", job_id},
              {"stage", request.stage},
              {"status", "running"},
              {"message", running_message(request.stage)}};
}

// Starts one phase, enters its process in watched_ and records it as running; used for the first
// phase and, from finish_phase, for the following one. It changes the caller's state in place, so
// a caller that catches an error goes on with that same document.
ProcessIdentity TrainingJobs::spawn_phase(Json& state, const fs::path& job_dir, const std::vector<std::string>& command) {
  const RuntimePrefix prefix = training_runtime_command_prefix(config_);
  if (prefix.error) throw std::runtime_error(*prefix.error);
  if (command.empty()) throw std::runtime_error("leerer Befehl");
  SpawnOptions options;
  options.argv = prefix.argv;
  // The runtime prefix may be empty. The check for an empty command above ensures that
  // argv.front() exists either way.
  options.argv.insert(options.argv.end(), command.begin(), command.end());
  options.executable = options.argv.front();
  options.working_dir = config_.engine_dir;
  options.env = training_environment(config_);
  // Inherited values are removed before the fixed ones are added, so each variable appears once
  // and the value 2 does not depend on which duplicate a program reads.
  std::erase_if(options.env, [](const std::string& entry) {
    return entry.starts_with("OMP_NUM_THREADS=") || entry.starts_with("MKL_NUM_THREADS=");
  });
  options.env.insert(options.env.end(), {"OMP_NUM_THREADS=2", "MKL_NUM_THREADS=2"});
  // The log is opened here, from the job's folder and never through a link the trainer of an
  // earlier phase may have left in its place, and handed to the child as its output.
  const Descriptor log(training_open_log(config_, TrainingFolder::open(config_, job_dir, false), LOG_NAME));
  options.output_fd = log.fd;
  // stop signals the negative pid, that is, the process group whose number equals the child's pid.
  // This only works when the child leads its own group, which a new session gives it.
  options.new_session = true;
  const ProcessIdentity child = spawn_process(options);
  watched_[text_of(state, "job_id")] = child;

  const std::string stage = text_of(state, "stage");
  state["pid"] = child.pid;
  // Zero means that the start time could not be read. The empty string stored instead fails the
  // number test in phase_of_locked, so a later server does not take the bare pid, which the system
  // may have reused, for this process.
  if (child.start_ticks != 0) {
    state["pid_start_ticks"] = child.start_ticks;
  } else {
    state["pid_start_ticks"] = "";
  }
  state["status"] = "running";
  state["message"] = running_message(stage);
  state["updated_at"] = now_iso();
  record_locked(state);
  return child;
}

// Polls one job until its last phase has ended, taking the lock anew for each round and sleeping
// without it. A job with an installation step stays in this loop: phase is replaced by the next
// process and the wait begins again.
void TrainingJobs::watch(std::stop_token stop, std::string job_id, fs::path job_dir, ProcessIdentity phase) {
  // The leader's exit code, once it is reaped; the phase ends when its whole group has.
  bool reaped = false;
  int code = -1;
  while (true) {
    {
      std::lock_guard guard(lock_);
      // Reaping and the final writes happen under one hold of the lock, so no reader sees the
      // phase gone before its end is recorded.
      if (!reaped) {
        const std::optional<int> exit = poll_exit(phase.pid);
        // Reaped elsewhere: nothing to wait for any more.
        reaped = exit.has_value() || !process_start_ticks(phase.pid);
        // Kept while the rest of the group runs on, since this block is skipped once the leader is
        // reaped. A leader that exits with 0 long before its children is still judged by that 0; a
        // code nobody could read stays -1 and ends as failed.
        code = exit.value_or(-1);
      }
      // The wrapper that started the trainer may end (or be killed) while the trainer runs on in
      // its group: the phase lasts as long as the group.
      if (reaped && !process_group_alive(phase)) {
        const auto next = finish_phase(job_id, job_dir, code);
        if (!next) {
          watched_.erase(job_id);
          return;
        }
        // The new process needs its own exit code, so reaped starts over. The end of a phase is
        // handled before the stop request is looked at, so a phase that is already over is still
        // recorded during shutdown.
        phase = *next;
        reaped = false;
        continue;
      }
      if (stop.stop_requested()) {
        // The server stops; the detached phase runs on and is judged by the next server.
        watched_.erase(job_id);
        return;
      }
    }
    std::this_thread::sleep_for(WATCH_INTERVAL);
  }
}

// Judges an ended phase and returns the process of the next one, or nothing when the job is over.
// If recording fails, it also returns nothing: watch then drops the job from watched_, and the
// next refresh_active_locked finds a "running" record without a live process and marks it
// interrupted.
std::optional<ProcessIdentity> TrainingJobs::finish_phase(const std::string& job_id, const fs::path& job_dir,
                                                          int return_code) {
  try {
    // Read again from the database, because stop may have changed the status to "stopping" since
    // the phase was started.
    Json state = load_job(job_id);
    if (!state.is_object()) throw std::runtime_error("kein Eintrag in der Datenbank");
    const TrainingFolder job = TrainingFolder::open(config_, job_dir, false);
    state["return_code"] = return_code;
    state["finished_at"] = now_iso();
    const std::string status = text_of(state, "status");
    const std::string stage = text_of(state, "stage");
    const std::string variant = text_of(state, "model_variant");

    // Tested before the exit code: a process ended by a signal reports no success, yet a requested
    // stop is to read as cancelled, not failed. It also keeps a stopped installation from starting
    // its next phase.
    if (status == "stopping") {
      state["status"] = "cancelled";
      state["message"] = CANCELLED_TEXT;
    } else if (return_code == 0 && stage == STAGE_INSTALLATION) {
      const std::string next_stage = text_of(state, "next_stage");
      const std::vector<std::string> next_command =
          state.contains("next_command") ? string_list(state["next_command"]) : std::vector<std::string>{};
      // An exit code of 0 from the downloader is not taken as proof; the checkpoint folder itself
      // must hold the model before the next step starts.
      if (!training_variant_checkpoint_exists(config_, variant)) {
        state["status"] = "failed";
        state["message"] = "Der Downloader wurde beendet, aber das ACE-Step-Modell '" + variant +
                           "' ist nicht vollständig vorhanden. Bitte Protokoll prüfen.";
      } else if ((next_stage != STAGE_PREPROCESSING && next_stage != STAGE_TRAINING) || next_command.empty()) {
        state["status"] = "failed";
        state["message"] =
            "Das Modell wurde installiert, aber der nächste Lernschritt konnte nicht wiederhergestellt werden. Bitte "
            "Vorverarbeitung erneut starten.";
      } else {
        state["stage"] = next_stage;
        state["status"] = "starting";
        state["message"] = "SFT-Modell erfolgreich installiert. Der Lernvorgang wird automatisch fortgesetzt …";
        // Removed before the record is saved, so a job in its second phase no longer announces a
        // step to come.
        state.erase("next_stage");
        state.erase("next_command");
        state["model_installed_at"] = now_iso();
        record_locked(state);
        try {
          // spawn_phase replaces the ended process in watched_ under the same job id, so the job
          // counts as alive throughout. The return skips the final writes below, which belong to a
          // job that is over.
          return spawn_phase(state, job_dir, next_command);
        } catch (const std::exception& error) {
          state["status"] = "failed";
          state["message"] =
              std::string("SFT wurde installiert, aber der anschließende Lernschritt konnte nicht gestartet werden: ") +
              error.what();
          state["finished_at"] = now_iso();
        }
      }
    } else if (return_code == 0 && stage == STAGE_PREPROCESSING) {
      validate_preprocessing(state, job);
    } else if (return_code == 0 && stage == STAGE_TRAINING) {
      // For training, too, the files decide: exit code 0 without both adapter files is recorded as
      // failed.
      if (adapter_complete(fs::path(text_of(state, "output_dir")))) {
        state["status"] = "succeeded";
        state["message"] = "LoRA-Training abgeschlossen. Der Adapter liegt im Ordner final.";
      } else {
        state["status"] = "failed";
        state["message"] = "Training endete ohne vollständigen final/LoRA-Adapter. Protokoll prüfen.";
      }
    } else {
      state["status"] = "failed";
      state["message"] = "Lernprozess mit Exitcode " + std::to_string(return_code) + " beendet. Protokoll prüfen.";
      const std::string tail = training_log_tail(LOG_NAME, ERROR_TAIL_LINES, ERROR_TAIL_CHARS, job.fd());
      if (!tail.empty()) state["error_tail"] = tail;
    }
    state["log_tail"] = training_log_tail(LOG_NAME, LOG_TAIL_LINES, LOG_TAIL_CHARS, job.fd());
    state["updated_at"] = now_iso();
    // Saved before it is published, because publish_locked asks the database which job is the
    // newest.
    save_job(state);
    publish_locked(state);
    log_info("Trainingsjob " + job_id + " beendet: " + text_of(state, "status"));
  } catch (const std::exception& error) {
    // The log stays the record of what happened; the watcher must not take the server down.
    log_error("Trainingsjob " + job_id + " konnte nicht abgeschlossen werden: " + error.what());
  } catch (...) {
    log_error("Trainingsjob " + job_id + " konnte nicht abgeschlossen werden.");
  }
  return std::nullopt;
}

// The process this server started for the job, as its own record names it.
std::optional<ProcessIdentity> TrainingJobs::phase_of_locked(const Json& job) const {
  // The entry in watched_ comes first, since it holds the identity even when no start time could
  // be recorded. The stored pid serves for jobs started by an earlier server and counts only
  // together with its start ticks.
  if (const auto watched = watched_.find(text_of(job, "job_id")); watched != watched_.end()) return watched->second;
  const auto pid = job.find("pid");
  const auto ticks = job.find("pid_start_ticks");
  if (pid == job.end() || !pid->is_number_integer() || ticks == job.end() || !ticks->is_number_unsigned()) {
    return std::nullopt;
  }
  const long long value = pid->get<long long>();
  // stop negates this number for kill: 0 would address the server's own group and 1 would become
  // -1, which means every process it may signal. The upper limit prevents a wrong value after
  // narrowing to pid_t.
  if (value <= 1 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return ProcessIdentity{static_cast<pid_t>(value), ticks->get<std::uint64_t>()};
}

bool TrainingJobs::is_alive_locked(const Json& job) const {
  // A watched phase lives until its watcher has recorded its end.
  if (watched_.contains(text_of(job, "job_id"))) return true;
  const auto phase = phase_of_locked(job);
  return phase && process_group_alive(*phase);
}

// Returns the newest job, or null without one, after correcting a record whose process is gone.
// This is how a job that ended while no server watched it leaves "running" or "stopping"; its
// result is not judged afterwards, it becomes "interrupted".
Json TrainingJobs::refresh_active_locked() {
  Json active = latest_job();
  if (!active.is_object()) return nullptr;
  if (!is_active_status(text_of(active, "status")) || is_alive_locked(active)) return active;
  const std::string now = now_iso();
  const auto mark = [&](Json& job) {
    job["status"] = "interrupted";
    job["message"] = INTERRUPTED_TEXT;
    job["finished_at"] = now;
    job["updated_at"] = now;
  };
  mark(active);
  save_job(active);
  publish_locked(active);
  return active;
}

void TrainingJobs::record_locked(const Json& state) {
  save_job(state);
  publish_locked(state);
}

void TrainingJobs::publish_locked(const Json& state) {
  // Copies for people and tools that look into the tree; the server never reads them back.
  try {
    // Both writes are allowed to fail with a warning, since the database already holds the state
    // and a missing copy must not end a job.
    if (const auto path = state_path_of(config_, state)) training_write_json(config_, *path, state);
    // The shared file shows the newest job only, so a late update of an older job changes that
    // job's own copy but not this one.
    if (text_of(latest_job(), "job_id") == text_of(state, "job_id")) {
      training_write_json(config_, config_.training_active_state, state);
    }
  } catch (const std::exception& error) {
    log_warning("Trainingsjob " + text_of(state, "job_id") + ": Statusdatei nicht geschrieben: " + error.what());
  }
}

void TrainingJobs::save_job(const Json& state) {
  with_db(config_.db_path, RequestContext{}, [&](Db& db) {
    // An update changes only the state column. The row keeps its seq, so saving an older job again
    // does not make it the newest for latest_job.
    db.execute(
        "INSERT INTO training_jobs (job_id, profile_key, state) VALUES (?, ?, ?) "
        "ON CONFLICT (job_id) DO UPDATE SET state = excluded.state",
        {text_of(state, "job_id"), text_of(state, "profile_key"),
         state.dump(-1, ' ', false, Json::error_handler_t::replace)});
  });
}

Json TrainingJobs::load_job(const std::string& job_id) const {
  Db db = Db::read(config_.db_path, RequestContext{});
  const auto rows = db.query("SELECT state FROM training_jobs WHERE job_id = ?", {job_id});
  if (rows.empty()) return nullptr;
  // Parsing without exceptions gives a discarded value for broken text. That is no object, so
  // callers see the same null as for a missing row.
  Json state = Json::parse(rows.front().text("state"), nullptr, false);
  return state.is_object() ? state : Json(nullptr);
}

// The newest job by seq across all profiles, which is what makes the job slot one for the whole
// server.
Json TrainingJobs::latest_job() const {
  Db db = Db::read(config_.db_path, RequestContext{});
  const auto rows = db.query("SELECT state FROM training_jobs ORDER BY seq DESC LIMIT 1");
  if (rows.empty()) return nullptr;
  Json state = Json::parse(rows.front().text("state"), nullptr, false);
  return state.is_object() ? state : Json(nullptr);
}

// Finds the folder through the keys in the job document, not through the profile of a request, and
// reads the log from the opened folder. Invalid keys or a folder that cannot be opened give empty
// text.
std::string TrainingJobs::log_tail(const Json& job, std::size_t lines, std::size_t chars) const {
  const auto state_path = state_path_of(config_, job);
  if (!state_path) return {};
  try {
    return training_log_tail(LOG_NAME, lines, chars, TrainingFolder::open(config_, state_path->parent_path(), false).fd());
  } catch (const std::system_error&) {
    return {};
  }
}

Json TrainingJobs::active_job() {
  std::lock_guard guard(lock_);
  return refresh_active_locked();
}

// Asks the running job of this profile to end and returns without waiting. The watcher later
// records "cancelled"; without a watcher, as after a restart, refresh_active_locked records
// "interrupted" once the group is gone.
Json TrainingJobs::stop(const RequestContext& context) {
  std::lock_guard guard(lock_);
  Json active = refresh_active_locked();
  const std::string status = text_of(active, "status");
  if (!active.is_object() || text_of(active, "profile_key") != training_profile_key(context) ||
      !is_active_status(status)) {
    throw conflict("Es läuft kein eigener Trainingsjob.");
  }
  // Only the group of a process this server started, and only while that group still lives: the
  // leader identified by its start time, or members of its group once it has ended.
  const auto phase = phase_of_locked(active);
  if (!phase || !process_group_alive(*phase)) throw conflict("Der Trainingsprozess ist bereits beendet.");
  const pid_t group = phase->pid;
  const std::time_t now = std::time(nullptr);
  const auto first_stop = active.find("stop_requested_epoch");
  // Counted from the first request, whose time is kept in the record and so survives a restart.
  // With a first stop at second 1000, another at 1030 sends SIGTERM again, and one at 1060 or
  // later sends SIGKILL. Nothing escalates without a further call.
  const bool overdue = status == "stopping" && first_stop != active.end() && first_stop->is_number_integer() &&
                       now - first_stop->get<std::time_t>() >= KILL_AFTER_SECONDS;
  const int signal = overdue ? SIGKILL : SIGTERM;
  // A group that has vanished meanwhile needs no signal.
  if (::kill(-group, signal) != 0 && errno != ESRCH) {
    throw std::system_error(errno, std::generic_category(), "Signal an den Trainingsprozess fehlgeschlagen");
  }
  if (overdue) log_warning("Trainingsjob " + text_of(active, "job_id") + " reagiert nicht auf SIGTERM; Gruppe beendet.");
  const auto mark = [&](Json& job) {
    job["status"] = "stopping";
    job["message"] = STOPPING_TEXT;
    job["updated_at"] = now_iso();
    // Set only once: renewing it with each request would push the time for SIGKILL further away
    // each time.
    if (!job.contains("stop_requested_epoch")) job["stop_requested_epoch"] = now;
  };
  mark(active);
  save_job(active);
  publish_locked(active);
  return Json{{"ok", true}, {"message", STOP_ANSWER_TEXT}};
}

}  // namespace studio
