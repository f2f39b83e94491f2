// Voices and takes over real HTTP: streamed uploads with their checks in order, the cleaned file
// names, listing, playback and deletion per profile, the take that a running task still needs,
// uploads that fail or break off leaving nothing behind, and the memory a large upload costs.

#include "tests/integration/library_database.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Drives a real server over HTTP and compares three views of each upload: the answer, the file in
// the voices or takes folder, and the database row. The form helpers build multipart bodies from
// parts, and the larger tests reuse the part heads to stream a body piece by piece over a raw
// connection. VoicesAndTakes covers names, refusals, ownership and deletion with two profiles
// under a 3 MiB limit. VoiceUploadMemory watches the server's peak memory while large bodies
// arrive. The last test plants half-written files between two server runs and checks what the
// second start removes, keeps or renames.
constexpr std::int64_t UPLOAD_LIMIT = 3 * 1024 * 1024;
constexpr std::string_view BOUNDARY = "----studio-test-boundary";

struct Part {
  std::string name;
  std::optional<std::string> file_name;  // set: a file part
  std::string content;
};

// Writes everything of a part up to its content: delimiter, headers and the blank line. It is
// separate from form_body so that a test can send a head and then stream the content itself; the
// part's content field is not used here.
std::string form_part_head(const Part& part) {
  std::string head = "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
  if (part.file_name) head += "; filename=\"" + *part.file_name + "\"\r\nContent-Type: application/octet-stream";
  return head + "\r\n\r\n";
}

std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) body += form_part_head(part) + part.content + "\r\n";
  return body + "--" + std::string(BOUNDARY) + "--\r\n";
}

// The headers are raw and complete, so they serve both request() and the tests that write their
// own request head. They carry the session of the given client, which decides whose entry the
// upload becomes.
HeaderList upload_headers(const StudioClient& client) {
  return {{"Origin", "http://127.0.0.1:" + std::to_string(client.port())},
          {"Cookie", "zivurerored_session=" + client.cookie()},
          {"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}};
}

RawResponse upload(const StudioClient& client, const std::string& path, const std::vector<Part>& parts) {
  return request(client.port(), "POST", path, upload_headers(client), form_body(parts));
}

// Bytes that pass as a WAV file: the RIFF/WAVE signature, then filler up to `size`.
std::string wav_bytes(std::size_t size = 64) {
  // The length is given because the signature contains zero bytes and would otherwise end early.
  // It is exactly 16 bytes long, so wav_bytes(16) is the signature with no filler.
  std::string bytes = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  bytes.resize(size, 'w');
  return bytes.substr(0, size);
}

// A complete, acceptable form by default. Refusal cases change one or two arguments and leave the
// rest valid, so the answer can be put down to the changed field.
std::vector<Part> take_form(const std::string& file_name, const std::string& content, const std::string& name = "Probe",
                            const std::string& consent = "true") {
  return {{"name", std::nullopt, name}, {"consent", std::nullopt, consent}, {"audio", file_name, content}};
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Throws if the folder does not exist, so the server must have created it before. Hidden and
  // temporary names are listed too, which lets the tests see an upload in progress. The order is
  // unspecified, so callers compare sizes or a single entry.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Waits up to five seconds for `done`.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more after the deadline, so a condition that came true during the last pause still
  // counts.
  return done();
}

class VoicesAndTakes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
    // The id is read from the database because the tests compare it with owner columns and insert
    // task rows under it.
    anna_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'anna'");
  }

  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }
  fs::path voices() const { return root_.data_dir() / "voices"; }
  fs::path takes() const { return root_.data_dir() / "takes"; }

  static Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }

  ProjectRoot root_;
  // The limit is passed in bytes, 3145728, and applies to one audio file. The tests use it exactly
  // and with one byte more, so both sides of the boundary are covered.
  StudioProcess server_{root_, {{"MAX_UPLOAD_BYTES", std::to_string(UPLOAD_LIMIT)}}};
  StudioClient anna_{server_.port()};
  StudioClient ben_{server_.port()};
  std::string anna_id_;
};

