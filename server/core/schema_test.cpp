#include "core/schema.h"

#include "core/db.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

namespace studio {
namespace {

namespace fs = std::filesystem;

// SQL run with the bare C API, as the early release that wrote the database would have.
void run_raw(const fs::path& path, const std::string& sql) {
  // A failed ASSERT_EQ returns from this helper only, so the calling test carries on after a
  // failed open.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Every table with its columns (name, type, NOT NULL, default, key position) and its unique
// indexes, as sets: a migrated table receives its columns in another order than a fresh one.
using SchemaShape = std::map<std::string, std::set<std::string>>;

// Each column becomes one string: one declared consent INTEGER NOT NULL DEFAULT 0 outside the key
// gives "consent INTEGER NOT NULL DEFAULT 0 PK 0". Comparing two shapes therefore compares types,
// defaults and keys at once.
SchemaShape shape_of(const fs::path& path) {
  Db db = Db::read(path, {});
  SchemaShape shape;
  // Leaves out SQLite's own tables such as sqlite_sequence. The underscore is a LIKE wildcard, so
  // a table of ours named "sqlite" plus anything further would be skipped too.
  const char* tables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
  for (const Row& table : db.query(tables)) {
    const std::string name = table.text("name");
    auto& entries = shape[name];
    // NOTNULL is an SQL keyword in SQLite, hence the quotes and the alias.
    const char* columns = R"(SELECT name, type, "notnull" AS required, dflt_value, pk FROM pragma_table_info(?))";
    for (const Row& c : db.query(columns, {name})) {
      // pk is the 1-based position in the primary key and 0 outside it. dflt_value is the SQL text
      // of the default, so an empty-string default arrives as two quote characters and stays
      // distinct from "-", which means no default.
      entries.insert(c.text("name") + " " + c.text("type") + (c.integer("required") != 0 ? " NOT NULL" : "") +
                     " DEFAULT " + c.optional_text("dflt_value").value_or("-") + " PK " +
                     std::to_string(c.integer("pk")));
    }
    // The automatic indexes behind UNIQUE and PRIMARY KEY are listed here as well. Index names are
    // left out of the entry, so a constraint and a named index over the same columns look alike;
    // collation is left out too, which is why case handling needs the insert check further down.
    for (const Row& index : db.query(R"(SELECT name FROM pragma_index_list(?) WHERE "unique" = 1)", {name})) {
      std::string covered = "UNIQUE";
      // Sorting by seqno keeps the index's own column order, so (owner_user_id, name) and (name,
      // owner_user_id) give different entries.
      for (const Row& c : db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index.text("name")})) {
        covered += " " + c.text("name");
      }
      entries.insert(covered);
    }
  }
  return shape;
}

std::vector<std::string> column_order(const fs::path& path, const std::string& table) {
  std::vector<std::string> names;
  for (const Row& c : Db::read(path, {}).query("SELECT name FROM pragma_table_info(?)", {table})) {
    names.push_back(c.text("name"));
  }
  return names;
}

// The kind is part of the text, so integer 0 ("integer 0") and real 0.0 ("real 0.000000") do not
// compare equal, and neither do NULL and an empty text. Reals are compared to six decimals.
std::string show(const DbValue& value) {
  const auto& held = value.get();
  if (std::holds_alternative<std::nullptr_t>(held)) return "NULL";
  if (const auto* number = std::get_if<std::int64_t>(&held)) return "integer " + std::to_string(*number);
  if (const auto* real = std::get_if<double>(&held)) return "real " + std::to_string(*real);
  return "text " + std::get<std::string>(held);
}

TEST(InitDb, FreshDatabaseHasEveryTableWithItsColumnsInOrderAndStaysSoWhenRunAgain) {
  testing::TempDir temp;
  const fs::path path = temp / "fresh.sqlite3";
  init_db(path);

  // Columns stand in table order, because column_order is compared position by position; a new
  // column has to be added here at its place in the fresh table.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"users", {"id", "username", "display_name", "password_salt", "password_hash", "created_at", "updated_at",
                 "last_login", "session_version"}},
      {"profile_app_state", {"user_id", "state_json", "updated_at"}},
      {"voices", {"id", "name", "file_name", "original_name", "created_at", "consent", "owner_user_id"}},
      {"takes", {"id", "name", "file_name", "original_name", "created_at", "consent", "owner_user_id"}},
      {"tasks", {"id", "ace_task_id", "status", "title", "prompt", "lyrics", "audio_format", "created_at", "error",
                 "source_take_id", "keep_original_vocal", "vocal_gain_db", "instrumental_output", "owner_user_id",
                 "source_song_id", "output_kind", "operation", "effect_duration", "engine", "progress",
                 "progress_message", "vocal_effect", "vocal_effect_amount", "audio_cover_strength",
                 "noise_reduction", "opening_style"}},
      {"songs", {"id", "task_id", "title", "prompt", "lyrics", "file_name", "audio_format", "created_at",
                 "metadata_json", "owner_user_id", "favorite", "kind", "parent_song_id"}},
      {"albums", {"id", "title", "created_at", "cover_file_name", "cover_prompt", "owner_user_id"}},
      {"album_songs", {"album_id", "song_id", "position"}},
      {"training_jobs", {"seq", "job_id", "profile_key", "state"}},
      {"style_favorites", {"id", "name", "prompt", "style_preset", "created_at", "updated_at", "owner_user_id",
                           "source_song_id"}},
  };
  const SchemaShape shape = shape_of(path);
  // The loop below walks only the expected tables, so an extra table would go unnoticed without
  // this count.
  ASSERT_EQ(shape.size(), expected.size());
  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column_order(path, table), columns);
  }
  EXPECT_TRUE(shape.at("style_favorites").contains("UNIQUE owner_user_id name"));

  // The second run must leave types, defaults and unique indexes alone as well, which the column
  // lists above do not cover.
  init_db(path);
  EXPECT_EQ(shape_of(path), shape);
}

