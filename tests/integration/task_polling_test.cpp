// Task polling over real HTTP: the real server binary, the stand-in engine and real FFmpeg. A
// finished engine job becomes library songs exactly once, post-processing failures degrade to the
// engine's audio, and failures of the download end the task without leaving files behind.

#include "tests/integration/full_disk.h"
#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char ENGINE_TOKEN[] = "geheim";
const std::string GENERATING = "ACE-Step generiert den Song …";

// What generation records about a request; the defaults are a plain two-variant song.
struct SongRequest {
  // The stored songs derive their titles from this one: a single variant keeps it as it is, while
  // several get " – Version 1", " – Version 2" and so on appended.
  std::string title = "Nacht aus Stahl";
  std::string caption = "Melodic Death Metal: harte Gitarren, klarer Refrain";
  std::string lyrics = "[Verse]\nStahl in der Nacht\n\n[Chorus]\nWir brennen, wir brennen";
  int batch_size = 2;
  std::string audio_format = "mp3";
  std::string noise_reduction = "balanced";
  std::string opening_style = "full_power";
  bool keep_original_vocal = false;
  // Empty means no take: create_task then writes NULL into the row instead of an empty text.
  std::string source_take_id;
  double vocal_gain_db = 0;
  std::string vocal_effect = "none";
  double vocal_effect_amount = 0;
  // Goes to the engine with the job's release and is not written to the task row, so it shapes
  // what the engine answers and not what the studio has recorded.
  std::string task_type = "text2music";
};

// Reads in binary, so the result can be compared byte for byte. A file that cannot be opened gives
// an empty string instead of an exception, and the failure then shows in the caller's comparison.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line ffprobe prints for `entries` of `file`, or "" when it cannot read it.
std::string probe(const fs::path& file, const std::string& entries) {
  // The path stands in single quotes for the shell, so it must not contain one itself. Error
  // output is thrown away; a file ffprobe cannot read simply leaves the pipe empty.
  const std::string command =
      "ffprobe -v error -select_streams a:0 -show_entries " + entries + " -of csv=p=0 '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Room for 63 characters and the terminator, enough for a codec name or a duration.
  char buffer[64] = {};
  const bool read = pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  // fgets keeps the line end, and the CSV form can leave a comma behind the value, so both are
  // stripped from the back: "1.000000\n" becomes "1.000000".
  std::string line = read ? buffer : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ',')) line.pop_back();
  return line;
}

// An unreadable file gives -1, which cannot pass as a real length: it fails both the check for
// about 1.0 second and the one for more than 2.4 seconds.
double duration_seconds(const fs::path& file) {
  const std::string duration = probe(file, "format=duration");
  return duration.empty() ? -1 : std::atof(duration.c_str());
}

// Names the codec of the first audio stream and not the container, which is why a WAV file is
// expected to answer "pcm_s16le".
std::string codec_of(const fs::path& file) { return probe(file, "stream=codec_name"); }

Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }

// {"a":{"a":…1…}} with `depth` levels, as JSON text.
std::string nested_objects(std::size_t depth) {
  // Each level adds five characters in front and one brace behind, so 200,000 levels make
  // 1,200,001 characters. Escaping the quotes inside a JSON string adds 400,000 more, still well
  // below the 3.9 million bytes another test shows being accepted, so it is the depth and not the
  // size that is tested.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                        const std::map<std::string, std::string>& extra) {
  // A map's insert leaves existing keys alone, so the fixture's own engine address, token and
  // lost-job setting win over an extra entry of the same name. Derived fixtures can add variables
  // this way but not replace those.
  env.insert(extra.begin(), extra.end());
  return env;
}

// Gives each test a fresh engine, project root and server process with two signed-up profiles:
// anna owns the tasks and ben is the outsider. Tests put a task in place with create_task, drive
// it with poll or poll_json, and then check the answer, the database, the music folder and the
// requests the engine recorded.
class TaskPolling : public ::testing::Test {
 protected:
  // The environment is fixed when the server process starts, so a derived fixture has to hand its
  // variables in here; nothing it does in its own constructor body could still reach the server.
  explicit TaskPolling(const std::map<std::string, std::string>& extra_env = {})
      : engine_(ENGINE_TOKEN),
        server_(root_, with({{"ACESTEP_API_URL", engine_.url()},
                             {"ACESTEP_API_TOKEN", ENGINE_TOKEN},
                             // A job the engine has forgotten fails at the first such answer.
                             {"ZIVURERORED_ENGINE_LOST_JOB_SECONDS", "0"}},
                            extra_env)) {}

