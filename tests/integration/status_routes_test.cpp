// Health, engine status and start-up readiness of the real server against the stand-in engine.

#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>

namespace studio::testing {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Member order matters: server_ is built from engine_ and root_, so it comes after them, and it is
// destroyed first.
class StatusRoutes : public ::testing::Test {
 protected:
  // The extra slash is there for the engine status test, which expects the address back without
  // it.
  StatusRoutes() : server_(root_, {{"ACESTEP_API_URL", engine_.url() + "/"}}) {}

  // The status check does not end the test, so a wrong status is reported together with its body
  // before the parse. A body that is not JSON then throws, which also fails the test.
  Json get_json(const std::string& path) {
    const RawResponse answer = StudioClient(server_.port()).get(path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return Json::parse(answer.body);
  }

  StandinEngine engine_;
  ProjectRoot root_;
  StudioProcess server_;
};

TEST_F(StatusRoutes, ReadinessNamesTheFirstGateNotYetPassed) {
  // The three texts tell apart how far the health check got: the request itself failed, the answer
  // held no usable object, or the object named no accepted status.
  const std::string waiting = "Warte auf die echte Verbindung zur Musik-KI ACE-Step.";
  const std::string no_valid_answer = "ACE-Step hat noch keine gültige Health-Antwort geliefert.";
  const std::string not_ready = "ACE-Step antwortet, meldet sich aber noch nicht als bereit.";
  // An empty message or detail means that the case leaves this field unchecked.
  struct Case {
    std::string health_fault;  // "null" for the normal answer
    bool ready;
    std::string message;
    std::string detail;
  };
  // The accepted cases show that the status may stand with or without the "data" wrapper and in
  // upper case. Among the refused ones, an empty status and a missing one end in the same detail.
  const std::vector<Case> cases = {
      {"null", true, "ZivurErored und ACE-Step sind vollständig verbunden.", "Die Anwendung kann jetzt geöffnet werden."},
      {R"({"kind":"json","body":{"status":"ok"}})", true, "ZivurErored und ACE-Step sind vollständig verbunden.", ""},
      {R"({"kind":"json","body":{"data":{"status":"HEALTHY"}}})", true, "", ""},
      {R"({"kind":"json","body":{"data":"starting"}})", false, no_valid_answer, "Unerwartete Antwort: Text"},
      {R"({"kind":"json","body":{"data":[1]}})", false, no_valid_answer, "Unerwartete Antwort: Liste"},
      {R"({"kind":"json","body":{"data":{"status":"starting"}}})", false, not_ready, "ACE-Step-Status: starting"},
      {R"({"kind":"json","body":{"data":{"status":""}}})", false, not_ready, "ACE-Step-Status: Statusfeld fehlt"},
      {R"({"kind":"json","body":{"data":{}}})", false, not_ready, "ACE-Step-Status: Statusfeld fehlt"},
      {R"({"kind":"envelope_error","error":"Modell lädt"})", false, waiting, "ACE-Step: Modell lädt"},
      {R"({"kind":"http_error","status":503,"body":"busy"})", false, waiting, "ACE-Step HTTP-Fehler: busy"},
      {R"({"kind":"json_array"})", false, waiting, "Unerwartete Antwort des ACE-Step-Servers."},
  };
  // One server answers for the whole table, so each case also shows that readiness follows the
  // engine's present state and keeps nothing from the case before.
  for (const Case& c : cases) {
    engine_.fault("health", c.health_fault);
    const Json record = get_json("/api/startup-ready");
    EXPECT_EQ(record["ready"], c.ready) << c.health_fault;
    // The database gate is passed in the whole table, which leaves "ready" and "ai" as the
    // possible stages.
    EXPECT_EQ(record["stage"], c.ready ? "ready" : "ai") << c.health_fault;
    EXPECT_EQ(record["ai_connected"], c.ready) << c.health_fault;
    EXPECT_EQ(record["library_ready"], true) << c.health_fault;
    EXPECT_EQ(record["library_count"], 0) << c.health_fault;
    if (!c.message.empty()) {
      EXPECT_EQ(record["message"], c.message) << c.health_fault;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(record["detail"], c.detail) << c.health_fault;
    }
  }

  // The whole record of the ready state, fields in their order.
  engine_.fault("health", "null");
  // The raw text is compared, not the parsed record, so a reordered or added field fails here. A
  // new version number has to be entered here and in the other literal bodies below.
  EXPECT_EQ(StudioClient(server_.port()).get("/api/startup-ready").body,
            R"({"ready":true,"stage":"ready","version":"1.1.5","app_ready":true,"library_ready":true,)"
            R"("ai_connected":true,"library_count":0,"message":"ZivurErored und ACE-Step sind vollständig verbunden.",)"
            R"("detail":"Die Anwendung kann jetzt geöffnet werden."})");

  // Error texts in the detail are cut to 300 characters.
  engine_.fault("health", R"({"kind":"http_error","status":500,"body":")" + std::string(1000, 'x') + "\"}");
  // The text is plain ASCII, so size() counts characters here; with umlauts it would count bytes.
  EXPECT_EQ(get_json("/api/startup-ready")["detail"].get<std::string>().size(), 300u);
}

// The fixture has already started the server, so the database is overwritten under a running
// process. The inner braces close the stream, which puts the text on disk before the first
// request.
TEST_F(StatusRoutes, ReadinessStopsAtTheDatabaseGate) {
  { std::ofstream(root_.data_dir() / "velmarant.sqlite3", std::ios::trunc) << "keine Datenbank"; }
  // get_json expects status 200: a gate that is not passed is a normal answer of this route,
  // whereas the health route below answers the same state with 500.
  const Json record = get_json("/api/startup-ready");
  EXPECT_EQ(record["stage"], "database");
  EXPECT_EQ(record["app_ready"], false);
  EXPECT_EQ(record["library_ready"], false);
  // The count is left out rather than sent as 0, so an unreadable library cannot be taken for an
  // empty one.
  EXPECT_FALSE(record.contains("library_count"));
  EXPECT_EQ(record["message"], "Die Musikbibliothek wird noch vorbereitet.");
  EXPECT_FALSE(record["detail"].get<std::string>().empty());
  EXPECT_EQ(StudioClient(server_.port()).get("/api/health").status, 500);
}

// Rows go straight into the running server's database, which spares a generation run. The two
// songs and one voice must reappear as library_count 2 and voice_count 1.
TEST_F(StatusRoutes, HealthReportsBuildCountsAndCapabilities) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_.data_dir() / "velmarant.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at) "
                         "VALUES ('s1','t','A','p','','s1.mp3','mp3','x'), ('s2','t','B','p','','s2.mp3','mp3','x');"
                         "INSERT INTO voices (id, name, file_name, original_name, created_at) VALUES ('v','V','v.wav','v.wav','x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Takes the first line without its line break. If the file has none, find returns npos and
  // substr keeps the whole text.
  const std::string build_id = read_file(root_.root() / "BUILD_ID.txt").substr(0, read_file(root_.root() / "BUILD_ID.txt").find('\n'));
  EXPECT_EQ(StudioClient(server_.port()).get("/api/health").body,
            R"({"status":"ok","version":"1.1.5","build_id":")" + build_id +
                R"(","library_count":2,"voice_count":1,"library_api":{"song_rename":true,"song_rename_method":"POST",)"
                R"("albums":true,"stems":true},"shutdown_api":{"quit_request":true,"force_stop_request":true}})");
  EXPECT_EQ(get_json("/api/startup-ready")["library_count"], 2);
}

