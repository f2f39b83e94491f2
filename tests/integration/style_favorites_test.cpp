// Style favourites over real HTTP: the five-favourite limit, names that differ only in letter case,
// renames, two profiles and the ownerless studio, learning a style from a library song, and
// concurrent saves racing for the last free place.

#include "tests/integration/library_database.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These texts are compared byte for byte with the "detail" member of an error answer, so a change
// of wording in the server has to be repeated here. The limit text is expected from saving and
// from learning alike.
constexpr std::string_view LIMIT_TEXT =
    "Du kannst höchstens fünf eigene Musikstile speichern. Lösche zuerst einen gespeicherten Stil.";
constexpr std::string_view NAME_TAKEN_TEXT = "Ein Favorit mit diesem Namen existiert bereits.";
constexpr std::string_view NOT_FOUND_TEXT = "Gespeicherter Musikstil nicht gefunden.";

// The preset key is sent even when it is empty, so a request that leaves a key out has to be
// written as raw JSON, as BodyRules does.
std::string favorite_body(const std::string& name, const std::string& prompt, const std::string& preset = "") {
  return Json{{"name", name}, {"prompt", prompt}, {"style_preset", preset}}.dump();
}

// A body that is not JSON makes parse throw, which ends the test as failed. The ordered JSON type
// keeps members in the order received, which the key list in the learning test relies on.
Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }

// A missing "detail" gives an empty string, so the comparison fails with a readable message. A
// body that is not a JSON object throws instead.
std::string detail_of(const RawResponse& answer) { return json_of(answer).value("detail", ""); }

// Keeps the order of the answer, so comparing the result with a list of names checks sorting as
// well as content.
std::vector<std::string> names_of(const Json& favorites) {
  std::vector<std::string> names;
  for (const auto& favorite : favorites) names.push_back(favorite.at("name").get<std::string>());
  return names;
}

// GoogleTest builds a new fixture object for each test, so every test begins with its own project
// root, server process and port, and no favourites carry over.
class StyleFavorites : public ::testing::Test {
 protected:
  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }

  // Inserts the row directly into the running server's database, without a request. No audio file
  // is created for the file name written here. An empty owner becomes SQL NULL, not an empty
  // string.
  void add_song(const std::string& id, const std::string& owner, const std::string& title, const std::string& prompt,
                const std::string& kind = "song") {
    run_sql(db(), "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
                  "metadata_json, owner_user_id, favorite, kind) VALUES (" +
                      sql_text(id) + ", 't', " + sql_text(title) + ", " + sql_text(prompt) + ", '', " +
                      sql_text(id + ".mp3") + ", 'mp3', '2026-01-01T10:00:00+01:00', '{}', " +
                      (owner.empty() ? std::string("NULL") : sql_text(owner)) + ", 0, " + sql_text(kind) + ");");
  }

  // A refused save is recorded as a failure but does not stop the test. The caller then holds an
  // empty object, where value("id", "") gives an empty id and at() throws.
  Json saved(StudioClient& client, const std::string& name, const std::string& prompt, const std::string& preset = "") {
    const RawResponse answer = client.post("/api/style-favorites", favorite_body(name, prompt, preset));
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    return answer.status == 200 ? json_of(answer) : Json::object();
  }

  Json list(StudioClient& client) {
    const RawResponse answer = client.get("/api/style-favorites");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }

  // The order of these two members matters: the server is constructed from the root, and since
  // members are destroyed in reverse, it is stopped before its root and data folder go away.
  ProjectRoot root_;
  StudioProcess server_{root_};
};

