/*
 * Exercises the database scopes against a real SQLite file that the fixture creates for each test
 * in its own temporary directory. Tests change data through with_db() or a Db of their own and
 * then check it through note_ids(), which opens a fresh read connection and so sees committed rows
 * only. Two tests run writers on separate threads and depend on sleeps to make their scopes
 * overlap; the others are single-threaded.
 */
#include "core/db.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace studio {
namespace {

using namespace std::chrono_literals;

class DbTest : public ::testing::Test {
 protected:
  // Creating the schema through with_db() commits it, so connections opened later by a test can
  // see it.
  void SetUp() override {
    with_db(path, {}, [](Db& db) {
      db.execute("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT, owner TEXT, weight REAL)");
      // Views like this one are how owner filters use current_user_id().
      db.execute("CREATE VIEW my_notes AS SELECT id FROM notes WHERE owner IS current_user_id()");
    });
  }

  // The rows own their names and values, so the loop does not depend on the temporary connection.
  std::vector<std::string> note_ids() {
    std::vector<std::string> ids;
    for (const Row& row : Db::read(path, {}).query("SELECT id FROM notes ORDER BY id")) ids.push_back(row.text("id"));
    return ids;
  }

  // `temp` must stay declared above `path`, whose initializer uses it; members are initialized in
  // declaration order.
  testing::TempDir temp;
  std::filesystem::path path = temp / "library.sqlite3";
};

TEST_F(DbTest, CommitsWhenTheScopeEndsNormally) {
  // Covers the branch of with_db() that stores the result, commits and then returns it.
  const std::int64_t inserted = with_db(path, {}, [](Db& db) {
    return db.execute("INSERT INTO notes (id, body) VALUES (?, ?), (?, ?)", {"a", "eins", "b", "zwei"});
  });
  EXPECT_EQ(inserted, 2);

  Db db = Db::write(path, {});
  EXPECT_EQ(db.execute("UPDATE notes SET body = ? WHERE id = ?", {"uno", "a"}), 1);
  db.commit();
  // Thrown by the finished_ check before the DELETE is prepared, so both notes are still there
  // below.
  EXPECT_THROW(db.execute("DELETE FROM notes"), DbError);

  EXPECT_EQ(note_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Db::read(path, {}).query_one("SELECT body FROM notes WHERE id = ?", {"a"})->text("body"), "uno");
}

// Covers both ways out: a foreign exception crossing with_db(), which must arrive with its type
// unchanged, and a DbError raised by SQLite inside a hand-opened scope.
TEST_F(DbTest, AnyErrorLeavingTheScopeRollsBackEverythingItDid) {
  EXPECT_THROW(with_db(path, {},
                       [](Db& db) {
                         db.execute("INSERT INTO notes (id) VALUES (?)", {"kept-only-on-commit"});
                         throw std::runtime_error("feature code failed");
                       }),
               std::runtime_error);

  try {
    // Declared inside the try block so that its destructor has rolled back before the handler runs
    // and before note_ids() reads.
    Db db = Db::write(path, {});
    db.execute("INSERT INTO notes (id) VALUES (?)", {"first"});
    // The first insert succeeded; this one breaks the primary key, and the empty list at the end
    // shows that the rollback took the first with it.
    db.execute("INSERT INTO notes (id) VALUES (?)", {"first"});
    db.commit();
    ADD_FAILURE() << "the duplicate id was accepted";
  } catch (const DbError& error) {
    // The error holds the extended code for a primary key violation, so only the masked value
    // equals SQLITE_CONSTRAINT.
    EXPECT_EQ(error.primary_code(), SQLITE_CONSTRAINT);
    EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed: notes.id"), std::string::npos) << error.what();
  }

  EXPECT_TRUE(note_ids().empty());
}

TEST_F(DbTest, CurrentUserIdAnswersEachConnectionsOwnProfile) {
  with_db(path, {}, [](Db& db) {
    db.execute("INSERT INTO notes (id, owner) VALUES ('ana-1', 'ana'), ('ben-1', 'ben'), ('nobody-1', NULL)");
  });
  // Open side by side, as concurrent requests would.
  Db ana = Db::read(path, {"ana"});
  // A write scope can open beside the two readers because BEGIN IMMEDIATE shuts out other writers,
  // not readers. It changes no rows, so ending it without commit() discards nothing.
  Db ben = Db::write(path, {"ben"});
  Db nobody = Db::read(path, {});

  struct Case {
    Db* db;
    std::optional<std::string> id;
    std::string visible;
  };
  // The last case works because the view compares with IS: NULL IS NULL is true, whereas owner =
  // NULL would match no row.
  const Case cases[] = {{&ana, "ana", "ana-1"}, {&ben, "ben", "ben-1"}, {&nobody, std::nullopt, "nobody-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("NULL"));
    EXPECT_EQ(c.db->query_one("SELECT current_user_id() AS id")->optional_text("id"), c.id);
    // With an untrusted schema, views may only call functions registered as innocuous.
    c.db->execute("PRAGMA trusted_schema = OFF");
    const auto rows = c.db->query("SELECT id FROM my_notes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("id"), c.visible);
  }
}

// The holder keeps the write lock for about 300 ms, well inside the 5000 ms busy time-out, so the
// second writer has to succeed late rather than fail.
TEST_F(DbTest, SecondWriterWaitsForTheLockInsteadOfFailing) {
  Db holder = Db::write(path, {});
  holder.execute("INSERT INTO notes (id) VALUES ('holder')");

  std::chrono::steady_clock::duration waited{};
  std::string failure;
  std::thread second([&] {
    const auto start = std::chrono::steady_clock::now();
    // An exception leaving a thread function would end the process, so its message is carried out
    // in `failure` and checked after the join.
    try {
      with_db(path, {}, [](Db& db) { db.execute("INSERT INTO notes (id) VALUES ('waiter')"); });
    } catch (const std::exception& error) {
      failure = error.what();
    }
    waited = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(300ms);
  holder.commit();
  // Both `waited` and `failure` are written by the other thread; the join makes reading them below
  // free of a data race.
  second.join();

  EXPECT_EQ(failure, "");
  // Leaves 50 ms of the 300 ms for the second thread to start, since its clock begins only once it
  // runs.
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(note_ids(), (std::vector<std::string>{"holder", "waiter"}));
}

// Two scopes that each read and then write: with a deferred transaction both would hold a read
// lock, and the second upgrade would fail at once with SQLITE_BUSY whatever the busy time-out.
TEST_F(DbTest, ReadThenWriteScopesTakeTurnsInsteadOfFailingOnTheUpgrade) {
  // Each scope derives its id from the count it read. If both read 0, both would insert "note-1"
  // and collide; taking turns, the second reads 1 and inserts "note-2".
  const auto next_number = [&](std::string& failure) {
    try {
      with_db(path, {}, [](Db& db) {
        const std::int64_t count = db.query_one("SELECT COUNT(*) AS n FROM notes")->integer("n");
        std::this_thread::sleep_for(150ms);
        db.execute("INSERT INTO notes (id) VALUES (?)", {"note-" + std::to_string(count + 1)});
      });
    } catch (const std::exception& error) {
      failure = error.what();
    }
  };
  std::string first_failure;
  std::string second_failure;
  std::thread first([&] { next_number(first_failure); });
  // Gives the first scope time to take the lock; the second then starts inside its 150 ms pause.
  std::this_thread::sleep_for(30ms);
  std::thread second([&] { next_number(second_failure); });
  first.join();
  second.join();

  EXPECT_EQ(first_failure, "");
  EXPECT_EQ(second_failure, "");
  EXPECT_EQ(note_ids(), (std::vector<std::string>{"note-1", "note-2"}));
}

TEST_F(DbTest, ValuesKeepTheirTypesAndParametersAreNeverSpliced) {
  // Spliced into the statement, the quote would close the literal and the rest would run as SQL;
  // bound, it is an ordinary id that must come back unchanged.
  const std::string hostile = "x'); DROP TABLE notes; --";
  with_db(path, {}, [&](Db& db) {
    db.execute("INSERT INTO notes (id, body, owner, weight) VALUES (?, ?, ?, ?)",
               {hostile, std::optional<std::string>(), true, 2.5});
    // Binds the integer 3 to a REAL column, to be read back through real() as 3.0.
    db.execute("INSERT INTO notes (id, weight) VALUES (?, ?)", {"whole", 3});
  });

  Db db = Db::read(path, {});
  const Row row = *db.query_one("SELECT id, body, owner, weight FROM notes WHERE id = ?", {hostile});
  EXPECT_EQ(row.text("id"), hostile);
  EXPECT_TRUE(row.is_null("body"));
  EXPECT_EQ(row.optional_text("body"), std::nullopt);
  EXPECT_EQ(row.text("owner"), "1");  // TEXT affinity stores the bound 1 as text
  EXPECT_EQ(row.real("weight"), 2.5);
  EXPECT_EQ(db.query_one("SELECT weight FROM notes WHERE id = 'whole'")->real("weight"), 3.0);
  // Two rows also prove that the table still exists.
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM notes")->integer("n"), 2);
  EXPECT_EQ(db.query_one("SELECT id FROM notes WHERE id = ?", {"missing"}), std::nullopt);
}

TEST_F(DbTest, MisuseFailsLoudlyInsteadOfGuessing) {
  with_db(path, {}, [](Db& db) { db.execute("INSERT INTO notes (id) VALUES ('a')"); });
  Db db = Db::read(path, {});
  const Row row = *db.query_one("SELECT id, body FROM notes");

  // The first four cases fail in run() before any step, the write fails in the read scope's
  // query_only connection, and the last three fail in the Row readers.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"second statement", [&] { db.query("SELECT 1; DELETE FROM notes"); }},
      {"too few parameters", [&] { db.query("SELECT id FROM notes WHERE id = ? AND body = ?", {"a"}); }},
      {"too many parameters", [&] { db.query("SELECT id FROM notes", {"a"}); }},
      {"syntax", [&] { db.query("SELEC id FROM notes"); }},
      {"write in a read scope", [&] { db.execute("DELETE FROM notes"); }},
      {"unknown column", [&] { row.text("title"); }},
      {"NULL read as text", [&] { row.text("body"); }},
      {"text read as integer", [&] { row.integer("id"); }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(action(), DbError);
  }
  // The row survived, so neither DELETE in the cases above took effect.
  EXPECT_EQ(note_ids(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace studio
