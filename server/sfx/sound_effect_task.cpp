/*
 * Turns a sound-effect request into a queued task row and a background run that ends in a library
 * entry or a recorded failure. The start function copies the request into a SoundEffectJob,
 * commits the row and hands the job to the JobRunner; the run then checks the installation, drives
 * the worker process and stores its WAV. While the worker runs, its output is fed to a
 * WorkerOutput, whose reports become updates of the task row. The steps of the run signal failure
 * by throwing, and one catch in run_sound_effect_task turns the exception into the failed state.
 */
#include "sfx/sound_effect_task.h"

#include "audio/render.h"
#include "components/component_status.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/log.h"
#include "core/text.h"
#include "generation/engine_form.h"
#include "jobs/task_state.h"
#include "library/stored_file.h"
#include "proc/process.h"
#include "sfx/worker_protocol.h"

#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>
#include <system_error>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view COMPONENT_LABEL = "MOSS SoundEffect";
constexpr std::string_view COMPONENT_INSTALLER = "install_sfx_worker.sh";
constexpr std::string_view WORKER_MISSING_TEXT =
    "Die Worker-Datei der Soundeffekt-Engine fehlt. Bitte ZivurErored reparieren.";
constexpr std::string_view STARTING_TEXT = "Separate Soundeffekt-Engine wird gestartet …";
constexpr std::string_view NO_AUDIO_TEXT = "Die Soundeffekt-Engine hat keine gültige Audiodatei geliefert.";
constexpr std::string_view CONVERTING_TEXT = "Soundeffekt wird in das Zielformat geschrieben …";
constexpr std::string_view FFMPEG_MISSING_TEXT =
    "FFmpeg fehlt; der Soundeffekt kann nicht in das gewählte Audioformat umgewandelt werden.";
constexpr std::string_view DONE_TEXT = "Isolierter Soundeffekt ist fertig.";
constexpr std::string_view FAILED_TEXT = "Soundeffekt-Generierung fehlgeschlagen.";
constexpr std::string_view SERVER_STOPPING_TEXT =
    "Der Studio-Server wurde beendet; die Soundeffekt-Engine wurde abgebrochen.";

// The protocol tests expect 5 to 95 for PROGRESS lines and 96 for the writing stage. Starting at 2
// and converting at 97 lie outside that span, so the bar does not fall back when the worker takes
// over or hands back.
constexpr int STARTING_PROGRESS = 2;
constexpr int CONVERTING_PROGRESS = 97;
constexpr std::size_t ERROR_LINES = 12;
// A smaller file counts as no audio at all: 1023 bytes are refused, 1024 pass. Only the size is
// tested here, not the content.
constexpr std::uintmax_t MIN_WAV_BYTES = 1024;

// A reason the run ends without an effect; what() is the German text the task records.
class SoundEffectFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Callers rely on this never returning: they put no return or else behind it, and code after a
// call may assume that the tested condition did not hold.
[[noreturn]] void fail(std::string text) { throw SoundEffectFailure(text); }

