// Album covers over real HTTP: the cover routes with the profile and library routes on the real
// HTTP server in-process, against the stand-in ComfyUI, with short waits. The ComfyUI setup routes
// run stand-in installer and start scripts from the temporary project root.

#include "auth/profiles.h"
#include "auth/request_guard.h"
#include "core/api_error.h"
#include "core/config.h"
#include "core/schema.h"
#include "core/text.h"
#include "covers/comfyui_setup.h"
#include "covers/cover_routes.h"
#include "http/router.h"
#include "http/test_server.h"
#include "library/library.h"
#include "tests/integration/library_database.h"
#include "tests/integration/standin_comfyui.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view BOUNDARY = "----cover-test-boundary";
constexpr std::string_view FAILED_PREFIX = "Lokale Flux.2-Covererstellung fehlgeschlagen: ";
constexpr std::string_view NOT_LOCAL =
    "Flux.2 muss über einen lokalen ComfyUI-Server angesprochen werden; öffentliche Serveradressen sind hier nicht "
    "zugelassen.";
constexpr std::string_view CLOSED_PORT_URL = "http://127.0.0.1:1";

// A FLUX.2 workflow in ComfyUI's API format: the placeholders in a text encoder, a title node and a
// list, and a SaveImage node.
const Json WORKFLOW = Json::parse(R"({
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{PROMPT}}", "clip": ["11", 0]}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{NEGATIVE_PROMPT}}", "clip": ["11", 0]}},
  "8": {"class_type": "Note", "inputs": {"{{PROMPT}} as key": "Album {{ALBUM_TITLE}}", "tags": ["{{ALBUM_TITLE}}", 3]}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ZivurErored Cover", "images": ["8", 0]}}
})");

std::string upload_body(const std::string& file_name, const std::string& content) {
  return "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n--" + std::string(BOUNDARY) + "--\r\n";
}

Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }
std::string detail_of(const RawResponse& answer) { return json_of(answer).at("detail").get<std::string>(); }

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/bash\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
}

