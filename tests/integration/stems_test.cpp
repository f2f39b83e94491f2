// Demucs separation with a stand-in runner (tests/standin_demucs) that writes its stems with the
// real FFmpeg: the vocal effect on the AI voice of a generated song, from the generation request
// through task polling, and the stems download over real HTTP. The component's interpreter is a
// fixed path in the product, so these run the routes in-process with the interpreter, its ready
// marker and the runner placed in a throw-away project root.

#include "auth/profiles.h"
#include "auth/request_guard.h"
#include "clients/ace_client.h"
#include "core/config.h"
#include "core/schema.h"
#include "generation/generation.h"
#include "generation/lyrics_preparation.h"
#include "http/router.h"
#include "http/test_server.h"
#include "jobs/job_runner.h"
#include "jobs/task_routes.h"
#include "library/library.h"
#include "status/status_routes.h"
#include "stems/separation.h"
#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The note that a stored song carries for whatever cause; the causes themselves are checked in the
// VocalEffect tests.
const std::string GENERIC_VOCAL_FX_ERROR = "Die Vocal-FX-Einrichtung ist fehlgeschlagen. Details stehen im vocal-fx-install.log.";

// A file that cannot be opened gives an empty string and no error. calls() and ends_soon() rely on
// this.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The owner's execute right is needed because the fake interpreter is started as a program, not
// handed to a shell.
void write_script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// FFmpeg's mean volume of an audio file in dB.
double mean_volume(const fs::path& file) {
  // volumedetect writes its result to stderr, hence the redirection before grep. The path stands
  // in single quotes, so it must not contain one itself.
  const std::string command =
      "ffmpeg -hide_banner -nostats -i '" + file.string() + "' -af volumedetect -f null - 2>&1 | grep mean_volume";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256] = {};
  const bool read = pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  const char* value = read ? std::strstr(buffer, "mean_volume:") : nullptr;
  // 12 is the length of "mean_volume:"; atof skips the blank and stops before "dB", so
  // "mean_volume: -31.5 dB" gives -31.5. A failed measurement gives 0, which cannot pass a check
  // for a quiet file.
  return value != nullptr ? std::atof(value + 12) : 0;
}

// True when the process ends (or is left a zombie, which only waits to be reaped) within 2 seconds.
bool ends_soon(int pid) {
  // 100 rounds of 20 ms make the 2 seconds.
  for (int i = 0; i < 100; ++i) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads "pid (name) state ...", and the name may contain brackets itself, so the
    // state is looked up behind the last one. No bracket at all means that the file is gone, and
    // the process with it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sorted because a directory iterator promises no order. Hidden files are listed too, which the
// checks for leftovers need; a missing folder throws.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The members of a ZIP held in memory, in archive order, with their contents.
std::vector<std::pair<std::string, std::string>> zip_members(const std::string& zip) {
  // Data that is not a readable ZIP gives an empty or shortened list instead of an error, so
  // callers check the number of members first.
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  std::vector<std::pair<std::string, std::string>> members;
  if (archive_read_open_memory(reader, zip.data(), zip.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      std::string content;
      char buffer[8192];
      la_ssize_t got = 0;
      while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(got));
      // The path belongs to the entry and is valid until the next header is read, so it is copied
      // here.
      members.emplace_back(archive_entry_pathname(entry), content);
    }
  }
  archive_read_free(reader);
  return members;
}