// Each case is uploaded, compared in answer, folder and table, played back and deleted again. A
// path is cut to its last component, control characters drop out of the file name, and a name of
// spaces gets the route's default. A display name of 90 characters is stored with 80.
TEST_F(VoicesAndTakes, UploadStoresTheFileUnderItsIdAndTheCleanedNameForPlayback) {
  const std::string umlaut_name = [] {
    std::string name;
    // 176 umlauts and ".Wav" make 180 characters but 356 bytes in UTF-8. The name is expected back
    // unchanged, so a limit counted in bytes would show up here as a shortened name or a split
    // character.
    for (int i = 0; i < 176; ++i) name += "ö";
    return name + ".Wav";
  }();
  const struct {
    std::string path;
    std::optional<std::string> sent;  // nullopt: the audio part names no file, only its type
    std::string name, original_name, extension, stored_name;
  } cases[] = {
      {"/api/takes", R"(C:\Users\x\take.WAV)", "  Strophe eins  ", "take.WAV", ".wav", "Strophe eins"},
      {"/api/takes", "tab\x01\x1f\x7f.wav", "   ", "tab.wav", ".wav", "Meine Gesangsaufnahme"},
      {"/api/takes", umlaut_name, std::string(90, 'n'), umlaut_name, ".wav", std::string(80, 'n')},
      {"/api/takes", std::nullopt, "Ohne Namen", "gesangsaufnahme.wav", ".wav", "Ohne Namen"},
      // A browser sends a file without a name as filename="" with a type.
      {"/api/voices", "", "  ", "voice-sample.wav", ".wav", "Meine Stimme"},
      {"/api/voices", "ordner/Lied \"Eins\".wav", "Stimme", "Lied \"Eins\".wav", ".wav", "Stimme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original_name);
    // The largest file the limit allows is stored whole.
    const std::string content = wav_bytes(c.path == "/api/takes" ? static_cast<std::size_t>(UPLOAD_LIMIT) : 100);
    // For the case without a file name this part is built but not sent, because form_part_head
    // cannot write a content type without a filename. That case gets its own body below, whose
    // consent value "yes" also has to be accepted, like "On" here.
    Part audio{"audio", c.sent.value_or(""), content};
    std::vector<Part> parts = {{"name", std::nullopt, c.name}, {"consent", std::nullopt, "On"}, audio};
    RawResponse answer;
    if (c.sent) {
      answer = upload(anna_, c.path, parts);
    } else {
      // A part that declares its type but names no file, as a program may send a recording.
      std::string body = "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                         c.name + "\r\n--" + std::string(BOUNDARY) +
                         "\r\nContent-Disposition: form-data; name=\"consent\"\r\n\r\nyes\r\n--" +
                         std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"audio\"\r\n" +
                         "Content-Type: audio/wav\r\n\r\n" + content + "\r\n--" + std::string(BOUNDARY) + "--\r\n";
      answer = request(anna_.port(), "POST", c.path, upload_headers(anna_), body);
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json created = json_of(answer);
    const std::string id = created.at("id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(created.at("name"), c.stored_name);
    EXPECT_EQ(created.at("original_name"), c.original_name);
    // The address for playback belongs to the listing; the answer to an upload leaves it out.
    EXPECT_FALSE(created.contains("preview_url"));

    const fs::path folder = c.path == "/api/takes" ? takes() : voices();
    // Expects exactly one file, named by the id and the lower-case extension. This depends on the
    // deletion at the end of each pass, without which the second case would already find two
    // files.
    EXPECT_EQ(files_in(folder), std::vector<std::string>{id + c.extension});
    // Cuts off "/api/", five characters, so "/api/takes" becomes "takes", which is also the name
    // of the table.
    const std::string table = c.path.substr(5);
    // Joins three columns into one text so that a single query checks them all. Consent is stored
    // as 1, whichever accepted spelling was sent.
    EXPECT_EQ(query_text(db(), "SELECT file_name || '|' || consent || '|' || owner_user_id FROM " + table +
                                   " WHERE id = '" + id + "'"),
              id + c.extension + "|1|" + anna_id_);

    const RawResponse audio_answer = anna_.get(c.path + "/" + id + "/audio");
    ASSERT_EQ(audio_answer.status, 200);
    EXPECT_EQ(audio_answer.body, content);
    EXPECT_EQ(audio_answer.header("Content-Type"), "audio/wav");
    // Checks only the start of the header, because the file names in the cases need different
    // encodings. The exact form is compared once after the loop.
    EXPECT_EQ(audio_answer.header("Content-Disposition").rfind("attachment; filename", 0), 0u);
    EXPECT_EQ(anna_.send("DELETE", c.path + "/" + id).status, 200);
    EXPECT_TRUE(files_in(folder).empty());
  }
  // Non-ASCII and quotes travel percent-encoded rather than raw in the header.
  const RawResponse stored = upload(anna_, "/api/voices", take_form("Grüße \"x\".wav", wav_bytes()));
  ASSERT_EQ(stored.status, 200);
  const RawResponse played = anna_.get("/api/voices/" + json_of(stored).at("id").get<std::string>() + "/audio");
  // Each byte of the UTF-8 name is encoded by itself: ü becomes %C3%BC and ß becomes %C3%9F, while
  // the space is %20 and the quote %22.
  EXPECT_EQ(played.header("Content-Disposition"), "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe%20%22x%22.wav");
}

// Several cases break more than one rule, and the expected status shows which check comes first. A
// .txt file that is too large gives 400 while consent is "off" and 415 once consent is given. With
// an allowed extension the same content gives 413, even as a.mp3, where the WAV bytes would not
// match either.
TEST_F(VoicesAndTakes, RefusedUploadsAnswerInCheckOrderAndLeaveNeitherFileNorRow) {
  // One byte over the limit, 3145729 in all, still with a valid WAV signature, so the content
  // gives no other reason for a refusal.
  const std::string too_large = wav_bytes(static_cast<std::size_t>(UPLOAD_LIMIT) + 1);
  // Expected for an empty name and for a form without the field alike. A name of spaces is a
  // different matter: the test above shows that it is accepted and replaced by a default.
  const Json missing_name = Json::parse(R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":null}])");
  const struct {
    std::string path;
    std::vector<Part> parts;
    int status;
    Json detail;
  } cases[] = {
      {"/api/takes", take_form("a.wav", wav_bytes(), "Probe", "false"), 400,
       "Bitte bestätige, dass du diese Aufnahme verwenden darfst."},
      {"/api/voices", take_form("a.wav", wav_bytes(), "Probe", "0"), 400,
       "Bitte bestätige, dass du diese Stimme verwenden darfst."},
      // Consent is checked before the file's type and size.
      {"/api/takes", take_form("a.txt", too_large, "Probe", "off"), 400,
       "Bitte bestätige, dass du diese Aufnahme verwenden darfst."},
      {"/api/takes", take_form("a.txt", too_large), 415,
       "Format nicht unterstützt. Erlaubt sind WAV, MP3, FLAC, OGG, OPUS, M4A, AAC und WEBM."},
      {"/api/voices", take_form("a.exe", wav_bytes()), 415,
       "Format nicht unterstützt. Erlaubt sind WAV, MP3, FLAC, OGG, OPUS, M4A und AAC."},
      {"/api/takes", take_form("a.wav", too_large), 413, "Die Aufnahme ist größer als das konfigurierte Upload-Limit."},
      {"/api/voices", take_form("a.mp3", too_large), 413,
       "Die Audiodatei ist größer als das konfigurierte Upload-Limit."},
      {"/api/takes", take_form("a.wav", ""), 400, "Die Aufnahme ist leer."},
      {"/api/voices", take_form("a.wav", ""), 400, "Die Audiodatei ist leer."},
      {"/api/takes", take_form("a.mp3", wav_bytes()), 415,
       "Die Dateiendung passt nicht zum Audioinhalt oder das Format wird nicht erkannt."},
      {"/api/voices", take_form("a.wav", "MZ\x90\x00 kein Audio"), 415,
       "Die Dateiendung passt nicht zum Audioinhalt oder das Format wird nicht erkannt."},
      {"/api/takes", take_form("a.wav", wav_bytes(), ""), 422, missing_name},
      {"/api/takes", {{"consent", std::nullopt, "true"}, {"audio", "a.wav", wav_bytes()}}, 422, missing_name},
      {"/api/takes", take_form("a.wav", wav_bytes(), "Probe", "vielleicht"), 422,
       Json::parse(R"([{"type":"bool_parsing","loc":["body","consent"],)"
                   R"("msg":"Input should be a valid boolean, unable to interpret input","input":"vielleicht"}])")},
      {"/api/voices", {{"name", std::nullopt, "x"}}, 422,
       Json::parse(R"([{"type":"missing","loc":["body","consent"],"msg":"Field required","input":null},)"
                   R"({"type":"missing","loc":["body","audio"],"msg":"Field required","input":null}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.detail.dump());
    const RawResponse answer = upload(anna_, c.path, c.parts);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(json_of(answer).at("detail"), c.detail);
    // Both folders are checked after every case, not just the one the route writes to, so a file
    // left behind is reported with the case that caused it.
    EXPECT_TRUE(files_in(takes()).empty());
    EXPECT_TRUE(files_in(voices()).empty());
  }
  // A body that is no form names every field.
  const RawResponse json_body = anna_.post("/api/voices", R"({"name":"x"})");
  EXPECT_EQ(json_body.status, 422);
  // One entry each for name, consent and audio. The JSON body does contain a name, but it is not
  // read as a form field.
  EXPECT_EQ(json_of(json_body).at("detail").size(), 3u);
  // Adds up both tables after all refusals. Nothing in this test stores an upload successfully, so
  // a single row from any case makes the sum differ from 0.
  EXPECT_EQ(query_text(db(), "SELECT (SELECT COUNT(*) FROM voices) + (SELECT COUNT(*) FROM takes)"), "0");
}

// A file field sent as a plain text value (`curl -F audio=hello`) is a missing file on every route
// that takes uploads, even when the text would pass as audio.
TEST_F(VoicesAndTakes, AFileFieldSentAsATextValueIsAMissingFile) {
  // Builds a part without a filename, which is what makes it a text value. The closing delimiter
  // is left to the loop, so several parts can be joined first.
  const auto text_value = [](const std::string& name, const std::string& value) {
    return "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  const auto missing = [](const std::string& field) {
    return Json::array({{{"type", "missing"}, {"loc", {"body", field}}, {"msg", "Field required"}, {"input", nullptr}}});
  };
  const std::string fields = text_value("name", "Probe") + text_value("consent", "true");
  const struct {
    std::string path;
    std::string body;
    Json detail;
  } cases[] = {
      // Sixteen bytes that pass the WAV signature test.
      {"/api/voices", fields + text_value("audio", wav_bytes(16)), missing("audio")},
      {"/api/takes", fields + text_value("audio", "hello"), missing("audio")},
      {"/api/training/datasets", text_value("name", "Set") + text_value("files", wav_bytes(100)), missing("files")},
      {"/api/system/flux2/workflow", text_value("file", R"({"9": {"class_type": "SaveImage", "inputs": {}}})"),
       missing("file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RawResponse answer =
        request(anna_.port(), "POST", c.path, upload_headers(anna_), c.body + "--" + std::string(BOUNDARY) + "--\r\n");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(json_of(answer), Json({{"detail", c.detail}}));
  }
  EXPECT_TRUE(files_in(voices()).empty());
  EXPECT_TRUE(files_in(takes()).empty());
  EXPECT_EQ(query_text(db(), "SELECT (SELECT COUNT(*) FROM voices) + (SELECT COUNT(*) FROM takes)"), "0");
  // The dataset and workflow routes do not write to the voices or takes folders, so the whole data
  // folder is searched for what they might have left. Folders below training are allowed, regular
  // files are not, and no entry may have flux2 in its name.
  for (const auto& entry : fs::recursive_directory_iterator(root_.data_dir())) {
    const std::string path = entry.path().string();
    EXPECT_FALSE(entry.is_regular_file() && path.find("/training/") != std::string::npos) << path;
    EXPECT_EQ(entry.path().filename().string().find("flux2"), std::string::npos) << path;
  }
}

// The request announces the full body but delivers half of it, about 1.5 MiB, and then the
// connection goes out of scope. Checking for the partial file first is essential: without it, an
// empty folder afterwards could simply mean that the server had not started writing yet.
TEST_F(VoicesAndTakes, AnUploadThatBreaksOffLeavesNothingBehind) {
  const std::string content = wav_bytes(static_cast<std::size_t>(UPLOAD_LIMIT));
  const std::string body = form_body(take_form("abgebrochen.wav", content));
  std::string head = "POST /api/takes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(anna_.port()) + "\r\n";
  for (const auto& [name, value] : upload_headers(anna_)) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    RawConnection connection(anna_.port());
    connection.send(head);
    connection.send(std::string_view(body).substr(0, body.size() / 2));
    // The server has begun writing the file before the client goes away.
    ASSERT_TRUE(eventually([&] { return !files_in(takes()).empty(); }));
  }
  // The server notices the lost connection in its own time, so the test polls instead of looking
  // once. If the file stays, the message prints how many remain.
  EXPECT_TRUE(eventually([&] { return files_in(takes()).empty(); })) << files_in(takes()).size();
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM takes"), "0");
  // The server goes on serving.
  EXPECT_EQ(upload(anna_, "/api/takes", take_form("danach.wav", wav_bytes())).status, 200);
}

// Ben uploads one voice and Anna two, and each request is then tried across that line. The entry
// of another profile gets the same text as one that does not exist, so an answer does not reveal
// that the id is in use. A voice id on the takes route is not found either.
TEST_F(VoicesAndTakes, EachProfileSeesPlaysAndDeletesOnlyItsOwnEntries) {
  const std::string bens_voice = json_of(upload(ben_, "/api/voices", take_form("ben.wav", wav_bytes(), "Ben"))).at("id");
  // Has no WHERE clause because Ben's voice is the only row so far. Anna's first voice gets a
  // fixed time too, after its upload, while the second keeps the real one. That fixes the order of
  // the listing, newest first, and gives an exact time to compare.
  run_sql(db(), "UPDATE voices SET created_at = '2026-01-01T10:00:00+01:00'");
  const std::string first = json_of(upload(anna_, "/api/voices", take_form("eins.wav", wav_bytes(), "Eins"))).at("id");
  run_sql(db(), "UPDATE voices SET created_at = '2026-01-02T10:00:00+01:00' WHERE id = '" + first + "'");
  // Four signature bytes, "fLaC", followed by filler are enough for this upload to be taken as
  // FLAC. It also gives the entry a different extension on disk.
  const std::string second = json_of(upload(anna_, "/api/voices", take_form("zwei.flac", "fLaC-daten", "Zwei"))).at("id");

  const Json listed = json_of(anna_.get("/api/voices"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), second);
  // The dumped text pins the order of the keys and shows that no further field, such as the owner
  // or the stored file name, is handed out.
  EXPECT_EQ(listed[1].dump(), Json({{"id", first},
                                    {"name", "Eins"},
                                    {"original_name", "eins.wav"},
                                    {"created_at", "2026-01-02T10:00:00+01:00"},
                                    {"preview_url", "/api/voices/" + first + "/audio"}})
                                  .dump());
  EXPECT_EQ(json_of(anna_.get("/api/takes")), Json::array());

  const std::string not_found = R"({"detail":"Stimmenprofil nicht gefunden."})";
  EXPECT_EQ(anna_.get("/api/voices/" + bens_voice + "/audio").body, not_found);
  EXPECT_EQ(anna_.send("DELETE", "/api/voices/" + bens_voice).body, not_found);
  EXPECT_EQ(anna_.get("/api/takes/" + first + "/audio").body, R"({"detail":"Gesangsaufnahme nicht gefunden."})");
  EXPECT_EQ(ben_.get("/api/voices").body.find(first), std::string::npos);
  // All three files are still there, so the refused deletion of Ben's voice did not touch his
  // file.
  EXPECT_EQ(files_in(voices()).size(), 3u);

  // A row whose file is gone.
  fs::remove(voices() / (second + ".flac"));
  const RawResponse missing = anna_.get("/api/voices/" + second + "/audio");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Audiodatei fehlt."})");
  // An entry whose file has vanished can still be deleted; otherwise it would stay in the
  // profile's listing with a playback address that answers 404.
  EXPECT_EQ(anna_.send("DELETE", "/api/voices/" + second).status, 200);
  EXPECT_EQ(json_of(ben_.get("/api/voices")).size(), 1u);
}

TEST_F(VoicesAndTakes, ATakeStaysWhileATaskOfTheProfileStillNeedsIt) {
  const std::string take = json_of(upload(anna_, "/api/takes", take_form("t.wav", wav_bytes()))).at("id");
  const std::string ben_id = query_text(db(), "SELECT id FROM users WHERE username = 'ben'");
  // Writes a task row that refers to the take, with fixed values in the columns that do not matter
  // here. Status and owner are what the cases vary.
  const auto add_task = [&](const std::string& id, const std::string& status, const std::string& owner) {
    run_sql(db(), "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
                  "source_take_id, owner_user_id) VALUES ('" + id + "', 'a', '" + status + "', 't', 'p', 'l', 'mp3', "
                  "'x', '" + take + "', '" + owner + "')");
  };
  // These two rows stay for the whole test. They refer to the same take, so the final deletion
  // also proves that finished and failed tasks do not hold it.
  add_task("done", "succeeded", anna_id_);
  add_task("broken", "failed", anna_id_);
  add_task("foreign", "running", ben_id);  // another profile's task does not hold it
  const std::string in_use =
      R"({"detail":"Diese Gesangsaufnahme wird noch für eine laufende Songgenerierung benötigt. )"
      R"(Bitte warte bis der Auftrag abgeschlossen ist."})";
  for (const std::string status : {"queued", "running", "processing"}) {
    add_task("live", status, anna_id_);
    const RawResponse refused = anna_.send("DELETE", "/api/takes/" + take);
    EXPECT_EQ(refused.status, 409) << status;
    EXPECT_EQ(refused.body, in_use);
    EXPECT_EQ(files_in(takes()).size(), 1u);
    // Removes the row so that its id is free for the next status and each pass tests one status by
    // itself.
    run_sql(db(), "DELETE FROM tasks WHERE id = 'live'");
  }
  add_task("live", "running", anna_id_);
  // Changes the same row from running to succeeded, so the status is the one thing that differs
  // between refusing the deletion and allowing it.
  run_sql(db(), "UPDATE tasks SET status = 'succeeded' WHERE id = 'live'");
  EXPECT_EQ(anna_.send("DELETE", "/api/takes/" + take).body, R"({"ok":true})");
  EXPECT_TRUE(files_in(takes()).empty());
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM takes"), "0");
  EXPECT_EQ(anna_.send("DELETE", "/api/takes/" + take).status, 404);
}

// Peak resident memory of a process in KiB (VmHWM), or -1.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label "VmHWM:" is six characters long; stol skips the blanks after it and stops at the
    // unit. If the process is gone, the file does not open, the loop ends at once and the result
    // is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A signed-in server that has taken one small upload already, so that its peak memory from then
// on is about the upload under test.
class VoiceUploadMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client.register_profile("anna").status, 200);
    ASSERT_EQ(upload(client, "/api/voices", take_form("klein.wav", wav_bytes())).status, 200);
    // The kernel keeps this figure as a high-water mark, so work that stays below the earlier peak
    // does not raise it. Reading it after a first upload keeps one-time costs out of the later
    // difference.
    before = peak_resident_kib(server.pid());
    ASSERT_GT(before, 0);
  }

  ProjectRoot root;
  // A small sanitizer quarantine, so that the figure is about what the server holds (builds
  // without sanitizers ignore the setting).
  StudioProcess server{root, {{"ASAN_OPTIONS", "quarantine_size_mb=4"}}};
  StudioClient client{server.port()};
  long before = 0;
};

