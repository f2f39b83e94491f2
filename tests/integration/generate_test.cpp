// Song generation requests over real HTTP against the stand-in engine: the 422 field errors, the
// refusals in their order, the form the engine receives, the task row, the answer, the generation
// lock and the diagnosis log.

#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Counts UTF-8 code points by leaving out continuation bytes, whose top two bits are 10. In "über"
// the ü is C3 BC: C3 & C0 is C0 and counts, BC & C0 is 80 and does not, so five bytes give 4. The
// log's character counts are compared with this, where size() would be too large for German text.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Reads byte for byte in binary mode. A file that cannot be opened gives an empty string, just
// like an empty file, so a caller has to check for expected content before it cuts the text up.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A one-second tone made by FFmpeg, in the container its name says.
void write_tone(const fs::path& file) {
  // The single quotes keep a path with spaces together as one shell word, so the path must not
  // hold a single quote itself. With -y FFmpeg overwrites an existing file instead of asking,
  // which would leave the test waiting for input.
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440 -t 1 '" +
                              file.string() + "'";
  // A tone that could not be made stops the test here. Otherwise the lack of a usable FFmpeg would
  // show up much later, as a puzzling answer from the server about the recording.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("no fixture " + file.string());
}

// A request body: the given fields over a minimal valid custom-mode request.
std::string body(Json fields) {
  // Fields given by the caller replace the default or are appended: body({}) sends only the
  // prompt, while {"prompt", " "} leaves one prompt key with the blank value. A case about a
  // missing style therefore has to pass a blank prompt explicitly.
  Json request = {{"prompt", "Indie Pop über Sommerregen"}};
  for (auto& [key, value] : fields.items()) request[key] = value;
  return request.dump();
}

class Generate : public ::testing::Test {
 protected:
  // Registration has to come first: it creates the user rows whose ids are read back here and then
  // stored as owners of the songs and recordings.
  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
    anna_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'anna'");
    ben_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'ben'");
    // The stock covers the cases the tests pick from: a plain song, a title with dots that must
    // not pass for a file suffix, a sound effect that cannot serve as a song source, items of the
    // other profile, and a WebM recording that has to be converted.
    add_song("s-anna", anna_id_, "Alter Hafen", "song");
    add_song("s-dotted", anna_id_, "Live Vol. 2.0", "song");
    add_song("fx-anna", anna_id_, "Knall", "sound_effect");
    add_song("s-ben", ben_id_, "Bens Lied", "song");
    add_recording("takes", "t-anna", anna_id_, "Mein Riff", "riff aufnahme.wav");
    add_recording("takes", "t-ben", ben_id_, "Bens Riff", "bens riff.wav");
    add_recording("voices", "v-anna", anna_id_, "Meine Stimme", "stimme.wav");
    add_recording("takes", "t-webm", anna_id_, "Handyaufnahme", "Aufnahme.webm", ".webm");
  }

  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }

  // Adds the row and its audio file as a pair that must agree: id "s-anna" gets file_name
  // "s-anna.mp3" and the file music/s-anna.mp3. The server looks the song up by its row and then
  // needs the file that row names.
  void add_song(const std::string& id, const std::string& owner, const std::string& title, const std::string& kind) {
    run_sql(db(), "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
                  "owner_user_id, kind) VALUES (" + sql_text(id) + ", 't', " + sql_text(title) + ", 'p', 'l', " +
                      sql_text(id + ".mp3") + ", 'mp3', '2026-01-01T10:00:00+01:00', " + sql_text(owner) + ", " +
                      sql_text(kind) + ")");
    // Real audio, since a song used as a source is turned into WAV for the engine; a text marker
    // as in add_recording would make that conversion fail.
    write_tone(root_.data_dir() / "music" / (id + ".mp3"));
  }

  // A recording of `extension`: WAV files hold only a marker (they reach the engine unread), others
  // are real audio.
  void add_recording(const std::string& table, const std::string& id, const std::string& owner,
                     const std::string& name, const std::string& original_name, const std::string& extension = ".wav") {
    // Takes and voices share these columns, so one statement serves both. The table name goes in
    // unquoted and is also the name of the folder below the data folder, so only "takes" and
    // "voices" fit here.
    run_sql(db(), "INSERT INTO " + table + " (id, name, file_name, original_name, created_at, consent, "
                  "owner_user_id) VALUES (" + sql_text(id) + ", " + sql_text(name) + ", " + sql_text(id + extension) +
                      ", " + sql_text(original_name) + ", '2026-01-01T10:00:00+01:00', 1, " + sql_text(owner) + ")");
    const fs::path file = root_.data_dir() / table / (id + extension);
    if (extension == ".wav") {
      // The text differs per recording and is not empty, which is enough for the check that the
      // engine got a file of more than 0 bytes. It is not playable audio, so the expectations
      // leave the container of these uploads unchecked.
      std::ofstream(file) << "RIFF-" << id;
    } else {
      write_tone(file);
    }
  }

  // Tasks stay queued until polled; a finished one no longer blocks the next request.
  void finish_tasks() { run_sql(db(), "UPDATE tasks SET status = 'succeeded'"); }

  // Fetches the engine's record of requests anew on each call and keeps those for one path, in
  // recorded order. The result is a copy, so a later request or engine_.reset() does not change
  // it. The record grows over the whole test unless it is reset, so counts include earlier
  // requests.
  std::vector<Json> engine_calls(const std::string& path) {
    std::vector<Json> calls;
    for (const Json& record : Json::parse(engine_.requests())) {
      if (record["path"] == path) calls.push_back(record);
    }
    return calls;
  }

  // Gives the error text when "detail" is a string and the raw body otherwise, so a failed
  // comparison still shows what came back. Parsing with exceptions switched off turns a body that
  // is not JSON into a discarded value, which is no object. The field errors of a 422 are a list
  // and come back raw, too.
  static std::string detail(const RawResponse& answer) {
    const Json parsed = Json::parse(answer.body, nullptr, false);
    return parsed.is_object() && parsed["detail"].is_string() ? parsed["detail"].get<std::string>() : answer.body;
  }

  // The order of these members matters, since C++ constructs them as declared: the server needs
  // the engine's address and the project folder, and the clients need the server's port.
  // Destruction runs backwards, so the server goes before the folder and the engine it uses.
  StandinEngine engine_;
  ProjectRoot root_;
  StudioProcess server_{root_, {{"ACESTEP_API_URL", engine_.url()}}};
  StudioClient anna_{server_.port()};
  StudioClient ben_{server_.port()};
  std::string anna_id_, ben_id_;
};

