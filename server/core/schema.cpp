#include "core/schema.h"

#include "core/db.h"
#include "core/log.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace studio {
namespace {

// The tables as a fresh database receives them. Columns that older databases may lack are added
// afterwards by add_missing_columns, in the order of migrate_schema; a fresh database receives them
// the same way, so both end with the same columns and defaults.
constexpr std::string_view CREATE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS users (
        id TEXT PRIMARY KEY,
        username TEXT NOT NULL COLLATE NOCASE UNIQUE,
        display_name TEXT NOT NULL,
        password_salt TEXT NOT NULL,
        password_hash TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        last_login TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS profile_app_state (
        user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
        state_json TEXT NOT NULL DEFAULT '{}',
        updated_at TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS voices (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        file_name TEXT NOT NULL,
        original_name TEXT NOT NULL,
        created_at TEXT NOT NULL,
        consent INTEGER NOT NULL DEFAULT 0,
        owner_user_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS takes (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        file_name TEXT NOT NULL,
        original_name TEXT NOT NULL,
        created_at TEXT NOT NULL,
        consent INTEGER NOT NULL DEFAULT 0,
        owner_user_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS tasks (
        id TEXT PRIMARY KEY,
        ace_task_id TEXT NOT NULL,
        status TEXT NOT NULL,
        title TEXT NOT NULL,
        prompt TEXT NOT NULL,
        lyrics TEXT NOT NULL,
        audio_format TEXT NOT NULL,
        created_at TEXT NOT NULL,
        error TEXT,
        source_take_id TEXT,
        keep_original_vocal INTEGER NOT NULL DEFAULT 0,
        vocal_gain_db REAL NOT NULL DEFAULT 0.0,
        instrumental_output INTEGER NOT NULL DEFAULT 0,
        owner_user_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS songs (
        id TEXT PRIMARY KEY,
        task_id TEXT NOT NULL,
        title TEXT NOT NULL,
        prompt TEXT NOT NULL,
        lyrics TEXT NOT NULL,
        file_name TEXT NOT NULL,
        audio_format TEXT NOT NULL,
        created_at TEXT NOT NULL,
        metadata_json TEXT NOT NULL DEFAULT '{}',
        owner_user_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS albums (
        id TEXT PRIMARY KEY,
        title TEXT NOT NULL,
        created_at TEXT NOT NULL,
        cover_file_name TEXT,
        cover_prompt TEXT NOT NULL DEFAULT '',
        owner_user_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS album_songs (
        album_id TEXT NOT NULL,
        song_id TEXT NOT NULL,
        position INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (album_id, song_id)
    ))",
    // The server's own record of every training job (the state document it acts on: process ids,
    // paths, status). The copies it publishes in the training tree belong to the trainer's account
    // and are never read back. The job started last has the highest seq.
    R"(CREATE TABLE IF NOT EXISTS training_jobs (
        seq INTEGER PRIMARY KEY,
        job_id TEXT NOT NULL UNIQUE,
        profile_key TEXT NOT NULL,
        state TEXT NOT NULL
    ))",
};

// Also used to rebuild the table when an older database still names favourites globally uniquely.
constexpr std::string_view CREATE_STYLE_FAVORITES = R"(CREATE TABLE IF NOT EXISTS style_favorites (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL COLLATE NOCASE,
        prompt TEXT NOT NULL,
        style_preset TEXT NOT NULL DEFAULT '',
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        owner_user_id TEXT,
        UNIQUE (owner_user_id, name)
    ))";

// Stored as a task's error only when the task has none yet.
constexpr std::string_view INTERRUPTED_ERROR =
    "Vorherige ZivurErored-Sitzung wurde beendet. Bitte Auftrag erneut starten.";
constexpr std::string_view INTERRUPTED_PROGRESS =
    "Vorherige Sitzung wurde unterbrochen; Auftrag kann neu gestartet werden.";

// One column for ALTER TABLE: its name, then its type and constraints. SQLite adds a NOT NULL
// column only with a default other than NULL, which existing rows then show, so such a declaration
// needs a DEFAULT.
struct ColumnSpec {
  std::string_view name;
  std::string_view declaration;
};

bool same_name(std::string_view a, std::string_view b) {
  // SQL identifiers compare without regard to ASCII case.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Ignores case as SQL does: a column stored as Owner_User_Id counts as present, and adding
// owner_user_id beside it would fail as a duplicate.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, name); });
}

std::vector<std::string> column_names(Db& db, std::string_view table) {
  std::vector<std::string> names;
  for (const Row& row : db.query("SELECT name FROM pragma_table_info(?)", {table})) {
    names.push_back(row.text("name"));
  }
  return names;
}

// Table and column names come from the constants of this file only; SQL has no placeholders for
// identifiers.
void add_missing_columns(Db& db, std::string_view table, std::initializer_list<ColumnSpec> columns) {
  std::vector<std::string> existing = column_names(db, table);
  for (const ColumnSpec& column : columns) {
    if (contains(existing, column.name)) continue;
    db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column.name) + " " +
               std::string(column.declaration));
    // Keeps the list in step with the table, so a name given twice in one call is added once.
    existing.emplace_back(column.name);
  }
}