// A file of the run that must not outlive it unless it became the library entry.
class RunFile {
 public:
  explicit RunFile(fs::path path) : path_(std::move(path)) {}
  // The error_code overload is needed because destructors are noexcept by default, so a throwing
  // remove would terminate the server. A file that was never written is no error either.
  ~RunFile() {
    if (kept_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // With two copies, the first to be destroyed would delete the file while the other still uses
  // it. Deleting the copy operations also leaves the class without a move.
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// A path that cannot be examined, for instance for lack of permission, counts as absent instead of
// throwing.
bool exists_quietly(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Whole minutes are given as minutes, everything else as seconds: 60 gives "1 Minute", 300 gives
// "5 Minuten", 90 gives "90 Sekunden".
std::string time_limit_text(std::chrono::seconds limit) {
  const auto seconds = limit.count();
  if (seconds % 60 == 0) {
    const auto minutes = seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
  }
  return std::to_string(seconds) + (seconds == 1 ? " Sekunde" : " Sekunden");
}

// The server's environment with `name` set to `value`, replacing an inherited value.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The "=" belongs to the prefix so that setting PATH does not also remove PATHEXT.
  const std::string prefix = name + "=";
  std::erase_if(env, [&prefix](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + value);
}

std::uint32_t random_seed() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

// Refuses the run when the MOSS environment is not usable, with the component's own state text.
void check_component(const Config& config) {
  // Both files are required, so an interpreter without the ready marker still counts as not
  // usable. The install state is looked up only when one of them is absent, to word the refusal.
  if (exists_quietly(config.sfx_python) && exists_quietly(config.sfx_ready_marker)) return;
  const ComponentState state = component_install_state(config.sfx_status_file, config.sfx_install_lock, false,
                                                       COMPONENT_INSTALLER, COMPONENT_LABEL);
  if (state.state == "installing") fail("MOSS wird eingerichtet: " + state.message);
  fail("MOSS SoundEffect ist nicht einsatzbereit. " + (state.error.empty() ? state.message : state.error) +
       " Die Musikgenerierung ist davon unabhängig. Details stehen in moss-install.log.");
}

// Runs the worker to its end, following its report lines. Returns what it said.
std::string render_with_worker(const Config& config, const SoundEffectJob& job, const fs::path& wav,
                               std::stop_token stop, WorkerOutput& output) {
  SpawnOptions options;
  options.executable = config.sfx_python;
  // The description goes as one "--prompt=" word, so that a text starting with "-" can never be
  // read as an option of its own.
  options.argv = {config.sfx_python.string(),
                  "-u",
                  config.sfx_worker.string(),
                  "--prompt=" + job.description,
                  "--duration",
                  form_number(job.duration),
                  "--output",
                  wav.string(),
                  "--seed",
                  std::to_string(job.seed),
                  "--language",
                  job.prompt_language};
  options.working_dir = config.root;
  // The overrides below change only this list for the child; the server's own environment stays as
  // it is.
  options.env = current_environment();
  set_variable(options.env, "TORCHDYNAMO_DISABLE", "1");
  set_variable(options.env, "TOKENIZERS_PARALLELISM", "false");
  set_variable(options.env, "HSA_ENABLE_DXG_DETECTION", "1");
  set_variable(options.env, "HSA_OVERRIDE_GFX_VERSION", "11.0.0");
  // A worker that outlived the server would hold the GPU, without a limit, beside the next jobs.
  options.ends_with_parent = true;

  // Declared outside the try block because the outcome is evaluated after it. Only
  // std::system_error is reworded as a failed start; other exceptions travel on to
  // run_sound_effect_task.
  StreamedRun run;
  try {
    run = run_streamed(
        options, config.sfx_worker_time_limit, true,
        [&output](OutputStream, std::string_view bytes) { output.feed(bytes); },
        [&stop] { return stop.stop_requested(); });
  } catch (const std::system_error& error) {
    fail(std::string("Die Soundeffekt-Engine konnte nicht gestartet werden: ") + error.what());
  }
  // Must come before the checks below: a worker that dies in mid-line leaves its last words
  // unterminated, and they would be missing from the error text otherwise.
  output.finish();
  // The order of the three checks matters. A worker killed because of a stop or the time limit can
  // also show a nonzero exit code, and testing that first would hide the real reason behind its
  // last output lines.
  if (run.stopped) fail(std::string(SERVER_STOPPING_TEXT));
  if (run.timed_out) {
    fail("Die Soundeffekt-Engine hat das Zeitlimit von " + time_limit_text(config.sfx_worker_time_limit) +
         " überschritten und wurde beendet. Bitte erneut versuchen oder ZivurErored neu starten.");
  }
  if (run.return_code != 0) {
    // The retained lines become the error text, oldest first and joined by line feeds, so that the
    // end of a traceback reaches the user. A worker that left no such lines is described by its
    // exit code alone.
    const std::vector<std::string> lines = output.last_lines(ERROR_LINES);
    if (lines.empty()) fail("SFX-Worker wurde mit Exitcode " + std::to_string(run.return_code) + " beendet.");
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    fail(text);
  }
  return output.prompt_english();
}

// Checks the WAV, converts it, inserts the song row and publishes the file, in that order. A throw
// from any step before the last one leaves the song file unpublished.
void store_effect(const Config& config, const SoundEffectJob& job, const fs::path& wav,
                  const std::string& prompt_english) {
  // Exit code 0 is not taken as proof of a result: a missing file sets size_error and is refused
  // like one that is too small.
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(wav, size_error);
  if (size_error || size < MIN_WAV_BYTES) fail(std::string(NO_AUDIO_TEXT));

  // One id names both the row and the file, so an "mp3" effect is stored as the id followed by
  // ".mp3".
  const std::string song_id = new_id();
  const std::string file_name = song_id + "." + job.audio_format;
  set_task_state(config.db_path, job.task_id, {.progress = CONVERTING_PROGRESS, .message = std::string(CONVERTING_TEXT)});
  PendingFile song_file(config.music_dir, file_name);
  try {
    // A false result is treated as FFmpeg being absent. The worker's WAV can then still serve a
    // "wav" request as a plain copy, which keeps the worker's own length; other formats need the
    // conversion and fail.
    if (!trim_audio(wav, song_file.path(), job.audio_format, job.duration)) {
      if (job.audio_format != "wav") fail(std::string(FFMPEG_MISSING_TEXT));
      fs::copy_file(wav, song_file.path(), fs::copy_options::overwrite_existing);
    }
  } catch (const RenderError& error) {
    // Rethrown as a SoundEffectFailure so that the run records the text without logging it as
    // unexpected.
    fail(error.what());
  }

  const Json metadata{{"generator", "MOSS-SoundEffect-v2.0"},
                      {"engine", "moss_soundeffect_v2"},
                      {"isolated_sound_effect", true},
                      {"duration_seconds", job.duration},
                      {"sample_rate", 48000},
                      {"channels", 1},
                      {"seed", job.seed},
                      {"prompt_language", job.prompt_language},
                      {"prompt_english", prompt_english.empty() ? job.description : prompt_english},
                      {"music_generation_engine_used", false}};
  // The entry belongs to the task's owner, whoever is signed in by now.
  with_db(config.db_path, RequestContext{job.owner_user_id}, [&](Db& db) {
    // The replace handler makes dump substitute invalid UTF-8 in the metadata. By default it would
    // throw, and a finished effect would be lost at this late step.
    db.execute("INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
               "metadata_json, owner_user_id, favorite, kind, parent_song_id) "
               "VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?, 0, 'sound_effect', NULL)",
               {song_id, job.task_id, job.title, job.description, file_name, job.audio_format, now_iso(),
                metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), job.owner_user_id});
  });
  // Comes after the insert, so a failed insert never leads to a published file without a row.
  song_file.publish();
}

}  // namespace

Json start_sound_effect_task(const Config& config, JobRunner& jobs, const GenerateRequest& request,
                             const RequestContext& context) {
  // The background run receives its own copy of this job, but config only by reference, so config
  // must outlive the runs.
  SoundEffectJob job;
  job.task_id = new_id();
  // A prompt of blanks counts as missing: with "  " as prompt and "Regen " as description the job
  // gets "Regen".
  job.description = trim(!trim(request.prompt).empty() ? request.prompt : request.description);
  job.title = trim(request.title);
  if (job.title.empty()) job.title = SFX_DEFAULT_TITLE;
  job.duration = request.effect_duration;
  job.audio_format = request.audio_format;
  // A given seed counts only when random seeds are switched off, and 0 is then a valid choice. The
  // seed used is also stored in the song's metadata.
  job.seed = !request.use_random_seed && request.seed ? static_cast<std::uint32_t>(*request.seed) : random_seed();
  job.prompt_language = request.effect_prompt_language;
  job.owner_user_id = context.user_id;

  with_db(config.db_path, context, [&](Db& db) {
    db.execute("INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
               "owner_user_id, output_kind, operation, effect_duration, engine, progress, progress_message) "
               "VALUES (?, ?, 'queued', ?, ?, '', ?, ?, ?, 'sound_effect', 'sound_effect', ?, 'moss_sfx', 0, ?)",
               {job.task_id, "moss:" + job.task_id, job.title, job.description, job.audio_format, now_iso(),
                job.owner_user_id, job.duration, SFX_QUEUED_TEXT});
  });
  // The row is committed: the run may read and change it from now on.
  if (!jobs.start("Soundeffekt " + job.task_id,
                  [&config, job](std::stop_token stop) { run_sound_effect_task(config, job, stop); })) {
    // The runner did not take the job, so no run exists that could ever move the row out of
    // "queued"; it is failed here instead.
    set_task_state(config.db_path, job.task_id,
                   {.status = "failed", .progress = 0, .message = std::string(FAILED_TEXT),
                    .error = std::string(SERVER_STOPPING_TEXT)});
  }
  return Json{{"task_id", job.task_id},     {"status", "queued"},  {"operation", "sound_effect"},
              {"output_kind", "sound_effect"}, {"engine", "moss_sfx"}, {"isolated", true},
              {"queue_position", 1}};
}

void run_sound_effect_task(const Config& config, const SoundEffectJob& job, std::stop_token stop) {
  // Named after the task so that runs do not share a file. It stands outside the try block and is
  // therefore removed on success and failure alike, after the final state has been written.
  RunFile wav(config.work_dir / (job.task_id + std::string(SOUND_EFFECT_WAV_SUFFIX)));
  try {
    fs::create_directories(config.work_dir);
    check_component(config);
    // Tested separately from the component because the remedy differs: here the application needs
    // repair, not the MOSS environment.
    if (!exists_quietly(config.sfx_worker)) fail(std::string(WORKER_MISSING_TEXT));
    // Set only after the checks, so a refused task goes straight from "queued" to "failed".
    set_task_state(config.db_path, job.task_id,
                   {.status = "running", .progress = STARTING_PROGRESS, .message = std::string(STARTING_TEXT)});
    // Called from within feed and finish, thus while render_with_worker is still busy. The
    // captured references stay valid because config and job outlive output.
    WorkerOutput output([&config, &job](const WorkerReport& report) {
      set_task_state(config.db_path, job.task_id, {.progress = report.progress, .message = report.message});
    });
    const std::string prompt_english = render_with_worker(config, job, wav.path(), stop, output);
    store_effect(config, job, wav.path(), prompt_english);
    // Written last, so that whoever sees "succeeded" can count on the song row and the published
    // file.
    set_task_state(config.db_path, job.task_id,
                   {.status = "succeeded", .progress = 100, .message = std::string(DONE_TEXT)});
  } catch (const std::exception& error) {
    // Failures raised through fail are expected outcomes and go to the task row only; any other
    // exception is logged as well.
    if (dynamic_cast<const SoundEffectFailure*>(&error) == nullptr) {
      log_error("Soundeffekt " + job.task_id + " unerwartet abgebrochen: " + error.what());
    }
    set_task_state(config.db_path, job.task_id,
                   {.status = "failed", .progress = 0, .message = std::string(FAILED_TEXT), .error = error.what()});
  }
}

}  // namespace studio
