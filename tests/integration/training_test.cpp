// The adapter training workspace over real HTTP: datasets uploaded file by file into a temporary
// folder that either becomes the dataset whole or disappears, the workspace listing, and loading a
// finished adapter through the stand-in engine, with the refusals users can act on.

#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view BOUNDARY = "----training-test-boundary";
// Small enough that three small files pass and a fourth file breaks the dataset's total.
constexpr int TOTAL_LIMIT = 400;
// The service user the training files are handed to; the tests run as root, so the hand-over is real.
constexpr std::string_view SERVICE_USER = "nobody";
// Compared with what lstat reports for the stored files, so it has to be the numeric id of the
// account named above on the machine that runs the tests.
constexpr uid_t SERVICE_UID = 65534;

struct Part {
  std::string name;
  // Decides which kind of part is written: unset gives a plain form field, set gives a file part
  // with a filename and a content type.
  std::optional<std::string> file_name;
  std::string content;
};

// Joins the parts into one multipart body. Each part starts with the boundary behind two dashes
// and ends with a line break, and the closing delimiter carries two more dashes. Names and
// contents go in raw, without escaping, so a test can send control characters or Windows paths
// exactly as written.
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--" + std::string(BOUNDARY) + "--\r\n";
}

std::string wav_bytes(std::size_t size = 100) {
  // The explicit length of 16 is needed because the header contains zero bytes; without it the
  // string would end after the fifth byte, before WAVE. The resize then fills up with 'w', so
  // wav_bytes(90) is 16 header bytes and 74 filler bytes. A size below 16 would cut the header.
  std::string bytes = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  bytes.resize(size, 'w');
  return bytes;
}

// Creates the missing parent folders first, so tests can plant a file deep inside a job or engine
// folder in one call. An existing file is overwritten, which Preflight uses to change the probe's
// answer between requests.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at the entry itself and does not follow a symbolic link, so a link in place of a
  // stored file would show the link's own owner.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

class Training : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
  }

  // Builds the POST by hand because the body is multipart. It therefore carries the Origin and the
  // session cookie of the given client itself, and the boundary in the content type must be the
  // one form_body writes.
  RawResponse upload(StudioClient& client, const std::vector<Part>& parts) {
    return request(client.port(), "POST", "/api/training/datasets",
                   {{"Origin", "http://127.0.0.1:" + std::to_string(client.port())},
                    {"Cookie", "zivurerored_session=" + client.cookie()},
                    {"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}},
                   form_body(parts));
  }

  // The profile's training folder, found through the workspace call that creates it.
  fs::path profile_root(StudioClient& client) {
    // Takes the folder list before and after the workspace call and returns the entry that is new.
    // This works once per profile: on a second call the folder is already in the first list,
    // nothing new turns up and the test fails. Tests therefore call it first and keep the result.
    const auto before = folders();
    EXPECT_EQ(client.get("/api/training").status, 200);
    for (const fs::path& folder : folders()) {
      if (std::find(before.begin(), before.end(), folder) == before.end()) return folder;
    }
    ADD_FAILURE() << "no profile folder was created";
    return {};
  }

  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    const fs::path profiles = root_.data_dir() / "training" / "profiles";
    // Before the first workspace call the profiles folder may not exist, and a directory_iterator
    // on a missing path throws. An empty list is the right answer there, since profile_root then
    // counts whatever appears as new.
    if (!fs::exists(profiles)) return found;
    for (const auto& entry : fs::directory_iterator(profiles)) found.push_back(entry.path());
    return found;
  }

  // Returns the names sorted, because directory order is unspecified and the tests compare by
  // position. A missing folder gives the same empty list as an empty one, so a check for no
  // datasets holds whether or not the datasets folder was created.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  StandinEngine engine_;
  ProjectRoot root_;
  // Members are built in declaration order and destroyed in reverse. The server needs the engine's
  // address and the root folder when it starts, and it goes away before either of them. The limits
  // are 200 bytes for one file and 400 for a whole dataset.
  StudioProcess server_{root_,
                        {{"ACESTEP_API_URL", engine_.url()},
                         {"ZIVURERORED_TRAINING_MAX_BYTES", std::to_string(TOTAL_LIMIT)},
                         {"ZIVURERORED_SERVICE_USER", std::string(SERVICE_USER)},
                         {"MAX_UPLOAD_BYTES", "200"}}};
  StudioClient anna_{server_.port()};
  StudioClient ben_{server_.port()};
};