// Builds the server's services and routes inside the test process, with two signed-in users. The
// members are destroyed in reverse order, so the clients and the server end before the services
// and the configuration that the routes were given.
class Stems : public ::testing::Test {
 protected:
  Stems() {
    config_ = load_config(temp_ / "root", {{"ZIVURERORED_DATA_DIR", (temp_ / "data").string()},
                                           {"ZIVURERORED_LOG_DIR", (temp_ / "logs").string()},
                                           {"ACESTEP_API_URL", engine_.url()}});
    create_base_directories(config_);
    startup(config_);
    // The Vocal-FX component: an interpreter that runs the script it is given, its ready marker and
    // the stand-in runner in the project's tools folder.
    const fs::path environment = temp_ / "vocalfx";
    // These paths replace the configured ones before a service or route receives config_.
    config_.vocal_fx_python = environment / "bin" / "python";
    config_.vocal_fx_ready_marker = environment / ".zivurerored-vocal-fx-ready-v6";
    config_.vocal_fx_install_lock = environment / ".zivurerored-vocal-fx-installing";
    config_.vocal_fx_status_file = environment / ".zivurerored-vocal-fx-status.json";
    config_.search_path = std::getenv("PATH");
    // The "interpreter" passes its arguments to sh, so "python runner --name ..." becomes "sh
    // runner --name ...". exec keeps the process id, so no extra process stands between the server
    // and the runner.
    write_script(config_.vocal_fx_python, "exec /bin/sh \"$@\"");
    write_file(config_.vocal_fx_ready_marker, "");
    fs::create_directories(tools());
    // A copy, because the mode and the log of calls lie beside it in the same folder and one test
    // overwrites the runner itself.
    fs::copy_file(fs::path(ZIVUR_SOURCE_DIR) / "tests" / "standin_demucs" / "demucs_runner.sh",
                  tools() / "demucs_compat_runner");
    fs::create_directories(work());
    // A folder used for nothing else, so that a test can demand that it is empty after a run.
    options_.work_parent = work();
    options_.time_limit = 20s;

    auth_ = std::make_unique<AuthServices>(config_);
    engine_client_ = std::make_unique<AceClient>(engine_.url(), "");
    lyrics_ = std::make_unique<EngineLyricsPreparation>(*engine_client_);
    // The callback reads options_ through this at the time of each call, so a limit that a test
    // changes later takes effect here. The stem routes below hold a copy from their registration.
    task_polling_ = std::make_unique<TaskPollingServices>(TaskPollingServices{
        config_, *engine_client_,
        [this](const fs::path& input, const fs::path& output, const std::string& format, const std::string& effect,
               double amount, const std::string& task_id) {
          apply_effect_to_generated_vocal(config_, input, output, format, effect, amount, task_id, options_);
        }});
    Router router;
    install_request_guard(router, config_.max_upload_bytes);
    install_profile_filter(router, *auth_);
    register_profile_routes(router, *auth_);
    register_library_routes(router, config_);
    register_stem_routes(router, config_, options_);
    register_generation_routes(router, config_, *engine_client_, default_model_, *lyrics_, jobs_);
    register_task_routes(router, *task_polling_);
    // The router is moved away, so no route can be added afterwards. A test that needs other
    // options sets up a second server.
    server_ = std::make_unique<TestServer>(std::move(router));
    anna_ = std::make_unique<StudioClient>(server_->port());
    ben_ = std::make_unique<StudioClient>(server_->port());
  }

  // Registration happens here and not in the constructor because ASSERT macros need a function
  // that returns void. Each client keeps the session of its own profile from here on.
  void SetUp() override {
    ASSERT_EQ(anna_->register_profile("anna").status, 200);
    ASSERT_EQ(ben_->register_profile("ben").status, 200);
    engine_.settings(R"({"advance":"per_query","steps":1})");
  }

  fs::path tools() const { return config_.root / "tools"; }
  fs::path work() const { return temp_ / "work"; }
  // The mode is a file beside the runner and stays in force until the next call.
  void set_mode(const std::string& mode) { write_file(tools() / "demucs-mode", mode); }
  // Empty as long as the runner has not been started.
  std::string calls() const { return read_all(tools() / "demucs-calls"); }
  std::string profile_id(const std::string& name) {
    return query_text(config_.db_path, "SELECT id FROM users WHERE username = " + sql_text(name));
  }

  // A library song of `owner` whose audio file holds a short tone.
  std::string add_song(const std::string& owner, const std::string& title, const std::string& kind = "song",
                       const std::string& file_name = "") {
    const std::string id = "song" + std::to_string(++songs_made_);
    const std::string name = file_name.empty() ? id + ".mp3" : file_name;
    // Audio is written only under the default name; a test that passes its own file name provides
    // the file itself.
    if (file_name.empty()) write_file(config_.music_dir / name, "ID3 stand-in audio");
    run_sql(config_.db_path, "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, "
                             "created_at, metadata_json, owner_user_id, favorite, kind) VALUES (" +
                                 sql_text(id) + ", 'task-alt', " + sql_text(title) + ", '', '', " + sql_text(name) +
                                 ", 'mp3', '2026-12-15T10:00:00+01:00', '{}', " + sql_text(profile_id(owner)) + ", 0, " +
                                 sql_text(kind) + ")");
    return id;
  }