// The database of an early release: voices, tasks and songs with their first columns, and
// favourites whose names were unique across all profiles (as a column constraint or as an index).
void write_early_release_db(const fs::path& path, bool unique_as_index) {
  // The VALUES are positional and must follow the column order of the CREATE statements. Task t2
  // is still running, which lets the caller see that init_db by itself does not fail unfinished
  // tasks.
  run_raw(path, R"(
    CREATE TABLE voices (id TEXT PRIMARY KEY, name TEXT NOT NULL, file_name TEXT NOT NULL,
                         original_name TEXT NOT NULL, created_at TEXT NOT NULL, consent INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE tasks (id TEXT PRIMARY KEY, ace_task_id TEXT NOT NULL, status TEXT NOT NULL, title TEXT NOT NULL,
                        prompt TEXT NOT NULL, lyrics TEXT NOT NULL, audio_format TEXT NOT NULL,
                        created_at TEXT NOT NULL, error TEXT);
    CREATE TABLE songs (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, title TEXT NOT NULL, prompt TEXT NOT NULL,
                        lyrics TEXT NOT NULL, file_name TEXT NOT NULL, audio_format TEXT NOT NULL,
                        created_at TEXT NOT NULL, metadata_json TEXT NOT NULL DEFAULT '{}');
    INSERT INTO voices VALUES ('v1', 'Meine Stimme', 'v1.wav', 'stimme.wav', '2024-03-01T10:00:00+01:00', 1);
    INSERT INTO tasks VALUES ('t1', 'ace-1', 'succeeded', 'Lied', 'warm pop', '[Verse] la', 'mp3',
                              '2024-03-01T10:00:00+01:00', NULL),
                             ('t2', 'ace-2', 'running', 'Zweites', 'rock', '', 'wav',
                              '2024-03-01T11:00:00+01:00', NULL);
    INSERT INTO songs VALUES ('s1', 't1', 'Lied – Version 1', 'warm pop', '[Verse] la', 's1.mp3', 'mp3',
                              '2024-03-01T10:05:00+01:00', '{"bpm": 120}');
  )");
  // SQLite refuses DROP INDEX on the automatic index of a UNIQUE column, while a named index can
  // be dropped, so the two variants are different starting points for a migration. Neither has an
  // owner_user_id column.
  run_raw(path, std::string("CREATE TABLE style_favorites (id TEXT PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE") +
                    (unique_as_index ? "" : " UNIQUE") +
                    ", prompt TEXT NOT NULL, style_preset TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,"
                    " updated_at TEXT NOT NULL, source_song_id TEXT)");
  // The index takes over the column's NOCASE collation, so both variants reject the same names.
  if (unique_as_index) run_raw(path, "CREATE UNIQUE INDEX style_favorites_name ON style_favorites (name)");
  run_raw(path, R"(
    INSERT INTO style_favorites VALUES
      ('f1', 'Lo-Fi', 'warm', 'Lo-Fi Hip Hop', '2024-03-02T09:00:00+01:00', '2024-03-02T09:00:00+01:00', 's1'),
      ('f2', 'Metal', 'laut', '', '2024-03-02T09:01:00+01:00', '2024-03-02T09:01:00+01:00', NULL);
  )");
}

TEST(InitDb, EarlyReleaseDatabaseKeepsEveryRowAndEndsLikeAFreshOne) {
  testing::TempDir temp;
  init_db(temp / "fresh.sqlite3");
  const SchemaShape fresh = shape_of(temp / "fresh.sqlite3");

  for (const bool unique_as_index : {false, true}) {
    SCOPED_TRACE(unique_as_index ? "unique index on name" : "UNIQUE name column");
    const fs::path path = temp / (unique_as_index ? "early-index.sqlite3" : "early-column.sqlite3");
    write_early_release_db(path, unique_as_index);

    // Both runs come before the checks, so damage done by a repeated migration would show up in
    // them too.
    init_db(path);
    init_db(path);

    // Holds although added columns stand at the end of a migrated table, since the entries are
    // sets.
    EXPECT_EQ(shape_of(path), fresh);

    Db db = Db::read(path, {});
    struct Expect {
      const char* sql;
      const char* column;
      DbValue value;
    };
    // Values are typed: a REAL column has to be expected as 0.0, as 0 would print as an integer
    // and fail. Columns the early tables lacked, such as effect_duration, show the default given
    // to existing rows.
    const Expect expectations[] = {
        {"SELECT * FROM voices WHERE id = 'v1'", "name", "Meine Stimme"},
        {"SELECT * FROM voices WHERE id = 'v1'", "consent", 1},
        {"SELECT * FROM voices WHERE id = 'v1'", "owner_user_id", nullptr},
        {"SELECT * FROM tasks WHERE id = 't1'", "prompt", "warm pop"},
        {"SELECT * FROM tasks WHERE id = 't2'", "status", "running"},
        {"SELECT * FROM tasks WHERE id = 't1'", "keep_original_vocal", 0},
        {"SELECT * FROM tasks WHERE id = 't1'", "vocal_gain_db", 0.0},
        {"SELECT * FROM tasks WHERE id = 't1'", "output_kind", "song"},
        {"SELECT * FROM tasks WHERE id = 't1'", "operation", "generate"},
        {"SELECT * FROM tasks WHERE id = 't1'", "effect_duration", 6.0},
        {"SELECT * FROM tasks WHERE id = 't1'", "engine", "acestep"},
        {"SELECT * FROM tasks WHERE id = 't1'", "progress", 0},
        {"SELECT * FROM tasks WHERE id = 't1'", "progress_message", ""},
        {"SELECT * FROM tasks WHERE id = 't1'", "vocal_effect", "none"},
        {"SELECT * FROM tasks WHERE id = 't1'", "audio_cover_strength", 0.35},
        {"SELECT * FROM tasks WHERE id = 't1'", "noise_reduction", "balanced"},
        {"SELECT * FROM tasks WHERE id = 't1'", "opening_style", "full_power"},
        {"SELECT * FROM songs WHERE id = 's1'", "title", "Lied – Version 1"},
        {"SELECT * FROM songs WHERE id = 's1'", "metadata_json", "{\"bpm\": 120}"},
        {"SELECT * FROM songs WHERE id = 's1'", "favorite", 0},
        {"SELECT * FROM songs WHERE id = 's1'", "kind", "song"},
        {"SELECT * FROM songs WHERE id = 's1'", "parent_song_id", nullptr},
        {"SELECT * FROM style_favorites WHERE id = 'f1'", "style_preset", "Lo-Fi Hip Hop"},
        {"SELECT * FROM style_favorites WHERE id = 'f1'", "source_song_id", "s1"},
        {"SELECT * FROM style_favorites WHERE id = 'f2'", "name", "Metal"},
        {"SELECT * FROM style_favorites WHERE id = 'f2'", "source_song_id", nullptr},
        {"SELECT COUNT(*) AS n FROM style_favorites", "n", 2},
    };
    for (const Expect& e : expectations) {
      SCOPED_TRACE(std::string(e.sql) + " -> " + e.column);
      const auto row = db.query_one(e.sql);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(show(row->value(e.column)), show(e.value));
    }

    // Names are now unique per profile, still without regard to case.
    with_db(path, {}, [](Db& write) {
      // f1 is already called 'Lo-Fi', so a leftover unique rule on the name alone would make the
      // first insert throw. The second shows that two profiles may share a name.
      const char* insert =
          "INSERT INTO style_favorites (id, name, prompt, created_at, updated_at, owner_user_id)"
          " VALUES (?, 'Lo-Fi', 'p', 'now', 'now', ?)";
      write.execute(insert, {"ana-fav", "ana"});
      write.execute(insert, {"ben-fav", "ben"});
    });
    try {
      with_db(path, {}, [](Db& write) {
        write.execute("INSERT INTO style_favorites (id, name, prompt, created_at, updated_at, owner_user_id)"
                      " VALUES ('ana-again', 'LO-FI', 'p', 'now', 'now', 'ana')");
      });
      ADD_FAILURE() << "a second 'Lo-Fi' of the same profile was accepted";
    } catch (const DbError& error) {
      // SQLITE_CONSTRAINT also covers other violations such as NOT NULL, so the insert fills the
      // same columns as the accepted ones above and differs from ana's row only in id and letter
      // case.
      EXPECT_EQ(error.primary_code(), SQLITE_CONSTRAINT);
    }
  }
}

TEST(Startup, MarksUnfinishedTasksFailedAndKeepsTheirOwnErrors) {
  testing::TempDir temp;
  Config config;
  config.db_path = temp / "library.sqlite3";
  // Creates the tables, so that the cases can be inserted as if an earlier server process had left
  // them.
  startup(config);

  struct Case {
    const char* id;
    const char* status;
    DbValue error;
    const char* progress_message;
    const char* expected_status;
    DbValue expected_error;
    const char* expected_progress_message;
  };
  // Both texts are compared exactly and must change together with those that fail_unfinished_tasks
  // writes.
  const char* interrupted_error = "Vorherige ZivurErored-Sitzung wurde beendet. Bitte Auftrag erneut starten.";
  const char* interrupted_progress = "Vorherige Sitzung wurde unterbrochen; Auftrag kann neu gestartet werden.";
  // NULL and an empty error both count as no error and receive the standard text. The progress
  // message is replaced in every unfinished task, even where the task's own error is kept;
  // finished tasks keep all three values.
  const Case cases[] = {
      {"queued", "queued", nullptr, "Wartet", "failed", interrupted_error, interrupted_progress},
      {"running-empty-error", "running", "", "ACE-Step generiert", "failed", interrupted_error, interrupted_progress},
      {"processing-own-error", "processing", "Engine antwortete nicht", "Speichere", "failed",
       "Engine antwortete nicht", interrupted_progress},
      {"succeeded", "succeeded", nullptr, "Fertig", "succeeded", nullptr, "Fertig"},
      {"failed-before", "failed", "Alter Fehler", "Abgebrochen", "failed", "Alter Fehler", "Abgebrochen"},
  };
  with_db(config.db_path, {}, [&](Db& db) {
    for (const Case& c : cases) {
      db.execute("INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, error,"
                 " progress_message) VALUES (?, 'ace', ?, 't', 'p', '', 'mp3', 'now', ?, ?)",
                 {c.id, c.status, c.error, c.progress_message});
    }
  });

  // Stands for the restart: the same database is opened again, now with unfinished tasks in it.
  startup(config);

  Db db = Db::read(config.db_path, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Row row = *db.query_one("SELECT status, error, progress_message FROM tasks WHERE id = ?", {c.id});
    EXPECT_EQ(row.text("status"), c.expected_status);
    // Going through show keeps NULL apart from an empty text, so the succeeded task must still
    // hold NULL.
    EXPECT_EQ(show(row.value("error")), show(c.expected_error));
    EXPECT_EQ(row.text("progress_message"), c.expected_progress_message);
  }
}

}  // namespace
}  // namespace studio
