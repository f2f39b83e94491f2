#include "auth/ownership.h"

#include "core/schema.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace studio {
namespace {

// Songs of two profiles and one from before any profile existed: each request context sees exactly
// the rows whose owner matches, the ownerless one only without a profile.
TEST(FindOwnedRow, SeesOnlyRowsOfTheRequestsProfile) {
  testing::TempDir dir;
  const auto db_path = dir / "library.sqlite3";
  init_db(db_path);
  with_db(db_path, RequestContext{}, [](Db& db) {
    for (const auto& [id, owner] : {std::pair<const char*, const char*>{"s-anna", "anna"},
                                    {"s-ben", "ben"}, {"s-none", nullptr}}) {
      db.execute(
          "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, owner_user_id) "
          "VALUES (?, 't', 'T', 'p', '', 'f.mp3', 'mp3', '2026-01-01T00:00:00+01:00', ?)",
          {id, owner ? DbValue(owner) : DbValue()});
    }
  });

  struct Case {
    RequestContext context;
    const char* id;
    bool visible;
  };
  const Case cases[] = {
      {{"anna"}, "s-anna", true}, {{"anna"}, "s-ben", false}, {{"anna"}, "s-none", false},
      {{"ben"}, "s-ben", true},   {{}, "s-none", true},       {{}, "s-anna", false},
  };
  for (const Case& c : cases) {
    Db db = Db::read(db_path, c.context);
    const auto row = find_owned_row(db, OwnedTable::songs, c.id, "id");
    EXPECT_EQ(row.has_value(), c.visible) << c.context.user_id.value_or("<none>") << " " << c.id;
    if (row) {
      EXPECT_EQ(row->text("id"), c.id);
    }
  }
}

}  // namespace
}  // namespace studio