// Sends deliberately untidy fields and follows them into the answer, the stored files,
// dataset.json and the workspace listing. The control character and outer spaces leave the name,
// the tab in the genre becomes a space, and the tag loses its '!' and '/', giving mein-stilv2. The
// first file's Windows path is cut to its last component, and its caption turns '_' and '-' into
// spaces. The sizes 100, 90 and 80 add up to the expected 270 bytes.
TEST_F(Training, ADatasetIsStoredWholeWithItsDocumentAndListed) {
  const fs::path root = profile_root(anna_);
  ASSERT_EQ(root.filename().string().size(), 20u);
  const RawResponse answer = upload(anna_, {{"name", std::nullopt, " Mein\x01 Stil "},
                                            {"genre", std::nullopt, "Synth\tPop"},
                                            {"custom_tag", std::nullopt, "  mein-stil!/v2 "},
                                            {"all_instrumental", std::nullopt, "false"},
                                            {"files", "C:\\Musik\\erster_song-live.wav", wav_bytes()},
                                            {"files", "zweiter.WAV", wav_bytes(90)},
                                            {"files", "dritter.wav", wav_bytes(80)}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json created = Json::parse(answer.body);
  const std::string id = created.at("id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(created.at("name"), "Mein Stil");
  EXPECT_EQ(created.at("sample_count"), 3);
  EXPECT_EQ(created.at("size_bytes"), 270);
  EXPECT_EQ(created.at("message"), "3 Audiodatei(en) wurden als Trainingsdatensatz gespeichert.");

  const fs::path dataset = root / "datasets" / id;
  EXPECT_EQ(names_in(root / "datasets"), std::vector<std::string>{id});
  const std::vector<std::string> stored = names_in(dataset / "audio");
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The three-digit counter in front makes alphabetical order equal upload order, so stored[1]
    // is the second file. The extension is lower case even for zweiter.WAV, while the document
    // keeps the name as it was sent.
    EXPECT_TRUE(std::regex_match(stored[i], std::regex("00" + std::to_string(i + 1) + "_[0-9a-f]{8}\\.wav"))) << stored[i];
  }
  EXPECT_EQ(read_file(dataset / "audio" / stored[1]), wav_bytes(90));

  const std::string text = read_file(dataset / "dataset.json");
  // The first 18 characters pin the layout of the text: two-space indentation, with metadata as
  // the first key. Parsing alone would accept any spacing.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"metadata\": {\n");
  EXPECT_EQ(text.back(), '\n');
  const Json document = Json::parse(text);
  const Json& metadata = document.at("metadata");
  // Comparing the dumped texts checks the order of the keys as well as their values, since
  // ordered_json keeps insertion order. The timestamp cannot be known beforehand, so it is taken
  // from the document's own top-level created_at, which also requires both to agree.
  EXPECT_EQ(metadata.dump(), Json({{"name", "Mein Stil"},
                                   {"custom_tag", "mein-stilv2"},
                                   {"tag_position", "prepend"},
                                   {"created_at", document.at("created_at")},
                                   {"num_samples", 3},
                                   {"all_instrumental", false},
                                   {"genre_ratio", 80}})
                                 .dump());
  const Json& first = document.at("samples").at(0);
  EXPECT_TRUE(std::regex_match(first.at("id").get<std::string>(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(first.at("audio_path"), "audio/" + stored[0]);
  EXPECT_EQ(first.at("filename"), "erster_song-live.wav");
  EXPECT_EQ(first.at("caption"), "erster song live");
  EXPECT_EQ(first.at("genre"), "Synth Pop");
  EXPECT_EQ(first.at("lyrics"), "");
  EXPECT_TRUE(first.at("bpm").is_null());
  EXPECT_EQ(first.at("is_instrumental"), false);
  EXPECT_EQ(first.at("labeled"), true);
  EXPECT_EQ(document.at("samples").at(1).at("filename"), "zweiter.WAV");

  // Everything below the training root belongs to the service user, the document is not world-readable.
  for (const fs::path& path : {root, root / "datasets", dataset, dataset / "audio", dataset / "audio" / stored[2],
                               dataset / "dataset.json"}) {
    EXPECT_EQ(owner_of(path), SERVICE_UID) << path;
  }
  // The mask drops bits such as setuid, leaving the nine access bits, which must be 0640: the
  // owner reads and writes, the group reads, others get nothing.
  EXPECT_EQ(fs::status(dataset / "dataset.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const Json workspace = Json::parse(anna_.get("/api/training").body);
  ASSERT_EQ(workspace.at("datasets").size(), 1u);
  EXPECT_EQ(workspace.at("datasets").at(0).dump(),
            Json({{"id", id}, {"name", "Mein Stil"}, {"sample_count", 3}, {"prepared", false}, {"tensor_count", 0},
                  {"created_at", document.at("created_at")}})
                .dump());
  EXPECT_TRUE(workspace.at("active_job").is_null());
  EXPECT_EQ(workspace.at("engine_available"), false);
  // Another profile sees none of it.
  EXPECT_TRUE(Json::parse(ben_.get("/api/training").body).at("datasets").empty());
}

// Each case fails at a different check, several after a valid first file has already been sent, so
// part of a dataset may exist when the refusal comes. In the last case every file is within 200
// bytes and two of them make 300, but the third brings the sum to 450 and breaks the limit of 400.
TEST_F(Training, ARefusedUploadLeavesNoDatasetBehind) {
  const fs::path root = profile_root(anna_);
  const struct {
    std::vector<Part> files;
    int status;
    std::string detail;
  } cases[] = {
      {{{"files", "a.wav", wav_bytes()}, {"files", "b.wav", "ID3 kein wav"}, {"files", "c.wav", wav_bytes()}},
       415, "Die Datei b.wav ist leer oder ihr Audioinhalt passt nicht zur Dateiendung."},
      {{{"files", "a.wav", wav_bytes()}, {"files", "leer.wav", ""}}, 415,
       "Die Datei leer.wav ist leer oder ihr Audioinhalt passt nicht zur Dateiendung."},
      {{{"files", "a.wav", wav_bytes()}, {"files", "notiz.txt", "text"}}, 415, "Nicht unterstütztes Audioformat: notiz.txt"},
      {{{"files", "gross.wav", wav_bytes(201)}}, 413, "Die Datei gross.wav überschreitet das Uploadlimit."},
      {{{"files", "a.wav", wav_bytes(150)}, {"files", "b.wav", wav_bytes(150)}, {"files", "c.wav", wav_bytes(150)}},
       413, "Der gesamte Trainingsdatensatz überschreitet 1 GB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    std::vector<Part> parts = {{"name", std::nullopt, "Set"}};
    parts.insert(parts.end(), c.files.begin(), c.files.end());
    const RawResponse answer = upload(anna_, parts);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Json::parse(answer.body).at("detail"), c.detail);
    // All cases share one profile folder, so the check runs after each of them; a leftover is then
    // reported under the case that caused it.
    EXPECT_EQ(names_in(root / "datasets"), std::vector<std::string>{});
  }
  // Control characters and a space are all this name holds, so nothing remains once it is cleaned.
  // That gives 400 with a text for the user, while a form without any file part gives 422 below.
  const RawResponse unnamed = upload(anna_, {{"name", std::nullopt, "\x01\x02 "}, {"files", "a.wav", wav_bytes()}});
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(Json::parse(unnamed.body).at("detail"), "Bitte gib dem Trainingsdatensatz einen Namen.");
  EXPECT_EQ(upload(anna_, {{"name", std::nullopt, "Set"}}).status, 422);
  EXPECT_EQ(names_in(root / "datasets"), std::vector<std::string>{});
}

// Plants the result of a finished job by hand: the two adapter files in a folder named final, and
// a state.json whose output_dir is the folder above it. The load route is then called with the
// engine not ready, ready, already holding the adapter, and failing in four ways. The order
// matters, because the 409 at the start depends on the engine not having been told yet that its
// model is loaded.
TEST_F(Training, AFinishedAdapterLoadsIntoTheEngine) {
  const fs::path root = profile_root(anna_);
  const std::string job_id = "0123456789abcdef";
  const fs::path job = root / "jobs" / job_id;
  const fs::path final_dir = job / "output" / "set" / "final";
  write_file(final_dir / "adapter_config.json", "{}");
  write_file(final_dir / "adapter_model.safetensors", "weights");
  write_file(job / "state.json", Json({{"output_dir", (job / "output" / "set").string()},
                                       {"model_variant", "sft"},
                                       {"started_at", "2026-01-01T10:00:00"}})
                                     .dump());

  // The engine loads its model with the first song after its start; until then it cannot take one.
  const RawResponse early = anna_.post("/api/training/adapters/" + job_id + "/load");
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(Json::parse(early.body).at("detail"),
            "ACE-Step hat sein Musikmodell noch nicht geladen; das geschieht mit dem ersten Song nach dem Start. "
            "Erzeuge zuerst einen Song und lade den Adapter danach erneut.");

  engine_.settings(R"({"model":"loaded"})");
  const RawResponse loaded = anna_.post("/api/training/adapters/" + job_id + "/load");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const Json answer = Json::parse(loaded.body);
  EXPECT_EQ(answer.at("path"), final_dir.string());
  EXPECT_EQ(answer.at("response").at("lora_path"), final_dir.string());
  // Loading it again finds its name taken, which means it is loaded.
  const RawResponse again = anna_.post("/api/training/adapters/" + job_id + "/load");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body).at("response").at("already_loaded"), true);
  // The last request the engine recorded belongs to the second load. It shows that the server
  // passes the final folder itself and builds the adapter name from the job id, which is how a
  // repeated load meets the same name again.
  const Json sent = Json::parse(engine_.requests()).back();
  EXPECT_EQ(sent.at("path"), "/v1/lora/load");
  EXPECT_EQ(sent.at("json").dump(),
            Json({{"lora_path", final_dir.string()}, {"adapter_name", "ZivurErored-" + job_id}}).dump());

  // The planted state holds no name for the adapter, and the listing shows the job id in its
  // place. The path and the start time come back as they were written.
  const Json adapters = Json::parse(anna_.get("/api/training").body).at("adapters");
  EXPECT_EQ(adapters.dump(), Json::array({Json({{"id", job_id},
                                                {"name", job_id},
                                                {"model_variant", "sft"},
                                                {"path", final_dir.string()},
                                                {"created_at", "2026-01-01T10:00:00"}})})
                                 .dump());

  const struct {
    std::string fault;
    int status;
    std::string detail_start;
  } refusals[] = {
      {R"({"kind":"http_error","status":404,"body":"{\"detail\":\"Not Found\"}"})", 501,
       "Dieser ACE-Step-API-Build stellt keinen LoRA-Ladeendpunkt bereit. Der fertige Adapter bleibt unverändert "
       "gespeichert: " + final_dir.string() + ". Nutze"},
      {R"({"kind":"envelope_error","error":"Cannot load LoRA on an INT8 quantized model"})", 409,
       "ACE-Step kann LoRA nicht auf einem quantisierten Modell laden."},
      {R"({"kind":"http_error","status":500,"body":"GPU weg"})", 502, "ACE-Step HTTP-Fehler: GPU weg"},
      // The engine cannot see the folder: not a missing endpoint.
      {R"({"kind":"http_error","status":400,"body":{"detail":"\u274c LoRA path not found: /x"}})", 502,
       "ACE-Step findet den Adapterordner nicht: " + final_dir.string() + "."},
  };
  // Each pass sets its fault before the load, replacing the engine's normal answer. The texts are
  // compared by prefix, since rfind with position 0 can match only at the start; what follows in
  // the message is left open. The trace prints the fault, because all passes use the same route
  // and job.
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.fault);
    engine_.fault("lora_load", refusal.fault);
    const RawResponse refused = anna_.post("/api/training/adapters/" + job_id + "/load");
    EXPECT_EQ(refused.status, refusal.status) << refused.body;
    EXPECT_EQ(Json::parse(refused.body).at("detail").get<std::string>().rfind(refusal.detail_start, 0), 0u)
        << refused.body;
  }
}

// The folder elsewhere holds both adapter files, so a refusal comes from where the state points
// and not from an incomplete adapter. The cases are an absolute path outside the job, a relative
// one that climbs with "..", a job without any state, and an id in upper case, which gets a
// different text than the others.
TEST_F(Training, AdaptersOutsideTheJobOrOfAnotherProfileAreNotLoaded) {
  const fs::path root = profile_root(anna_);
  const fs::path elsewhere = root_.data_dir() / "elsewhere";
  write_file(elsewhere / "final" / "adapter_config.json", "{}");
  write_file(elsewhere / "final" / "adapter_model.safetensors", "weights");
  const struct {
    std::string job_id;
    std::string output_dir;  // empty: no state at all
    std::string detail;
  } cases[] = {
      {"1111111111111111", elsewhere.string(), "Der fertige LoRA-Adapter ist nicht vollständig vorhanden."},
      {"2222222222222222", "output/../../../../../elsewhere", "Der fertige LoRA-Adapter ist nicht vollständig vorhanden."},
      {"3333333333333333", "", "Der fertige LoRA-Adapter ist nicht vollständig vorhanden."},
      {"ABCDEF0123456789", "", "LoRA-Adapter nicht gefunden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id);
    // An empty output_dir leaves out the state file and even the job folder, so that id has
    // nothing at all on disk.
    if (!c.output_dir.empty()) {
      write_file(root / "jobs" / c.job_id / "state.json", Json({{"output_dir", c.output_dir}}).dump());
    }
    const RawResponse answer = anna_.post("/api/training/adapters/" + c.job_id + "/load");
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(Json::parse(answer.body).at("detail"), c.detail);
  }
  EXPECT_TRUE(Json::parse(anna_.get("/api/training").body).at("adapters").empty());

  // Anna's finished adapter is not Ben's.
  const fs::path job = root / "jobs" / "4444444444444444";
  write_file(job / "output" / "final" / "adapter_config.json", "{}");
  write_file(job / "output" / "final" / "adapter_model.safetensors", "weights");
  write_file(job / "state.json", Json({{"output_dir", (job / "output").string()}}).dump());
  // The engine must report a loaded model here. Otherwise Anna's request would be refused for that
  // reason, and Ben's 404 would say nothing about whose adapter it is.
  engine_.settings(R"({"model":"loaded"})");
  EXPECT_EQ(anna_.post("/api/training/adapters/4444444444444444/load").status, 200);
  const RawResponse foreign = ben_.post("/api/training/adapters/4444444444444444/load");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Json::parse(foreign.body).at("detail"), "Der fertige LoRA-Adapter ist nicht vollständig vorhanden.");
  // Looks at the engine's side as well: an HTTP refusal alone would not show whether the outside
  // path had been passed on. at() throws on a missing key, so each recorded request must also
  // carry a lora_path.
  for (const Json& request : Json::parse(engine_.requests())) {
    EXPECT_NE(request.at("json").at("lora_path"), (elsewhere / "final").string());
  }
}

// Puts the active job straight into the database, keyed by Anna's folder name, so no training has
// to run. Anna gets the job with its id. Ben's answer is compared as a whole text, so one extra
// key, such as the job id or the profile key, would fail the test.
TEST_F(Training, AnotherProfilesActiveJobShowsOnlyItsStatus) {
  const fs::path anna_root = profile_root(anna_);
  const Json job{{"profile_key", anna_root.filename().string()}, {"status", "training"}, {"job_id", "x"}};
  run_sql(root_.data_dir() / "velmarant.sqlite3",
          "INSERT INTO training_jobs (job_id, profile_key, state) VALUES ('x', '" + anna_root.filename().string() +
              "', '" + job.dump() + "')");
  EXPECT_EQ(Json::parse(anna_.get("/api/training").body).at("active_job").at("job_id"), "x");
  EXPECT_EQ(Json::parse(ben_.get("/api/training").body).at("active_job").dump(),
            Json({{"status", "training"},
                  {"message", "Ein anderer lokaler Profilnutzer verwendet gerade die Trainings-GPU."}})
                .dump());
}

// A stand-in engine folder and interpreter that every account may read: the probe runs as the
// service user. The interpreter answers with the line and exit status the test wrote beside it, and
// names the account, folder and settings it ran with on standard error.
class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0755 lets the service user enter the temporary folder. Without it the paths below could
    // not be reached, whatever their own modes are.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    for (const char* file : {"train.py", "acestep/training_v2/cli/train_fixed.py", "acestep/training_v2/cli/args.py"}) {
      write_file(engine_dir() / file, "# stand-in\n");
    }
    write_file(checkpoints() / "acestep-v15-sft" / "config.json", "{}");
    // Only the sft folder gets weights beside its config.json. The turbo folder has a config alone
    // and base has no folder, which is why the report is expected to name sft as the one available
    // variant.
    write_file(checkpoints() / "acestep-v15-sft" / "model.safetensors", "w");
    write_file(checkpoints() / "ACESTEP-V15-TURBO" / "config.json", "{}");
    write_file(python(),
               "#!/bin/sh\n"
               "echo \"als $(id -un) in $(pwd) HOME=$HOME GFX=$HSA_OVERRIDE_GFX_VERSION\" >&2\n"
               "cat \"$(dirname \"$0\")/answer\"\n"
               "exit \"$(cat \"$(dirname \"$0\")/status\")\"\n");
    fs::permissions(python(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& folder : {engine_dir(), engine_dir() / "acestep", engine_dir() / "acestep/training_v2",
                                   engine_dir() / "acestep/training_v2/cli", checkpoints(),
                                   checkpoints() / "acestep-v15-sft", checkpoints() / "ACESTEP-V15-TURBO",
                                   python().parent_path()}) {
      // Adds read and enter rights for others and keeps the bits already there, so the result does
      // not depend on the umask in force when write_file created the folders. Each level is
      // listed, because one closed folder on the way blocks everything beneath it.
      fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
  }

  fs::path engine_dir() const { return scratch_.path() / "engine"; }
  fs::path checkpoints() const { return scratch_.path() / "checkpoints"; }
  fs::path python() const { return scratch_.path() / "venv" / "python"; }

  // Writes the output and exit status the interpreter will use, then asks for the report. The
  // script reads both files on every run, so one server can be given many answers in turn. The
  // route answers 200 even when the machine is not ready; the verdict is in the body.
  Json preflight(const std::string& answer, int status = 0) {
    write_file(python().parent_path() / "answer", answer);
    write_file(python().parent_path() / "status", std::to_string(status));
    const RawResponse response = client_.post("/api/training/preflight");
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }

  // Starts from an answer in which everything is present and overwrites just the given keys, so a
  // case names no more than what it breaks. The line of plain text in front of the JSON makes the
  // server pick the answer out of other output.
  static std::string probe_line(const Json& changes) {
    Json line = {{"torch", true},         {"PEFT", true},          {"Lightning", true},
                 {"Safetensors", true},   {"TensorBoard", true},   {"LFQ/VQ", true},
                 {"torch_version", "2.5.1+rocm6.2"}, {"hip", "6.2.41133"}, {"gpu_available", true},
                 {"gpu_name", "Radeon RX 7900 XTX"}, {"engine_accessible", true}, {"checkpoint_accessible", true},
                 {"train_script_accessible", true}, {"fixed_cli_accessible", true}, {"fixed_args_accessible", true}};
    line.update(changes);
    return "Vorbereitung...\n" + line.dump() + "\n";
  }

  TempDir scratch_;
  ProjectRoot root_;
  // The settings call engine_dir(), python() and checkpoints() while the fixture is still being
  // built. They read scratch_, which therefore has to be declared above the server. The files
  // themselves appear later, in SetUp, but before the first preflight request.
  StudioProcess server_{root_,
                        {{"ZIVURERORED_ENGINE_DIR", engine_dir().string()},
                         {"ZIVURERORED_PYTHON", python().string()},
                         {"ZIVURERORED_CHECKPOINT_DIR", checkpoints().string()},
                         {"ZIVURERORED_SERVICE_USER", std::string(SERVICE_USER)}}};
  StudioClient client_{server_.port()};
};

TEST_F(Preflight, TheProbeAnswerDecidesReadinessAndTheReasonsKeepTheirOrder) {
  const Json ready = preflight(probe_line(Json::object()));
  EXPECT_EQ(ready.at("reasons"), Json::array()) << ready.dump();
  EXPECT_EQ(ready.at("ready"), true);
  EXPECT_EQ(ready.at("runtime_user"), "nobody");
  EXPECT_EQ(ready.at("runtime_user_ready"), true);
  EXPECT_EQ(ready.at("torch").at("gpu_name"), "Radeon RX 7900 XTX");
  EXPECT_EQ(ready.at("variants").dump(), Json({{"base", false}, {"sft", true}, {"turbo", false}}).dump());
  EXPECT_EQ(ready.at("rocm_live_verified"), false);

  const std::string engine = engine_dir().string();
  // Each case lists the complete reasons in order. A probe that fails or prints no JSON counts all
  // six packages as missing and adds its own text as the last reason: standard error after exit
  // status 1, the unusable line after "kein json".
  const struct {
    std::string label;
    std::string answer;
    int status;
    std::vector<std::string> reasons;
  } cases[] = {
      {"missing packages", probe_line({{"PEFT", false}, {"LFQ/VQ", false}}), 0,
       {"Fehlende Trainingspakete: PEFT, LFQ/VQ"}},
      {"no ROCm build, no GPU", probe_line({{"hip", nullptr}, {"gpu_available", false}, {"gpu_name", ""}}), 0,
       {"PyTorch meldet keinen ROCm/HIP-Build.", "Keine für PyTorch erreichbare GPU erkannt."}},
      {"unreadable files",
       probe_line({{"engine_accessible", false}, {"fixed_args_accessible", false}}), 0,
       {"Der ACE-Step-Ordner ist für den Laufzeitbenutzer nicht lesbar: " + engine,
        "Die Trainingsparameter sind für den Laufzeitbenutzer nicht lesbar: " + engine +
            "/acestep/training_v2/cli/args.py"}},
      {"probe exit 1", "", 1,
       {"Fehlende Trainingspakete: torch, PEFT, Lightning, Safetensors, TensorBoard, LFQ/VQ",
        // runuser sets HOME from the account's own entry, which for nobody is /nonexistent.
        "als nobody in " + engine + " HOME=/nonexistent GFX=11.0.0"}},
      {"garbage", "kein json\n", 0,
       {"Fehlende Trainingspakete: torch, PEFT, Lightning, Safetensors, TensorBoard, LFQ/VQ",
        "Ungültige Antwort der Abhängigkeitsprüfung: kein json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json report = preflight(c.answer, c.status);
    EXPECT_EQ(report.at("ready"), false);
    EXPECT_EQ(report.at("reasons"), Json(c.reasons));
  }

  // Missing files come first, in their order, before what the probe found.
  fs::remove(engine_dir() / "train.py");
  fs::remove(engine_dir() / "acestep/training_v2/cli/args.py");
  const Json missing = preflight(probe_line({{"gpu_available", false}}));
  EXPECT_EQ(missing.at("reasons"), Json::array({"ACE-Step-Trainingsskript fehlt: " + engine + "/train.py",
                                                "ACE-Step-Trainingsparameter fehlen: " + engine +
                                                    "/acestep/training_v2/cli/args.py",
                                                "Keine für PyTorch erreichbare GPU erkannt."}));
  // Without an interpreter there is no probe, so nothing it would have found is claimed.
  fs::remove(python());
  const Json no_python = preflight("");
  // The two missing engine files are still reported first, so the interpreter's reason is looked
  // up at the end of the list. The torch object is empty rather than filled with false values.
  EXPECT_EQ(no_python.at("reasons").back(), "ACE-Step-Python fehlt oder ist nicht ausführbar: " + python().string());
  EXPECT_EQ(no_python.at("torch"), Json::object());
}

TEST(PreflightIdentity, AMissingServiceAccountIsAReasonAndNoProbeRuns) {
  ProjectRoot root;
  StudioProcess server{root, {{"ZIVURERORED_SERVICE_USER", "zivur-no-such-account"}}};
  StudioClient client{server.port()};
  const RawResponse response = client.post("/api/training/preflight");
  ASSERT_EQ(response.status, 200);
  const Json reasons = Json::parse(response.body).at("reasons");
  // Searches for the one reason instead of comparing the list, because this server is started
  // without engine settings and may report other reasons beside it.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), Json("Der WSL-Laufzeitbenutzer 'zivur-no-such-account' fehlt.")),
            reasons.end())
      << reasons.dump();
  EXPECT_EQ(Json::parse(response.body).at("runtime_user_ready"), false);
}

}  // namespace
}  // namespace studio::testing