// Streams the body in pieces, so neither side needs it in one block. No upload limit is set for
// this server, so its default has to let 150 MB through. Holding the file in memory would raise
// the peak by some 146000 KiB, while the test allows 16384.
TEST_F(VoiceUploadMemory, A150MegabyteUploadIsWrittenThroughWithoutBeingHeld) {
  constexpr std::size_t FILE_BYTES = 150u * 1000 * 1000;
  const std::string head_part = form_part_head({"name", std::nullopt, ""}) + "Groß\r\n" +
                                form_part_head({"consent", std::nullopt, ""}) + "true\r\n" +
                                form_part_head({"audio", "gross.wav", ""});
  const std::string tail = "\r\n--" + std::string(BOUNDARY) + "--\r\n";
  std::string head = "POST /api/takes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const auto& [name, value] : upload_headers(client)) head += name + ": " + value + "\r\n";
  // The length has to match what is sent to the byte: form head, file and closing delimiter. If it
  // were larger, the server would wait for bytes that do not come.
  head += "Content-Length: " + std::to_string(head_part.size() + FILE_BYTES + tail.size()) + "\r\n\r\n";

  RawConnection connection(server.port(), std::chrono::seconds(60));
  // The WAV signature goes out with the first bytes, since the content must be recognised from its
  // start. These 64 bytes count towards the file, which is why sent begins at 64.
  connection.send(head + head_part + wav_bytes(64));
  const std::string piece(1024 * 1024 - 64, 'p');
  std::size_t sent = 64;
  while (sent < FILE_BYTES) {
    // The last piece is cut to fit. After the first 64 bytes come 143 full pieces of 1048512 bytes
    // and one of 62720, which make exactly 150000000.
    const std::size_t size = std::min(piece.size(), FILE_BYTES - sent);
    connection.send(std::string_view(piece).substr(0, size));
    sent += size;
  }
  connection.send(tail);
  const RawResponse answer = connection.read_response();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = Json::parse(answer.body).at("id");
  // The exact size shows that the line break before the closing delimiter was not written into the
  // file.
  EXPECT_EQ(fs::file_size(root.data_dir() / "takes" / (id + ".wav")), FILE_BYTES);

  const long growth = peak_resident_kib(server.pid()) - before;
  std::cout << "[ memory   ] resident peak growth for a 150 MB upload: " << growth << " KiB\n";
  EXPECT_LT(growth, 16L * 1024) << "peak resident memory growth in KiB";
}