  // Registering also leaves the session cookie in each client, which the later calls depend on. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
    // Jobs finish on the engine's first answer unless a test wants to see them running.
    engine_.settings(R"({"advance":"per_query","steps":1})");
  }

  // Starts a song task for `client` the way generation leaves it: the job released to the engine
  // and a queued task row owned by the client's profile. Returns the task id.
  std::string create_task(StudioClient& client, const SongRequest& song) {
    // Goes straight to the engine and past the studio, so a test can choose the batch size and
    // task type freely. One second of audio keeps rendering and encoding short, and the duration
    // checks count on that length.
    const RawResponse released = request(
        engine_.port(), "POST", "/release_task",
        {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + ENGINE_TOKEN}},
        // As the studio always asks: lossless, whatever the user's format.
        Json{{"batch_size", song.batch_size}, {"audio_format", "flac"}, {"audio_duration", 1},
             {"task_type", song.task_type}}
            .dump());
    EXPECT_EQ(released.status, 200) << released.body;
    // The id the engine gave its job is stored as ace_task_id; the server uses it to ask for the
    // job and to recognise the job's item in the answer.
    const std::string engine_task_id = json_of(released).at("data").at("task_id");
    // The profile is looked up through the client's own session, so the task belongs to whichever
    // client was passed in. Polls by another profile get a 404.
    const std::string owner = json_of(client.get("/api/profile")).at("id");
    // The counter keeps the ids of one test apart even if two engine ids began alike. The first
    // task is "task1" followed by the first eight characters of the engine's id.
    const std::string task_id = "task" + std::to_string(++tasks_made_) + engine_task_id.substr(0, 8);
    // Writes the row directly while the server is running. The status 'queued' leaves the first
    // step to the next poll, and the columns not listed here keep the defaults of the table.
    run_sql(db(),
            "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
            "source_take_id, keep_original_vocal, vocal_gain_db, owner_user_id, vocal_effect, vocal_effect_amount, "
            "noise_reduction, opening_style) VALUES (" +
                sql_text(task_id) + ", " + sql_text(engine_task_id) + ", 'queued', " + sql_text(song.title) + ", " +
                sql_text(song.caption) + ", " + sql_text(song.lyrics) + ", " + sql_text(song.audio_format) +
                ", '2026-12-15T10:00:00+01:00', " +
                (song.source_take_id.empty() ? std::string("NULL") : sql_text(song.source_take_id)) + ", " +
                (song.keep_original_vocal ? "1" : "0") + ", " + std::to_string(song.vocal_gain_db) + ", " +
                sql_text(owner) + ", " + sql_text(song.vocal_effect) + ", " +
                std::to_string(song.vocal_effect_amount) + ", " + sql_text(song.noise_reduction) + ", " +
                sql_text(song.opening_style) + ")");
    return task_id;
  }

  // Reads the id back from the row, so it also follows tests that put another engine id there.
  std::string engine_task_of(const std::string& task_id) {
    return query_text(db(), "SELECT ace_task_id FROM tasks WHERE id = " + sql_text(task_id));
  }

  // More than a read: the request makes the server ask the engine about the job and, once that is
  // done, download, process and store the songs before it answers. Tests that expect an error use
  // this form, since poll_json expects status 200.
  RawResponse poll(StudioClient& client, const std::string& task_id) { return client.get("/api/tasks/" + task_id); }

  // The status check does not stop the test, so an error answer is still parsed and returned; its
  // text then appears in the failure output.
  Json poll_json(StudioClient& client, const std::string& task_id) {
    const RawResponse answer = poll(client, task_id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }

  // Asks the engine about its job directly, which finishes it (and has its audio rendered).
  void finish_engine_job(const std::string& engine_task_id) {
    // Bypasses the server, so the task row stays queued. A single query is enough only while the
    // engine is set to advance per query with one step, as SetUp leaves it.
    const RawResponse answer = request(
        engine_.port(), "POST", "/query_result",
        {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + ENGINE_TOKEN}},
        Json{{"task_id_list", Json::array({engine_task_id})}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // The bytes the engine serves for variant `number` of its job.
  std::string engine_audio(const std::string& engine_task_id, int number, const std::string& extension) {
    // The engine records this download like one made by the server. A test that counts "/v1/audio"
    // requests has to add its own calls of this helper to the expected number.
    const RawResponse answer =
        request(engine_.port(), "GET", "/v1/audio?path=" + engine_task_id + "_" + std::to_string(number) + "." + extension,
                {{"Authorization", std::string("Bearer ") + ENGINE_TOKEN}});
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }

  // Engine requests of one operation path.
  std::vector<Json> engine_requests(const std::string& path) {
    // Compares the bare path, so "/v1/audio" also finds downloads that carried a query string. The
    // records reach back to the engine's start or its last reset, which is why some tests compare
    // with a count taken earlier.
    std::vector<Json> found;
    for (const Json& record : Json::parse(engine_.requests())) {
      if (record.at("path") == path) found.push_back(record);
    }
    return found;
  }

  // Lists whatever lies in the folder, including partial downloads or intermediate files, so a
  // comparison with the expected names also shows that nothing was left behind. Directory order is
  // unspecified, hence the sorting.
  std::vector<std::string> music_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(music())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Adds only the database row; the audio file is up to the caller and may be missing on purpose.
  // The id is fixed at "take1", so a test that needs a second take deletes the first row
  // beforehand.
  std::string add_take(const std::string& owner_client_name, const std::string& file_name) {
    const std::string owner = query_text(db(), "SELECT id FROM users WHERE username = " + sql_text(owner_client_name));
    run_sql(db(), "INSERT INTO takes (id, name, file_name, original_name, created_at, owner_user_id) VALUES "
                  "('take1', 'Meine Aufnahme', " + sql_text(file_name) + ", 'aufnahme.wav', "
                  "'2026-12-15T09:00:00+01:00', " + sql_text(owner) + ")");
    return "take1";
  }

  // The database file the server itself works on, opened from outside while the server runs. The
  // name has to match the one the server uses.
  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }
  fs::path music() const { return root_.data_dir() / "music"; }
  fs::path takes() const { return root_.data_dir() / "takes"; }

  // The order of these members matters. The server needs the engine's address and the root when it
  // starts, and the clients need its port. Destruction runs backwards, so the server stops before
  // its folders and the engine go away.
  StandinEngine engine_;
  ProjectRoot root_;
  StudioProcess server_;
  // Each client holds its own cookie, so the two act as separate browser sessions against the same
  // server.
  StudioClient anna_{server_.port()};
  StudioClient ben_{server_.port()};
  int tasks_made_ = 0;
};

// The whole path a user takes: a described song without lyrics gets lyrics from the lyric writer,
// the engine job is released by generation, and polling stores its variants in the library.
// The engine is asked for lossless audio whatever the user chose; the songs come in the user's format.
TEST_F(TaskPolling, ADescribedSongGoesFromRequestToLibraryThroughTheRealRoutes) {
  for (const auto& [format, codec] : std::vector<std::pair<std::string, std::string>>{{"mp3", "mp3"}, {"opus", "opus"}}) {
    SCOPED_TRACE(format);
    // Clearing the engine's records lets the exact request counts below hold in the second round
    // as well. The studio's library is not touched and goes on growing across the rounds.
    engine_.reset();
    engine_.settings(R"({"advance":"per_query","steps":1})");
    const RawResponse started = anna_.post(
        "/api/generate", Json{{"mode", "simple"},
                              {"description", "Ein Lied über einen Nachtzug durch verschneite Berge"},
                              {"title", "Nachtzug"},
                              {"batch_size", 2},
                              {"audio_format", format},
                              {"noise_reduction", format == "mp3" ? "off" : "balanced"}}
                             .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string task_id = json_of(started).at("task_id");
    EXPECT_EQ(engine_requests("/v1/create_sample").size(), 1u);
    const std::vector<Json> released = engine_requests("/release_task");
    // Fatal on purpose, because the next line indexes the first record.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].at("form").at("audio_format"), "flac");

    Json done;
    // The engine finishes at its first answer here, so the loop normally ends at once. The limit
    // of 20 turns a task that does not end into a failed status check instead of an endless loop.
    for (int attempt = 0; attempt < 20; ++attempt) {
      done = poll_json(anna_, task_id);
      if (done.at("status") != "running" && done.at("status") != "queued") break;
    }
    ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
    ASSERT_EQ(done.at("songs").size(), 2u);
    // The request carried no lyrics, so the row is the only place to learn what was created. The
    // stored songs must then carry exactly this text.
    const std::string sent_lyrics = query_text(db(), "SELECT lyrics FROM tasks WHERE id = " + sql_text(task_id));
    EXPECT_NE(sent_lyrics.find('['), std::string::npos) << "created lyrics carry section headers: " << sent_lyrics;
    for (int number = 1; number <= 2; ++number) {
      const Json& song = done.at("songs").at(static_cast<std::size_t>(number - 1));
      EXPECT_EQ(song.at("title"), "Nachtzug – Version " + std::to_string(number));
      EXPECT_EQ(song.at("lyrics"), sent_lyrics);
      EXPECT_EQ(song.at("audio_format"), format);
      const fs::path file = music() / song.at("file_name").get<std::string>();
      // The extension shows which format the name claims, the codec what was really encoded.
      // Checking both catches lossless engine audio that was merely renamed.
      EXPECT_EQ(file.extension(), "." + format);
      EXPECT_EQ(codec_of(file), codec);
    }
  }
  // Two formats with two variants each make four songs, and none of them shows up for the other
  // profile.
  EXPECT_EQ(json_of(anna_.get("/api/library")).size(), 4u);
  EXPECT_EQ(json_of(ben_.get("/api/library")).size(), 0u);
}

TEST_F(TaskPolling, ARequestBecomesTwoLibrarySongsThatOnlyItsProfileSees) {
  // Changes only the number of steps; the engine goes on advancing per query as SetUp asked. The
  // three queries therefore give progress 0.0, progress 0.5 and the finished job.
  engine_.settings(R"({"steps":3})");
  const std::string task_id = create_task(anna_, SongRequest{});
  const std::string engine_task_id = engine_task_of(task_id);

  // The engine reports its job queued, then half done.
  for (const Json& progress : {Json(0.0), Json(0.5)}) {
    const Json running = poll_json(anna_, task_id);
    // Comparing the dumped text of an ordered JSON value also pins the order of the keys, which a
    // comparison key by key would miss.
    EXPECT_EQ(running.dump(), Json({{"task_id", task_id},
                                    {"status", "running"},
                                    {"progress", progress},
                                    {"message", GENERATING},
                                    {"output_kind", "song"},
                                    {"songs", Json::array()}})
                                  .dump());
    // The engine's fraction goes into the answer only. The row holds 10 after both polls, whether
    // the engine said 0.0 or 0.5.
    EXPECT_EQ(query_text(db(), "SELECT status || ' ' || progress FROM tasks"), "running 10");
  }

  // This third poll meets the finished job, so it does the downloading and storing itself and
  // already returns the songs.
  const Json done = poll_json(anna_, task_id);
  ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
  ASSERT_EQ(done.at("songs").size(), 2u);
  std::vector<std::string> ids;
  for (int number = 1; number <= 2; ++number) {
    const Json& song = done.at("songs").at(static_cast<std::size_t>(number - 1));
    const std::string id = song.at("id");
    ids.push_back(id);
    EXPECT_EQ(song.at("title"), "Nacht aus Stahl – Version " + std::to_string(number));
    EXPECT_EQ(song.at("file_name"), id + ".mp3");
    EXPECT_EQ(song.at("prompt"), SongRequest{}.caption);
    EXPECT_EQ(song.at("lyrics"), SongRequest{}.lyrics);
    // The first four values come from the engine's job, the other two from the studio's own
    // processing. The comparison is exact, so an additional metadata key fails it as well.
    EXPECT_EQ(song.at("metadata").dump(),
              R"({"bpm":120,"keyscale":"C major","timesignature":"4","duration":1,)"
              R"("noise_reduction":{"method":"ffmpeg_afftdn","level":"balanced","applied":true},)"
              R"("opening_style":"full_power"})");
    // Noise reduction re-encoded the engine's audio; the stored file is not the download.
    const std::string stored = read_all(music() / (id + ".mp3"));
    // A length above 1000 bytes rules out an empty or stub file, which would also differ from the
    // engine's audio and so pass the next check unnoticed.
    EXPECT_GT(stored.size(), 1000u);
    EXPECT_NE(stored, engine_audio(engine_task_id, number, "flac"));
  }
  // Nothing but the two songs: no partial download or intermediate file stays.
  std::vector<std::string> expected_files = {ids[0] + ".mp3", ids[1] + ".mp3"};
  // The ids come in variant order, whereas music_files sorts by name, so the expected names need
  // the same sorting.
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(music_files(), expected_files);
  const auto downloads = engine_requests("/v1/audio");
  // Fatal because the first record is read next. The records are in the order they arrived, so
  // index 0 is the server's own download and not one made by engine_audio.
  ASSERT_EQ(downloads.size(), 4u);  // two by the server, two by this test
  EXPECT_EQ(downloads[0].at("headers").at("authorization"), "Bearer geheim");
  // Checks what the answer does not show: both rows are songs in their own right, without a
  // parent, and belong to the profile that owned the task.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs WHERE kind = 'song' AND parent_song_id IS NULL AND "
                             "owner_user_id = (SELECT id FROM users WHERE username = 'anna')"),
            "2");

  // Later polls report the finished task with its songs, oldest first, in the library's form.
  const Json finished = poll_json(anna_, task_id);
  // This answer is built from the stored task, so unlike the finishing one it has the fields
  // error, progress and message. The error key is present and null, which a client can tell from a
  // failed task's text.
  EXPECT_EQ(finished.at("status"), "succeeded");
  EXPECT_EQ(finished.at("error"), nullptr);
  EXPECT_EQ(finished.at("progress"), 100);
  EXPECT_EQ(finished.at("message"), "Song und Audio-Nachbearbeitung abgeschlossen.");
  EXPECT_EQ(finished.at("output_kind"), "song");
  ASSERT_EQ(finished.at("songs").size(), 2u);
  EXPECT_EQ(finished.at("songs")[0].at("id"), ids[0]);
  EXPECT_EQ(finished.at("songs")[1].at("id"), ids[1]);

  const Json library = json_of(anna_.get("/api/library"));
  ASSERT_EQ(library.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : library[0].items()) keys.push_back(key);
  // The exact list pins the order and also what stays out: the library gives an audio_url and not
  // the file name on disk.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "prompt", "lyrics", "audio_format", "created_at",
                                            "metadata", "favorite", "kind", "parent_song_id", "audio_url"}));

  // Both ends of a byte range are included, so 0-99 asks for 100 bytes, the same stretch that
  // substr(0, 100) takes from the file.
  const RawResponse part = anna_.send("GET", "/api/songs/" + ids[0] + "/audio", "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, read_all(music() / (ids[0] + ".mp3")).substr(0, 100));

  // Another profile sees none of it.
  EXPECT_EQ(json_of(ben_.get("/api/library")), Json::array());
  EXPECT_EQ(ben_.get("/api/songs/" + ids[0] + "/audio").status, 404);
  // A foreign task gets the answer for one that was not found, so the reply does not tell another
  // profile that the task exists.
  const RawResponse foreign = poll(ben_, task_id);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json_of(foreign).at("detail"), "Auftrag nicht gefunden.");
}

