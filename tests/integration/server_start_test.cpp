// The real server binary from the product tree: how it starts, what it refuses, and the shapes of
// its answers over real HTTP.

#include "tests/integration/studio_process.h"
#include "tests/support/raw_http_client.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;

// Runs the server binary against temporary project roots in two ways. Starts that must fail go
// through run_server_to_exit and are judged by exit code and message: 2 for a bad command line, 1
// for a bad setting, an unusable database or a taken port. StudioProcess keeps a server running
// for as long as the object lives, so a block around it makes a full start and stop. The
// ServerStart tests build their own roots to prepare files or rows before a start, while the
// ServerAnswers tests get a running server from their fixture.
TEST(ServerStart, RefusesBadCommandLinesWithAMessage) {
  ProjectRoot root;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first two command lines differ from a full one in a single value, so the message can only
  // be about that value. The last two leave options out and must still name the bad port or the
  // unknown option.
  const std::vector<Case> cases = {
      {{"app.main:app", "--host", "0.0.0.0", "--port", "0", "--workers", "1"}, "--host 0.0.0.0 ist nicht erlaubt"},
      {{"app.main:app", "--host", "127.0.0.1", "--port", "0", "--workers", "4"}, "--workers 4 ist nicht erlaubt"},
      {{"app.main:app", "--port", "http"}, "Ungültiger Port: http"},
      {{"app.main:app", "--reload", "1"}, "Unbekannte Option: --reload"},
  };
  for (const Case& c : cases) {
    const ExitResult result = run_server_to_exit(c.args, root.environment());
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_NE(result.output.find("[FEHLER] "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
  // The four cases share one root, so this single check after the loop covers them all.
  EXPECT_FALSE(fs::exists(root.data_dir())) << "a refused start must not create the library";
}

TEST(ServerStart, RefusesNonIntegerUploadLimitFromEnvironmentOrEnvFile) {
  ProjectRoot root;
  auto env = root.environment();
  // The value starts with digits on purpose: a parser that stops at the first other character
  // would accept it as 200.
  env["MAX_UPLOAD_BYTES"] = "200MB";
  ExitResult result = run_server_to_exit(standard_arguments("0"), env);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("MAX_UPLOAD_BYTES"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("200MB"), std::string::npos) << result.output;

  write_file(root.root() / ".env", "MAX_UPLOAD_BYTES='zwei'\n");
  // Takes a new environment instead of the changed copy in env, so the bad value can only come
  // from the .env file.
  result = run_server_to_exit(standard_arguments("0"), root.environment());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("zwei"), std::string::npos) << result.output;
}

TEST(ServerStart, EndsWithAMessageWhenTheDatabaseCannotBeOpened) {
  ProjectRoot root;
  // Also creates the data folder itself, so the missing piece is not the folder but a file that
  // SQLite can open.
  fs::create_directories(root.data_dir() / "velmarant.sqlite3");  // a folder where the file belongs
  const ExitResult result = run_server_to_exit(standard_arguments("0"), root.environment());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("Bibliotheksdatenbank"), std::string::npos) << result.output;
}

TEST(ServerStart, EndsWithAMessageWhenThePortIsTaken) {
  ProjectRoot root;
  StudioProcess first(root);
  // A root of its own leaves the port as the only thing the two servers compete for. The first
  // server stays alive until the test ends and so keeps the port taken.
  ProjectRoot other;
  const ExitResult result =
      run_server_to_exit(standard_arguments(std::to_string(first.port())), other.environment());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("nicht belegen"), std::string::npos) << result.output;
}

// Tasks left queued or running by a previous process are failed before the first request, so the
// next generation is not blocked by a job nobody polls any more.
TEST(ServerStart, FailsTasksThatAPreviousProcessLeftUnfinished) {
  ProjectRoot root;
  { StudioProcess warm_up(root); }  // creates the schema

  const fs::path db_path = root.data_dir() / "velmarant.sqlite3";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The rows cover both unfinished states and both error cases: t1 has no error and must get the
  // default text, while t2 has its own, which must survive.
  const char* insert =
      "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, error) VALUES "
      "('t1', 'a1', 'processing', 'T', 'p', '', 'mp3', '2026-01-01T00:00:00+01:00', NULL),"
      "('t2', 'a2', 'running', 'T', 'p', '', 'mp3', '2026-01-01T00:00:00+01:00', 'Eigener Fehler')";
  ASSERT_EQ(sqlite3_exec(db, insert, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closed before the restart so that this connection holds no lock on the file while the server
  // updates the rows.
  sqlite3_close(db);

  { StudioProcess restarted(root); }

  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The order by id makes rows[0] t1 and rows[1] t2 in the checks below.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, status, error, progress_message FROM tasks ORDER BY id", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    // The text is copied at once because SQLite's pointer is valid only until the next step or
    // finalize.
    for (int i = 0; i < 4; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  const std::string progress = "Vorherige Sitzung wurde unterbrochen; Auftrag kann neu gestartet werden.";
  // Asserted, not just expected, since the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "t1", "failed", "Vorherige ZivurErored-Sitzung wurde beendet. Bitte Auftrag erneut starten.",
                         progress}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"t2", "failed", "Eigener Fehler", progress}));
}

TEST(ServerStart, StopsCleanlyOnSigterm) {
  ProjectRoot root;
  StudioProcess server(root);
  // The log goes into the failure text because the exit code alone does not tell where the
  // shutdown went wrong.
  EXPECT_EQ(server.stop(), 0) << server.log();
}

class ServerAnswers : public ::testing::Test {
 protected:
  // Must stay declared before server_, whose initializer uses it. The reverse order of destruction
  // also ends the server before its root goes away.
  ProjectRoot root_;
  StudioProcess server_{root_};
};

TEST_F(ServerAnswers, StartPageIsTheInterfaceWithoutCaching) {
  const RawResponse page = request(server_.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // Searches for the one directive that matters, so others may stand beside it in the header.
  EXPECT_NE(page.header("Cache-Control").find("no-store"), std::string::npos);
  // The page must match the file in the project root byte for byte, so nothing may be filled in or
  // rewritten on the way.
  EXPECT_EQ(page.body, read_file(root_.root() / "app" / "static" / "index.html"));
}

TEST_F(ServerAnswers, UnknownPathAndWrongMethodAnswerJsonDetails) {
  const RawResponse missing = request(server_.port(), "GET", "/api/does-not-exist");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

  // The declared empty body keeps the length check out of play, so the answer is about the method.
  const RawResponse wrong_method =
      request(server_.port(), "DELETE", "/", {{"Content-Length", "0"}});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong_method.body, R"({"detail":"Method Not Allowed"})");
}

TEST_F(ServerAnswers, RefusesBodiesWithoutDeclaredLength) {
  // The chunks are well formed: 5 announces the five bytes of hallo and 0 ends the body. The
  // refusal is therefore about the undeclared length, and it comes before the 405 that a method
  // other than GET or HEAD gets on this path.
  const RawResponse chunked = send_raw(server_.port(),
                                       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "5\r\nhallo\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 411);
  EXPECT_EQ(chunked.header("Content-Type"), "application/json");
  EXPECT_NE(chunked.body.find("\"detail\""), std::string::npos);
}

}  // namespace
}  // namespace studio::testing