// Early releases made favourite names unique across all profiles. When a unique index covers the
// name alone, the table is rebuilt with names unique per owner and every row copied over,
// source_song_id included when the old table already had it, so no favourite loses its song link.
void drop_global_favorite_name_constraint(Db& db) {
  // UNIQUE constraints appear in this list as indexes too; "unique" is quoted because it is an SQL
  // keyword.
  for (const Row& index : db.query(R"(SELECT name, "unique" FROM pragma_index_list(?))", {"style_favorites"})) {
    if (index.integer("unique") == 0) continue;
    // The index over (owner_user_id, name) of the rebuilt table covers two columns and is passed
    // over, so the rebuild does not run again at the next start.
    const std::vector<Row> covered = db.query("SELECT name FROM pragma_index_info(?)", {index.text("name")});
    // An index on an expression reports its column name as NULL.
    if (covered.size() != 1 || !same_name(covered.front().optional_text("name").value_or(""), "name")) continue;

    // Read before the rename, because afterwards the name style_favorites belongs to the new
    // table.
    const std::vector<std::string> old_columns = column_names(db, "style_favorites");
    // The old table must give up its name first: CREATE TABLE IF NOT EXISTS would otherwise find
    // it and do nothing.
    db.execute("ALTER TABLE style_favorites RENAME TO style_favorites_global_unique");
    db.execute(CREATE_STYLE_FAVORITES);
    if (contains(old_columns, "source_song_id")) {
      db.execute("ALTER TABLE style_favorites ADD COLUMN source_song_id TEXT");
    }
    // One list serves both INSERT and SELECT, so values are matched by name whatever the column
    // order of the old table; a column the old table lacks is left out of both.
    std::string copied;
    for (const std::string_view column : {"id", "name", "prompt", "style_preset", "created_at", "updated_at",
                                          "owner_user_id", "source_song_id"}) {
      if (!contains(old_columns, column)) continue;
      if (!copied.empty()) copied += ", ";
      copied += column;
    }
    db.execute("INSERT INTO style_favorites (" + copied + ") SELECT " + copied + " FROM style_favorites_global_unique");
    db.execute("DROP TABLE style_favorites_global_unique");
    // The index list was read from the table that has just been dropped, so the loop must not go
    // on.
    return;
  }
}

}  // namespace