TEST_F(TaskPolling, TitlesFollowTheNumberOfVariants) {
  struct Case {
    int batch_size;
    std::vector<std::string> titles;
  };
  // One variant keeps the bare title and three are numbered from 1. Noise reduction is off and the
  // format is WAV, so little processing is involved in a test that is about titles.
  for (const Case& c : {Case{1, {"Nacht aus Stahl"}},
                        Case{3, {"Nacht aus Stahl – Version 1", "Nacht aus Stahl – Version 2",
                                 "Nacht aus Stahl – Version 3"}}}) {
    SongRequest song;
    song.batch_size = c.batch_size;
    song.noise_reduction = "off";
    song.audio_format = "wav";
    const std::string task_id = create_task(anna_, song);
    const Json done = poll_json(anna_, task_id);
    std::vector<std::string> titles;
    for (const Json& stored : done.at("songs")) {
      titles.push_back(stored.at("title"));
      EXPECT_TRUE(fs::is_regular_file(music() / stored.at("file_name").get<std::string>()));
    }
    // Comparing the whole list checks the number of songs, their titles and their order in one go.
    EXPECT_EQ(titles, c.titles);
  }
}

// The engine's lossless audio is stored as it came for FLAC and encoded once for other formats.
TEST_F(TaskPolling, WithoutNoiseReductionTheEngineAudioIsStoredAsItCameOrEncodedOnce) {
  // Each format is paired with the codec ffprobe must report. They mostly share a name, but WAV is
  // a container and its samples are expected as 16-bit PCM.
  for (const auto& [format, codec] : std::vector<std::pair<std::string, std::string>>{
           {"flac", "flac"}, {"mp3", "mp3"}, {"opus", "opus"}, {"wav", "pcm_s16le"}, {"aac", "aac"}}) {
    SCOPED_TRACE(format);
    SongRequest song;
    song.batch_size = 1;
    song.noise_reduction = "off";
    song.audio_format = format;
    const std::string task_id = create_task(anna_, song);
    const Json done = poll_json(anna_, task_id);
    ASSERT_EQ(done.at("songs").size(), 1u) << done.dump();
    const Json& stored = done.at("songs")[0];
    // Even with the reduction switched off the song records that fact, so the key is present in
    // both cases and only its values differ.
    EXPECT_EQ(stored.at("metadata").at("noise_reduction").dump(), R"({"method":"none","level":"off","applied":false})");
    EXPECT_FALSE(stored.at("metadata").contains("original_vocal_mixed"));
    EXPECT_EQ(stored.at("audio_format"), format);
    const std::string file_name = stored.at("file_name");
    EXPECT_EQ(fs::path(file_name).extension(), "." + format);
    EXPECT_EQ(codec_of(music() / file_name), codec);
    // The source lasts one second. Lossy encoders may pad the start or the end a little, so a
    // tenth of a second is allowed either way.
    EXPECT_NEAR(duration_seconds(music() / file_name), 1.0, 0.1);
    if (format == "flac") {
      // Equal bytes prove that FLAC was passed through; even a lossless second encoding could
      // change the file.
      EXPECT_EQ(read_all(music() / file_name), engine_audio(engine_task_of(task_id), 1, "flac"));
    }
  }
}