// A delimiter followed by neither a line break nor "--" can never become a valid form: the
// server answers as soon as it sees it, stops reading and closes the connection, instead of
// holding the rest of the body until its last byte.
TEST_F(VoiceUploadMemory, AMalformedDelimiterIsRefusedAtOnceWithoutHoldingTheBody) {
  constexpr std::size_t BODY_BYTES = 150u * 1024 * 1024;
  // The second delimiter runs straight into "Content-Disposition" where a line break belongs. The
  // part before it is well formed, so the refusal can be tied to this one place.
  const std::string opening = form_part_head({"name", std::nullopt, ""}) + "Groß\r\n--" + std::string(BOUNDARY) +
                              "Content-Disposition: form-data; name=\"audio\"\r\n\r\n";
  std::string head = "POST /api/voices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const auto& [name, value] : upload_headers(client)) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(BODY_BYTES) + "\r\n\r\n";

  RawConnection connection(server.port(), std::chrono::seconds(60));
  connection.send(head + opening);
  const std::string piece(1024 * 1024, 'p');
  std::size_t sent = opening.size();
  while (sent < BODY_BYTES) {
    const std::string_view next = std::string_view(piece).substr(0, std::min(piece.size(), BODY_BYTES - sent));
    const std::size_t taken = connection.send_until_answered(next);
    sent += taken;
    // Fewer bytes taken than offered means that the answer arrived during sending. Stopping here
    // keeps sent at what really left the client, which is the figure checked below.
    if (taken < next.size()) break;
  }
  const RawResponse answer = connection.read_response();
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(Json::parse(answer.body),
            Json({{"detail", "Die Upload-Anfrage wurde unvollständig oder fehlerhaft übertragen. Bitte versuche es erneut."}}));
  // A quarter of the body is 37.5 MiB. The bound is not close to zero because bytes already on
  // their way in socket buffers count as sent, even if the server does not read them.
  EXPECT_LT(sent, BODY_BYTES / 4) << "bytes sent before the answer came";
  EXPECT_TRUE(connection.closed_by_server(std::chrono::seconds(10)));

  const long growth = peak_resident_kib(server.pid()) - before;
  std::cout << "[ memory   ] resident peak growth for a malformed 150 MiB form: " << growth << " KiB, "
            << sent / 1024 << " KiB sent before the answer\n";
  EXPECT_LT(growth, 32L * 1024) << "peak resident memory growth in KiB";
  // The one file is the small voice uploaded in SetUp; the refused form added nothing to it.
  EXPECT_EQ(files_in(root.data_dir() / "voices").size(), 1u);
  // The server goes on serving.
  EXPECT_EQ(client.get("/api/voices").status, 200);
}

}  // namespace
}  // namespace studio::testing