TEST_F(StyleFavorites, FiveAtMostButAnExistingNameInOtherCaseIsUpdated) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  // Holds the answer to the very first save, whose id is compared after the later update.
  Json first;
  for (const std::string name : {"Doom", "Synth", "Jazz", "Folk", "Pop"}) {
    const Json favorite = saved(anna, name, name + " prompt", name);
    if (name == "Doom") first = favorite;
  }
  ASSERT_EQ(first.at("name"), "Doom");

  // A sixth name that matches none of the five stored ones, so it would need a new row.
  const RawResponse sixth = anna.post("/api/style-favorites", favorite_body("Trance", "hypnotic"));
  EXPECT_EQ(sixth.status, 409);
  EXPECT_EQ(detail_of(sixth), LIMIT_TEXT);

  // Saving under an existing name in other letter case with five stored updates that favourite,
  // keeping its id, spelling, creation time and song link.
  run_sql(db(), "UPDATE style_favorites SET created_at = '2026-01-01T00:00:00+01:00', "
                "updated_at = '2026-01-01T00:00:00+01:00', source_song_id = 's1' WHERE name = 'Doom'");
  // All three fields are padded. "  dOOM " is trimmed to "dOOM" and matches "Doom" without regard
  // to case; prompt and preset are stored trimmed, while the stored spelling of the name wins over
  // the one sent.
  const Json updated = saved(anna, "  dOOM ", "  Funeral doom, slow and heavy  ", " Funeral Doom ");
  EXPECT_EQ(updated.at("id"), first.at("id"));
  EXPECT_EQ(updated.at("name"), "Doom");
  EXPECT_EQ(updated.at("prompt"), "Funeral doom, slow and heavy");
  EXPECT_EQ(updated.at("style_preset"), "Funeral Doom");
  EXPECT_EQ(updated.at("created_at"), "2026-01-01T00:00:00+01:00");
  // The row was backdated first because two saves in quick succession could otherwise carry the
  // same time, and this check would prove nothing.
  EXPECT_NE(updated.at("updated_at"), "2026-01-01T00:00:00+01:00");
  // The save answer leaves the song link out although the row still has it; the list below shows
  // it as "s1".
  EXPECT_FALSE(updated.contains("source_song_id"));

  const Json favorites = list(anna);
  ASSERT_EQ(favorites.size(), 5u);
  // Doom has the oldest creation time, so ordering by newest creation would put it last.
  EXPECT_EQ(favorites[0].at("name"), "Doom") << "most recently updated first";
  EXPECT_EQ(favorites[0].at("source_song_id"), "s1");
  // Counts the whole table: the save in other letter case changed a row and added none.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM style_favorites"), "5");
}

TEST_F(StyleFavorites, ListOrderThenNameWithoutRegardToCase) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  // Saved in an order that matches neither the names nor the expected result, so insertion order
  // cannot pass for sorting.
  for (const std::string name : {"beta", "Alpha", "Gamma", "delta"}) saved(anna, name, "p");
  // Real save times would decide the order by themselves. Setting them equal makes the name the
  // tie-breaker for three rows, while Gamma, last by name, has to lead through its later time.
  run_sql(db(), "UPDATE style_favorites SET updated_at = '2026-02-01T10:00:00+01:00'");
  run_sql(db(), "UPDATE style_favorites SET updated_at = '2026-03-01T10:00:00+01:00' WHERE name = 'Gamma'");
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(names_of(list(anna)), (std::vector<std::string>{"Gamma", "Alpha", "beta", "delta"}));
}