// An FFmpeg built without the MP3 encoder, as some distributions ship it.
class TaskPollingWithoutMp3Encoder : public TaskPolling {
 protected:
  // The folder comes first in PATH, so the wrapper is found before the system's ffmpeg, while
  // ffprobe and the other tools are still found behind it. The helper has to be static because it
  // runs before the base class is constructed.
  TaskPollingWithoutMp3Encoder() : TaskPolling({{"PATH", ffmpeg_folder().string() + ":/usr/bin:/bin"}}) {}

  static fs::path ffmpeg_folder() {
    // A static folder outlives the single fixture and is removed when the test program ends. Each
    // later call writes the same script into it again.
    static TempDir folder;
    const fs::path ffmpeg = folder.path() / "ffmpeg";
    // The script joins its arguments and looks for the encoder's name anywhere in them. A match
    // prints FFmpeg's kind of error and exits with 8; any other call is handed to the real
    // program, so FLAC output and other work still succeed.
    std::ofstream(ffmpeg) << "#!/bin/sh\ncase \"$*\" in *libmp3lame*) echo \"Unknown encoder 'libmp3lame'\" >&2; exit 8;; "
                             "esac\nexec /usr/bin/ffmpeg \"$@\"\n";
    // A newly written file is not executable, and without that right the PATH search would pass
    // over it and find the real ffmpeg.
    fs::permissions(ffmpeg, fs::perms::owner_all);
    return folder.path();
  }
};

// The song stays, lossless, with a note saying why: it is never lost for want of an encoder.
TEST_F(TaskPollingWithoutMp3Encoder, ASongThatCannotBeEncodedStaysAsFlac) {
  // With "off" only the conversion to MP3 fails. With "balanced" the noise reduction fails too, so
  // that song carries a second note besides the one about the format.
  for (const std::string level : {"off", "balanced"}) {
    SCOPED_TRACE(level);
    SongRequest song;
    song.batch_size = 1;
    song.noise_reduction = level;
    const std::string task_id = create_task(anna_, song);
    const Json done = poll_json(anna_, task_id);
    ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
    const Json& stored = done.at("songs")[0];
    EXPECT_EQ(stored.at("audio_format"), "flac");
    const std::string note = stored.at("metadata").at("audio_format_error");
    // FFmpeg's own words name server paths: they go to the log, the song keeps a short reason.
    EXPECT_EQ(note, "Der Song wurde als FLAC gespeichert, weil das Format „mp3“ nicht erzeugt werden konnte. "
                    "Audio konnte nicht umgewandelt werden. Die Einzelheiten stehen in zivurerored-web.log.");
    if (level == "balanced") {
      EXPECT_EQ(stored.at("metadata").at("noise_reduction_error"),
                "Hintergrundrauschen konnte nicht reduziert werden. Die Einzelheiten stehen in zivurerored-web.log.");
    }
    // The other half of the rule: the cause that is kept out of the song's note has to be found in
    // the server's log.
    EXPECT_NE(server_.log().find("Unknown encoder 'libmp3lame'"), std::string::npos) << server_.log();
    const std::string file_name = stored.at("file_name");
    EXPECT_EQ(fs::path(file_name).extension(), ".flac");
    EXPECT_EQ(codec_of(music() / file_name), "flac");
    EXPECT_EQ(music_files(), std::vector<std::string>{file_name});
    EXPECT_EQ(json_of(anna_.get("/api/library")).at(0).at("audio_format"), "flac");
    // Row and file go together, because the next round again expects a single file in the folder
    // and takes the first library entry for its own song.
    run_sql(db(), "DELETE FROM songs");
    fs::remove(music() / file_name);
  }
}