class Covers : public ::testing::Test {
 protected:
  Covers() {
    config_ = load_config(temp_ / "root", {{"ZIVURERORED_DATA_DIR", (temp_ / "data").string()},
                                           {"ZIVURERORED_LOG_DIR", (temp_ / "logs").string()},
                                           {"ZIVURERORED_COMFYUI_DIR", (temp_ / "ComfyUI").string()},
                                           {"ZIVURERORED_COMFYUI_VENV", (temp_ / "venv").string()},
                                           {"ZIVURERORED_COMFYUI_URL", comfy_.url()}});
    config_.comfyui_probe_url = CLOSED_PORT_URL;
    create_base_directories(config_);
    init_db(config_.db_path);
    auth_ = std::make_unique<AuthServices>(config_);
    Router router;
    install_request_guard(router, config_.max_upload_bytes);
    install_profile_filter(router, *auth_);
    register_profile_routes(router, *auth_);
    register_library_routes(router, config_);
    CoverLimits limits;
    limits.history_wait = std::chrono::milliseconds(1500);
    limits.poll_interval = std::chrono::milliseconds(50);
    register_cover_routes(router, config_, limits);
    server_ = std::make_unique<TestServer>(std::move(router));
    anna_ = StudioClient(server_->port());
    ben_ = StudioClient(server_->port());
  }

  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
    const std::string anna = query_text(config_.db_path, "SELECT id FROM users WHERE username = 'anna'");
    const std::string ben = query_text(config_.db_path, "SELECT id FROM users WHERE username = 'ben'");
    run_sql(config_.db_path,
            "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, metadata_json, "
            "owner_user_id, kind) VALUES "
            "('s1', 't', 'Erstes Licht', 'p', 'l', 's1.mp3', 'mp3', '2026-01-01T10:00:00+01:00', '{}', " + sql_text(anna) + ", 'song'),"
            "('s2', 't', 'Hafen', 'p', 'l', 's2.mp3', 'mp3', '2026-01-02T10:00:00+01:00', '{}', " + sql_text(anna) + ", 'song');"
            "INSERT INTO albums (id, title, created_at, cover_file_name, cover_prompt, owner_user_id) VALUES "
            "('alb1', 'Demo', '2026-01-03T10:00:00+01:00', NULL, '', " + sql_text(anna) + "),"
            "('alb2', 'Bens Album', '2026-01-03T10:00:00+01:00', NULL, '', " + sql_text(ben) + ");"
            "INSERT INTO album_songs (album_id, song_id, position) VALUES ('alb1', 's1', 0), ('alb1', 's2', 1);");
  }

  RawResponse upload(const std::string& file_name, const std::string& content) {
    return request(anna_.port(), "POST", "/api/system/flux2/workflow",
                   {{"Origin", "http://127.0.0.1:" + std::to_string(anna_.port())},
                    {"Cookie", "zivurerored_session=" + anna_.cookie()},
                    {"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}},
                   upload_body(file_name, content));
  }

  RawResponse generate(StudioClient& client, const std::string& album, const Json& body = Json::object()) {
    return client.post("/api/albums/" + album + "/cover/generate", body.dump());
  }

  std::string cover_column(const std::string& column) {
    return query_text(config_.db_path, "SELECT " + column + " FROM albums WHERE id = 'alb1'");
  }

  StandinComfyUi comfy_;
  TempDir temp_;
  Config config_;
  std::unique_ptr<AuthServices> auth_;
  std::unique_ptr<TestServer> server_;
  StudioClient anna_{0};  // both get the server's port once it runs
  StudioClient ben_{0};
};

TEST_F(Covers, WorkflowUploadKeepsOnlyAValidGraph) {
  const std::string saved = WORKFLOW.dump();
  const std::string no_placeholder =
      R"({"6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a metal album"}}, "9": {"class_type": "SaveImage", "inputs": {}}})";
  const std::string placeholder_outside_inputs =
      R"({"6": {"class_type": "CLIPTextEncode", "inputs": {"text": "x"}, "_meta": {"title": "{{PROMPT}}"}}, "9": {"class_type": "SaveImage", "inputs": {}}})";
  const std::string no_save_image = R"({"6": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{PROMPT}}"}}})";
  // 65 levels: the graph, a node, its inputs, and 62 lists around the text.
  const std::string too_deep = R"({"6": {"inputs": {"text": )" + std::string(62, '[') + R"("{{PROMPT}}")" +
                               std::string(62, ']') + "}}}";
  std::string too_large = saved;
  too_large.resize(2 * 1024 * 1024 + 1, ' ');
  const struct {
    std::string name;
    std::string file_name;
    std::string content;
    int status;
    std::string detail;
  } refused[] = {
      {"not json by name", "cover.txt", saved, 400, "Bitte eine ComfyUI-API-Workflowdatei im JSON-Format auswählen."},
      {"broken json", "cover.json", "{\"6\": ", 400, "Die Workflowdatei enthält kein gültiges UTF-8-JSON."},
      {"not utf-8", "cover.json", "{\"6\": \"\xff\"}", 400, "Die Workflowdatei enthält kein gültiges UTF-8-JSON."},
      {"nested too deeply", "cover.json", too_deep, 400,
       "Die Workflowdatei ist zu tief verschachtelt (mehr als 64 Ebenen)."},
      {"a list", "cover.json", "[1, 2]", 400, "Der Workflow enthält keinen ComfyUI-API-Graphen."},
      {"empty wrapper", "cover.json", R"({"prompt": {}})", 400, "Der Workflow enthält keinen ComfyUI-API-Graphen."},
      {"no placeholder", "cover.json", no_placeholder, 400,
       "Im positiven Textfeld des Workflows fehlt der Platzhalter {{PROMPT}}."},
      {"placeholder outside inputs", "cover.json", placeholder_outside_inputs, 400,
       "Im positiven Textfeld des Workflows fehlt der Platzhalter {{PROMPT}}."},
      {"no SaveImage", "cover.json", no_save_image, 400, "Der Workflow benötigt einen SaveImage-Ausgabeknoten."},
      {"2 MiB and a byte", "cover.json", too_large, 413, "Der Workflow ist größer als 2 MB."},
  };
  // A wrapped graph is stored without its wrapper, compact and with its placeholders.
  const Json wrapped{{"prompt", Json::parse(R"({"1": {"class_type": "saveimage", "inputs": {"text": "{{PROMPT}}, cinematic"}}})")},
                     {"client_id", "x"}};
  RawResponse answer = upload("Wrapped.JSON", wrapped.dump(2));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(read_file(config_.flux2_workflow_file), wrapped["prompt"].dump());

  std::string exactly_limit = saved;
  exactly_limit.resize(2 * 1024 * 1024, ' ');
  answer = upload("cover.json", exactly_limit);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(read_file(config_.flux2_workflow_file), saved);
  const Json status = json_of(answer);
  EXPECT_EQ(status["workflow_ready"], true);
  EXPECT_EQ(status["workflow_format"], "ComfyUI API JSON mit {{PROMPT}}-Platzhalter");

  for (const auto& c : refused) {
    answer = upload(c.file_name, c.content);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail) << c.name;
    EXPECT_EQ(read_file(config_.flux2_workflow_file), saved) << c.name;
  }
  // Nothing of the uploads is left beside the stored workflow.
  for (const std::string& name : files_in(config_.data_dir)) EXPECT_EQ(name.find("flux2-workflow"), std::string::npos) << name;
}

