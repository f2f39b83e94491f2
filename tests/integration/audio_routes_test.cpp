// Songs derived through FFmpeg over real HTTP: mixing desk, remaster and sound-effect insertion
// write new rows beside their source, refuse other profiles' entries, clean up after a failed
// render and leave the server answering while renders run.

#include "tests/integration/studio_client.h"
#include "tests/integration/library_database.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Binary mode keeps the audio bytes unchanged for comparison. A file that cannot be opened gives
// "".
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lets FFmpeg synthesise the sound from a lavfi source expression, so no audio files need to be
// stored with the tests. The test process itself runs the command, so its own PATH decides which
// ffmpeg is used.
void make_tone(const fs::path& file, const std::string& source, double seconds) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i '" + source + "' -t " +
                              std::to_string(seconds) + " '" + file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class DerivedSongs : public ::testing::Test {
 protected:
  // The variables are handed to the server process, which lets HeldRenders put another ffmpeg in
  // front of the real one.
  explicit DerivedSongs(std::map<std::string, std::string> env = {}) : server_(root_, std::move(env)) {}

  // Registering comes first because the songs need the ids of their owners. Six rows and three
  // audio files result, and the tests below count against them.
  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
    anna_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'anna'");
    ben_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'ben'");
    // The two tones differ in sample rate, 44100 and 48000, so inserting the effect has to join
    // unlike inputs.
    make_tone(music() / "song.wav", "sine=frequency=440:sample_rate=44100", 1.5);
    make_tone(music() / "fx.wav", "sine=frequency=1200:sample_rate=48000", 0.2);
    // Has a plausible beginning but no audio, so the product accepts the entry and only the render
    // itself fails.
    std::ofstream(music() / "broken.wav") << "RIFF but nothing else";
    add_song("s1", anna_id_, "Ton", "song", "song.wav");
    add_song("fx", anna_id_, "Knall", "sound_effect", "fx.wav");
    add_song("broken", anna_id_, "Kaputt", "song", "broken.wav");
    // This row has no file on disk, for the cases about missing audio.
    add_song("gone", anna_id_, "Weg", "song", "gone.wav");
    // Ben's rows point to files that exist, so a 404 for them cannot be caused by a missing file.
    add_song("b1", ben_id_, "Bens Lied", "song", "song.wav");
    add_song("bfx", ben_id_, "Bens Knall", "sound_effect", "fx.wav");
  }

  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }
  fs::path music() const { return root_.data_dir() / "music"; }

  // Writes the row directly, without going through the product. favorite is 1 and the metadata
  // holds a bpm, so a test can see that a derived song drops the first and keeps the second.
  void add_song(const std::string& id, const std::string& owner, const std::string& title, const std::string& kind,
                const std::string& file) {
    run_sql(db(), "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
                  "metadata_json, owner_user_id, favorite, kind) VALUES ('" + id + "', 'task-" + id + "', '" + title +
                      "', 'ein Prompt', 'ein Text', '" + file + "', 'wav', '2026-01-01T10:00:00+01:00', "
                      "'{\"bpm\":120}', '" + owner + "', 1, '" + kind + "');");
  }

  std::size_t music_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(music()), fs::directory_iterator()));
  }

  static Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }

  // The order of the members matters: the server needs the folder and the clients need the
  // server's port. Destruction runs the other way, so the server ends before its folder goes.
  ProjectRoot root_;
  StudioProcess server_;
  StudioClient anna_{server_.port()};
  StudioClient ben_{server_.port()};
  std::string anna_id_, ben_id_;
};

