// Sound-effect tasks over real HTTP: the real server binary with a stand-in interpreter and worker
// (tests/standin_sfx) in a temporary project root, and real FFmpeg. The request is answered at
// once, the worker runs in the background, and the task ends as a library entry of its owner or
// with the reason it failed; the worker's WAV never stays behind and a hung worker never blocks
// the studio for good.

#include "tests/integration/library_database.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"
#include "tests/support/temp_dir.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string FAILED_MESSAGE = "Soundeffekt-Generierung fehlgeschlagen.";

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of an ffprobe field of the first audio stream or the container.
std::string probe(const fs::path& file, const std::string& entries) {
  const std::string command =
      "ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) found.push_back(entry.path());
  return found;
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    // A zombie waiting for its parent has ended too.
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SoundEffects : public ::testing::Test {
 protected:
  // The sound-effect environment lives outside the project root, as it does in the distribution.
  SoundEffects() {
    fs::create_directories(env_root() / "bin");
    fs::copy_file(source("python.sh"), python());
    fs::create_directories(root_.root() / "tools");
    fs::copy_file(source("sound_effect_worker.sh"), root_.root() / "tools" / "sound_effect_worker");
    std::ofstream(env_root() / ".zivurerored-ready-v3") << "ready\n";
  }

  // A worker left hanging by a failed test must not outlive it.
  ~SoundEffects() override {
    const fs::path pid_file = env_root() / "hang.pid";
    const std::string pid = fs::exists(pid_file) ? read_all(pid_file) : "";
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  static fs::path source(const std::string& name) { return fs::path(ZIVUR_SOURCE_DIR) / "tests" / "standin_sfx" / name; }
  fs::path env_root() const { return env_temp_.path() / "sfx-env"; }
  fs::path python() const { return env_root() / "bin" / "python"; }
  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }
  fs::path tmp_dir() const { return root_.data_dir() / "tmp"; }
  fs::path music_dir() const { return root_.data_dir() / "music"; }

  void start_server(std::map<std::string, std::string> extra = {}) {
    extra["ZIVURERORED_SFX_PYTHON"] = python().string();
    server_.emplace(root_, extra);
    anna_.emplace(server_->port());
    ben_.emplace(server_->port());
    ASSERT_EQ(anna_->register_profile("anna").status, 200);
    ASSERT_EQ(ben_->register_profile("ben").status, 200);
    anna_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'anna'");
  }

  void scenario(const std::string& name) { std::ofstream(env_root() / "scenario") << name; }

  // The pid of the hanging worker's sleeping child, once the stand-in has written it (20 s at most).
  pid_t hanging_sleeper() const {
    const fs::path pid_file = env_root() / "hang.pid";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(pid_file) || read_all(pid_file).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return std::stoi(read_all(pid_file));
  }

  // Posts an effect request for anna; the answer must be the immediate "queued" one.
  std::string request_effect(Json fields) {
    Json body = {{"operation", "sound_effect"}, {"prompt", "Schwere Holztür fällt ins Schloss"}};
    for (auto& [key, value] : fields.items()) body[key] = value;
    const RawResponse answer = anna_->post("/api/generate", body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json parsed = Json::parse(answer.body);
    const std::string task_id = parsed.value("task_id", "");
    EXPECT_EQ(parsed, (Json{{"task_id", task_id},
                            {"status", "queued"},
                            {"operation", "sound_effect"},
                            {"output_kind", "sound_effect"},
                            {"engine", "moss_sfx"},
                            {"isolated", true},
                            {"queue_position", 1}}));
    return task_id;
  }

  Json poll(const std::string& task_id) {
    const RawResponse answer = anna_->get("/api/tasks/" + task_id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }

  // Polls until `done` holds for the task's answer; fails the test after 30 s.
  Json poll_until(const std::string& task_id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = poll(task_id);
      if (done(last)) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task never reached the expected state; last answer: " << last.dump();
    return last;
  }

  Json until_finished(const std::string& task_id) {
    return poll_until(task_id, [](const Json& task) {
      return task.value("status", "") == "succeeded" || task.value("status", "") == "failed";
    });
  }

  std::vector<std::string> call_lines() {
    std::vector<std::string> lines;
    std::istringstream text(read_all(env_root() / "call.txt"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  static std::string detail(const RawResponse& answer) {
    const Json parsed = Json::parse(answer.body, nullptr, false);
    return parsed.is_object() && parsed["detail"].is_string() ? parsed["detail"].get<std::string>() : answer.body;
  }

  TempDir env_temp_;
  ProjectRoot root_;
  std::optional<StudioProcess> server_;
  std::optional<StudioClient> anna_;
  std::optional<StudioClient> ben_;
  std::string anna_id_;
};

TEST_F(SoundEffects, FinishedEffectIsALibraryEntryOfTheTaskOwner) {
  // The worker gets the server's environment with the GPU settings it depends on laid over it.
  start_server({{"TOKENIZERS_PARALLELISM", "true"}});
  scenario("ok");
  const std::string task_id = request_effect({{"title", "  Tür  "},
                                              {"prompt", "  Schwere Holztür fällt ins Schloss "},
                                              {"effect_duration", 2.5},
                                              {"audio_format", "mp3"},
                                              {"use_random_seed", false},
                                              {"seed", 1234},
                                              {"effect_prompt_language", "de"}});
  const Json task = until_finished(task_id);
  ASSERT_EQ(task.value("status", ""), "succeeded") << task.dump();
  // Read once the run has ended: the test's connection has no busy time-out for the run's writes.
  EXPECT_EQ(query_text(db(), "SELECT ace_task_id || '|' || engine || '|' || output_kind || '|' || operation || '|' || "
                             "effect_duration || '|' || lyrics || '|' || prompt || '|' || owner_user_id FROM tasks"),
            "moss:" + task_id + "|moss_sfx|sound_effect|sound_effect|2.5||Schwere Holztür fällt ins Schloss|" + anna_id_);
  EXPECT_EQ(task["progress"], 100);
  EXPECT_EQ(task["message"], "Isolierter Soundeffekt ist fertig.");
  EXPECT_EQ(task["error"], nullptr);
  EXPECT_EQ(task["output_kind"], "sound_effect");
  ASSERT_EQ(task["songs"].size(), 1u) << task.dump();
  const Json song = task["songs"][0];
  EXPECT_EQ(song["title"], "Tür");
  EXPECT_EQ(song["prompt"], "Schwere Holztür fällt ins Schloss");
  EXPECT_EQ(song["lyrics"], "");
  EXPECT_EQ(song["kind"], "sound_effect");
  EXPECT_EQ(song["parent_song_id"], nullptr);
  EXPECT_EQ(song["favorite"], false);
  EXPECT_EQ(song["audio_format"], "mp3");
  EXPECT_EQ(song["metadata"], (Json{{"generator", "MOSS-SoundEffect-v2.0"},
                                    {"engine", "moss_soundeffect_v2"},
                                    {"isolated_sound_effect", true},
                                    {"duration_seconds", 2.5},
                                    {"sample_rate", 48000},
                                    {"channels", 1},
                                    {"seed", 1234},
                                    {"prompt_language", "de"},
                                    {"prompt_english", "english: Schwere Holztür fällt ins Schloss"},
                                    {"music_generation_engine_used", false}}));

  // The worker's file (3.5 s) was cut to the asked length and converted; it is gone itself.
  const fs::path stored = music_dir() / (song["id"].get<std::string>() + ".mp3");
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_NEAR(std::atof(probe(stored, "format=duration").c_str()), 2.5, 0.1);
  EXPECT_EQ(probe(stored, "stream=codec_name,sample_rate,channels"), "mp3\n48000\n2");
  EXPECT_TRUE(files_in(tmp_dir()).empty());
  EXPECT_EQ(files_in(music_dir()).size(), 1u);

  // How the worker was started: in the project root, with the description as one word.
  EXPECT_EQ(call_lines(), (std::vector<std::string>{
                              "cwd=" + root_.root().string(),
                              "arg=-u",
                              "arg=" + (root_.root() / "tools" / "sound_effect_worker").string(),
                              "arg=--prompt=Schwere Holztür fällt ins Schloss",
                              "arg=--duration",
                              "arg=2.5",
                              "arg=--output",
                              "arg=" + (tmp_dir() / (task_id + ".sfx.wav")).string(),
                              "arg=--seed",
                              "arg=1234",
                              "arg=--language",
                              "arg=de",
                              "env TORCHDYNAMO_DISABLE=1",
                              "env TOKENIZERS_PARALLELISM=false",
                              "env HSA_ENABLE_DXG_DETECTION=1",
                              "env HSA_OVERRIDE_GFX_VERSION=11.0.0",
                          }));

  // The entry is anna's, in her library and nowhere else.
  EXPECT_EQ(query_text(db(), "SELECT owner_user_id FROM songs"), anna_id_);
  const Json annas = Json::parse(anna_->get("/api/library").body);
  ASSERT_EQ(annas.size(), 1u);
  EXPECT_EQ(annas[0]["id"], song["id"]);
  EXPECT_EQ(Json::parse(ben_->get("/api/library").body), Json::array());
  EXPECT_EQ(ben_->get("/api/tasks/" + task_id).status, 404);
}

// A description that begins like an option reaches the worker as the description; without a
// caption from the worker the description itself is the English prompt; a blank title gets the
// effect's default title; a random seed is drawn when none is fixed.
TEST_F(SoundEffects, DescriptionStartingWithDashesIsNoOption) {
  start_server();
  scenario("plain");
  const std::string task_id = request_effect(
      {{"prompt", ""}, {"description", " --laut: Tür knallt "}, {"title", " "}, {"audio_format", "wav"}});
  const Json task = until_finished(task_id);
  ASSERT_EQ(task.value("status", ""), "succeeded") << task.dump();
  const Json song = task["songs"][0];
  EXPECT_EQ(song["title"], "Neuer Soundeffekt");
  EXPECT_EQ(song["prompt"], "--laut: Tür knallt");
  EXPECT_EQ(song["metadata"]["prompt_english"], "--laut: Tür knallt");
  EXPECT_EQ(song["metadata"]["prompt_language"], "auto");
  EXPECT_EQ(song["metadata"]["duration_seconds"], 6.0);
  const std::vector<std::string> lines = call_lines();
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[3], "arg=--prompt=--laut: Tür knallt");
  EXPECT_EQ(lines[5], "arg=6.0");
  const std::string seed = lines[9].substr(4);
  EXPECT_EQ(song["metadata"]["seed"].dump(), seed);
  const fs::path stored = music_dir() / (song["id"].get<std::string>() + ".wav");
  EXPECT_EQ(probe(stored, "stream=codec_name,sample_rate,channels"), "pcm_s16le\n48000\n2");
  EXPECT_NEAR(std::atof(probe(stored, "format=duration").c_str()), 6.0, 0.1);
}

// While the worker runs, its progress lines move the task (clamped to 5..95) and the task blocks
// every other GPU job, songs included.
TEST_F(SoundEffects, RunningEffectReportsClampedProgressAndBlocksOtherJobs) {
  start_server();
  scenario("gated");
  const std::string task_id = request_effect({{"title", "Tor"}, {"effect_duration", 1.0}});
  const std::string rendering = "Isolierter Sound wird gerendert …";
  Json task = poll_until(task_id, [&](const Json& t) { return t.value("message", "") == rendering; });
  EXPECT_EQ(task, (Json{{"task_id", task_id},
                        {"status", "running"},
                        {"progress", 95},
                        {"message", rendering},
                        {"output_kind", "sound_effect"},
                        {"engine", "moss_sfx"},
                        {"songs", Json::array()}}));

  const std::string busy = "Eine andere GPU-Aufgabe läuft bereits: Tor (running). Bitte warte, bis sie abgeschlossen ist.";
  const RawResponse song = anna_->post("/api/generate", R"({"prompt":"Indie Pop über Sommerregen"})");
  EXPECT_EQ(song.status, 409);
  EXPECT_EQ(detail(song), busy);
  const RawResponse effect = ben_->post("/api/generate", R"({"operation":"sound_effect","prompt":"Hund bellt"})");
  EXPECT_EQ(effect.status, 409);
  EXPECT_EQ(detail(effect), busy);

  std::ofstream(env_root() / "step1") << "";
  task = poll_until(task_id, [](const Json& t) { return t.value("progress", 0) == 5; });
  EXPECT_EQ(task["status"], "running");
  std::ofstream(env_root() / "step2") << "";
  task = until_finished(task_id);
  EXPECT_EQ(task.value("status", ""), "succeeded") << task.dump();
}

// Each way a run can fail ends the task with its own reason, leaves no worker file and no partial
// library file behind, and frees the GPU for the next job.
TEST_F(SoundEffects, FailuresEndTheTaskWithTheirReason) {
  start_server();
  const std::string not_ready =
      "MOSS SoundEffect ist nicht einsatzbereit. MOSS SoundEffect ist noch nicht eingerichtet. Beim nächsten "
      "Programmstart wird die Einrichtung gestartet. Die Musikgenerierung ist davon unabhängig. Details stehen in "
      "moss-install.log.";
  struct Case {
    std::string scenario;
    std::function<void()> prepare;
    std::string error;  // a prefix when it ends in ": "
  };
  const fs::path marker = env_root() / ".zivurerored-ready-v3";
  const fs::path worker = root_.root() / "tools" / "sound_effect_worker";
  const std::vector<Case> cases = {
      {"exit3", [] {}, "SFX-Worker wurde mit Exitcode 3 beendet."},
      {"error", [] {},
       "Lade Bibliotheken …\n"
       "RuntimeError: Die AMD-GPU ist in der separaten SFX-Python-Umgebung nicht verfügbar.\n"
       "Traceback (most recent call last):\n"
       "File \"sound_effect_worker\", line 7, in <module>"},
      {"small", [] {}, "Die Soundeffekt-Engine hat keine gültige Audiodatei geliefert."},
      {"garbage", [] {}, "Soundeffekt konnte nicht gekürzt werden: "},
      {"ok", [&] { fs::remove(marker); }, not_ready},
      {"ok",
       [&] {
         std::ofstream(marker) << "ready\n";
         fs::rename(worker, worker.string() + ".weg");
       },
       "Die Worker-Datei der Soundeffekt-Engine fehlt. Bitte ZivurErored reparieren."},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    c.prepare();
    const std::string task_id = request_effect({{"title", "Fehlschlag " + c.scenario}, {"audio_format", "flac"}});
    const Json task = until_finished(task_id);
    EXPECT_EQ(task.value("status", ""), "failed") << c.scenario << ": " << task.dump();
    EXPECT_EQ(task["progress"], 0) << c.scenario;
    EXPECT_EQ(task["message"], FAILED_MESSAGE) << c.scenario;
    EXPECT_EQ(task["songs"], Json::array()) << c.scenario;
    const std::string error = task.value("error", "");
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.scenario << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.scenario;
    }
    EXPECT_TRUE(files_in(tmp_dir()).empty()) << c.scenario;
    EXPECT_TRUE(files_in(music_dir()).empty()) << c.scenario;
  }
}

// Without FFmpeg a WAV effect is the worker's file as it came (neither cut nor converted); any
// other format cannot be made.
TEST_F(SoundEffects, WithoutFfmpegOnlyAWavEffectIsStored) {
  TempDir bin;
  for (const char* tool : {"bash", "cat", "mkdir", "dirname", "awk", "head", "tr", "sleep"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
  }
  start_server({{"PATH", bin.path().string()}});
  scenario("ok");
  Json task = until_finished(request_effect({{"title", "Roh"}, {"effect_duration", 2.0}, {"audio_format", "wav"}}));
  ASSERT_EQ(task.value("status", ""), "succeeded") << task.dump();
  const fs::path stored = music_dir() / (task["songs"][0]["id"].get<std::string>() + ".wav");
  EXPECT_EQ(probe(stored, "stream=codec_name,sample_rate,channels"), "pcm_s24le\n48000\n1");
  EXPECT_NEAR(std::atof(probe(stored, "format=duration").c_str()), 3.0, 0.05);

  task = until_finished(request_effect({{"title", "Komprimiert"}, {"audio_format", "opus"}}));
  EXPECT_EQ(task.value("status", ""), "failed") << task.dump();
  EXPECT_EQ(task["error"], "FFmpeg fehlt; der Soundeffekt kann nicht in das gewählte Audioformat umgewandelt werden.");
  EXPECT_EQ(files_in(music_dir()), std::vector<fs::path>{stored});
  EXPECT_TRUE(files_in(tmp_dir()).empty());
}

// A worker that never ends is killed with its whole group at the time limit; the task fails with a
// reason, and the next job may start.
TEST_F(SoundEffects, HungWorkerIsKilledAtTheTimeLimit) {
  start_server({{"ZIVURERORED_SFX_TIME_LIMIT_SECONDS", "2"}});
  scenario("hang");
  const std::string task_id = request_effect({{"title", "Hänger"}});
  const Json task = until_finished(task_id);
  EXPECT_EQ(task.value("status", ""), "failed") << task.dump();
  EXPECT_EQ(task["error"], "Die Soundeffekt-Engine hat das Zeitlimit von 2 Sekunden überschritten und wurde beendet. "
                           "Bitte erneut versuchen oder ZivurErored neu starten.");
  EXPECT_TRUE(process_gone(std::stoi(read_all(env_root() / "hang.pid"))));
  EXPECT_TRUE(files_in(tmp_dir()).empty());

  scenario("plain");
  EXPECT_EQ(until_finished(request_effect({{"title", "Danach"}})).value("status", ""), "succeeded");
}

// Stopping the server ends a running worker with its group, so no GPU job outlives the studio.
TEST_F(SoundEffects, StoppingTheServerEndsTheWorker) {
  start_server();
  scenario("hang");
  const std::string task_id = request_effect({{"title", "Hänger"}});
  const pid_t sleeper = hanging_sleeper();
  ASSERT_GT(sleeper, 0) << "the worker never started";
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_TRUE(process_gone(sleeper));
  EXPECT_EQ(query_text(db(), "SELECT status FROM tasks WHERE id = " + sql_text(task_id)), "failed");
  EXPECT_TRUE(files_in(tmp_dir()).empty());
}

// A server killed outright cannot stop its worker; the worker must end with it all the same, with
// everything it started, or it would hold the GPU beside the next server's jobs with no time limit.
TEST_F(SoundEffects, AKilledServerTakesTheWorkerAlong) {
  start_server();
  scenario("hang");
  request_effect({{"title", "Hänger"}});
  const pid_t sleeper = hanging_sleeper();
  ASSERT_GT(sleeper, 0) << "the worker never started";
  // The worker is the sleeper's parent: field 4 of its stat, after the command name.
  const std::string stat = read_all("/proc/" + std::to_string(sleeper) + "/stat");
  const pid_t worker = std::stoi(stat.substr(stat.rfind(')') + 4));
  ASSERT_NE(worker, server_->pid());

  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  const auto ended = [](pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
      const auto close = text.rfind(')');
      if (close == std::string::npos || text.compare(close, 4, ") Z ") == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  const bool worker_ended = ended(worker);
  EXPECT_TRUE(worker_ended) << "the worker outlived the server";
  EXPECT_TRUE(ended(sleeper)) << "the worker's child outlived the server";
  if (!worker_ended) ::kill(worker, SIGKILL);
}

}  // namespace
}  // namespace studio::testing