  // Polls a task until it is finished and returns the last answer.
  Json poll_until_done(const std::string& task_id) {
    Json answer;
    // There is no pause between the polls: the engine is set to advance per query with one step,
    // so polling itself moves the job on. After 20 attempts the last answer is returned even if
    // unfinished, so callers must check its status.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const RawResponse polled = anna_->get("/api/tasks/" + task_id);
      EXPECT_EQ(polled.status, 200) << polled.body;
      answer = Json::parse(polled.body);
      if (answer.at("status") != "running" && answer.at("status") != "queued") break;
    }
    return answer;
  }

  // Releases a one-variant job to the engine and records its task for anna, as generation would
  // when the vocal processor was ready at that time.
  std::string create_task(const std::string& effect, double amount) {
    // Talks to the engine directly and not through /api/generate. This way a task with an effect
    // can exist although the vocal component is no longer ready.
    const RawResponse released = request(engine_.port(), "POST", "/release_task", {{"Content-Type", "application/json"}},
                                         Json{{"batch_size", 1}, {"audio_format", "flac"}, {"audio_duration", 2}}.dump());
    EXPECT_EQ(released.status, 200) << released.body;
    const std::string engine_task_id = Json::parse(released.body).at("data").at("task_id");
    // The first id is "task10123456789"; the fixed tail keeps it longer than the eight characters
    // that work folder names take from a task id.
    const std::string task_id = "task" + std::to_string(++tasks_made_) + "0123456789";
    run_sql(config_.db_path,
            "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
            "owner_user_id, vocal_effect, vocal_effect_amount, noise_reduction, opening_style) VALUES (" +
                sql_text(task_id) + ", " + sql_text(engine_task_id) + ", 'queued', 'Stahlnacht', 'Metal', " +
                "'[Verse]\nNacht', 'flac', '2026-12-15T10:00:00+01:00', " + sql_text(profile_id("anna")) + ", " +
                sql_text(effect) + ", " + std::to_string(amount) + ", 'off', 'full_power')");
    return task_id;
  }

  std::string engine_audio(const std::string& task_id) {
    // The engine knows the job under its own id, which the task row maps to. "_1" names the first
    // variant, the only one in a batch of one.
    const std::string engine_task_id =
        query_text(config_.db_path, "SELECT ace_task_id FROM tasks WHERE id = " + sql_text(task_id));
    const RawResponse answer = request(engine_.port(), "GET", "/v1/audio?path=" + engine_task_id + "_1.flac", {});
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }

  StandinEngine engine_;
  TempDir temp_;
  Config config_;
  SeparationOptions options_;
  DefaultModel default_model_;
  JobRunner jobs_;
  std::unique_ptr<AuthServices> auth_;
  std::unique_ptr<AceClient> engine_client_;
  std::unique_ptr<EngineLyricsPreparation> lyrics_;
  std::unique_ptr<TaskPollingServices> task_polling_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<StudioClient> anna_;
  std::unique_ptr<StudioClient> ben_;
  int songs_made_ = 0;
  int tasks_made_ = 0;
};

