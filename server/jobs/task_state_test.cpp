/*
 * Runs set_task_state against a database file in a temporary directory. The fixture stores one
 * task whose status, progress, message and error are all filled, so a test that reads the row back
 * sees both what was written and what was left alone.
 */
#include "jobs/task_state.h"

#include "core/db.h"
#include "core/schema.h"
#include "core/text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace studio {
namespace {

class TaskStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db(path);
    with_db(path, {}, [](Db& db) {
      db.execute("INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, error, "
                 "progress, progress_message) VALUES ('t1', 'e1', 'queued', 'Titel', 'p', 'l', 'mp3', 'jetzt', "
                 "'alter Fehler', 40, 'alte Meldung')");
    });
  }

  Row task() { return *Db::read(path, {}).query_one("SELECT status, progress, progress_message, error FROM tasks"); }

  // Must stay above path, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  testing::TempDir temp;
  std::filesystem::path path = temp / "library.sqlite3";
};

TEST_F(TaskStateTest, WritesOnlyTheGivenFields) {
  EXPECT_TRUE(set_task_state(path, "t1", {.progress = 55}));
  Row row = task();
  EXPECT_EQ(row.text("status"), "queued");
  EXPECT_EQ(row.integer("progress"), 55);
  EXPECT_EQ(row.text("progress_message"), "alte Meldung");
  EXPECT_EQ(row.text("error"), "alter Fehler");

  EXPECT_TRUE(set_task_state(path, "t1", {.status = "failed", .error = "neu"}));
  row = task();
  EXPECT_EQ(row.text("status"), "failed");
  EXPECT_EQ(row.integer("progress"), 55);
  EXPECT_EQ(row.text("progress_message"), "alte Meldung");
  EXPECT_EQ(row.text("error"), "neu");

  // An unknown id matches no row, and an empty change runs no UPDATE. Both report false.
  EXPECT_FALSE(set_task_state(path, "unbekannt", {.status = "running"}));
  EXPECT_FALSE(set_task_state(path, "t1", {}));
}

TEST_F(TaskStateTest, ClampsProgressToZeroToHundred) {
  struct Case {
    double given;
    std::int64_t stored;
  };
  // 96.7 becomes 96, which shows that the fraction is cut off and not rounded.
  for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{96.7, 96}, Case{100, 100}, Case{250, 100},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    set_task_state(path, "t1", {.progress = c.given});
    EXPECT_EQ(task().integer("progress"), c.stored) << c.given;
  }
}

TEST_F(TaskStateTest, CutsMessageAndErrorByCharactersNotBytes) {
  // Two bytes per "ä": a byte cut would keep half as many characters and could split one.
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "ä";
  // 2,000 characters exceed both limits, 240 and 1,800, so one text makes both columns cut.
  set_task_state(path, "t1", {.message = long_text, .error = long_text});
  const Row row = task();
  EXPECT_EQ(code_point_length(row.text("progress_message")), TASK_MESSAGE_MAX_CHARS);
  // 240 characters of two bytes each make 480 bytes; a cut by bytes would leave 240.
  EXPECT_EQ(row.text("progress_message").size(), 2 * TASK_MESSAGE_MAX_CHARS);
  EXPECT_EQ(code_point_length(row.text("error")), TASK_ERROR_MAX_CHARS);
  EXPECT_EQ(row.text("error").size(), 2 * TASK_ERROR_MAX_CHARS);
}

}  // namespace
}  // namespace studio