TEST_F(StyleFavorites, RenameOntoAnotherNameOfTheSameProfileIsRefused) {
  StudioClient anna(server_.port());
  StudioClient ben(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  ASSERT_EQ(ben.register_profile("ben").status, 200);
  saved(anna, "Eins", "erster");
  const std::string zwei = saved(anna, "Zwei", "zweiter").value("id", "");
  const std::string bens = saved(ben, "Drei", "bens").value("id", "");

  // "EINS" differs from anna's "Eins" only in case, and the row being renamed is a different one,
  // so this is a clash.
  const RawResponse taken = anna.put("/api/style-favorites/" + zwei, favorite_body("EINS", "neu"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(detail_of(taken), NAME_TAKEN_TEXT);
  // Reads name and prompt from the table in one value, to show that the refused request changed
  // neither of them.
  EXPECT_EQ(query_text(db(), "SELECT name || ':' || prompt FROM style_favorites WHERE id = " + sql_text(zwei)),
            "Zwei:zweiter");

  // Ben may use anna's names; anna may keep her own name in another spelling.
  const RawResponse bens_rename = ben.put("/api/style-favorites/" + bens, favorite_body("Eins", "bens neu", "Pop"));
  ASSERT_EQ(bens_rename.status, 200) << bens_rename.body;
  EXPECT_EQ(json_of(bens_rename).at("name"), "Eins");
  // The name test must leave out the row being renamed, or "ZWEI" would clash with its own "Zwei".
  // Unlike a save under an existing name, a rename takes over the new spelling.
  const RawResponse respelled = anna.put("/api/style-favorites/" + zwei, favorite_body("ZWEI", "neu"));
  ASSERT_EQ(respelled.status, 200) << respelled.body;
  const Json answer = json_of(respelled);
  EXPECT_EQ(answer.at("name"), "ZWEI");
  EXPECT_EQ(answer.at("prompt"), "neu");
  EXPECT_FALSE(answer.contains("source_song_id"));

  // Another profile's favourite is answered as missing, for update and delete alike.
  for (const auto& [method, body] : {std::pair{"PUT", favorite_body("X", "y")}, std::pair{"DELETE", std::string()}}) {
    // Status and text are the same as for an id that does not exist, so the answer does not reveal
    // that the favourite belongs to someone else.
    const RawResponse foreign = anna.send(method, "/api/style-favorites/" + bens, body);
    EXPECT_EQ(foreign.status, 404) << method;
    EXPECT_EQ(detail_of(foreign), NOT_FOUND_TEXT) << method;
  }
  // Ben's favourite is still there and is not called "X", so neither foreign request took effect.
  EXPECT_EQ(names_of(list(ben)), std::vector<std::string>{"Eins"});

  const RawResponse deleted = anna.send("DELETE", "/api/style-favorites/" + zwei);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  // Deleting is not answered with success twice: once the row is gone, the same id counts as
  // missing.
  EXPECT_EQ(anna.send("DELETE", "/api/style-favorites/" + zwei).status, 404);
  EXPECT_EQ(names_of(list(anna)), std::vector<std::string>{"Eins"});
}

// Without any profile the rows have no owner, where the table's own unique constraint does not
// hold: the name test has to find them anyway.
TEST_F(StyleFavorites, OwnerlessStudioKeepsNamesUnique) {
  // No profile is registered before the saves, so their rows get a NULL owner. SQL unique
  // constraints treat NULLs as distinct and would accept "Solo" twice.
  StudioClient client(server_.port());
  const std::string solo = saved(client, "Solo", "erster").value("id", "");
  const Json again = saved(client, "SOLO", "zweiter");
  EXPECT_EQ(again.value("id", ""), solo);
  const std::string duo = saved(client, "Duo", "dritter").value("id", "");
  EXPECT_EQ(client.put("/api/style-favorites/" + duo, favorite_body("solo", "x")).status, 409);
  // Three saves and one refused rename leave two rows, because "SOLO" updated "Solo".
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM style_favorites WHERE owner_user_id IS NULL"), "2");
  EXPECT_EQ(query_text(db(), "SELECT prompt FROM style_favorites WHERE id = " + sql_text(solo)), "zweiter");

  // The first profile adopts them without a clash.
  ASSERT_EQ(client.register_profile("anna").status, 200);
  // Duo was saved last and also comes first by name, so this order holds even if both rows carry
  // the same time.
  EXPECT_EQ(names_of(list(client)), (std::vector<std::string>{"Duo", "Solo"}));
}

TEST_F(StyleFavorites, BodyRules) {
  StudioClient client(server_.port());
  // Lengths are tested at the limit and one past it: 80 and 81 for name and preset, 512 and 513
  // for the prompt. Missing, empty or overlong fields give 422. Text of blanks only passes those
  // rules, is empty once trimmed, and gives 400.
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {favorite_body(std::string(80, 'n'), std::string(512, 'p'), std::string(80, 's')), 200},
      {favorite_body(std::string(81, 'n'), "p"), 422},
      {favorite_body("n", std::string(513, 'p')), 422},
      {favorite_body("n", "p", std::string(81, 's')), 422},
      {R"({"name": "n"})", 422},
      {R"({"name": "", "prompt": "p"})", 422},
      {R"({"name": "ohne Preset", "prompt": "p"})", 200},
      {favorite_body(" \t ", "p"), 400},
      {favorite_body("n", "   "), 400},
  };
  for (const auto& c : cases) {
    const RawResponse answer = client.post("/api/style-favorites", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60) << ": " << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(detail_of(answer), "Name und Musikstil dürfen nicht leer sein.");
    }
  }
  // Only the two cases expecting 200 may leave a row; they use different names, so neither updates
  // the other.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM style_favorites"), "2");
  EXPECT_EQ(query_text(db(), "SELECT style_preset FROM style_favorites WHERE name = 'ohne Preset'"), "");
  // The body is valid, so the 404 can only come from the unknown id.
  const RawResponse update = client.put("/api/style-favorites/unbekannt", favorite_body("n", "p"));
  EXPECT_EQ(update.status, 404);
  EXPECT_EQ(detail_of(update), NOT_FOUND_TEXT);
}

TEST_F(StyleFavorites, LearningFromASongSavesItsPromptOnceAndLinksTheSong) {
  StudioClient anna(server_.port());
  StudioClient ben(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  ASSERT_EQ(ben.register_profile("ben").status, 200);
  // Songs are inserted by SQL and need the owner's id, which is looked up by the registered name.
  const std::string anna_id = query_text(db(), "SELECT id FROM users WHERE username = 'anna'");
  const std::string ben_id = query_text(db(), "SELECT id FROM users WHERE username = 'ben'");
  // Title and prompt carry outer blanks and a line break on purpose; the learned favourite is
  // expected to have both trimmed.
  add_song("prog", anna_id, " Meine Prog-Metal-Produktion ", "  progressive metal, odd meters, clean vocals \n");
  add_song("rnb", anna_id, "Nachtfahrt", "late night r&b with warm keys");
  add_song("knall", anna_id, "Knall", "explosion", "sound_effect");
  add_song("leer", anna_id, "Leer", "   ");
  add_song("bens", ben_id, "Bens Lied", "pop");

  const RawResponse learned = anna.post("/api/library/prog/learn");
  ASSERT_EQ(learned.status, 200) << learned.body;
  const Json favorite = json_of(learned);
  std::vector<std::string> keys;
  // Iteration follows the order in which the server wrote the members, so the comparison fixes
  // their order as well as their names.
  for (const auto& item : favorite.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prompt", "style_preset", "source_song_id", "created_at",
                                            "updated_at", "learning_mode"}));
  EXPECT_EQ(favorite.at("name"), "Lernprofil – Meine Prog-Metal-Produktion");
  EXPECT_EQ(favorite.at("prompt"), "progressive metal, odd meters, clean vocals");
  EXPECT_EQ(favorite.at("style_preset"), "Progressive Metal");
  EXPECT_EQ(favorite.at("source_song_id"), "prog");
  EXPECT_EQ(favorite.at("learning_mode"), "prompt_and_audio_reference");

  // Learning again updates the same favourite, and restores a song link that was cleared.
  run_sql(db(), "UPDATE style_favorites SET source_song_id = NULL, prompt = 'alt'");
  const RawResponse again = anna.post("/api/library/prog/learn");
  ASSERT_EQ(again.status, 200) << again.body;
  // With the link cleared and the prompt overwritten, the row cannot be found through either of
  // them, yet the same id has to come back.
  EXPECT_EQ(json_of(again).at("id"), favorite.at("id"));
  EXPECT_EQ(json_of(again).at("created_at"), favorite.at("created_at"));
  // One value checks three things. If the link were still NULL, the whole concatenation would be
  // NULL and the comparison would fail.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) || ':' || source_song_id || ':' || prompt FROM style_favorites"),
            "1:prog:progressive metal, odd meters, clean vocals");

  const RawResponse rnb = anna.post("/api/library/rnb/learn");
  ASSERT_EQ(rnb.status, 200) << rnb.body;
  EXPECT_EQ(json_of(rnb).at("style_preset"), "R&B") << "the preset's own spelling";

  // Each song fails for one reason: wrong kind, blank prompt, another owner, no such id. The last
  // two share one answer, so a foreign song looks like a missing one.
  const struct {
    std::string song;
    int status;
    std::string detail;
  } refusals[] = {
      {"knall", 400, "Aus einem Soundeffekt kann kein Musikstil-Lernprofil erstellt werden."},
      {"leer", 400, "Für diesen Song ist keine Stilbeschreibung gespeichert."},
      {"bens", 404, "Song nicht gefunden."},
      {"fehlt", 404, "Song nicht gefunden."},
  };
  for (const auto& r : refusals) {
    const RawResponse answer = anna.post("/api/library/" + r.song + "/learn");
    EXPECT_EQ(answer.status, r.status) << r.song;
    EXPECT_EQ(detail_of(answer), r.detail) << r.song;
  }
  // Only "prog" and "rnb" produced favourites; the refusals left nothing behind.
  EXPECT_EQ(list(anna).size(), 2u);

  // Learning counts against the same limit.
  for (const std::string name : {"A", "B", "C"}) saved(anna, name, "p");
  // Two learned and three saved favourites fill the five places, so learning this otherwise
  // acceptable song would need a sixth.
  add_song("neu", anna_id, "Neu", "trance");
  const RawResponse full = anna.post("/api/library/neu/learn");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(detail_of(full), LIMIT_TEXT);
}