TEST_F(TaskPolling, TheOwnTakeIsMixedOverTheGeneratedBacking) {
  // The take outlasts the engine's one-second backing: the mix lasts as long as the longer input.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=660:sample_rate=48000 "
                         "-t 2.5 '" + (takes() / "take.wav").string() + "'").c_str()),
            0);
  SongRequest song;
  song.batch_size = 1;
  song.noise_reduction = "off";
  song.audio_format = "wav";
  song.keep_original_vocal = true;
  // The take's row must exist before the task refers to it, and its owner has to be the profile
  // whose task uses it. The file was written to the takes folder above.
  song.source_take_id = add_take("anna", "take.wav");
  song.vocal_gain_db = -3;
  song.vocal_effect = "radio";
  song.vocal_effect_amount = 65;
  const std::string task_id = create_task(anna_, song);

  const Json done = poll_json(anna_, task_id);
  ASSERT_EQ(done.at("songs").size(), 1u) << done.dump();
  const Json& stored = done.at("songs")[0];
  EXPECT_EQ(stored.at("title"), "Nacht aus Stahl");
  const Json& metadata = stored.at("metadata");
  EXPECT_EQ(metadata.at("original_vocal_mixed"), true);
  EXPECT_EQ(metadata.at("vocal_effect"), "radio");
  EXPECT_EQ(metadata.at("vocal_effect_amount"), 65.0);
  EXPECT_EQ(metadata.at("vocal_effect_applied"), true);
  EXPECT_FALSE(metadata.contains("vocal_mix_error"));
  // The take lasts 2.5 seconds and the backing one. A mix cut to the backing would come out near
  // 1.0, so 2.4 separates the two cases and leaves a little tolerance.
  EXPECT_GT(duration_seconds(music() / stored.at("file_name").get<std::string>()), 2.4);
  // The generated backing was a file of its own until the mix was made. A single remaining name
  // shows that it has been removed.
  EXPECT_EQ(music_files(), std::vector<std::string>{stored.at("file_name").get<std::string>()});
}

TEST_F(TaskPolling, AFailedOwnVoiceMixKeepsThePlayableInstrumental) {
  struct Case {
    std::string name;
    std::string take_content;  // empty: the take's file is gone
    std::string error_start;
  };
  for (const Case& c : {Case{"broken take", "RIFF, aber keine Audiodaten",
                             "Gesang und Instrumental konnten nicht gemischt werden"},
                        Case{"missing take", "",
                             "Die gespeicherte Originalaufnahme wurde nicht gefunden; das Instrumental wurde separat "
                             "gesichert."}}) {
    SCOPED_TRACE(c.name);
    // The take's row goes because add_take reuses its id, and the songs go so that the folder
    // check sees one file per case. Old task rows can stay, since the counter gives the next task
    // a new id.
    run_sql(db(), "DELETE FROM takes; DELETE FROM songs;");
    for (const auto& name : music_files()) fs::remove(music() / name);
    // Only the broken case writes a file. Its take.wav is still there in the second round, but
    // that round's row names "gone.wav", so the missing file is really missing.
    if (!c.take_content.empty()) std::ofstream(takes() / "take.wav") << c.take_content;
    SongRequest song;
    song.batch_size = 1;
    song.noise_reduction = "off";
    song.audio_format = "flac";
    song.keep_original_vocal = true;
    song.source_take_id = add_take("anna", c.take_content.empty() ? "gone.wav" : "take.wav");
    const std::string task_id = create_task(anna_, song);

    const Json done = poll_json(anna_, task_id);
    ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
    const Json& stored = done.at("songs")[0];
    const Json& metadata = stored.at("metadata");
    EXPECT_EQ(metadata.at("original_vocal_mixed"), false);
    EXPECT_EQ(metadata.at("vocal_effect_applied"), false);
    // rfind with start position 0 tests for a prefix. The text after it may carry further detail
    // and is left open.
    EXPECT_EQ(metadata.at("vocal_mix_error").get<std::string>().rfind(c.error_start, 0), 0u) << metadata.dump();
    const std::string file_name = stored.at("file_name");
    // Format FLAC without noise reduction leaves the engine's bytes unchanged, so equality shows
    // that the failed mix did not touch the instrumental.
    EXPECT_EQ(read_all(music() / file_name), engine_audio(engine_task_of(task_id), 1, "flac"));
    EXPECT_EQ(music_files(), std::vector<std::string>{file_name});  // the backing file is gone
  }
}

// The server's Vocal-FX interpreter has a fixed place, where this machine has none: the effect on
// the AI voice cannot run, and the song keeps the engine's audio with a plain note.
TEST_F(TaskPolling, AnEffectOnTheAiVoiceWithoutItsComponentKeepsTheEngineAudio) {
  // The expected failure depends on the machine: with the component present the effect could run,
  // and the checks below would no longer apply.
  if (fs::exists("/home/velmarant/.venvs/zivurerored-vocalfx/bin/python")) {
    GTEST_SKIP() << "the Vocal-FX component is installed on this machine";
  }
  SongRequest song;
  song.batch_size = 1;
  song.noise_reduction = "off";
  song.audio_format = "flac";
  // No take is set and keep_original_vocal stays false, so the effect is meant for the generated
  // voice and not for a recording mixed over it.
  song.vocal_effect = "telephone";
  song.vocal_effect_amount = 40;
  const std::string task_id = create_task(anna_, song);

  const Json done = poll_json(anna_, task_id);
  ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
  const Json& stored = done.at("songs")[0];
  const Json& metadata = stored.at("metadata");
  EXPECT_EQ(metadata.at("vocal_effect"), "telephone");
  EXPECT_EQ(metadata.at("vocal_effect_applied"), false);
  EXPECT_EQ(metadata.at("vocal_effect_error"),
            "Die Vocal-FX-Einrichtung ist fehlgeschlagen. Details stehen im vocal-fx-install.log.");
  const std::string file_name = stored.at("file_name");
  // Neither the effect nor a conversion ran, so the stored FLAC must match the engine's file byte
  // for byte.
  EXPECT_EQ(read_all(music() / file_name), engine_audio(engine_task_of(task_id), 1, "flac"));
  EXPECT_EQ(music_files(), std::vector<std::string>{file_name});
  // The log keeps the untranslated cause: the separation was asked for, and found the component unready.
  EXPECT_NE(server_.log().find("Die KI-Vocal-FX-Verarbeitung ist nicht bereit."), std::string::npos) << server_.log();
}

TEST_F(TaskPolling, FailuresAfterTheClaimEndTheTaskAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::string settings;
    int status;
    std::string detail_start;
    std::string audio_fault = "";  // what the engine serves in place of the audio
  };
  for (const Case& c :
       {Case{"foreign host", R"({"output_url":"foreign"})", 502,
             "Die Audioadresse verweist nicht auf den konfigurierten ACE-Step-Server."},
        Case{"user information", R"({"output_url":"userinfo"})", 502,
             "ACE-Step hat eine unsichere Audioadresse zurückgegeben."},
        Case{"broken download", R"({"download":"broken"})", 502,
             "Generierter Song konnte nicht gespeichert werden: die Verbindung brach während der Übertragung ab"},
        Case{"an error page as audio", "{}", 502,
             "Generierter Song konnte nicht gespeichert werden: ACE-Step hat statt einer Audiodatei etwas anderes "
             "geliefert.",
             R"({"kind":"json","body":{"detail":"file not found"}})"}}) {
    SCOPED_TRACE(c.name);
    // Settings stay in force from one case to the next, so both fields go back to normal first.
    // Otherwise the broken download would still be handed the refused address of the case before
    // it.
    engine_.settings(R"({"output_url":"relative","download":"normal"})");
    engine_.settings(c.settings);
    if (!c.audio_fault.empty()) engine_.fault("audio", c.audio_fault);
    // The engine's records run on over all cases, so a refused address is shown by the count
    // staying the same and not by a count of zero.
    const std::size_t downloads_before = engine_requests("/v1/audio").size();
    const std::string task_id = create_task(anna_, SongRequest{});

    const RawResponse answer = poll(anna_, task_id);
    EXPECT_EQ(answer.status, c.status);
    const std::string detail = json_of(answer).at("detail");
    // Compares the beginning only, since some of these messages go on with further detail.
    EXPECT_EQ(detail.rfind(c.detail_start, 0), 0u) << detail;
    // The task is closed, not left "processing" until the next start.
    const Json after = poll_json(anna_, task_id);
    EXPECT_EQ(after.at("status"), "failed");
    // The stored error is the very text the failing poll returned, so a window that polls later
    // shows the same reason.
    EXPECT_EQ(after.at("error"), detail);
    EXPECT_EQ(after.at("songs"), Json::array());
    EXPECT_EQ(music_files(), std::vector<std::string>{});
    // The broken download and the error page do reach the audio route, so their count may rise.
    // The two address cases have to be refused before a request is made.
    if (c.name != "broken download" && c.audio_fault.empty()) {
      EXPECT_EQ(engine_requests("/v1/audio").size(), downloads_before) << "audio fetched from a refused address";
    }
  }
}