void migrate_schema(Db& db) {
  // IF NOT EXISTS leaves a table that is already there as it is, which is why columns are checked
  // separately below.
  for (const std::string_view statement : CREATE_TABLES) db.execute(statement);
  db.execute(CREATE_STYLE_FAVORITES);

  add_missing_columns(db, "users", {{"session_version", "INTEGER NOT NULL DEFAULT 0"}});
  add_missing_columns(db, "tasks",
                      {
                          {"source_take_id", "TEXT"},
                          {"keep_original_vocal", "INTEGER NOT NULL DEFAULT 0"},
                          {"vocal_gain_db", "REAL NOT NULL DEFAULT 0.0"},
                          {"source_song_id", "TEXT"},
                          {"output_kind", "TEXT NOT NULL DEFAULT 'song'"},
                          {"operation", "TEXT NOT NULL DEFAULT 'generate'"},
                          {"effect_duration", "REAL NOT NULL DEFAULT 6.0"},
                          {"engine", "TEXT NOT NULL DEFAULT 'acestep'"},
                          {"progress", "INTEGER NOT NULL DEFAULT 0"},
                          {"progress_message", "TEXT NOT NULL DEFAULT ''"},
                          {"vocal_effect", "TEXT NOT NULL DEFAULT 'none'"},
                          {"vocal_effect_amount", "REAL NOT NULL DEFAULT 0.0"},
                          {"instrumental_output", "INTEGER NOT NULL DEFAULT 0"},
                      });
  // Runs before the favourites are rebuilt, so the copy finds owner_user_id. Favourites from
  // before that column have NULL there, and SQLite treats NULLs as distinct in a unique
  // constraint, so they cannot clash in the new table.
  for (const std::string_view table : {"voices", "takes", "tasks", "songs", "style_favorites"}) {
    add_missing_columns(db, table, {{"owner_user_id", "TEXT"}});
  }
  drop_global_favorite_name_constraint(db);
  add_missing_columns(db, "songs",
                      {
                          {"favorite", "INTEGER NOT NULL DEFAULT 0"},
                          {"kind", "TEXT NOT NULL DEFAULT 'song'"},
                          {"parent_song_id", "TEXT"},
                      });
  add_missing_columns(db, "tasks",
                      {
                          {"audio_cover_strength", "REAL NOT NULL DEFAULT 0.35"},
                          {"noise_reduction", "TEXT NOT NULL DEFAULT 'balanced'"},
                          {"opening_style", "TEXT NOT NULL DEFAULT 'full_power'"},
                      });
  add_missing_columns(db, "albums",
                      {
                          {"cover_file_name", "TEXT"},
                          {"cover_prompt", "TEXT NOT NULL DEFAULT ''"},
                          {"owner_user_id", "TEXT"},
                      });
  // The rebuild creates source_song_id only when the old table had it; a fresh table, or one
  // rebuilt without it, receives it here.
  add_missing_columns(db, "style_favorites", {{"source_song_id", "TEXT"}});
}

// Creates or migrates the schema but, unlike startup, leaves unfinished tasks as they are. The
// empty context means that no profile is signed in.
void init_db(const std::filesystem::path& db_path) {
  with_db(db_path, RequestContext{}, [](Db& db) { migrate_schema(db); });
}

// Takes every task in one of the three statuses for a leftover, without a look at its age or
// owner. It must therefore run before new work is queued, or live tasks would be marked as failed
// too.
std::int64_t fail_unfinished_tasks(Db& db) {
  // NULLIF turns an empty error into NULL and COALESCE then takes the standard text, so an error
  // that was already recorded stays. The progress message is replaced in any case.
  return db.execute(
      "UPDATE tasks SET status = 'failed', error = COALESCE(NULLIF(error, ''), ?), progress_message = ? "
      "WHERE status IN ('queued', 'running', 'processing')",
      {INTERRUPTED_ERROR, INTERRUPTED_PROGRESS});
}

// Both steps share one database scope, and the lambda's result, the count from the update, comes
// back through with_db for the log.
void startup(const Config& config) {
  const std::int64_t interrupted = with_db(config.db_path, RequestContext{}, [](Db& db) {
    migrate_schema(db);
    return fail_unfinished_tasks(db);
  });
  if (interrupted > 0) {
    log_info("Unterbrochene Aufträge der vorigen Sitzung als fehlgeschlagen markiert: " + std::to_string(interrupted));
  }
}

}  // namespace studio