// The steps build on each other: a setting or fault stays until it is replaced, so the order of
// the blocks is part of the test.
TEST_F(StatusRoutes, EngineStatusWithAndWithoutTheModelList) {
  Json status = get_json("/api/status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["api_url"], engine_.url()) << "trailing slashes are removed";
  EXPECT_EQ(status["default_model"], "acestep-v15-turbo");
  EXPECT_EQ(status["models"].size(), 2u);
  EXPECT_TRUE(status["model_info_error"].is_null());

  // Without the inventory route: the list at /v1/models, in the documented shape or as the
  // OpenRouter list (the real engine's, which names only a loaded model).
  engine_.settings(R"({"contract":"documented"})");
  status = get_json("/api/status");
  EXPECT_EQ(status["default_model"], "acestep-v15-turbo");
  EXPECT_EQ(status["models"].size(), 2u);
  engine_.settings(R"({"contract":"real"})");
  // The inventory route is made to fail from here to the end of the test, which forces the
  // fallback to /v1/models.
  engine_.fault("model_inventory", R"({"kind":"http_error","status":404,"body":{"detail":"Not Found"}})");
  engine_.fault("models", R"({"kind":"json","body":{"object":"list","data":[{"id":"acestep/acestep-v15-sft"}]}})");
  status = get_json("/api/status");
  EXPECT_EQ(status["default_model"], "acestep-v15-sft");
  // The part before the slash is dropped, so "acestep/acestep-v15-sft" becomes "acestep-v15-sft".
  // The one listed model counts as loaded and as the default.
  EXPECT_EQ(status["models"], Json::parse(R"([{"name":"acestep-v15-sft","is_default":true,"is_loaded":true}])"));

  // With both model lists failing the engine still counts as connected. The list is then empty,
  // the default null, and the cause stands in model_info_error with the engine's body quoted as
  // text.
  engine_.fault("models", R"({"kind":"http_error","status":404,"body":{"detail":"Not Found"}})");
  engine_.fault("health", R"({"kind":"json","body":{"data":{"status":"ok"}}})");
  EXPECT_EQ(StudioClient(server_.port()).get("/api/status").body,
            R"({"connected":true,"api_url":")" + engine_.url() +
                R"(","health":{"status":"ok"},"models":[],"default_model":null,)"
                R"("model_info_error":"ACE-Step HTTP-Fehler: {\"detail\": \"Not Found\"}","version":"1.1.5"})");

  // An engine that answers with an error makes the route fail with 502. One that cannot be reached
  // is reported inside the body as connected false, as the next test shows.
  engine_.fault("health", R"({"kind":"envelope_error","error":"CUDA out of memory"})");
  const RawResponse failed = StudioClient(server_.port()).get("/api/status");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"detail":"ACE-Step: CUDA out of memory"})");
}