// The request names its fields in another order than the errors come back in: "instrumental" is
// sent next to last but reported second, right after the title. The order thus belongs to the
// server's field list and not to the request. The title is one character over its limit of 120,
// bpm one below its minimum of 30.
TEST_F(Generate, FieldErrorsComeAsOneListInFieldOrder) {
  const RawResponse answer = anna_.post("/api/generate", R"({"title":")" + std::string(121, 'a') +
                                                             R"(","vocal_gender":"divers","voice_id":5,"bpm":29,)"
                                                             R"("batch_size":2.5,"lm_temperature":"warm",)"
                                                             R"("instrumental":"vielleicht","seed":-1})");
  ASSERT_EQ(answer.status, 422);
  // The ordered JSON type compares the sequence of keys as well as their values, so this also
  // fixes the order type, loc, msg, input, ctx within an error. The value in "input" is the one
  // sent, in its own type: 5 stays a number and "warm" a string.
  const Json expected = Json::parse(R"([
    {"type":"string_too_long","loc":["body","title"],"msg":"String should have at most 120 characters",
     "input":")" + std::string(121, 'a') + R"(","ctx":{"max_length":120}},
    {"type":"bool_parsing","loc":["body","instrumental"],"msg":"Input should be a valid boolean, unable to interpret input","input":"vielleicht"},
    {"type":"literal_error","loc":["body","vocal_gender"],"msg":"Input should be 'male' or 'female'","input":"divers","ctx":{"expected":"'male' or 'female'"}},
    {"type":"string_type","loc":["body","voice_id"],"msg":"Input should be a valid string","input":5},
    {"type":"greater_than_equal","loc":["body","bpm"],"msg":"Input should be greater than or equal to 30","input":29,"ctx":{"ge":30}},
    {"type":"int_from_float","loc":["body","batch_size"],"msg":"Input should be a valid integer, got a number with a fractional part","input":2.5},
    {"type":"float_parsing","loc":["body","lm_temperature"],"msg":"Input should be a valid number, unable to parse string as a number","input":"warm"},
    {"type":"greater_than_equal","loc":["body","seed"],"msg":"Input should be greater than or equal to 0","input":-1,"ctx":{"ge":0}}
  ])");
  EXPECT_EQ(Json::parse(answer.body)["detail"], expected);

  // More limits and choices, one field each.
  const struct {
    std::string field_json;
    std::string type;
  } cases[] = {
      {R"("description":")" + std::string(513, 'd') + "\"", "string_too_long"},
      {R"("lyrics_theme":")" + std::string(1201, 't') + "\"", "string_too_long"},
      {R"("duration":601)", "less_than_equal"},
      {R"("repainting_end":2.5)", "greater_than_equal"},
      {R"("audio_cover_strength":1.01)", "less_than_equal"},
      {R"("vocal_gain_db":-18.5)", "greater_than_equal"},
      {R"("operation":"remix")", "literal_error"},
      {R"("noise_reduction":"max")", "literal_error"},
      {R"("guitar_tone":null)", "literal_error"},
      {R"("drums_presence":"viel")", "int_parsing"},
      {R"("model":")" + std::string(101, 'm') + "\"", "string_too_long"},
      {R"("mode":null)", "string_type"},
  };
  // These bodies hold a single field and no prompt, and still exactly one error must come back. A
  // missing prompt is thus no field error; it is refused later, with a 400. The two null cases
  // show that null counts as a wrong value and not as a field left out.
  for (const auto& c : cases) {
    const RawResponse refused = anna_.post("/api/generate", "{" + c.field_json + "}");
    ASSERT_EQ(refused.status, 422) << c.field_json << ": " << refused.body;
    const Json errors = Json::parse(refused.body)["detail"];
    ASSERT_EQ(errors.size(), 1u) << c.field_json;
    EXPECT_EQ(errors[0]["type"], c.type) << c.field_json;
  }
  // The engine's record was not reset, so this covers the first request with its eight errors as
  // well as the single ones.
  EXPECT_TRUE(engine_calls("/release_task").empty());
}