TEST_F(StyleFavorites, ConcurrentSavesNeverPassTheLimit) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  // Well above the limit of five, so most of the requests have to be refused.
  constexpr int SAVES = 20;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  // All requests leave together, so that their limit tests overlap as far as the server lets them.
  std::latch start(SAVES);
  std::vector<std::thread> threads;
  for (int i = 0; i < SAVES; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and must outlive them.
    threads.emplace_back([&, i] {
      StudioClient client(server_.port());
      // Every thread has a client of its own but uses anna's session, so all saves count against
      // one profile.
      client.set_cookie(anna.cookie());
      start.arrive_and_wait();
      // The names "Stil 0" to "Stil 19" are all different, so no request can succeed by updating
      // an existing favourite.
      const RawResponse answer = client.post("/api/style-favorites", favorite_body("Stil " + std::to_string(i), "p"));
      // Any other status is counted in neither total, so an error such as a 500 makes the sums
      // below fall short of 20.
      if (answer.status == 200) ++created;
      if (answer.status == 409) ++refused;
    });
  }
  // All threads must have ended before the counters are final and before the locals they refer to
  // go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), SAVES - 5);
  // Checks the table apart from the answers: a success reported without a row, or a row beyond the
  // limit, would show here.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM style_favorites"), "5");
}

}  // namespace
}  // namespace studio::testing