// The engine's audio is downloaded into the music folder first.
class TaskPollingOnAFullDisk : public TaskPolling {
 protected:
  // The disk is created at the first call, which happens here while the arguments for the base
  // class are being built. Its environment therefore exists before the server starts.
  TaskPollingOnAFullDisk() : TaskPolling(full_disk().environment()) {}
  // Runs before the base class is torn down. The disk is shared by the tests of this class, so
  // space is made again even when a test has failed halfway.
  ~TaskPollingOnAFullDisk() override { full_disk().make_room(); }

  static const FullDisk& full_disk() {
    static const FullDisk disk;
    return disk;
  }
};

TEST_F(TaskPollingOnAFullDisk, ADownloadThatFindsTheDiskFullFailsTheTaskInGerman) {
  const std::string task_id = create_task(anna_, SongRequest{});
  // The folder is filled only after the task is in place, so it is the download that meets the
  // full disk and not the preparation.
  full_disk().fill(music());
  const RawResponse answer = poll(anna_, task_id);
  // A full disk is the studio's own trouble and gets 507, whereas the engine's bad addresses and
  // broken downloads are answered with 502.
  EXPECT_EQ(answer.status, 507);
  const std::string full =
      "Generierter Song konnte nicht gespeichert werden: Der Speicherplatz ist voll. Bitte gib auf dem Laufwerk "
      "Platz frei und versuche es erneut.";
  EXPECT_EQ(json_of(answer).at("detail"), full);
  const Json after = poll_json(anna_, task_id);
  EXPECT_EQ(after.at("status"), "failed");
  EXPECT_EQ(after.at("error"), full);
  // The download had begun in this very folder, so an empty listing shows that the incomplete file
  // was removed.
  EXPECT_EQ(music_files(), std::vector<std::string>{});
}

TEST_F(TaskPolling, SongsOfEarlierVariantsStayWhenALaterOneFails) {
  const std::string task_id = create_task(anna_, SongRequest{});
  const std::string engine_task_id = engine_task_of(task_id);
  const Json first = {{"file", "/v1/audio?path=" + engine_task_id + "_1.flac"}, {"metas", {{"bpm", 90}}}};
  const Json second = {{"file", "http://127.0.0.2:" + std::to_string(engine_.port()) + "/v1/audio?path=x.mp3"}};
  // The answer faked below takes the place of the query that would have finished the job. Without
  // this step the first variant's audio would not have been rendered when the server fetches it.
  finish_engine_job(engine_task_id);
  engine_.fault("query_result", Json{{"kind", "json"},
                                     {"body", {{"data", Json::array({{{"task_id", engine_task_id},
                                                                       {"status", 1},
                                                                       {"result", Json::array({first, second})}}})}}}}
                                    .dump());
  // The poll reports the failure although one song was saved; the next poll shows that song next
  // to the failed status.
  EXPECT_EQ(poll(anna_, task_id).status, 502);

  const Json after = poll_json(anna_, task_id);
  EXPECT_EQ(after.at("status"), "failed");
  ASSERT_EQ(after.at("songs").size(), 1u);
  EXPECT_EQ(after.at("songs")[0].at("title"), "Nacht aus Stahl – Version 1");
  // The engine's own job would say 120. The value 90 shows that the metadata was taken from the
  // item belonging to this file.
  EXPECT_EQ(after.at("songs")[0].at("metadata").at("bpm"), 90);
  EXPECT_EQ(music_files().size(), 1u);
}

