// What one use of the library database costs, step by step: every request opens a new connection
// (the profile filter one, most handlers another), so each step of the set-up is paid per request.
// On a library made by init_db with one profile, in one thread and in 16 at once, it prints the
// microseconds per connection for: open and close alone; with the busy time-out; with
// current_user_id() registered; a whole read scope (Db::read, which adds PRAGMA query_only); a read
// scope that runs the profile filter's query (the first statement also reads the schema); the same
// query on a connection kept open (what the schema read and set-up cost is measured against); a
// write scope with BEGIN IMMEDIATE and COMMIT; and the read scope with its query in WAL journal mode.
// Usage: build/dev/bench/bench_db_connection

#include "core/db.h"
#include "core/schema.h"
#include "tests/support/temp_dir.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using studio::Db;
using studio::RequestContext;

constexpr int PER_THREAD = 4000;
const char* const PROFILE_QUERY = "SELECT id, username, display_name, session_version FROM users WHERE id = ?";

void noop_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  return db;
}

// Microseconds per call of `step` with `threads` threads calling it PER_THREAD times each.
double micros_per_call(int threads, const std::function<void()>& step) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) step();
    });
  }
  for (auto& worker : workers) worker.join();
  const double total = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return total / PER_THREAD;
}

}  // namespace

int main() {
  studio::init_database_library();
  studio::testing::TempDir temp;
  const fs::path path = temp / "library.sqlite3";
  const fs::path wal_path = temp / "wal.sqlite3";
  for (const fs::path& p : {path, wal_path}) {
    studio::init_db(p);
    studio::with_db(p, {}, [](Db& db) {
      db.execute("INSERT INTO users (id, username, display_name, password_salt, password_hash, created_at, updated_at) "
                 "VALUES ('u1', 'bench', 'Bench', 's', 'h', 'now', 'now')");
    });
  }
  {
    sqlite3* db = open_raw(wal_path);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const RequestContext context{.user_id = std::string("u1")};
  const auto profile_query = [&](const fs::path& p) {
    return [&context, p] {
      Db db = Db::read(p, context);
      db.query_one(PROFILE_QUERY, {std::string("u1")});
    };
  };
  thread_local sqlite3* kept = nullptr;
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"open + close", [&] { sqlite3_close(open_raw(path)); }},
      {"+ busy time-out", [&] {
         sqlite3* db = open_raw(path);
         sqlite3_extended_result_codes(db, 1);
         sqlite3_busy_timeout(db, Db::BUSY_TIMEOUT_MS);
         sqlite3_close(db);
       }},
      {"+ current_user_id()", [&] {
         sqlite3* db = open_raw(path);
         sqlite3_extended_result_codes(db, 1);
         sqlite3_busy_timeout(db, Db::BUSY_TIMEOUT_MS);
         sqlite3_create_function_v2(db, "current_user_id", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, noop_function,
                                    nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"Db::read scope (+ PRAGMA query_only)", [&] { Db db = Db::read(path, context); }},
      {"Db::read + profile query", profile_query(path)},
      {"profile query, connection kept open", [&] {
         if (kept == nullptr) kept = open_raw(path);
         sqlite3_stmt* statement = nullptr;
         sqlite3_prepare_v2(kept, PROFILE_QUERY, -1, &statement, nullptr);
         sqlite3_bind_text(statement, 1, "u1", -1, SQLITE_STATIC);
         sqlite3_step(statement);
         sqlite3_finalize(statement);
       }},
      {"Db::write scope, empty (BEGIN IMMEDIATE, COMMIT)", [&] {
         Db db = Db::write(path, context);
         db.commit();
       }},
      {"Db::read + profile query, WAL journal", profile_query(wal_path)},
  };
  std::printf("%-50s %12s %12s\n", "per use of the library database", "1 thread us", "16 threads us");
  for (const Step& step : steps) {
    const double one = micros_per_call(1, step.run);
    kept = nullptr;
    const double many = micros_per_call(16, step.run);
    std::printf("%-50s %12.1f %12.1f\n", step.name, one, many);
  }
  std::printf("(microseconds per use on each thread while all of them run)\n");
  return 0;
}