TEST_F(Covers, OnlyALocalComfyUiAddressIsStored) {
  const struct {
    std::string address;
    std::string detail;
  } refused[] = {
      {"http://8.8.8.8:8188", std::string(NOT_LOCAL)},
      {"https://comfy.example.com", std::string(NOT_LOCAL)},
      {"http://studio.local:8188", std::string(NOT_LOCAL)},
      {"http://192.168.1.20:8188", std::string(NOT_LOCAL)},
      {"http://host.docker.internal:8188", std::string(NOT_LOCAL)},
      {"http://127.0.0.1.nip.io:8188", std::string(NOT_LOCAL)},
      {"ftp://127.0.0.1:8188", "Bitte eine gültige lokale ComfyUI-Adresse angeben."},
      {"127.0.0.1:8188", "Bitte eine gültige lokale ComfyUI-Adresse angeben."},
      {"http://user:secret@127.0.0.1:8188", "Bitte eine gültige lokale ComfyUI-Adresse angeben."},
      {"http://127.0.0.1:8188/?client=1", "Die ComfyUI-Adresse darf keine Query- oder Fragmentparameter enthalten."},
      {"http://localhost:8188/#top", "Die ComfyUI-Adresse darf keine Query- oder Fragmentparameter enthalten."},
  };
  for (const auto& c : refused) {
    const RawResponse answer = anna_.put("/api/system/flux2", Json{{"base_url", c.address}}.dump());
    EXPECT_EQ(answer.status, 400) << c.address << ": " << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail) << c.address;
  }
  EXPECT_FALSE(fs::exists(config_.flux2_config_file));

  for (const std::string address : {"http://localhost:8188", "http://[::1]:8188"}) {
    const RawResponse answer = anna_.put("/api/system/flux2", Json{{"base_url", " " + address + "//"}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Json::parse(read_file(config_.flux2_config_file)), Json({{"base_url", address}}));
    EXPECT_EQ(json_of(answer)["base_url"], address);
  }

  // The stand-in answers; a closed port does not. Without a workflow nothing is ready.
  RawResponse answer = anna_.put("/api/system/flux2", Json{{"base_url", comfy_.url() + "/"}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json status = json_of(answer);
  EXPECT_EQ(status["base_url"], comfy_.url());
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["workflow_ready"], false);
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["detail"], "Lokaler ComfyUI-Server erreichbar.");
  ASSERT_EQ(anna_.put("/api/system/flux2", Json{{"base_url", CLOSED_PORT_URL}}.dump()).status, 200);
  status = json_of(anna_.get("/api/system/flux2"));
  EXPECT_EQ(status["reachable"], false);
  EXPECT_TRUE(status["detail"].get<std::string>().starts_with("ComfyUI nicht erreichbar: ")) << status;

  // A stored address that breaks the rule is refused when it is read.
  write_file(config_.flux2_config_file, R"({"base_url": "http://10.0.0.5:8188"})");
  answer = anna_.get("/api/system/flux2");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(detail_of(answer), NOT_LOCAL);
}

TEST_F(Covers, CoverIsGeneratedStoredServedAndReplaced) {
  ASSERT_EQ(upload("cover.json", WORKFLOW.dump()).status, 200);
  // Quotes and a backslash in the prompt: placeholders are filled in parsed values, never in text.
  const std::string prompt = R"(Neon "Hafen" \ Nacht)";
  RawResponse answer = generate(anna_, "alb1", {{"prompt", "  " + prompt + "  "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json album = json_of(answer);
  EXPECT_EQ(album["id"], "alb1");
  EXPECT_EQ(album["cover_url"], "/api/albums/alb1/cover");
  EXPECT_EQ(album["cover_prompt"], prompt);
  EXPECT_EQ(album["songs_count"], 2);

  const Json recorded = Json::parse(comfy_.requests());
  ASSERT_EQ(recorded["prompts"].size(), 1u);
  const Json& sent = recorded["prompts"][0];
  EXPECT_TRUE(std::regex_match(sent["client_id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << sent["client_id"];
  Json expected = WORKFLOW;
  expected["6"]["inputs"]["text"] = prompt;
  expected["7"]["inputs"]["text"] = "text, typography, watermark, logo, blurry, low quality, deformed";
  expected["8"]["inputs"]["{{PROMPT}} as key"] = "Album Demo";
  expected["8"]["inputs"]["tags"] = Json::array({"Demo", 3});
  EXPECT_EQ(sent["prompt"], expected);
  // The stand-in serves the image only for the exact names of its history, which hold a blank, an
  // ampersand and an umlaut.
  ASSERT_EQ(recorded["views"].size(), 1u);
  EXPECT_EQ(recorded["views"][0]["subfolder"], "covers/äbc");

  const std::string first_file = cover_column("cover_file_name");
  EXPECT_TRUE(std::regex_match(first_file, std::regex("album-alb1-[0-9a-f]{10}\\.png"))) << first_file;
  EXPECT_EQ(files_in(config_.album_cover_dir), std::vector<std::string>{first_file});
  const RawResponse cover = anna_.get("/api/albums/alb1/cover");
  ASSERT_EQ(cover.status, 200);
  EXPECT_EQ(cover.header("Content-Type"), "image/png");
  EXPECT_EQ(cover.body, read_file(config_.album_cover_dir / first_file));
  EXPECT_TRUE(cover.body.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(cover.body.size(), 2048u);

  // Without a prompt of its own the album gets the built one; the replaced file is removed.
  answer = generate(anna_, "alb1", {{"prompt", "   "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  album = json_of(answer);
  const std::string built = album["cover_prompt"];
  EXPECT_TRUE(built.starts_with("Create a premium, cinematic square album cover artwork for a music album titled 'Demo'. "
                                "Musical themes and track names for visual inspiration: Erstes Licht; Hafen. Strong"))
      << built;
  EXPECT_EQ(Json::parse(comfy_.requests())["prompts"][1]["prompt"]["6"]["inputs"]["text"], built);
  const std::string second_file = cover_column("cover_file_name");
  EXPECT_NE(second_file, first_file);
  EXPECT_EQ(files_in(config_.album_cover_dir), std::vector<std::string>{second_file});
}

TEST_F(Covers, EachComfyUiFaultAnswers502AndChangesNothing) {
  ASSERT_EQ(upload("cover.json", WORKFLOW.dump()).status, 200);
  const std::string prefix(FAILED_PREFIX);
  const std::string invalid_image = "ComfyUI hat keine gültige Bilddatei im erwarteten Format geliefert.";
  const struct {
    std::string mode;
    std::string detail;  // the whole text, or its start when `contains` is set
    std::string contains;
  } faults[] = {
      {"refuse", prefix + "HTTP 400: ", "Prompt outputs failed validation"},
      {"no_prompt_id", prefix + "ComfyUI hat keine Auftrags-ID zurückgegeben.", ""},
      {"error", prefix + "Flux.2-Workflow fehlgeschlagen: ", "CUDA out of memory"},
      {"never", prefix + "Flux.2 hat innerhalb von 15 Minuten kein Cover geliefert.", ""},
      {"oversize", prefix + "Das Cover überschreitet die erlaubte Größe von 40 MB.", ""},
      {"tiny", invalid_image, ""},
      {"not_image", invalid_image, ""},
  };
  for (const auto& f : faults) {
    comfy_.set_mode(f.mode);
    const RawResponse answer = generate(anna_, "alb1", {{"prompt", "Nebel"}});
    EXPECT_EQ(answer.status, 502) << f.mode << ": " << answer.body;
    const std::string detail = detail_of(answer);
    if (f.contains.empty()) {
      EXPECT_EQ(detail, f.detail) << f.mode;
    } else {
      EXPECT_TRUE(detail.starts_with(f.detail)) << f.mode << ": " << detail;
      EXPECT_NE(detail.find(f.contains), std::string::npos) << f.mode << ": " << detail;
    }
    EXPECT_EQ(cover_column("cover_file_name"), "<null>") << f.mode;
    EXPECT_EQ(cover_column("cover_prompt"), "") << f.mode;
    EXPECT_TRUE(files_in(config_.album_cover_dir).empty()) << f.mode;
  }

  // A ComfyUI that does not answer at all.
  ASSERT_EQ(anna_.put("/api/system/flux2", Json{{"base_url", CLOSED_PORT_URL}}.dump()).status, 200);
  const RawResponse answer = generate(anna_, "alb1");
  EXPECT_EQ(answer.status, 502);
  EXPECT_TRUE(detail_of(answer).starts_with(prefix)) << answer.body;
}

TEST_F(Covers, RefusalsBeforeAnythingIsQueued) {
  // No workflow yet.
  RawResponse answer = generate(anna_, "alb1");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(detail_of(answer), "Bitte zuerst in der Systemkonfiguration einen ComfyUI-API-Workflow für Flux.2 hinterlegen.");

  ASSERT_EQ(upload("cover.json", WORKFLOW.dump()).status, 200);
  // Another profile's album is not found, whoever asks.
  answer = generate(ben_, "alb1");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail_of(answer), "Album nicht gefunden.");
  EXPECT_EQ(generate(anna_, "alb2").status, 404);
  // Prompt longer than allowed.
  EXPECT_EQ(generate(anna_, "alb1", {{"prompt", std::string(1401, 'x')}}).status, 422);

  // A stored workflow that lost its placeholder, or that cannot be read.
  write_file(config_.flux2_workflow_file, R"({"9": {"class_type": "SaveImage", "inputs": {"text": "fest"}}})");
  answer = generate(anna_, "alb1");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(detail_of(answer), "Der Flux.2-Workflow enthält keinen gültigen {{PROMPT}}-Platzhalter mehr.");
  write_file(config_.flux2_workflow_file, R"({"9": )");
  answer = generate(anna_, "alb1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(detail_of(answer).starts_with("Der gespeicherte Flux.2-Workflow ist nicht lesbar: ")) << answer.body;

  EXPECT_TRUE(Json::parse(comfy_.requests())["prompts"].empty());
}

// The server binary registers the routes and takes the ComfyUI address from its environment.
TEST(CoversInServer, AddressFromTheEnvironment) {
  StandinComfyUi comfy;
  ProjectRoot root;
  StudioProcess server(root, {{"ZIVURERORED_COMFYUI_URL", comfy.url() + "//"}});
  StudioClient client(server.port());
  RawResponse answer = client.get("/api/system/flux2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_of(answer)["base_url"], comfy.url());
  EXPECT_EQ(json_of(answer)["reachable"], true);
  answer = client.get("/api/system/comfyui/setup");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_of(answer)["base_url"], "http://127.0.0.1:8188");
}

// The ComfyUI setup routes ------------------------------------------------------------------------

class ComfyUiSetup : public Covers {
 protected:
  Json setup_state() {
    const RawResponse answer = anna_.get("/api/system/comfyui/setup");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }

  void make_installed() {
    write_file(config_.comfyui_dir / "main.py", "");
    write_file(config_.comfyui_venv_dir / "bin" / "python", "");
    write_file(config_.comfyui_venv_dir / ".zivurerored-comfyui-ready", "ComfyUI=x\n");
  }

  // A child that sleeps, with `marker` in its command line; reaped by the destructor.
  pid_t sleeper(const std::string& marker) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // Two commands, so that bash stays the process instead of becoming sleep.
      ::execl("/bin/bash", "bash", "-c", "sleep 30; true", marker.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    // Until the exec has happened the child still shows this test's command line; a loaded machine
    // can take a moment.
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; i < 250 && read_file(cmdline).find(marker) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
  }

  ~ComfyUiSetup() override {
    for (const pid_t pid : children_) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<pid_t> children_;
};

TEST_F(ComfyUiSetup, StateFollowsDocumentInstallerFilesAndPort) {
  Json state = setup_state();
  EXPECT_EQ(state["state"], "not_installed");
  EXPECT_EQ(state["detail"], "ComfyUI ist optional und noch nicht eingerichtet.");
  EXPECT_EQ(state["pid"], nullptr);
  EXPECT_EQ(state["base_url"], "http://127.0.0.1:8188");
  EXPECT_EQ(state["directory"], config_.comfyui_dir.string());
  EXPECT_EQ(state["venv"], config_.comfyui_venv_dir.string());

  const std::string ended = "Die ComfyUI-Einrichtung wurde ohne Erfolg beendet. Details im Installationsprotokoll.";
  const pid_t installer = sleeper("install_comfyui.sh");
  const pid_t stranger = sleeper("something-else.sh");
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const struct {
    std::string name;
    std::string document;
    std::string state;
    bool worker_running;
    std::string detail;
  } cases[] = {
      {"live installer", R"({"state": "installing", "pid": )" + std::to_string(installer) + R"(, "detail": "Prüfe."})",
       "installing", true, "Prüfe."},
      {"pid as text", R"({"state": "starting", "pid": ")" + std::to_string(installer) + R"(", "detail": "Start."})",
       "starting", true, "Start."},
      {"pid of another program", R"({"state": "installing", "pid": )" + std::to_string(stranger) + R"(, "detail": "Prüfe."})",
       "failed", false, ended},
      {"installer gone", R"({"state": "installing", "pid": )" + std::to_string(gone) + R"(, "detail": "Prüfe."})", "failed",
       false, ended},
      {"installer reported failure", R"({"state": "failed", "pid": 0, "detail": "Exitcode 1."})", "failed", false, "Exitcode 1."},
      {"message instead of detail", R"({"state": "installed", "pid": 0, "message": "Fertig."})", "not_installed", false, "Fertig."},
      {"torn document", R"({"state": "installing", "pid": )" + std::to_string(installer), "not_installed", false,
       "ComfyUI ist optional und noch nicht eingerichtet."},
  };
  for (const auto& c : cases) {
    write_file(config_.comfyui_state_file, c.document);
    state = setup_state();
    EXPECT_EQ(state["state"], c.state) << c.name;
    EXPECT_EQ(state["worker_running"], c.worker_running) << c.name;
    EXPECT_EQ(state["detail"], c.detail) << c.name;
  }

  // A live installer keeps its state and refuses a second one.
  write_file(config_.comfyui_state_file, R"({"state": "installing", "pid": )" + std::to_string(installer) + "}");
  const RawResponse again = anna_.post("/api/system/comfyui/install");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail_of(again), "Die ComfyUI-Einrichtung läuft bereits.");

  // Finished files, then ComfyUI answering on the probed port.
  write_file(config_.comfyui_state_file, R"({"state": "installing", "pid": )" + std::to_string(gone) + "}");
  make_installed();
  EXPECT_EQ(setup_state()["state"], "installed");
  config_.comfyui_probe_url = comfy_.url();
  state = setup_state();
  EXPECT_EQ(state["state"], "running");
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["installed"], true);
}

TEST_F(ComfyUiSetup, InstallStartsTheInstallerDetachedOnce) {
  RawResponse answer = anna_.post("/api/system/comfyui/install");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(detail_of(answer), "Das integrierte ComfyUI-Installationsprogramm fehlt.");

  // The stand-in installer records what it was given, waits for a go and then installs.
  const fs::path seen = temp_ / "installer-seen";
  write_script(config_.comfyui_install_script,
               "{ pwd; echo \"$ZIVURERORED_COMFYUI_DIR|$ZIVURERORED_COMFYUI_VENV|$ZIVURERORED_COMFYUI_STATE|"
               "$ZIVURERORED_COMFYUI_LOG\"; cut -d ' ' -f 6 /proc/$$/stat; echo $$; } >" + seen.string() + ".tmp\n"
               "mv " + seen.string() + ".tmp " + seen.string() + "\n"
               "echo 'Installer läuft'\n"
               "for ((i = 0; i < 400; i++)); do [[ -e " + (temp_ / "go").string() + " ]] && break; sleep 0.05; done\n"
               "mkdir -p \"$ZIVURERORED_COMFYUI_DIR\" \"$ZIVURERORED_COMFYUI_VENV/bin\"\n"
               "touch \"$ZIVURERORED_COMFYUI_DIR/main.py\" \"$ZIVURERORED_COMFYUI_VENV/bin/python\" "
               "\"$ZIVURERORED_COMFYUI_VENV/.zivurerored-comfyui-ready\"");
  answer = anna_.post("/api/system/comfyui/install");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json state = json_of(answer);
  EXPECT_EQ(state["state"], "installing");
  EXPECT_EQ(state["worker_running"], true);
  EXPECT_EQ(state["detail"], "ComfyUI wird isoliert eingerichtet. Die bestehende ACE-Step-/ROCm-Umgebung bleibt unverändert.");
  const Json document = Json::parse(read_file(config_.comfyui_state_file));
  EXPECT_EQ(document["state"], "installing");
  EXPECT_EQ(document["pid"], state["pid"]);
  EXPECT_TRUE(document.contains("started_at"));
  EXPECT_EQ(anna_.post("/api/system/comfyui/install").status, 409);

  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto lines = split_lines(read_file(seen));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], config_.root.string());
  EXPECT_EQ(lines[1], config_.comfyui_dir.string() + "|" + config_.comfyui_venv_dir.string() + "|" +
                          config_.comfyui_state_file.string() + "|" + config_.comfyui_log_file.string());
  // A session of its own, led by the installer.
  EXPECT_EQ(lines[2], lines[3]);
  EXPECT_EQ(lines[3], std::to_string(state["pid"].get<int>()));

  write_file(temp_ / "go", "");
  for (int i = 0; i < 200 && setup_state()["state"] != "installed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  state = setup_state();
  EXPECT_EQ(state["state"], "installed");
  EXPECT_NE(state["log_tail"].get<std::string>().find("Installer läuft"), std::string::npos);
  // A link in the log folder is not followed: the tail shows nothing of the file it names.
  write_file(temp_ / "secret", "root:geheim");
  fs::remove(config_.comfyui_log_file);
  fs::create_symlink(temp_ / "secret", config_.comfyui_log_file);
  EXPECT_EQ(setup_state()["log_tail"], "");
  answer = anna_.post("/api/system/comfyui/install");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer)["message"], "ComfyUI ist bereits installiert. Es werden keine vorhandenen Dateien überschrieben.");
}

TEST_F(ComfyUiSetup, StartRunsTheStartScriptAndReportsItsFailure) {
  RawResponse answer = anna_.post("/api/system/comfyui/start");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(detail_of(answer), "Bitte ComfyUI zuerst automatisch installieren.");
  make_installed();
  answer = anna_.post("/api/system/comfyui/start");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(detail_of(answer), "Das ComfyUI-Startprogramm fehlt.");

  const fs::path seen = temp_ / "starter-seen";
  write_script(config_.comfyui_start_script,
               "echo \"$ZIVURERORED_COMFYUI_PID|$ZIVURERORED_COMFYUI_LOG\" >" + seen.string() + "\n"
               "echo 'Startversuch' >&2\n"
               "echo 'ComfyUI-Prozess wurde während des Starts beendet.' >&2\nexit 21");
  answer = anna_.post("/api/system/comfyui/start");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(detail_of(answer), "Startversuch\nComfyUI-Prozess wurde während des Starts beendet.");
  EXPECT_EQ(read_file(seen), config_.comfyui_pid_file.string() + "|" + config_.comfyui_log_file.string() + "\n");

  write_script(config_.comfyui_start_script, "exit 22");
  answer = anna_.post("/api/system/comfyui/start");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(detail_of(answer), "ComfyUI-Start fehlgeschlagen.");

  write_script(config_.comfyui_start_script, "echo 'ComfyUI ist erreichbar (PID 4242).'");
  answer = anna_.post("/api/system/comfyui/start");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_of(answer)["state"], "installed");

  try {
    write_script(config_.comfyui_start_script, "sleep 20");
    start_comfyui_service(config_, std::chrono::milliseconds(300));
    ADD_FAILURE() << "a start past its limit must fail";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_TRUE(error.detail().starts_with("ComfyUI konnte nicht gestartet werden: ")) << error.detail();
  }

  // A ComfyUI that already answers is left alone: the script is not run.
  fs::remove(seen);
  write_script(config_.comfyui_start_script, "touch " + seen.string());
  config_.comfyui_probe_url = comfy_.url();
  answer = anna_.post("/api/system/comfyui/start");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer)["message"], "ComfyUI ist bereits erreichbar.");
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
}  // namespace studio::testing