// Does without the fixture because that would start an engine; the address here is one where
// nothing is expected to listen.
TEST(StatusRoutesWithoutEngine, ReportTheEngineAsUnreachable) {
  ProjectRoot root;
  StudioProcess server(root, {{"ACESTEP_API_URL", "http://127.0.0.1:9"}});
  StudioClient client(server.port());
  const std::string refused = "ACE-Step ist nicht erreichbar (http://127.0.0.1:9). Starte zuerst den ACE-Step-API-Server.";
  // This shorter record has neither health nor default_model, and the address appears in the error
  // text as well.
  EXPECT_EQ(client.get("/api/status").body, R"({"connected":false,"api_url":"http://127.0.0.1:9","error":")" + refused +
                                                R"(","models":[],"version":"1.1.5"})");
  const Json record = Json::parse(client.get("/api/startup-ready").body);
  EXPECT_EQ(record["stage"], "ai");
  EXPECT_EQ(record["ai_connected"], false);
  EXPECT_EQ(record["detail"], refused);

  // Once a profile exists the engine status needs a session; health and readiness stay open.
  ASSERT_EQ(client.register_profile("anna").status, 200);
  // A client of its own carries no session, while the one that registered the profile keeps its
  // session and is still let in at the end.
  StudioClient stranger(server.port());
  EXPECT_EQ(stranger.get("/api/status").status, 401);
  EXPECT_EQ(stranger.get("/api/health").status, 200);
  EXPECT_EQ(stranger.get("/api/startup-ready").status, 200);
  EXPECT_EQ(client.get("/api/status").status, 200);
}

}  // namespace
}  // namespace studio::testing