// Derives a chain of songs, s1 to mix to first insertion to second insertion, and checks at each
// link what is inherited, what is added and what is replaced.
TEST_F(DerivedSongs, NewRowsKeepTheSourceAndRecordTheirDerivation) {
  const std::string source_audio = read_all(music() / "song.wav");

  const RawResponse mixed = anna_.post("/api/songs/s1/mix", R"({"volume_db":-3,"reverb":0.5})");
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  const Json mix = json_of(mixed);
  EXPECT_EQ(mix.at("title"), "Ton – Mix");
  EXPECT_EQ(mix.at("parent_song_id"), "s1");
  EXPECT_EQ(mix.at("kind"), "song");
  EXPECT_EQ(mix.at("favorite"), false);
  EXPECT_EQ(mix.at("audio_format"), "wav");
  EXPECT_EQ(mix.at("prompt"), "ein Prompt");
  EXPECT_EQ(mix.at("lyrics"), "ein Text");
  // The comparison is on the text, so it also fixes the order of the keys, which ordered_json
  // preserves. The whole number -3 is recorded as -3.0, and settings that were not sent appear as
  // 0.0.
  EXPECT_EQ(mix.at("metadata").dump(),
            R"({"bpm":120,"mix_settings":{"volume_db":-3.0,"bass_db":0.0,"treble_db":0.0,"reverb":0.5},)"
            R"("derived_from":"s1"})");
  const std::string mix_id = mix.at("id");
  EXPECT_EQ(mix_id.size(), 32u);
  // The audio file is named after the new row's id, while task and owner are taken over from the
  // source.
  EXPECT_EQ(query_text(db(), "SELECT file_name || ' ' || task_id || ' ' || owner_user_id FROM songs WHERE id = '" +
                                 mix_id + "'"),
            mix_id + ".wav task-s1 " + anna_id_);
  // Well above the size of a bare WAV header, so real samples must have been written.
  EXPECT_GT(fs::file_size(music() / (mix_id + ".wav")), 1000u);

  const RawResponse remastered = anna_.post("/api/songs/s1/remaster", "");
  ASSERT_EQ(remastered.status, 200) << remastered.body;
  EXPECT_EQ(json_of(remastered).at("title"), "Ton – Remaster");
  EXPECT_EQ(json_of(remastered).at("metadata").dump(),
            R"({"bpm":120,"remaster":{"method":"ffmpeg_loudnorm","integrated_loudness_lufs":-14.0,)"
            R"("true_peak_dbfs":-1.0},"derived_from":"s1"})");

  // Insertions into a derived song accumulate.
  const RawResponse first = anna_.post("/api/songs/" + mix_id + "/insert-effect",
                                       R"({"effect_song_id":"fx","position_seconds":0.5,"gain_db":-6})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string first_id = json_of(first).at("id");
  EXPECT_EQ(json_of(first).at("title"), "Ton – Mix – mit Soundeffekt");
  EXPECT_EQ(json_of(first).at("parent_song_id"), mix_id);
  // gain_db is left out here and is recorded as 0.0 below.
  const RawResponse second =
      anna_.post("/api/songs/" + first_id + "/insert-effect", R"({"effect_song_id":"fx","position_seconds":1})");
  ASSERT_EQ(second.status, 200) << second.body;
  // The list of effects grows with each insertion and mix_settings survives from the earlier step,
  // but derived_from is replaced and names only the direct parent.
  const Json metadata = json_of(second).at("metadata");
  EXPECT_EQ(metadata.at("inserted_effects").dump(),
            R"([{"effect_song_id":"fx","effect_title":"Knall","position_seconds":0.5,"gain_db":-6.0},)"
            R"({"effect_song_id":"fx","effect_title":"Knall","position_seconds":1.0,"gain_db":0.0}])");
  EXPECT_EQ(metadata.at("derived_from"), first_id);
  EXPECT_EQ(metadata.at("mix_settings").at("volume_db"), -3.0);

  EXPECT_EQ(read_all(music() / "song.wav"), source_audio);
  // SQLite joins the title and the number as text, so "Ton 1" means that the source kept both its
  // title and its favourite mark.
  EXPECT_EQ(query_text(db(), "SELECT title || ' ' || favorite FROM songs WHERE id = 's1'"), "Ton 1");
}

// Anna sends every request. For insertions one side is varied at a time: Ben's song with her own
// effect, then her song with Ben's effect, so the message shows which side was refused.
TEST_F(DerivedSongs, RefusesForeignEntriesEffectsAsSourcesAndBadBodies) {
  const struct {
    std::string path, body;
    int status;
    std::string detail;
  } cases[] = {
      {"/api/songs/b1/mix", "{}", 404, "Song nicht gefunden."},
      {"/api/songs/b1/remaster", "", 404, "Song nicht gefunden."},
      {"/api/songs/fx/mix", "{}", 400, "Soundeffekte können nicht als Hauptsong gemischt werden."},
      {"/api/songs/fx/remaster", "", 400, "Soundeffekte können nicht als Song remastert werden."},
      {"/api/songs/gone/remaster", "", 404, "Audiodatei fehlt."},
      {"/api/songs/b1/insert-effect", R"({"effect_song_id":"fx"})", 404, "Zielsong nicht gefunden."},
      {"/api/songs/s1/insert-effect", R"({"effect_song_id":"bfx"})", 404, "Soundeffekt nicht gefunden."},
      {"/api/songs/s1/insert-effect", R"({"effect_song_id":"s1"})", 404, "Soundeffekt nicht gefunden."},
      {"/api/songs/gone/insert-effect", R"({"effect_song_id":"fx"})", 404, "Eine der Audiodateien fehlt."},
      {"/api/songs/s1/mix", R"({"volume_db":7})", 422, ""},
      {"/api/songs/s1/mix", R"({"reverb":1.5})", 422, ""},
      {"/api/songs/s1/insert-effect", "{}", 422, ""},
      {"/api/songs/s1/insert-effect", R"({"effect_song_id":"fx","gain_db":-30})", 422, ""},
  };
  const std::size_t files_before = music_files();
  for (const auto& c : cases) {
    const RawResponse answer = anna_.post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
    // An empty detail means that only the status is checked, as for the 422 answers to values out
    // of range or missing fields.
    if (!c.detail.empty()) {
      EXPECT_EQ(json_of(answer).at("detail"), c.detail) << c.path;
    }
  }
  // Refusals must come before anything is written, so both the files and the six rows from SetUp
  // are unchanged after all cases.
  EXPECT_EQ(music_files(), files_before);
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs"), "6");
}

TEST_F(DerivedSongs, FailedRenderLeavesNoFileAndNoRow) {
  const std::size_t files_before = music_files();
  const RawResponse answer = anna_.post("/api/songs/broken/remaster", "");
  ASSERT_EQ(answer.status, 502) << answer.body;
  const std::string detail = json_of(answer).at("detail");
  EXPECT_EQ(detail.rfind("Remaster konnte nicht erstellt werden: ", 0), 0u) << detail;
  // The general fallback text would mean that FFmpeg's own error output was lost on the way to the
  // answer.
  EXPECT_NE(detail, "Remaster konnte nicht erstellt werden: Unbekannter FFmpeg-Fehler");
  EXPECT_EQ(music_files(), files_before);
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs"), "6");
}

// A stand-in ffmpeg that holds every render until the test drops a release file, so the test
// knows for certain that two renders are running while it asks for other pages.
class HeldRenders : public DerivedSongs {
 protected:
  // Static because the constructor needs the path for the base class, before this object's own
  // part exists. The process id in the name keeps test processes that run at the same time apart.
  static fs::path stand_in_folder() {
    static const fs::path folder = [] {
      const fs::path dir = fs::temp_directory_path() / ("held-ffmpeg-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      // In the script $$ is the shell's process id, so each render leaves a marker of its own,
      // such as started.4711. After the release it writes a known line to stderr and exits with 1,
      // so the render counts as failed.
      std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n"
                                       "touch \"" << (dir / "started.").string() << "$$\"\n"
                                       "while [ ! -e \"" << (dir / "release").string() << "\" ]; do sleep 0.05; done\n"
                                       "echo 'angehalten und freigegeben' >&2\nexit 1\n";
      // The script can be run as a program only with the execute permission.
      fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
      return dir;
    }();
    return folder;
  }
  HeldRenders()
      : DerivedSongs({{"PATH", stand_in_folder().string() + ":/usr/bin:/bin"}}) {}
  ~HeldRenders() override { fs::remove_all(stand_in_folder()); }

  // rfind with position 0 matches only at the start of the name, and the comparison adds 1 or 0,
  // so the script and the release file are not counted.
  int started() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(stand_in_folder())) {
      count += entry.path().filename().string().rfind("started.", 0) == 0;
    }
    return count;
  }
};