namespace studio::testing {
namespace {

// What a crash left behind mid-write is gone once the server is up again; stored files stay, and
// a finished song whose row was committed just before the crash gets its name.
TEST(InterruptedWrites, TheServerRemovesUnfinishedUploadsAndDownloadsAtStart) {
  ProjectRoot root;
  const fs::path data = root.data_dir();
  { StudioProcess first(root); }  // creates the database
  // The first server has ended by now, so the rows are written while no process uses the database.
  // Song a has a row but no finished file, while song b gets both, and the start treats their
  // hidden files differently.
  run_sql(data / "velmarant.sqlite3",
          "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at) VALUES "
          "('a', 't', 'Fertig', 'p', 'l', 'committed.mp3', 'mp3', '2026-01-01'), "
          "('b', 't', 'Da', 'p', 'l', 'present.mp3', 'mp3', '2026-01-01')");
  // The hidden .uncommitted.mp3 has no row, and .present.mp3 has one but its finished file already
  // exists. Both are therefore leftovers, although their names are formed like that of
  // .committed.mp3, which is to be kept.
  const std::vector<fs::path> leftovers = {data / "voices" / ".0123456789abcdef0123456789abcdef.upload",
                                           data / "takes" / ".fedcba9876543210fedcba9876543210.upload",
                                           data / "music" / "0123456789abcdef.mp3.part",
                                           data / "music" / ".0123456789abcdef.engine-input.wav",
                                           data / "music" / ".0123456789abcdef.engine.flac",
                                           data / "music" / ".uncommitted.mp3",
                                           data / "music" / ".present.mp3"};
  // Near misses that must survive: aufnahme.upload has no leading dot, and 0123456789abcdef.mp3
  // belongs to no row but carries a finished name. The text "ganz" in present.mp3 shows that it
  // was not overwritten by its hidden twin.
  const std::vector<fs::path> kept = {data / "voices" / "0123456789abcdef0123456789abcdef.wav",
                                      data / "takes" / "aufnahme.upload",
                                      data / "music" / "0123456789abcdef.mp3",
                                      data / "music" / "present.mp3"};
  for (const auto& file : leftovers) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "halb";
  }
  // Creates no folders itself and relies on the loop above, which made voices, takes and music for
  // the leftovers. Opening a file in a missing folder would fail silently here.
  for (const auto& file : kept) std::ofstream(file) << "ganz";
  std::ofstream(data / "music" / ".committed.mp3") << "fertig";
  // A folder whose name ends like an unfinished download. The cleaning is for files, so this has
  // to remain.
  fs::create_directories(data / "music" / "ordner.part");

  // The checks follow directly, without waiting, so the cleaning has to be finished by the time
  // the constructor returns.
  StudioProcess server(root);
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_EQ(read_file(file), "ganz") << file;
  EXPECT_FALSE(fs::exists(data / "music" / ".committed.mp3"));
  EXPECT_EQ(read_file(data / "music" / "committed.mp3"), "fertig");
  EXPECT_TRUE(fs::is_directory(data / "music" / "ordner.part"));
}

}  // namespace
}  // namespace studio::testing