TEST_F(Generate, LaxValuesAreTakenAndUnknownKeysIgnored) {
  // Each known field comes in a type or form other than its own and must still be understood: 2.0
  // as the whole number 2, "140" as a number, "on" as true, 0 as false. "farbe" is no field of the
  // request, and the 200 shows that it does no harm.
  const RawResponse answer = anna_.post(
      "/api/generate", body({{"batch_size", 2.0}, {"bpm", "140"}, {"instrumental", "on"}, {"thinking", "false"},
                             {"use_random_seed", 0}, {"seed", "7"}, {"lm_temperature", 1}, {"farbe", "blau"}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // at(0) throws if the engine got no call, where [0] on an empty vector would be undefined. The
  // form is copied because the vector it comes from is gone after this statement.
  const Json form = engine_calls("/release_task").at(0)["form"];
  EXPECT_EQ(form["batch_size"], "2");
  EXPECT_EQ(form["bpm"], "140");
  EXPECT_EQ(form["instrumental"], "true");
  EXPECT_EQ(form["thinking"], "false");
  EXPECT_EQ(form["seed"], "7");
}

TEST_F(Generate, ARepaintRangeOfThreeSecondsOrLessIsRefusedAsAWhole) {
  // From 10 to 13 is exactly 3 seconds and is already refused. Both ends are given here, which
  // makes it a 422 on the whole body; with only one end the answer is a 400 with its own text, as
  // the table of refusals shows. The string is kept because the expected "input" repeats the
  // request as sent.
  const std::string request =
      R"({"source_mode":"repaint","repainting_start":10,"repainting_end":13,"operation":"repaint"})";
  const RawResponse answer = anna_.post("/api/generate", request);
  ASSERT_EQ(answer.status, 422);
  EXPECT_EQ(Json::parse(answer.body)["detail"],
            Json::parse(R"([{"type":"value_error","loc":["body"],)"
                        R"("msg":"Value error, Repaint-Bereich muss mindestens 3 Sekunden lang sein.",)"
                        R"("input":)" + request + R"(,"ctx":{"error":{}}}])"));

  // Field errors come first; the range rule waits until every field is valid.
  const RawResponse field_error = anna_.post(
      "/api/generate", R"({"source_mode":"repaint","repainting_start":10,"repainting_end":12,"bpm":1})");
  // The range from 10 to 12 is too short as well, yet only bpm may be named. A second entry in the
  // list would mean that the range was judged although a field was invalid.
  ASSERT_EQ(field_error.status, 422);
  EXPECT_EQ(Json::parse(field_error.body)["detail"][0]["loc"], Json::parse(R"(["body","bpm"])"));
  EXPECT_EQ(Json::parse(field_error.body)["detail"].size(), 1u);
}

TEST_F(Generate, ABodyAboveOneMebibyteIsRefusedUnread) {
  // The lyrics alone are 1,048,576 bytes, exactly one MiB; the prompt and the JSON around them
  // push the body over the limit by a few dozen bytes.
  const RawResponse answer = anna_.post("/api/generate", body({{"lyrics", std::string(1024 * 1024, 'x')}}));
  EXPECT_EQ(answer.status, 413);
  EXPECT_TRUE(engine_calls("/release_task").empty());
}

TEST_F(Generate, RefusalsInTheirOrderBeforeAnyEngineCall) {
  const std::string kept_vocal = "Bitte wähle zuerst eine Gesangsaufnahme als Songvorlage aus, damit dein "
                                 "Originalgesang eingemischt werden kann.";
  // Some requests break several rules at once, and the expected text then shows which check comes
  // first. The sound effect has an unknown mode, an empty prompt and a description that is too
  // short: only the description is named, so for effects neither the mode nor the prompt is
  // refused before it. The fields go over the valid prompt from body(), so a case fails for its
  // own reason and not for a missing style.
  const struct {
    Json fields;
    int status;
    std::string detail;
  } cases[] = {
      {{{"mode", "auto"}}, 400, "Unbekannter Erstellungsmodus."},
      {{{"mode", "simple"}, {"description", "  "}}, 400, "Bitte beschreibe zuerst deinen Song."},
      {{{"prompt", " "}}, 400, "Bitte gib einen Musikstil bzw. Prompt ein."},
      {{{"operation", "sound_effect"}, {"mode", "egal"}, {"prompt", ""}, {"description", " Tür "}},
       400,
       "Bitte beschreibe den einzelnen Soundeffekt genauer."},
      {{{"audio_format", "ogg"}}, 400, "Audioformat nicht unterstützt."},
      {{{"model", "acestep base!"}}, 400, "Der ausgewählte ACE-Step-Modellname ist ungültig."},
      {{{"model", "acestep-v15-turbo"}, {"use_adg", true}},
       400,
       "ADG wird nur von einem ausdrücklich erkannten ACE-Step-Base-Modell unterstützt; Turbo und andere "
       "Modellfamilien sind ausgeschlossen."},
      {{{"use_adg", true}},
       400,
       "ADG wird nur von einem ausdrücklich erkannten ACE-Step-Base-Modell unterstützt; Turbo und andere "
       "Modellfamilien sind ausgeschlossen."},
      {{{"model", "acestep-v15-turbo"}, {"inference_steps", 21}},
       400,
       "Das ausgewählte Turbo-Modell unterstützt maximal 20 Inference Steps."},
      // No model named and no status call yet: the engine's inventory names its turbo default.
      {{{"inference_steps", 50}}, 400, "Das ausgewählte Turbo-Modell unterstützt maximal 20 Inference Steps."},
      {{{"model", "turbo-base"}, {"use_adg", true}},
       400,
       "Adaptive Dual Guidance wird von Turbo-Modellen nicht unterstützt. Deaktiviere ADG oder wähle ein Base-Modell."},
      {{{"model", "acestep-v15-turbo"}, {"source_mode", "complete"}, {"source_song_id", "s-anna"}},
       400,
       "ACE-Step Complete benötigt ein Base-Modell. Wähle ein Base-Modell oder verwende Cover."},
      {{{"keep_original_vocal", true}, {"source_song_id", "s-anna"}}, 400, kept_vocal},
      {{{"source_mode", "style_reference"}},
       400,
       "Für eine Klangreferenz wähle bitte einen hochgeladenen Ausschnitt oder einen Song aus der Bibliothek aus."},
      {{{"source_mode", "style_reference"}, {"source_take_id", "t-anna"}, {"voice_id", "v-anna"}},
       400,
       "Stimmenprofil und komplette Klangreferenz können nicht gleichzeitig verwendet werden. Entferne das "
       "Stimmenprofil oder nutze den Referenzmodus Cover."},
      {{{"source_mode", "style_reference"}, {"source_take_id", "t-anna"}, {"keep_original_vocal", true}},
       400,
       "Bei einer globalen Klangreferenz kann der Originalgesang nicht separat beigemischt werden."},
      {{{"source_mode", "style_reference"}, {"source_song_id", "s-anna"}, {"operation", "cover"}},
       400,
       "Der Klangreferenz-Modus ist für neue Songgenerierungen vorgesehen."},
      {{{"source_take_id", "t-anna"}, {"source_song_id", "s-anna"}},
       400,
       "Bitte wähle entweder eine Aufnahme oder einen Song aus der Bibliothek als Vorlage."},
      {{{"source_mode", "repaint"}, {"source_take_id", "t-anna"}, {"operation", "repaint"}},
       400,
       "Für Repaint muss ein Song aus der Bibliothek ausgewählt sein."},
      {{{"source_mode", "repaint"}, {"source_song_id", "s-anna"}},
       400,
       "Repaint benötigt den Repaint-Auftragstyp."},
      {{{"source_mode", "repaint"}, {"source_song_id", "s-anna"}, {"operation", "repaint"}, {"repainting_end", 30}},
       400,
       "Der Repaint-Bereich muss mindestens 3 Sekunden lang sein."},
      {{{"source_mode", "repaint"}, {"source_song_id", "s-anna"}, {"operation", "repaint"}, {"repainting_start", 5}},
       400,
       "Der Repaint-Bereich muss mindestens 3 Sekunden lang sein."},
      {{{"source_mode", "repaint"},
        {"source_song_id", "s-anna"},
        {"operation", "repaint"},
        {"repainting_start", 0},
        {"repainting_end", 30},
        {"voice_id", "v-anna"}},
       400,
       "Repaint kann nicht mit einem separaten Stimmenprofil oder Originalgesang-Mix kombiniert werden."},
      {{{"operation", "repaint"}, {"source_song_id", "s-anna"}},
       400,
       "Repaint benötigt den Repaint-Modus und einen Quellsong."},
      {{{"operation", "remaster"}},
       400,
       "Für Cover oder Remastering muss ein Song aus der Bibliothek oder eine Aufnahme ausgewählt sein."},
      {{{"operation", "sound_effect"}, {"prompt", "Tür knallt zu"}, {"source_take_id", "t-anna"}},
       400,
       "Soundeffekte werden ohne Songvorlage erzeugt."},
  };
  // Compares the whole text and not only the status, since nearly all of these refusals are a 400
  // and only the text tells which rule spoke. EXPECT lets the remaining cases run after a
  // mismatch, and the dumped fields say which one it was.
  for (const auto& c : cases) {
    const RawResponse answer = anna_.post("/api/generate", body(c.fields));
    EXPECT_EQ(answer.status, c.status) << c.fields.dump() << ": " << answer.body;
    EXPECT_EQ(detail(answer), c.detail) << c.fields.dump();
  }

  // Any profile's oldest queued or running task blocks; one in post-processing does not.
  run_sql(db(), "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
                "owner_user_id) VALUES ('p1', 'e0', 'processing', 'Fertig bald', 'p', 'l', 'mp3', '2026-01-01', NULL),"
                " ('b1', 'e1', 'running', 'Bens Song', 'p', 'l', 'mp3', '2026-01-02', " + sql_text(ben_id_) + "),"
                " ('b2', 'e2', 'queued', 'Später', 'p', 'l', 'mp3', '2026-01-03', " + sql_text(ben_id_) + ")");
  // Of the three rows p1 is the oldest but already in post-processing, so it is passed over. Of
  // Ben's two the running one from 2 January comes before the queued one from 3 January and is the
  // one named. Anna is blocked by it although it belongs to another profile.
  const RawResponse busy = anna_.post("/api/generate", body({}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(detail(busy),
            "Eine andere GPU-Aufgabe läuft bereits: Bens Song (running). Bitte warte, bis sie abgeschlossen ist.");
  // ...but the request's own faults are named first.
  EXPECT_EQ(detail(anna_.post("/api/generate", body({{"audio_format", "ogg"}}))), "Audioformat nicht unterstützt.");

  // Holds for the whole test, the 409 included. Just the two paths that start work are checked,
  // because asking the engine for its models is allowed: the case with 50 steps and no model
  // depends on that.
  EXPECT_TRUE(engine_calls("/release_task").empty());
  EXPECT_TRUE(engine_calls("/format_input").empty());
}

TEST_F(Generate, SourcesAreLookedUpForTheCurrentProfileBeforeAnyEngineCall) {
  // Removes files but keeps their rows. This separates the two kinds of 404: without a row the
  // item "no longer exists", with a row but no file its audio is reported missing.
  fs::remove(root_.data_dir() / "music" / "s-anna.mp3");
  add_recording("voices", "v-leer", anna_id_, "Leer", "leer.wav");
  fs::remove(root_.data_dir() / "voices" / "v-leer.wav");
  add_recording("takes", "t-leer", anna_id_, "Leer", "leer.wav");
  fs::remove(root_.data_dir() / "takes" / "t-leer.wav");
  // The take and the song of the other profile get the wording of an item that does not exist, so
  // the answer does not tell Anna that Ben has them. The sound effect is her own and is found, so
  // it gets a 400 for its kind.
  const struct {
    Json fields;
    int status;
    std::string detail;
  } cases[] = {
      {{{"voice_id", "v-fehlt"}}, 404, "Das ausgewählte Stimmenprofil existiert nicht mehr."},
      {{{"voice_id", "v-leer"}}, 404, "Die Audiodatei des Stimmenprofils fehlt."},
      {{{"source_take_id", "t-ben"}}, 404, "Die ausgewählte Gesangsaufnahme existiert nicht mehr."},
      {{{"source_take_id", "t-leer"}}, 404, "Die Audiodatei der gespeicherten Referenz fehlt."},
      {{{"source_song_id", "s-ben"}}, 404, "Der ausgewählte Bibliothekstitel existiert nicht mehr."},
      {{{"source_song_id", "fx-anna"}}, 400, "Ein Soundeffekt kann nicht als vollständige Songvorlage verwendet werden."},
      {{{"source_song_id", "s-anna"}}, 404, "Die Audiodatei des Bibliothekstitels fehlt."},
  };
  for (const auto& c : cases) {
    const RawResponse answer = anna_.post("/api/generate", body(c.fields));
    EXPECT_EQ(answer.status, c.status) << c.fields.dump() << ": " << answer.body;
    EXPECT_EQ(detail(answer), c.detail) << c.fields.dump();
  }
  // An instrumental song has no use for a voice profile and never looks for it.
  EXPECT_EQ(anna_.post("/api/generate", body({{"voice_id", "v-fehlt"}, {"instrumental", true}})).status, 200);
  // The one call belongs to the instrumental song just accepted; the seven refused requests before
  // it added none.
  EXPECT_EQ(engine_calls("/release_task").size(), 1u);
}

TEST_F(Generate, AVocalEffectWaitsForItsProcessor) {
  // No vocal-effect environment exists on this machine.
  const RawResponse answer =
      anna_.post("/api/generate", body({{"lyrics", "[Verse]\nDie Straße glänzt"}, {"vocal_effect", "radio"}}));
  EXPECT_EQ(answer.status, 503);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The text is cut
  // off at the diagnosis id, which cannot be known in advance.
  EXPECT_EQ(detail(answer).rfind("Der KI-Stimmverzerrer ist noch nicht bereit. Demucs und FFmpeg werden unabhängig "
                                 "von der separaten MOSS-Soundeffekt-Engine eingerichtet. Prüfe den Status in "
                                 "Systemkonfiguration. Es wird kein Song ohne den ausgewählten Effekt gestartet. "
                                 "(Diagnose-ID ",
                                 0),
            0u)
      << answer.body;
  EXPECT_TRUE(engine_calls("/release_task").empty());
  // No voice to process: an instrumental, or an amount of 0.
  EXPECT_EQ(anna_.post("/api/generate", body({{"vocal_effect", "radio"}, {"instrumental", true}})).status, 200);
  // The instrumental just accepted is still queued and would turn the next request into a 409. The
  // refused request at the start needed no such step.
  finish_tasks();
  EXPECT_EQ(anna_.post("/api/generate", body({{"vocal_effect", "radio"}, {"vocal_effect_amount", 0}})).status, 200);
}

TEST_F(Generate, TheEngineFormOfAPlainSong) {
  // The title, lyrics, model and key come with blanks around them to show that these are trimmed.
  // The blank negative prompt counts as not given and is expected as the default "NO USER INPUT".
  const RawResponse answer = anna_.post(
      "/api/generate", body({{"title", "  Regenlied "},
                             {"prompt", "Sommerregen am See"},
                             {"lyrics", "  [Verse]\nIch laufe durch den Sommerregen\nUnd alle Straßen glänzen hell  "},
                             {"exclude", "Autotune"},
                             {"model", " acestep-v15-base "},
                             {"use_adg", true},
                             {"guidance_scale", 9},
                             {"shift", 2.5},
                             {"bpm", 128},
                             {"duration", 90},
                             {"key_scale", " A minor "},
                             {"time_signature", "4"},
                             {"use_random_seed", false},
                             {"seed", 42},
                             {"batch_size", 2},
                             {"audio_format", "mp3"},
                             {"lm_negative_prompt", "   "}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = Json::parse(answer.body);
  const std::string task_id = result["task_id"];
  const std::vector<Json> calls = engine_calls("/release_task");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0]["files"].empty());

  // The caption and the prepared lyrics are exactly what the task row keeps.
  const std::string caption = query_text(db(), "SELECT prompt FROM tasks WHERE id = " + sql_text(task_id));
  const std::string lyrics = query_text(db(), "SELECT lyrics FROM tasks WHERE id = " + sql_text(task_id));
  // The caption is built by the server and not the user's prompt as typed, so only the parts that
  // matter are checked. The number given as bpm has to be written out in it.
  EXPECT_NE(caption.find("Tempo: exactly 128 BPM"), std::string::npos) << caption;
  // The user's exclusions reach the caption ahead of the noise cue.
  EXPECT_NE(caption.find("Avoid: Autotune; unwanted background hiss"), std::string::npos) << caption;
  // The bare "[Verse]" label is extended with a description of the singer, so only its beginning
  // is fixed here. The sung lines below it must come through unchanged, umlauts included.
  EXPECT_EQ(lyrics.rfind("[Verse - male vocalist", 0), 0u) << lyrics;
  EXPECT_NE(lyrics.find("\nIch laufe durch den Sommerregen\nUnd alle Straßen glänzen hell"), std::string::npos);

  // The complete form, with each value as text. Decimal fields keep a decimal point even for whole
  // numbers, so a guidance_scale of 9 is sent as "9.0", while whole-number fields such as bpm do
  // not. Caption and lyrics are taken from the task row, which ties the row and the form together.
  const Json expected = {{"thinking", "true"},
                         {"vocal_language", "de"},
                         // Lossless from the engine; the studio encodes MP3 itself.
                         {"audio_format", "flac"},
                         {"batch_size", "2"},
                         {"infer_method", "ode"},
                         {"use_random_seed", "false"},
                         {"use_format", "false"},
                         {"instrumental", "false"},
                         {"task_type", "text2music"},
                         {"sample_mode", "false"},
                         {"prompt", caption},
                         {"lyrics", lyrics},
                         {"lm_temperature", "0.85"},
                         {"lm_cfg_scale", "3.0"},
                         {"lm_top_k", "0"},
                         {"lm_top_p", "0.9"},
                         {"lm_repetition_penalty", "1.0"},
                         {"lm_negative_prompt", "NO USER INPUT"},
                         {"use_cot_caption", "false"},
                         {"use_cot_language", "false"},
                         {"model", "acestep-v15-base"},
                         {"inference_steps", "8"},
                         {"shift", "2.5"},
                         {"guidance_scale", "9.0"},
                         {"use_adg", "true"},
                         {"seed", "42"},
                         {"bpm", "128"},
                         {"audio_duration", "90"},
                         {"key_scale", "A minor"},
                         {"time_signature", "4"}};
  // Compares the whole object, so a field too many fails just as a missing one does. Key order
  // counts in this comparison, too: a new form field belongs at the matching place in the list
  // above.
  EXPECT_EQ(calls[0]["form"], expected);

  // The answer, fields in order, and the task row.
  EXPECT_EQ(task_id.size(), 32u);
  Json expected_answer = Json::parse(R"({"task_id":"","status":"queued","queue_position":1,
      "voice_reference_used":false,"style_reference_used":false,"style_reference_name":null,
      "source_audio_used":false,"source_mode":null,"source_song_id":null,"operation":"generate",
      "output_kind":"song","original_vocal_mix_requested":false,"vocal_effect":"none","vocal_effect_amount":65.0,
      "opening_style":"full_power","noise_reduction":"balanced","instrument_controls":{"drums_presence":65,
      "guitar_drive":60,"bass_presence":80,"percussion_presence":30,"epiano_presence":0}})");
  // Assigning to a key that already exists keeps its place, so the id stays the first field in the
  // dumped text. That is why the literal above carries an empty task_id instead of leaving it out.
  expected_answer["task_id"] = task_id;
  // Compares the text and not the parsed JSON, which also fixes the order of the fields and the
  // way numbers are written: 65.0 must not become 65.
  EXPECT_EQ(answer.body, expected_answer.dump());
  // json_array packs the row into a single text, so one query_text call can fetch columns of
  // different types. The engine's task id is not known beforehand; just its length of 32 is
  // tested, and that comparison yields the leading 1.
  const std::string row = query_text(
      db(), "SELECT json_array(length(ace_task_id) = 32, status, title, audio_format, owner_user_id, output_kind, operation, "
                "engine, progress, progress_message, instrumental_output, source_take_id, source_song_id, "
                "vocal_effect, vocal_effect_amount, audio_cover_strength, noise_reduction, opening_style, "
                "keep_original_vocal, vocal_gain_db, effect_duration, error) FROM tasks WHERE id = " + sql_text(task_id));
  EXPECT_EQ(Json::parse(row),
            Json::parse(R"([1,"queued","Regenlied","mp3",")" + anna_id_ +
                        R"(","song","generate","acestep",0,"Wartet auf ACE-Step …",0,null,null,"none",65.0,0.35,)"
                        R"("balanced","full_power",0,0.0,6.0,null])"));
}

TEST_F(Generate, TheEngineFormFollowsModelSourceAndReference) {
  // Groups of form fields that come or go together, for the "absent" lists below. The base
  // controls are missing for turbo and when no model is named. The planning fields are missing
  // where "thinking" is sent as "false", which here happens for covers.
  const std::vector<std::string> base_controls = {"shift", "guidance_scale", "use_adg"};
  const std::vector<std::string> planning = {"lm_temperature", "lm_cfg_scale", "lm_top_k", "lm_top_p",
                                             "lm_repetition_penalty", "lm_negative_prompt"};
  const std::vector<std::string> repaint = {"repainting_start", "repainting_end", "chunk_mask_mode",
                                            "repaint_wav_crossfade_sec"};
  struct File {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string container = "";  // as the engine judges it from the bytes; "" unchecked
  };
  // A case lists only what it is about: "sent" and "absent" need not cover the whole form, but
  // "files" must match in number and order. Values in "sent" are strings because the form carries
  // text, so 0.5 in the request is expected as "0.5". Upload names show where they come from: a
  // song gives its title and a recording its original name, and after conversion the suffix is
  // .wav. "Live Vol. 2.0" must become "Live Vol. 2.0.wav", not "Live Vol. 2.wav".
  const struct {
    std::string name;
    Json fields;
    Json sent;                        // fields that must be sent with these values
    std::vector<std::string> absent;  // fields that must not be sent
    std::vector<File> files;
  } cases[] = {
      {"base model", {{"model", "ACESTEP-V15-BASE"}}, {{"shift", "3.0"}, {"guidance_scale", "7.0"}, {"use_adg", "false"}}, {}, {}},
      {"sft counts as base", {{"model", "acestep-v15-sft"}, {"use_adg", true}}, {{"use_adg", "true"}}, {}, {}},
      {"turbo", {{"model", "acestep-v15-turbo"}, {"inference_steps", 20}}, {{"inference_steps", "20"}}, base_controls, {}},
      {"no model named", {}, {{"inference_steps", "8"}}, {"model", "shift", "guidance_scale", "use_adg", "seed", "bpm",
                                                            "audio_duration", "key_scale", "time_signature",
                                                            "audio_cover_strength"}, {}},
      {"instrumental text2music keeps planning",
       {{"instrumental", true}, {"language", "unknown"}, {"lm_temperature", 1.2}, {"lm_top_p", 1}},
       {{"thinking", "true"}, {"lyrics", "[inst]"}, {"instrumental", "true"}, {"lm_temperature", "1.2"},
        {"lm_top_p", "1.0"}, {"use_cot_language", "true"}, {"vocal_language", "unknown"}},
       {},
       {}},
      {"kept vocal makes an instrumental",
       {{"keep_original_vocal", true}, {"source_take_id", "t-anna"}, {"audio_cover_strength", 0.5}},
       {{"instrumental", "true"}, {"lyrics", "[inst]"}, {"task_type", "cover"}, {"thinking", "false"},
        {"audio_cover_strength", "0.5"}},
       planning,
       {{"src_audio", "riff aufnahme.wav", "audio/wav"}}},
      {"cover of a library song",
       {{"source_song_id", "s-anna"}, {"operation", "cover"}},
       {{"thinking", "false"}, {"task_type", "cover"}, {"audio_cover_strength", "0.35"},
        {"use_cot_caption", "false"}, {"use_cot_language", "false"}},
       planning,
       {{"src_audio", "Alter Hafen.wav", "audio/wav", "wav"}}},
      // The engine reads its copy by the upload name's suffix: the stored file's own.
      {"a title with a dot",
       {{"source_song_id", "s-dotted"}, {"operation", "cover"}},
       {{"task_type", "cover"}},
       {},
       {{"src_audio", "Live Vol. 2.0.wav", "audio/wav", "wav"}}},
      {"complete with a base model",
       {{"source_song_id", "s-anna"}, {"source_mode", "complete"}, {"model", "acestep-v15-base"}},
       {{"thinking", "true"}, {"task_type", "complete"}},
       {"audio_cover_strength"},
       {{"src_audio", "Alter Hafen.wav", "audio/wav", "wav"}}},
      {"repaint",
       {{"source_song_id", "s-anna"}, {"source_mode", "repaint"}, {"operation", "repaint"},
        {"repainting_start", 12.5}, {"repainting_end", 30}},
       {{"task_type", "repaint"}, {"repainting_start", "12.5"}, {"repainting_end", "30"},
        {"chunk_mask_mode", "explicit"}, {"repaint_wav_crossfade_sec", "0.15"}, {"thinking", "true"}},
       {"audio_cover_strength"},
       {{"src_audio", "Alter Hafen.wav", "audio/wav", "wav"}}},
      {"style reference from a take",
       {{"source_take_id", "t-anna"}, {"source_mode", "style_reference"}, {"audio_cover_strength", 0.8}},
       {{"task_type", "text2music"}, {"audio_cover_strength", "0.8"}, {"thinking", "true"}},
       repaint,
       {{"reference_audio", "riff aufnahme.wav", "audio/wav"}}},
      // The browser's recording reaches the engine as WAV, which soundfile reads.
      {"cover of a WebM recording",
       {{"source_take_id", "t-webm"}},
       {{"task_type", "cover"}},
       {},
       {{"src_audio", "Aufnahme.wav", "audio/wav", "wav"}}},
      {"WebM recording as style reference",
       {{"source_take_id", "t-webm"}, {"source_mode", "style_reference"}},
       {{"task_type", "text2music"}},
       {},
       {{"reference_audio", "Aufnahme.wav", "audio/wav", "wav"}}},
      {"voice profile",
       {{"voice_id", "v-anna"}},
       {{"task_type", "text2music"}, {"audio_cover_strength", "0.35"}},
       {},
       {{"reference_audio", "stimme.wav", "audio/wav"}}},
      {"voice profile with a cover source",
       {{"voice_id", "v-anna"}, {"source_take_id", "t-anna"}},
       {{"task_type", "cover"}},
       {},
       {{"reference_audio", "stimme.wav", "audio/wav"}, {"src_audio", "riff aufnahme.wav", "audio/wav"}}},
  };
  for (const auto& c : cases) {
    // Clears the record of the previous case; without this the count of one call below would fail
    // from the second case on.
    engine_.reset();
    const RawResponse answer = anna_.post("/api/generate", body(c.fields));
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    // Clears the way for the next case, which would otherwise be refused with a 409 while this
    // task is queued.
    finish_tasks();
    const std::vector<Json> calls = engine_calls("/release_task");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const Json& form = calls[0]["form"];
    // A field that was not sent reads as null here. It then differs from the expected text and is
    // reported by name, instead of ending the test with an exception.
    for (const auto& [name, value] : c.sent.items()) {
      EXPECT_EQ(form.value(name, Json(nullptr)), value) << c.name << ": " << name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(form.contains(name)) << c.name << ": " << name;
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    // With a voice profile and a cover source, the reference comes first and the source second.
    ASSERT_EQ(calls[0]["files"].size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const Json& file = calls[0]["files"][i];
      EXPECT_EQ(file["field"], c.files[i].field) << c.name;
      EXPECT_EQ(file["filename"], c.files[i].filename) << c.name;
      EXPECT_EQ(file["content_type"], c.files[i].content_type) << c.name;
      EXPECT_GT(file["size"].get<int>(), 0) << c.name;
      // Only converted uploads are real WAV files. The recordings stored as .wav are just text
      // markers and pass through untouched, so the engine could not recognise a container in them.
      if (!c.files[i].container.empty()) {
        EXPECT_EQ(file["container"], c.files[i].container) << c.name;
      }
    }
  }
  // The engine's copies lived only as long as the requests.
  for (const auto& entry : fs::directory_iterator(root_.data_dir() / "music")) {
    // The stored songs are all .mp3, so a WAV made for the engine and left behind in this folder
    // would stand out by its suffix.
    EXPECT_EQ(entry.path().extension(), ".mp3") << entry.path();
  }
}

// A recording FFmpeg cannot read never reaches the engine; the answer names it without its path.
TEST_F(Generate, AnUnreadableRecordingIsRefusedBeforeTheEngine) {
  // Creates the row and a proper tone first; the next line then replaces the content with plain
  // text. The row and its file stay consistent, and only the audio is unreadable.
  add_recording("takes", "t-broken", anna_id_, "Kaputte Aufnahme", "kaputt.m4a", ".m4a");
  std::ofstream(root_.data_dir() / "takes" / "t-broken.m4a", std::ios::trunc) << "kein Audio";
  const RawResponse answer = anna_.post("/api/generate", body({{"source_take_id", "t-broken"}}));
  EXPECT_EQ(answer.status, 502);
  const std::string text = detail(answer);
  // Only the start is fixed, since more text may follow. The recording is named by the title its
  // owner gave it.
  EXPECT_EQ(text.rfind("„Kaputte Aufnahme“ konnte nicht für ACE-Step in WAV umgewandelt werden. Die Datei ist "
                       "beschädigt oder kein lesbares Audio; bitte nimm sie neu auf oder lade sie erneut hoch.",
                       0),
            0u)
      << text;
  // The stored file is called t-broken.m4a, so its path or name could not appear in the answer
  // without this id.
  EXPECT_EQ(text.find("t-broken"), std::string::npos) << text;
  EXPECT_TRUE(engine_calls("/release_task").empty());
  for (const auto& entry : fs::directory_iterator(root_.data_dir() / "music")) {
    EXPECT_EQ(entry.path().extension(), ".mp3") << entry.path();
  }
}

TEST_F(Generate, AnswerAndTitleFollowTheSource) {
  // "title" is what the task row must hold, "answer" just the fields that matter to the case. A
  // blank title falls back to the library song's title, with " – Remaster" or " – Cover" added for
  // those operations, and to "Neuer Song" without a library song. A take does not lend its name:
  // "Mein Riff" appears as the style reference only. For the remaster the requested opening "solo"
  // is overridden by "preserve".
  const struct {
    Json fields;
    std::string title;
    Json answer;  // fields of the answer that must hold these values
  } cases[] = {
      {{{"title", " "}}, "Neuer Song", {{"source_mode", nullptr}, {"opening_style", "full_power"}}},
      {{{"title", ""}, {"source_song_id", "s-anna"}, {"operation", "remaster"}, {"opening_style", "solo"}},
       "Alter Hafen – Remaster",
       {{"source_audio_used", true}, {"source_mode", "cover"}, {"source_song_id", "s-anna"},
        {"operation", "remaster"}, {"opening_style", "preserve"}}},
      {{{"title", ""}, {"source_song_id", "s-anna"}, {"operation", "cover"}}, "Alter Hafen – Cover", {}},
      {{{"title", ""}, {"source_song_id", "s-anna"}}, "Alter Hafen", {}},
      {{{"title", ""}, {"source_take_id", "t-anna"}, {"source_mode", "style_reference"}, {"instrumental", true}},
       "Neuer Song",
       {{"style_reference_used", true}, {"style_reference_name", "Mein Riff"}, {"source_audio_used", false},
        {"source_mode", "style_reference"}, {"source_song_id", nullptr}}},
      {{{"voice_id", "v-anna"}, {"vocal_effect", "robot"}, {"vocal_effect_amount", 0}, {"drums_presence", 90}},
       "Neuer Song",
       {{"voice_reference_used", true}, {"vocal_effect", "robot"}, {"vocal_effect_amount", 0.0},
        {"instrument_controls", {{"drums_presence", 90}, {"guitar_drive", 60}, {"bass_presence", 80},
                                 {"percussion_presence", 30}, {"epiano_presence", 0}}}}},
      {{{"keep_original_vocal", true}, {"source_take_id", "t-anna"}, {"vocal_gain_db", -3.5},
        {"lyrics", "Meine eigenen Worte"}},
       "Neuer Song",
       {{"original_vocal_mix_requested", true}, {"source_audio_used", true}}},
  };
  for (const auto& c : cases) {
    Json fields = c.fields;
    // Cases that are not about the title still go through the fallback, so the expected "Neuer
    // Song" holds for them, too.
    if (!fields.contains("title")) fields["title"] = "";
    const RawResponse answer = anna_.post("/api/generate", body(fields));
    ASSERT_EQ(answer.status, 200) << c.fields.dump() << ": " << answer.body;
    const Json result = Json::parse(answer.body);
    for (const auto& [name, value] : c.answer.items()) EXPECT_EQ(result[name], value) << c.fields.dump() << ": " << name;
    // The title is not compared in the answer but looked up in the task row, by the id the answer
    // gave.
    EXPECT_EQ(query_text(db(), "SELECT title FROM tasks WHERE id = " + sql_text(result["task_id"])), c.title)
        << c.fields.dump();
    // Changes only the status. The rows stay, and the queries after the loop rely on finding the
    // remaster and the kept vocal among them.
    finish_tasks();
  }
  // The remaster caption, the opening kept and the take's vocal settings are stored with the task;
  // over a kept own vocal the songs keep the user's words, though the engine gets "[inst]".
  EXPECT_EQ(query_text(db(), "SELECT opening_style || ' ' || (prompt LIKE '%Close reinterpretation of the same song%') "
                             "FROM tasks WHERE operation = 'remaster'"),
            "preserve 1");
  // Only one of the cases keeps the original vocal, so this condition finds a single row. Another
  // case with that setting would make the query ambiguous.
  EXPECT_EQ(query_text(db(), "SELECT json_array(source_take_id, keep_original_vocal, vocal_gain_db, "
                             "instrumental_output, lyrics) FROM tasks WHERE keep_original_vocal = 1"),
            R"(["t-anna",1,-3.5,1,"Meine eigenen Worte"])");
}

TEST_F(Generate, ASecondRequestWaitsForTheFirstAndFindsItQueued) {
  // Holds just the first song request for 1.5 seconds inside the engine call. This is the window
  // in which the second one has to be sent.
  engine_.fault("release_task", R"({"kind":"delay","seconds":1.5,"times":1})");
  // The async policy starts the request on its own thread at once; without it the call might not
  // run until get(), and the wait below would be in vain. The thread works on a copy of Anna's
  // client.
  auto first = std::async(std::launch::async, [this] {
    return StudioClient(anna_).post("/api/generate", body({{"title", "Erster Song"}}));
  });
  // The first request is inside the engine call, holding the lock, before the second is sent.
  for (int i = 0; i < 200 && engine_calls("/release_task").empty(); ++i) {
    // Looks again every 20 ms, up to 200 times, so it gives up after some 4 seconds plus the time
    // the queries take. Seeing the call recorded replaces a fixed pause that could be too short on
    // a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the first request never got to the engine, the two would not overlap and the rest would
  // prove nothing.
  ASSERT_EQ(engine_calls("/release_task").size(), 1u);
  // Sent by the other profile, since the lock is shared by the whole server. The expected text
  // names the first song as queued, so this request was judged only once the first one's task was
  // stored.
  const RawResponse second = ben_.post("/api/generate", body({{"title", "Zweiter Song"}}));
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(detail(second),
            "Eine andere GPU-Aufgabe läuft bereits: Erster Song (queued). Bitte warte, bis sie abgeschlossen ist.");
  // Still the one call of the first request: the second was turned away without reaching the
  // engine.
  EXPECT_EQ(engine_calls("/release_task").size(), 1u);
}

TEST_F(Generate, EngineFailuresKeepTheirStatusAndAreLoggedWithoutUserTexts) {
  // The lines are kept apart from the full lyrics so that the engine can complain about a single
  // one. Removing only the complete lyrics from the log would miss that case.
  const std::vector<std::string> lyric_lines = {"Die Möwen schreien über dem Kieler Hafen",
                                                "Mein Bruder Jonas wartet am Leuchtturm"};
  const std::string lyrics = "[Verse]\n" + lyric_lines[0] + "\n" + lyric_lines[1] + "\n\n[Chorus]\nKomm heim";
  // The prompt is longer than the caption's brief, which keeps only its beginning.
  const std::vector<std::string> user_texts = {"Seemannsrock mit Akkordeon und Sturmgeheul, erzählt von der Nacht, in "
                                               "der die Fähre nicht mehr zurückkam",
                                               "Jonas kehrt heim",
                                               "Der Sturm von 1962 an der Förde", "Schlager-Refrain"};
  const std::string request =
      body({{"prompt", user_texts[0]}, {"title", user_texts[1]}, {"lyrics_theme", user_texts[2]},
            {"exclude", user_texts[3]}, {"lyrics", lyrics}, {"model", "acestep-v15-base"}});
  // First an engine that names single lines in its complaint, then one that echoes its whole input.
  engine_.fault("release_task", R"({"kind":"http_error","status":500,"times":1,"body":"Zeile nicht singbar: )" +
                                    lyric_lines[1] + R"(; Thema: )" + user_texts[2] + "\"}");
  ASSERT_EQ(anna_.post("/api/generate", request).status, 502);
  engine_.fault("release_task", R"({"kind":"http_error","status":500,"body":"GPU weg","echo_request":true})");
  // Getting a 502 again and not a 409 also shows that the failed first request left no task behind
  // that blocks the next. This second answer is the one examined below, together with the second
  // record in the log.
  const RawResponse answer = anna_.post("/api/generate", request);
  ASSERT_EQ(answer.status, 502) << answer.body;
  const std::string text = detail(answer);
  std::smatch match;
  const fs::path log = root_.log_dir() / "generation-errors.log";
  // Captures the id and the log path from the end of the message. The match points into "text", so
  // that string has to live as long as the match is used.
  ASSERT_TRUE(std::regex_search(text, match, std::regex(R"( \(Diagnose-ID ([0-9A-F]{10}); Protokoll: (.+)\)$)")))
      << text;
  EXPECT_EQ(text.rfind("ACE-Step HTTP-Fehler: ", 0), 0u);
  EXPECT_NE(text.find("Möwen"), std::string::npos) << "the user sees the engine's answer as it came";
  EXPECT_EQ(match[2].str(), log.string());

  const std::string both_records = read_all(log);
  // A record ends with a line of 78 dashes. Two requests failed, so whatever follows the first
  // such line is the second record, including its own closing line. The check in between guards
  // the arithmetic, as a position that was not found would cut at a meaningless place.
  const std::string separator = std::string(78, '-') + "\n";
  ASSERT_NE(both_records.find(separator), std::string::npos);
  const std::string record = both_records.substr(both_records.find(separator) + separator.size());
  ASSERT_FALSE(record.empty());
  // Just the first line of a record is JSON, so the text is cut at the first line break before
  // parsing.
  const Json line = Json::parse(record.substr(0, record.find('\n')));
  EXPECT_EQ(line["trace_id"], match[1].str());
  EXPECT_EQ(line["model"], "acestep-v15-base");
  // Counted in characters, not bytes: the prompt has three umlauts and the lyrics two, so their
  // sizes in bytes would be larger by 3 and by 2.
  EXPECT_EQ(line["prompt_chars"], characters(user_texts[0]));
  EXPECT_EQ(line["lyrics_chars"], characters(lyrics));
  EXPECT_EQ(line["ace_step_url"], engine_.url());
  EXPECT_NE(line["exception"].get<std::string>().find("[redacted user text]"), std::string::npos);
  // The last 80 characters are a line break, 78 dashes and another line break, so the record is
  // closed and the next one can start cleanly after it.
  EXPECT_EQ(record.substr(record.size() - 80), "\n" + std::string(78, '-') + "\n");

  // Nothing the user wrote, nor what was made of it, reaches the log.
  const Json form = engine_calls("/release_task").at(0)["form"];
  // Besides the full texts this list gets the single lyric lines, the caption built from them by
  // the server, and short fragments. The fragments catch texts that were cut off or reworded and
  // so would no longer match as a whole.
  std::vector<std::string> secrets = user_texts;
  secrets.insert(secrets.end(), lyric_lines.begin(), lyric_lines.end());
  secrets.push_back(form["prompt"]);  // the caption
  for (const std::string& fragment : {std::string("Möwen schreien"), std::string("Bruder Jonas"),
                                       std::string("Seemannsrock mit Akkordeon"), std::string("Kieler")}) {
    secrets.push_back(fragment);
  }
  // Searches both records, as the first holds the complaint about a single line and the second the
  // echo of the whole input.
  for (const std::string& secret : secrets) EXPECT_EQ(both_records.find(secret), std::string::npos) << secret;
}

TEST_F(Generate, AnUnexpectedFailureWithoutAWritableLogIsStillACleanAnswer) {
  // Every log folder is a plain file, so no record can be written anywhere.
  for (const fs::path& folder : {root_.log_dir(), root_.data_dir() / "logs", root_.root() / "logs"}) {
    // A plain file in the folder's place makes writing below it fail for every user. Taking away
    // permissions would not stop a server running as root.
    fs::remove_all(folder);
    std::ofstream(folder) << "kein Ordner";
  }
  // Removes the table under the running server, which makes the request fail at a point that has
  // no answer of its own.
  run_sql(db(), "DROP TABLE tasks");
  const RawResponse answer = anna_.post("/api/generate", body({}));
  EXPECT_EQ(answer.status, 500);
  // Matches the complete text, so there is no room for a database message or a path. The diagnosis
  // id is still given although no record could be written, and the details say so.
  EXPECT_TRUE(std::regex_match(detail(answer),
                               std::regex("Songgenerierung konnte intern nicht gestartet werden\\. Diagnose-ID "
                                          "[0-9A-F]{10}\\. Details: Protokoll konnte nicht geschrieben werden; "
                                          "bitte Launcher- und ACE-Step-Protokoll prüfen\\.")))
      << answer.body;
}

}  // namespace
}  // namespace studio::testing