TEST_F(HeldRenders, ServerAnswersWhileTwoRendersRun) {
  // Each request that blocks gets its own client, and both take over Anna's cookie so that they
  // act as her while anna_ stays free for the other pages.
  StudioClient first{server_.port()};
  StudioClient second{server_.port()};
  first.set_cookie(anna_.cookie());
  second.set_cookie(anna_.cookie());
  auto one = std::async(std::launch::async, [&] { return first.post("/api/songs/s1/remaster", ""); });
  auto two = std::async(std::launch::async, [&] { return second.post("/api/songs/s1/mix", "{}"); });
  // Waits until both scripts have left their marker, at most 400 times 25 ms, which is about 10
  // seconds.
  for (int i = 0; i < 400 && started() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(started(), 2);

  EXPECT_EQ(anna_.get("/api/health").status, 200);
  EXPECT_EQ(anna_.get("/api/library").status, 200);
  // A wait of zero seconds only asks for the state. Both renders are still unfinished after the
  // two pages were answered, so the pages did not wait for them.
  EXPECT_EQ(one.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(two.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Creating the file ends the loop in both scripts. The answers can be collected only after this.
  std::ofstream(stand_in_folder() / "release") << "";
  const RawResponse remaster = one.get();
  const RawResponse mix = two.get();
  EXPECT_EQ(remaster.status, 502);
  // The detail ends with the line the script wrote to stderr, which shows that the held script,
  // not the real ffmpeg, handled the request.
  EXPECT_EQ(json_of(remaster).at("detail"), "Remaster konnte nicht erstellt werden: angehalten und freigegeben");
  EXPECT_EQ(json_of(mix).at("detail"), "Song konnte nicht gemischt werden: angehalten und freigegeben");
}

}  // namespace
}  // namespace studio::testing