TEST_F(TaskPolling, EngineAnswersThatYieldNoSong) {
  struct Case {
    std::string name;
    Json item;  // "ENGINE" is replaced by the job's engine id
    Json expected_answer;
    std::string stored_status;
  };
  const Json no_songs = Json::array();
  for (const Case& c : {
           // The result is JSON inside a string, with one object that names no file and one entry
           // that is no object at all. Neither yields audio, so the reported success still ends as
           // a failure.
           Case{"success without a file", {{"task_id", "ENGINE"}, {"status", "succeeded"}, {"result", "[{\"metas\":{}}, 7]"}},
                {{"status", "failed"}, {"error", "ACE-Step meldet Erfolg, hat aber keine Audiodatei zurückgegeben."}},
                "failed"},
           Case{"engine failure with its text", {{"task_id", "ENGINE"}, {"status", 2}, {"error", "GPU out of memory"}},
                {{"status", "failed"}, {"error", "GPU out of memory"}}, "failed"},
           Case{"engine failure without a text", {{"task_id", "ENGINE"}, {"status", "error"}},
                {{"status", "failed"}, {"error", "Die Musikgenerierung ist fehlgeschlagen."}}, "failed"},
           // Deeper than any outside JSON may be: a clean failure, not a stack overflow.
           Case{"a result nested 200,000 levels deep",
                {{"task_id", "ENGINE"}, {"status", 1}, {"result", nested_objects(200000)}},
                {{"status", "failed"}, {"error", "ACE-Step meldet Erfolg, hat aber keine Audiodatei zurückgegeben."}},
                "failed"},
           // Another job's finished audio is never taken for ours.
           Case{"another job's item",
                {{"task_id", "some-other-job"}, {"status", 1}, {"result", Json::array({{{"file", "/v1/audio?path=x.mp3"}}})}},
                {{"status", "running"}, {"progress", nullptr}, {"message", GENERATING}, {"output_kind", "song"}},
                "running"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string task_id = create_task(anna_, SongRequest{});
    Json item = c.item;
    // Only the placeholder is swapped for the real id. The case with another job keeps its foreign
    // id, which is what it is about.
    item["task_id"] = item["task_id"] == "ENGINE" ? Json(engine_task_of(task_id)) : item["task_id"];
    // The fault answers a single query, so it is used up by this case's poll and cannot leak into
    // the next one.
    engine_.fault("query_result", Json{{"kind", "json"}, {"body", {{"data", Json::array({item})}}}, {"times", 1}}.dump());

    // Built in the order the server writes its fields: task_id first, then those of the case,
    // songs last. The order counts because the dumped texts are compared.
    Json expected = {{"task_id", task_id}};
    for (const auto& [key, value] : c.expected_answer.items()) expected[key] = value;
    expected["songs"] = no_songs;
    EXPECT_EQ(poll_json(anna_, task_id).dump(), expected.dump());
    // Four cases close the task. The foreign item leaves it running, so a later poll can still
    // find the right job.
    EXPECT_EQ(query_text(db(), "SELECT status FROM tasks WHERE id = " + sql_text(task_id)), c.stored_status);
    EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs"), "0");
  }
  EXPECT_EQ(music_files(), std::vector<std::string>{});
}

// The real engine reports progress, stage and errors inside the `result` text of its items, and
// answers an id it does not know (it was restarted) like a queued job with an empty result.
TEST_F(TaskPolling, TheEngineReportsProgressAndErrorsInsideItsResultAndForgetsJobs) {
  engine_.settings(R"({"advance":"per_query","steps":3})");
  const std::string running = create_task(anna_, SongRequest{});
  // With three steps the queries bring progress 0.0, progress 0.5 and the finished job. The
  // fraction is passed on as the engine gave it, not turned into a percentage.
  EXPECT_EQ(poll_json(anna_, running).at("progress"), 0.0);
  const Json halfway = poll_json(anna_, running);
  EXPECT_EQ(halfway.at("status"), "running");
  EXPECT_EQ(halfway.at("progress"), 0.5);
  EXPECT_EQ(poll_json(anna_, running).at("status"), "succeeded");

  // The real engine's job cache sends a failure without text: the studio's own text stands in.
  // The stored error of a new task once the engine's failure has reached it (three polls at most).
  const auto failure_of_a_new_task = [&] {
    const std::string task_id = create_task(anna_, SongRequest{});
    // The engine is set to three steps, so the failure arrives with the third query at the latest.
    // The loop looks at the stored status first and stops polling as soon as the task has failed.
    for (int poll = 0; poll < 3 && query_text(db(), "SELECT status FROM tasks WHERE id = " + sql_text(task_id)) != "failed";
         ++poll) {
      poll_json(anna_, task_id);
    }
    return query_text(db(), "SELECT error FROM tasks WHERE id = " + sql_text(task_id));
  };
  engine_.settings(R"({"job_error":"CUDA out of memory while decoding"})");
  EXPECT_EQ(failure_of_a_new_task(), "Die Musikgenerierung ist fehlgeschlagen.");
  // Without the cache, the job store's answer carries the text inside the result.
  engine_.settings(R"({"job_cache":false})");
  // The job error set before is still in force. Only the way the engine answers has changed, and
  // with it the text that reaches the task.
  EXPECT_EQ(failure_of_a_new_task(), "CUDA out of memory while decoding");

  const std::string forgotten = create_task(anna_, SongRequest{});
  // Puts in an id that no job of this engine has, which stands for a restart. The fixture allows
  // zero seconds for lost jobs, so the first poll already gives the task up.
  run_sql(db(), "UPDATE tasks SET ace_task_id = 'vor-dem-neustart' WHERE id = " + sql_text(forgotten));
  const Json lost = poll_json(anna_, forgotten);
  EXPECT_EQ(lost.at("status"), "failed");
  const std::string text =
      "ACE-Step kennt diesen Auftrag nicht mehr (wurde ACE-Step neu gestartet?). Bitte starte den Song erneut.";
  EXPECT_EQ(lost.at("error"), text);
  // The row must hold the same text as the answer, so that later polls can repeat it without
  // asking the engine again.
  EXPECT_EQ(query_text(db(), "SELECT status || ': ' || error FROM tasks WHERE id = " + sql_text(forgotten)),
            "failed: " + text);
}

// Cover and repaint results carry "N/A" where the engine knows no value; a song keeps only known ones.
TEST_F(TaskPolling, UnknownMetasAreNotStored) {
  SongRequest cover;
  cover.batch_size = 1;
  cover.task_type = "cover";
  const std::string task_id = create_task(anna_, cover);
  const Json done = poll_json(anna_, task_id);
  ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
  const Json metadata = done.at("songs").at(0).at("metadata");
  // A plain song does store bpm, keyscale, timesignature and duration. For the cover they must be
  // left out altogether, not kept as a placeholder text or null.
  for (const char* key : {"bpm", "duration", "genres", "keyscale", "timesignature"}) {
    EXPECT_FALSE(metadata.contains(key)) << metadata.dump();
  }
}

// An engine that numbers its jobs: the number it answered at submit names the job when polling.
TEST_F(TaskPolling, ANumericEngineJobIdIsFoundAgain) {
  const std::string task_id = create_task(anna_, SongRequest{});
  // The column holds the id as text while the answer below carries the number 4711, so the match
  // only works if both are brought to one form.
  run_sql(db(), "UPDATE tasks SET ace_task_id = '4711' WHERE id = " + sql_text(task_id));
  const Json item = {{"task_id", 4711}, {"status", 2}, {"error", "Kein Speicher mehr"}};
  engine_.fault("query_result", Json{{"kind", "json"}, {"body", {{"data", Json::array({item})}}}, {"times", 1}}.dump());
  // The error text doubles as proof of the match: an item taken for another job's would leave the
  // task running, and that answer has no error field.
  EXPECT_EQ(poll_json(anna_, task_id).at("error"), "Kein Speicher mehr");
}

TEST_F(TaskPolling, AnEngineFailureLeavesTheTaskForTheNextPoll) {
  const std::string task_id = create_task(anna_, SongRequest{});
  // The query itself fails, so nothing is known about the job. That differs from an engine that
  // reports a failed job, which closes the task.
  engine_.fault("query_result", R"({"kind":"http_error","status":500,"body":"Modell abgestuerzt","times":1})");
  const RawResponse failed = poll(anna_, task_id);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(json_of(failed).at("detail"), "ACE-Step HTTP-Fehler: Modell abgestuerzt");
  // The status is still the one create_task wrote: the failed query neither closed the task nor
  // moved it to running.
  EXPECT_EQ(query_text(db(), "SELECT status FROM tasks"), "queued");

  EXPECT_EQ(poll_json(anna_, task_id).at("status"), "succeeded");
}

// Real answers to a poll are a few KB. One of many MB is refused before it is parsed, since its
// tree would cost the server many times its size, and the task waits for the next poll.
TEST_F(TaskPolling, AnOversizeEngineAnswerIsRefusedAndTheNextPollGoesOn) {
  const std::string task_id = create_task(anna_, SongRequest{});
  // A running job's item as the real engine sends it, its progress text padded to `bytes` in all.
  const auto answer_of = [&](std::size_t bytes) {
    Json answer = {{"data", Json::array({{{"task_id", engine_task_of(task_id)},
                                          {"status", 0},
                                          {"result", R"([{"progress":0.5,"stage":"inference"}])"},
                                          {"progress_text", ""}}})},
                   {"code", 200},
                   {"error", nullptr}};
    // The answer is first measured with an empty text, and the difference is filled with a letter
    // that needs no escaping, so the total comes out exactly. The requested size has to be larger
    // than the bare answer, or the subtraction would wrap around.
    answer["data"][0]["progress_text"] = std::string(bytes - answer.dump().size(), 'x');
    return answer.dump();
  };
  struct Case {
    std::size_t bytes;
    int status;
    Json field;  // the poll's `progress`, or the refusal's `detail`
  };
  // The sizes lie clearly on either side of the limit, whether 4 MB is read as 4,000,000 or as
  // 4,194,304 bytes: 3.9 million is below both and 4.3 million above both.
  for (const Case& c : {Case{3'900'000, 200, 0.5},
                        Case{4'300'000, 502, "ACE-Step antwortet nicht korrekt: Die Antwort ist größer als 4 MB."}}) {
    SCOPED_TRACE(c.bytes);
    engine_.fault("query_result", Json{{"kind", "raw"}, {"body", answer_of(c.bytes)}, {"times", 1}}.dump());
    const RawResponse answer = poll(anna_, task_id);
    ASSERT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    // A good answer is judged by its progress, a refusal by its text, so one expected value per
    // case is enough.
    EXPECT_EQ(json_of(answer).at(c.status == 200 ? "progress" : "detail"), c.field);
  }
  // The first case moved the task to running, and the refusal in the second one left it there, so
  // the normal answer that follows can still finish it.
  EXPECT_EQ(query_text(db(), "SELECT status FROM tasks WHERE id = " + sql_text(task_id)), "running");
  EXPECT_EQ(poll_json(anna_, task_id).at("status"), "succeeded");
}

TEST_F(TaskPolling, OpenSoundEffectTasksAreOnlyReported) {
  const std::string owner = json_of(anna_.get("/api/profile")).at("id");
  run_sql(db(), "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
                "owner_user_id, engine, output_kind, progress, progress_message) VALUES ('sfx1', 'moss-1', 'running', "
                "'Knall', 'ein Knall', '', 'wav', '2026-12-15T10:00:00+01:00', " + sql_text(owner) +
                    ", 'moss_sfx', 'sound_effect', 40, 'Soundeffekt wird erzeugt …')");
  // Progress and message are the ones stored in the row; 40 is passed on as it stands. The answer
  // also names the engine, a field the song answers do not have.
  EXPECT_EQ(poll_json(anna_, "sfx1").dump(),
            Json({{"task_id", "sfx1"},
                  {"status", "running"},
                  {"progress", 40},
                  {"message", "Soundeffekt wird erzeugt …"},
                  {"output_kind", "sound_effect"},
                  {"engine", "moss_sfx"},
                  {"songs", Json::array()}})
                .dump());
  // The song engine knows nothing of this job, so it must not be asked. A query there could make
  // the task look lost.
  EXPECT_EQ(engine_requests("/query_result").size(), 0u);
}

TEST_F(TaskPolling, ConcurrentPollsOfAFinishedJobStoreEachSongOnce) {
  // Holds the finishing poll open long enough for the other nine to arrive meanwhile. One that
  // came only after the end would get the stored success with its error field, and the check for
  // "running" below would fail.
  engine_.settings(R"({"download":"slow","download_seconds":1.5})");
  const std::string task_id = create_task(anna_, SongRequest{});
  std::vector<std::future<RawResponse>> polls;
  for (int i = 0; i < 10; ++i) {
    // Each thread works on its own copy of the client, because send may replace the cookie it
    // holds. The copy carries the same session, so all ten polls come from the owner.
    polls.push_back(std::async(std::launch::async, [&] { return StudioClient(anna_).get("/api/tasks/" + task_id); }));
  }
  int finishers = 0;
  for (auto& pending : polls) {
    const RawResponse answer = pending.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json body = json_of(answer);
    // Only the finishing poll's answer lacks the stored fields (error, progress, message).
    if (body.at("status") == "succeeded" && !body.contains("error")) {
      ++finishers;
      EXPECT_EQ(body.at("songs").size(), 2u);
    } else {
      EXPECT_EQ(body.at("status"), "running") << body.dump();
    }
  }
  // Only one poll may claim the finished job; a second finisher would have stored the variants
  // again.
  EXPECT_EQ(finishers, 1);
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs"), "2");
  EXPECT_EQ(music_files().size(), 2u);
  // The losing polls must not even download: two variants mean two fetches, however many windows
  // were asking.
  EXPECT_EQ(engine_requests("/v1/audio").size(), 2u);
  EXPECT_EQ(poll_json(anna_, task_id).at("songs").size(), 2u);
}

// Fifty windows polling while the engine's job turns from running to done: a poll that saw the
// job running and writes after another poll claimed it must not hand the task back, or the next
// poll would store every variant again.
TEST_F(TaskPolling, FiftyPollersAcrossTheEndOfTheJobStoreEachSongOnce) {
  // Whether the polls collide at the critical moment depends on timing, so the whole scene is
  // repeated 20 times with 50 windows each.
  constexpr int RUNS = 20;
  constexpr int POLLERS = 50;
  // The job ends by the clock and not by the number of queries. Many polls can thus see it running
  // shortly before others see it done, which is the moment in question.
  engine_.settings(R"({"advance":"time","job_seconds":0.3})");
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Each run starts without songs, tasks or music files, so the expected count of two holds for
    // every run.
    run_sql(db(), "DELETE FROM songs; DELETE FROM tasks;");
    for (const auto& name : music_files()) fs::remove(music() / name);
    const std::string task_id = create_task(anna_, SongRequest{});
    std::vector<std::future<std::string>> pollers;
    for (int i = 0; i < POLLERS; ++i) {
      pollers.push_back(std::async(std::launch::async, [&] {
        StudioClient window(anna_);
        // A poller that sees no end stops after a minute and reports it, so a stuck task fails the
        // test instead of blocking it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
          const RawResponse answer = window.get("/api/tasks/" + task_id);
          // The status and body become the poller's result, so an unexpected answer shows up in
          // the failed comparison of the main thread.
          if (answer.status != 200) return "HTTP " + std::to_string(answer.status) + ": " + answer.body;
          const std::string status = json_of(answer).at("status");
          // Anything else means another round at once. There is no pause between requests, which
          // keeps many of them under way when the job ends.
          if (status == "succeeded" || status == "failed") return status;
        }
        // Spelled out as a string because a lambda without a declared return type needs the same
        // type in all its returns.
        return std::string("no end");
      }));
    }
    // Waiting for all the results comes first: once they are in, no request is still running that
    // could add a row or a file after the counts below.
    for (auto& poller : pollers) EXPECT_EQ(poller.get(), "succeeded");
    EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs"), "2");
    EXPECT_EQ(music_files().size(), 2u);
  }
}

}  // namespace
}  // namespace studio::testing