// The way a user gets there: generation accepts the effect once the component is ready, and the
// finishing poll stores the voice, with the effect on it alone, over the separated instrumental.
TEST_F(Stems, ARadioEffectActsOnlyOnTheSeparatedVoiceOfAGeneratedSong) {
  const RawResponse started = anna_->post(
      "/api/generate", Json{{"prompt", "Synthpop"}, {"title", "Funkstille"}, {"lyrics", "[Verse]\nRauschen im Kanal"},
                            {"batch_size", 1}, {"audio_format", "mp3"}, {"noise_reduction", "off"},
                            {"vocal_effect", "radio"}, {"vocal_effect_amount", 65}}
                           .dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task_id = Json::parse(started.body).at("task_id");

  const Json done = poll_until_done(task_id);
  // Fatal on purpose: the lines below reach into the list of songs, which an unfinished or failed
  // task need not have.
  ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
  ASSERT_EQ(done.at("songs").size(), 1u);
  const Json& song = done.at("songs").at(0);
  const Json& metadata = song.at("metadata");
  EXPECT_EQ(metadata.at("vocal_effect"), "radio");
  EXPECT_EQ(metadata.at("vocal_effect_amount"), 65.0);
  EXPECT_EQ(metadata.at("vocal_effect_applied"), true);
  EXPECT_EQ(metadata.at("original_vocal_mixed"), false);
  EXPECT_EQ(metadata.at("vocal_effect_mode"), "Demucs CPU stem separation + FFmpeg DSP");
  EXPECT_FALSE(metadata.contains("vocal_effect_error")) << metadata.dump();

  // The stand-in's voice is a 100 Hz tone over a silent instrumental: unprocessed it would sit near
  // -12 dB, through the radio chain's 280 Hz high-pass it nearly vanishes.
  const fs::path stored = config_.music_dir / song.at("file_name").get<std::string>();
  EXPECT_LT(mean_volume(stored), -20.0);
  EXPECT_NE(read_all(stored), engine_audio(task_id));
  // The stored song is the only file left, so the engine's original used as input must be gone by
  // now.
  EXPECT_EQ(entries_of(config_.music_dir), std::vector<std::string>{song.at("file_name").get<std::string>()});
  EXPECT_TRUE(entries_of(work()).empty());

  const std::string recorded = calls();
  // The separation gets the engine's FLAC under a hidden name, although the song was ordered as
  // MP3.
  const std::string unprocessed = (config_.music_dir / ("." + song.at("id").get<std::string>() + ".engine.flac")).string();
  // The folder name ends in a part that differs from run to run. The command is therefore checked
  // in two pieces, up to the dash here and from "/stems" on in the next check.
  EXPECT_NE(recorded.find("args: " + (tools() / "demucs_compat_runner").string() +
                          " --name htdemucs --two-stems vocals --device cpu --float32 --out " +
                          (work() / ("nuvra-vocal-" + task_id.substr(0, 8) + "-")).string()),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("/stems " + unprocessed + "\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("cwd: " + config_.root.string() + "\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("threads: 4 4 1\n"), std::string::npos) << recorded;
}

// Whatever goes wrong in the separation, the song is stored as the engine made it, with a plain
// note, and nothing is left behind.
TEST_F(Stems, AFailedSeparationKeepsTheUnprocessedSong) {
  // The case without the marker has to come last, because the marker is not put back.
  const struct {
    std::string mode;
    bool remove_marker;
  } cases[] = {{"fail", false}, {"only-vocals", false}, {"hang", false}, {"ok", true}};
  for (const auto& c : cases) {
    set_mode(c.mode);
    // Only the runner that hangs meets a short limit; the others may be slow on a busy machine.
    options_.time_limit = c.mode == "hang" ? 1s : 20s;
    if (c.remove_marker) fs::remove(config_.vocal_fx_ready_marker);
    const std::string task_id = create_task("robot", 80);
    const Json done = poll_until_done(task_id);
    ASSERT_EQ(done.at("status"), "succeeded") << c.mode << ": " << done.dump();
    const Json& song = done.at("songs").at(0);
    const Json& metadata = song.at("metadata");
    EXPECT_EQ(metadata.at("vocal_effect_applied"), false) << c.mode;
    EXPECT_EQ(metadata.at("vocal_effect_error"), GENERIC_VOCAL_FX_ERROR) << c.mode;
    EXPECT_FALSE(metadata.contains("vocal_effect_mode")) << c.mode;
    const std::string file_name = song.at("file_name");
    // The task asks for FLAC and the engine delivers FLAC, so the stored file must match the
    // engine's byte for byte.
    EXPECT_EQ(read_all(config_.music_dir / file_name), engine_audio(task_id)) << c.mode;
    const RawResponse audio = anna_->get(song.at("audio_url").get<std::string>());
    EXPECT_EQ(audio.status, 200) << c.mode;
    EXPECT_TRUE(entries_of(work()).empty()) << c.mode;
    for (const std::string& name : entries_of(config_.music_dir)) {
      // A finished song such as "abc.flac" has one dot, so its first and last dot are the same; a
      // name like ".abc.engine.flac" has several.
      EXPECT_EQ(name.find('.'), name.rfind('.')) << c.mode << ": an intermediate file stayed: " << name;
    }
  }
}

// Calls the effect function directly, without a request. Here the exact exception text can be
// seen, which a polled task replaces by the generic note.
class VocalEffect : public Stems {
 protected:
  // Runs the effect on a small input and returns the failure text ("" when it succeeded).
  void SetUp() override {
    // The base step has to be called by hand, since this override replaces it.
    Stems::SetUp();
    write_file(input_, "ID3 engine audio");
  }

  // The first eight characters of the fixed task id, "abcdef01", reappear in the name of the work
  // folder.
  std::string apply(const std::string& effect = "robot", double amount = 70) {
    try {
      apply_effect_to_generated_vocal(config_, input_, output_, "wav", effect, amount,
                                      "abcdef0123456789abcdef0123456789", options_);
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  // Both paths use temp_, which exists by then because the base class is built first.
  fs::path input_ = temp_ / "in" / "song.unprocessed.mp3";
  fs::path output_ = temp_ / "in" / "song.wav";
};

TEST_F(VocalEffect, NoEffectIsACopyWithoutDemucs) {
  // An effect of "none" with any strength and a real effect with strength 0 or below both count as
  // no effect. The output is removed after each round, so that the next one has to create it
  // again.
  for (const auto& [effect, amount] : {std::pair<std::string, double>{"none", 80}, {"radio", 0}, {"radio", -5}}) {
    ASSERT_EQ(apply(effect, amount), "");
    EXPECT_EQ(read_all(output_), "ID3 engine audio");
    fs::remove(output_);
  }
  // The input is made an hour old; a copy stamped with the present time would then differ clearly.
  fs::last_write_time(input_, fs::last_write_time(input_) - 3600s);
  ASSERT_EQ(apply("none", 50), "");
  EXPECT_EQ(fs::last_write_time(output_), fs::last_write_time(input_)) << "the copy keeps the times";
  EXPECT_FALSE(fs::exists(tools() / "demucs-calls"));
}

TEST_F(VocalEffect, EachFailureNamesItsCauseAndLeavesNoWorkFolder) {
  std::string last_eight;
  // Joins "Zeile 23" to "Zeile 30": of a long output the error keeps the last eight lines, without
  // a line break at the end.
  for (int i = 23; i <= 30; ++i) last_eight += (i > 23 ? "\n" : "") + ("Zeile " + std::to_string(i));
  const std::string not_ready =
      "Die KI-Vocal-FX-Verarbeitung ist nicht bereit. Status: KI-Vocal-FX ist noch nicht eingerichtet. Beim "
      "nächsten Programmstart wird die Einrichtung gestartet. Prüfe das Installationsprotokoll und starte "
      "ZivurErored über den Windows-Launcher erneut.";
  const struct {
    std::string mode;
    std::string error;
  } cases[] = {
      {"fail", "Die KI-Gesangsspur konnte nicht isoliert werden: " + last_eight},
      {"only-vocals", "Demucs hat die erwarteten Vocal- und Instrumentalspuren nicht geliefert."},
      {"hang", "Die KI-Gesangstrennung hat nach 30 Minuten kein Ergebnis geliefert und wurde sicher beendet."},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    // The "30 Minuten" in the expected text are fixed words and do not follow the limit, which is
    // 1 s here.
    options_.time_limit = c.mode == "hang" ? 1s : 20s;
    EXPECT_EQ(apply(), c.error) << c.mode;
    EXPECT_FALSE(fs::exists(output_)) << c.mode;
    EXPECT_TRUE(entries_of(work()).empty()) << c.mode;
  }
  // The time limit ends the runner's whole process group, its children included.
  const std::string sleeper = read_all(tools() / "demucs-sleeper");
  // Checked first because stoi throws on an empty text, which would hide that the runner never
  // noted its child's process id.
  ASSERT_FALSE(sleeper.empty());
  EXPECT_TRUE(ends_soon(std::stoi(sleeper))) << "sleep " << sleeper;
  options_.time_limit = 20s;

  // A worker that exits without saying anything is reported by its exit code.
  write_file(tools() / "demucs_compat_runner", "exit 7\n");
  EXPECT_EQ(apply(), "Die KI-Gesangsspur konnte nicht isoliert werden: Demucs wurde mit Exitcode 7 beendet.");

  // An interpreter that cannot be started.
  fs::permissions(config_.vocal_fx_python, fs::perms::owner_read | fs::perms::owner_write);
  // rfind with position 0 tests for a prefix; what follows is the system's own wording and is left
  // open.
  EXPECT_EQ(apply().rfind("Demucs konnte nicht gestartet werden: ", 0), 0u) << apply();

  // Without the ready marker nothing is started, and the component's state says why.
  fs::remove(config_.vocal_fx_ready_marker);
  EXPECT_EQ(apply(), not_ready);
  EXPECT_TRUE(entries_of(work()).empty());
}

// By default a run works in the server's own scratch folder in its data, where the sweep at the
// next start finds what a killed server left; never in the temporary folder that others share.
TEST_F(VocalEffect, WorksInTheScratchFolderOfTheServersData) {
  // An empty work_parent selects the default folder. apply() passes options_ on each call, so the
  // change counts at once.
  options_.work_parent.clear();
  ASSERT_EQ(apply(), "");
  const fs::path scratch = config_.data_dir / "tmp";
  EXPECT_NE(calls().find(" --out " + (scratch / "nuvra-vocal-abcdef01-").string()), std::string::npos) << calls();
  // The scratch folder itself stays, as listing it would throw otherwise; only the run's own
  // folder inside it is gone.
  EXPECT_TRUE(entries_of(scratch).empty());
}

TEST_F(Stems, TheDownloadHoldsTheFourStemsUnderASafeName) {
  const std::string id = add_song("anna", "Über/Unter Straße: Teil 2!");
  const RawResponse answer = anna_->post("/api/library/" + id + "/stems", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/zip");
  // Runs of other characters become one underscore, and none stays at either end. The leading "Ü"
  // and the final "!" vanish, "/" and "ß" each turn into "_", and so does the pair ": ".
  EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"ber_Unter_Stra_e_Teil_2-Stems.zip\"");
  const auto members = zip_members(answer.body);
  // Fatal, because the loop indexes four members.
  ASSERT_EQ(members.size(), 4u);
  const std::vector<std::string> names = {"vocals.wav", "drums.wav", "bass.wav", "other.wav"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(members[i].first, names[i]);
    EXPECT_EQ(members[i].second.rfind("RIFF", 0), 0u) << names[i];
    // One second of stereo with 4-byte samples at 44.1 kHz takes 352,800 bytes. The bound is far
    // below that, yet 16-bit mono with its 88,200 bytes would miss it.
    EXPECT_GT(members[i].second.size(), 100'000u) << names[i] << " holds a second of float stereo";
  }
  // Four times the first stem stands for the unpacked size, which holds because the stems have the
  // same length and format.
  EXPECT_LT(answer.body.size(), members[0].second.size() * 4) << "the archive is compressed";
  EXPECT_TRUE(entries_of(work()).empty());
  EXPECT_EQ(entries_of(config_.music_dir), std::vector<std::string>{id + ".mp3"});

  const std::string recorded = calls();
  // Without "--two-stems vocals", unlike the vocal effect: the download needs the full split into
  // four.
  EXPECT_NE(recorded.find(" --name htdemucs --device cpu --float32 --out " +
                          (work() / "zivurerored-stems-").string()),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("/separated " + (config_.music_dir / (id + ".mp3")).string() + "\n"), std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("threads: 4 4 1\n"), std::string::npos) << recorded;
}

TEST_F(Stems, OnlyOwnCompleteSongsWithTheirFileAreSeparated) {
  const std::string own = add_song("anna", "Eigenes");
  const std::string effect = add_song("anna", "Knall", "sound_effect");
  // The file really exists outside the music folder, so the refusal of "../secret.mp3" comes from
  // the check of the path and not from a missing file.
  write_file(config_.data_dir / "secret.mp3", "ID3 not in the music folder");
  const std::string escaped = add_song("anna", "Ausbruch", "song", "../secret.mp3");
  // Another user's song gets the same answer as an unknown id, so the reply does not tell that it
  // exists.
  const struct {
    StudioClient* client;
    std::string song_id;
    int status;
    std::string detail;
  } cases[] = {
      {ben_.get(), own, 404, "Song nicht gefunden."},
      {anna_.get(), "unbekannt", 404, "Song nicht gefunden."},
      {anna_.get(), effect, 400, "Stems können nur aus vollständigen Songs erzeugt werden."},
      {anna_.get(), escaped, 404, "Audiodatei fehlt oder ist ungültig."},
  };
  for (const auto& c : cases) {
    const RawResponse answer = c.client->post("/api/library/" + c.song_id + "/stems", "");
    EXPECT_EQ(answer.status, c.status) << c.song_id << ": " << answer.body;
    EXPECT_EQ(Json::parse(answer.body).value("detail", ""), c.detail) << c.song_id;
  }
  // The song used here is a valid one of her own, so the 409 can come only from the missing
  // component.
  fs::remove(config_.vocal_fx_python);
  const RawResponse missing = anna_->post("/api/library/" + own + "/stems", "");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(Json::parse(missing.body).value("detail", ""),
            "KI-Audiotrennung ist nicht eingerichtet. Bitte Vocal-FX-Komponente installieren.");
  // The runner's log appears with its first call, so its absence covers every request above.
  EXPECT_FALSE(fs::exists(tools() / "demucs-calls")) << "no refused request starts Demucs";
}

TEST_F(Stems, AFailedSeparationAnswersWithItsCauseAndLeavesNothing) {
  // The routes copied the options when they were registered: a server of its own takes the short
  // limit for the runner that hangs.
  options_.time_limit = 1s;
  // Built on the same auth_, so the second server knows the sessions of the first.
  Router router;
  install_profile_filter(router, *auth_);
  register_stem_routes(router, config_, options_);
  TestServer short_limit(std::move(router));
  StudioClient anna(short_limit.port());
  // Taking over the cookie signs this client in as anna without another registration.
  anna.set_cookie(anna_->cookie());

  const std::string id = add_song("anna", "Zerfall");
  std::string even_lines;
  for (int i = 2; i <= 30; i += 2) even_lines += (i > 2 ? "\n" : "") + ("Zeile " + std::to_string(i));
  const struct {
    std::string mode;
    int status;
    std::string detail;
  } cases[] = {
      {"fail", 502, "Stems konnten nicht erzeugt werden: " + even_lines},
      {"no-bass", 502, "Stems konnten nicht erzeugt werden: Separated tracks will be stored in "},
      {"hang", 504, "Stems-Erzeugung nach 30 Minuten abgebrochen."},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    // Only the hanging runner goes to the server with the 1 s limit; the other modes keep the 20 s
    // that the fixture's routes copied.
    StudioClient& client = c.mode == "hang" ? anna : *anna_;
    const RawResponse answer = client.post("/api/library/" + id + "/stems", "");
    EXPECT_EQ(answer.status, c.status) << c.mode << ": " << answer.body;
    // Compared as a prefix, because the text for "no-bass" goes on with a folder name that changes
    // from run to run.
    EXPECT_EQ(Json::parse(answer.body).value("detail", "").rfind(c.detail, 0), 0u) << c.mode << ": " << answer.body;
    EXPECT_TRUE(entries_of(work()).empty()) << c.mode;
    EXPECT_EQ(entries_of(config_.music_dir), std::vector<std::string>{id + ".mp3"}) << c.mode;
  }
}

}  // namespace
}  // namespace studio::testing
