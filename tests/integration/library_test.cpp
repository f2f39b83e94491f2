// The library over real HTTP: songs of two profiles and rows from before profiles existed, list
// filters, renames, favourites, deletes, albums, covers and audio downloads.

#include "tests/integration/studio_client.h"
#include "tests/integration/library_database.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Keeps the order of the answer, so comparing with an expected vector checks the sorting as well
// as the selection. A song without an id makes at() throw, which fails the test.
std::vector<std::string> ids_of(const Json& songs) {
  std::vector<std::string> ids;
  for (const auto& song : songs) ids.push_back(song.at("id").get<std::string>());
  return ids;
}

// GoogleTest builds a new fixture object for each test, so each one starts its own server and gets
// the five songs below again. Tests may therefore change rows and files freely.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(anna_.register_profile("anna").status, 200);
    ASSERT_EQ(ben_.register_profile("ben").status, 200);
    // The songs are inserted behind the server's back, so their owner ids must be read from the
    // table after both profiles are registered.
    anna_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'anna'");
    ben_id_ = query_text(db(), "SELECT id FROM users WHERE username = 'ben'");
    // The dates deliberately disagree with the id order: newest first, Anna's songs are a2 (3
    // January), a3 (2 January), a1 (1 January). a2 is both her one favourite and her one sound
    // effect.
    add_song("a1", anna_id_, "Erstes", "song", "2026-01-01T10:00:00+01:00");
    add_song("a2", anna_id_, "Knall", "sound_effect", "2026-01-03T10:00:00+01:00", 1);
    // The metadata is not valid JSON, for the listing test, which expects an empty object in its
    // place.
    add_song("a3", anna_id_, "Drittes", "song", "2026-01-02T10:00:00+01:00", 0, "kein json");
    add_song("b1", ben_id_, "Bens Lied", "song", "2026-01-04T10:00:00+01:00");
    // An empty owner is stored as NULL, the state of a row that belongs to no profile.
    add_song("n1", "", "Ohne Profil", "song", "2026-01-05T10:00:00+01:00");
  }

  fs::path db() const { return root_.data_dir() / "velmarant.sqlite3"; }
  fs::path music() const { return root_.data_dir() / "music"; }

  // Writes the row and its audio file as a pair. The file is named after the id and holds "ID3-"
  // plus the id, so a1.mp3 contains the six bytes "ID3-a1" and a download shows which file it came
  // from.
  void add_song(const std::string& id, const std::string& owner, const std::string& title, const std::string& kind,
                const std::string& created, int favorite = 0, const std::string& metadata = R"({"bpm":120})") {
    run_sql(db(), "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
                  "metadata_json, owner_user_id, favorite, kind) VALUES (" +
                      sql_text(id) + ", 't', " + sql_text(title) + ", 'p', 'l', " + sql_text(id + ".mp3") +
                      ", 'mp3', " + sql_text(created) + ", " + sql_text(metadata) + ", " +
                      (owner.empty() ? std::string("NULL") : sql_text(owner)) + ", " + std::to_string(favorite) +
                      ", " + sql_text(kind) + ");");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next request.
    std::ofstream(music() / (id + ".mp3")) << "ID3-" << id;
  }

  static Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }

  // Declaration order matters: the server needs the root, and the clients need the server's port.
  // Destruction runs the other way round, so the server goes before its root.
  ProjectRoot root_;
  StudioProcess server_{root_};
  StudioClient anna_{server_.port()};
  StudioClient ben_{server_.port()};
  std::string anna_id_, ben_id_;
};

TEST_F(Library, ListsOnlyOwnSongsNewestFirstWithFilters) {
  // An unknown kind such as "alles" filters nothing, whereas an unreadable favorites_only is
  // refused with 422 below. The last case is empty because both filters must match and the one
  // favourite is a sound effect.
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"a2", "a3", "a1"}},
      {"?kind=song", {"a3", "a1"}},
      {"?kind=sound_effect", {"a2"}},
      {"?kind=alles", {"a2", "a3", "a1"}},
      {"?favorites_only=true", {"a2"}},
      {"?favorites_only=true&kind=song", {}},
  };
  for (const auto& c : cases) {
    const RawResponse answer = anna_.get("/api/library" + c.query);
    ASSERT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(ids_of(json_of(answer)), c.ids) << c.query;
  }
  EXPECT_EQ(ids_of(json_of(ben_.get("/api/library"))), std::vector<std::string>{"b1"});
  EXPECT_EQ(anna_.get("/api/library?favorites_only=vielleicht").status, 422);

  const Json songs = json_of(anna_.get("/api/library?kind=song"));
  // Compares the whole text, so field names, their order and the null parent_song_id are all part
  // of the contract. The unreadable metadata of a3 comes out as {}.
  EXPECT_EQ(songs[0].dump(), R"({"id":"a3","title":"Drittes","prompt":"p","lyrics":"l","audio_format":"mp3",)"
                             R"("created_at":"2026-01-02T10:00:00+01:00","metadata":{},"favorite":false,"kind":"song",)"
                             R"("parent_song_id":null,"audio_url":"/api/songs/a3/audio"})");
  EXPECT_EQ(songs[1].at("metadata").dump(), R"({"bpm":120})");
}

TEST_F(Library, RenameAndFavouriteTouchOnlyOwnSongs) {
  // Outer blanks are dropped and inner runs, tabs included, shrink to one space. PATCH and the
  // POST rename route below both answer with the changed song.
  const RawResponse renamed = anna_.send("PATCH", "/api/library/a1", R"({"title":"  Neuer \t  Titel  "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json_of(renamed).at("title"), "Neuer Titel");
  EXPECT_EQ(json_of(anna_.post("/api/library/a3/rename", R"({"title":"Zweiter Name"})")).at("title"), "Zweiter Name");

  // A song of another profile and one without an owner get the same 404 as a song that does not
  // exist. The two successful favourite changes at the end move the flag from a2 to a1, which the
  // last check of this test relies on.
  const struct {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/library/a1/rename", R"({"title":"   "})", 400, R"({"detail":"Der Songtitel darf nicht leer sein."})"},
      {"PATCH", "/api/library/b1", R"({"title":"Gestohlen"})", 404, R"({"detail":"Song nicht gefunden."})"},
      {"PATCH", "/api/library/n1", R"({"title":"Gestohlen"})", 404, R"({"detail":"Song nicht gefunden."})"},
      {"PUT", "/api/library/b1/favorite", R"({"favorite":true})", 404, R"({"detail":"Song nicht gefunden."})"},
      {"PUT", "/api/library/a1/favorite", R"({"favorite":true})", 200, R"({"id":"a1","favorite":true})"},
      {"PUT", "/api/library/a2/favorite", R"({"favorite":false})", 200, R"({"id":"a2","favorite":false})"},
  };
  for (const auto& c : cases) {
    const RawResponse answer = anna_.send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.answer) << c.path;
  }
  // An empty title is refused with 422, while the blank one above gets 400 and a readable message.
  EXPECT_EQ(anna_.send("PATCH", "/api/library/a1", R"({"title":""})").status, 422);
  // Title and flag are joined into one value, so "Bens Lied0" proves that neither the refused
  // rename nor the refused favourite reached the row.
  EXPECT_EQ(query_text(db(), "SELECT title || favorite FROM songs WHERE id = 'b1'"), "Bens Lied0");
  EXPECT_EQ(query_text(db(), "SELECT title FROM songs WHERE id = 'n1'"), "Ohne Profil");
  EXPECT_EQ(ids_of(json_of(anna_.get("/api/library?favorites_only=1"))), std::vector<std::string>{"a1"});
}

TEST_F(Library, DeleteRemovesRowsLinksAndFileButKeepsLearnedStylesAndOutsideFiles) {
  // Links a learned style to a1, so that deleting the song has a reference to clear.
  run_sql(db(), "INSERT INTO style_favorites (id, name, prompt, created_at, updated_at, owner_user_id, source_song_id) "
                "VALUES ('f1', 'Gelernt', 'p', 'x', 'x', " + sql_text(anna_id_) + ", 'a1');");
  // The album holds both songs, so that one remains in it after a1 is deleted.
  ASSERT_EQ(anna_.post("/api/albums", R"({"title":"Album","song_ids":["a1","a3"]})").status, 200);
  // A row from an old database that names a file outside the music folder.
  std::ofstream(root_.data_dir() / "wichtig.mp3") << "nicht löschen";
  run_sql(db(), "UPDATE songs SET file_name = '../wichtig.mp3' WHERE id = 'a3'");

  // A refused delete must leave the file in place too, so this is checked before the owner's
  // delete removes it.
  EXPECT_EQ(ben_.send("DELETE", "/api/library/a1").status, 404);
  EXPECT_TRUE(fs::exists(music() / "a1.mp3"));
  const RawResponse deleted = anna_.send("DELETE", "/api/library/a1");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(music() / "a1.mp3"));
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs WHERE id = 'a1'"), "0");
  // The style survives with its link cleared. IFNULL is needed because joining text with NULL
  // would make the whole value NULL.
  EXPECT_EQ(query_text(db(), "SELECT name || ':' || IFNULL(source_song_id, 'null') FROM style_favorites"), "Gelernt:null");
  const Json albums = json_of(anna_.get("/api/albums"));
  ASSERT_EQ(albums.size(), 1u);
  // The album shrinks from two songs to one instead of disappearing with its deleted member.
  EXPECT_EQ(albums[0].at("songs_count"), 1);
  EXPECT_EQ(ids_of(albums[0].at("songs")), std::vector<std::string>{"a3"});

  // Deleting a3 succeeds and removes the row, but the file it names lies above the music folder
  // and must stay. The repeated delete then finds no song.
  EXPECT_EQ(anna_.send("DELETE", "/api/library/a3").status, 200);
  EXPECT_TRUE(fs::exists(root_.data_dir() / "wichtig.mp3"));
  EXPECT_EQ(anna_.send("DELETE", "/api/library/a3").body, R"({"detail":"Song nicht gefunden."})");
}

TEST_F(Library, BulkDeleteTrimsDedupesAndSkipsForeignIds) {
  // Blank ids are dropped first, and a list with nothing left is a 400. If ids remain but none
  // belongs to Anna, the answer is 404.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      {R"({"song_ids":[""," "]})", 400, R"({"detail":"Bitte wähle mindestens einen Song aus."})"},
      {R"({"song_ids":["b1","n1","fehlt"]})", 404,
       R"({"detail":"Keine der ausgewählten Songs wurde in deiner Bibliothek gefunden."})"},
  };
  for (const auto& c : refused) {
    const RawResponse answer = anna_.post("/api/library/bulk-delete", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // The length is checked before duplicates are removed: 501 equal ids give 422, where a single
  // unknown "x" would give 404.
  Json many = Json::array();
  for (int i = 0; i < 501; ++i) many.push_back("x");
  EXPECT_EQ(anna_.post("/api/library/bulk-delete", Json{{"song_ids", many}}.dump()).status, 422);

  // " a3 " and "a3" become one id, the blank is dropped and Ben's b1 is skipped without failing
  // the request. That leaves a3 and a2, hence deleted is 2.
  const RawResponse answer = anna_.post("/api/library/bulk-delete", R"({"song_ids":[" a3 ","a3","b1","","a2"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":true,"deleted":2})");
  EXPECT_FALSE(fs::exists(music() / "a3.mp3"));
  EXPECT_FALSE(fs::exists(music() / "a2.mp3"));
  EXPECT_TRUE(fs::exists(music() / "b1.mp3"));
  // The inner query sorts the rows so that the joined list has a predictable order.
  EXPECT_EQ(query_text(db(), "SELECT group_concat(id) FROM (SELECT id FROM songs ORDER BY id)"), "a1,b1,n1");
}

TEST_F(Library, AlbumsHoldOnlyOwnSongsInTheirOrderAndServeTheirCover) {
  // Unlike bulk delete, one unusable id refuses the whole album, with the same message for a sound
  // effect (a2) and a foreign song (b1). An empty answer marks a case whose body is not compared.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      {R"({"title":"  ","song_ids":["a1"]})", 400, R"({"detail":"Bitte gib einen Albumtitel ein."})"},
      {R"({"title":"X","song_ids":[" "]})", 400, R"({"detail":"Wähle mindestens einen Song für das Album aus."})"},
      {R"({"title":"X","song_ids":["a1","a2"]})", 400,
       R"({"detail":"Die Auswahl enthält nicht verfügbare Einträge oder Soundeffekte."})"},
      {R"({"title":"X","song_ids":["a1","b1"]})", 400,
       R"({"detail":"Die Auswahl enthält nicht verfügbare Einträge oder Soundeffekte."})"},
      {R"({"title":"X","song_ids":[]})", 422, ""},
  };
  for (const auto& c : refused) {
    const RawResponse answer = anna_.post("/api/albums", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  // None of the refused requests may leave a partly created album behind.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM albums"), "0");

  // The songs keep the order of the request, not that of their dates. " a1" is trimmed and the
  // second a3 dropped, which gives a3, a1 and a count of 2.
  const RawResponse created = anna_.post("/api/albums", R"({"title":"  Mein   Album ","song_ids":["a3"," a1","a3"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const Json album = json_of(created);
  const std::string id = album.at("id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(album.at("title"), "Mein Album");
  EXPECT_EQ(album.at("songs_count"), 2);
  EXPECT_EQ(ids_of(album.at("songs")), (std::vector<std::string>{"a3", "a1"}));
  // Songs inside an album use a shorter form than the library list, without prompt, lyrics,
  // metadata or audio_url.
  EXPECT_EQ(album.at("songs")[0].dump(),
            R"({"id":"a3","title":"Drittes","audio_format":"mp3","created_at":"2026-01-02T10:00:00+01:00","kind":"song"})");
  EXPECT_TRUE(album.at("cover_url").is_null());
  EXPECT_EQ(album.at("cover_prompt"), "");
  EXPECT_EQ(query_text(db(), "SELECT owner_user_id FROM albums"), anna_id_);

  const std::string no_cover = R"({"detail":"Für dieses Album wurde noch kein Cover erstellt."})";
  EXPECT_EQ(anna_.get("/api/albums/" + id + "/cover").body, no_cover);
  // Ben gets the same words as the owner, so the answer does not tell him that the album exists.
  EXPECT_EQ(ben_.get("/api/albums/" + id + "/cover").body, no_cover);
  EXPECT_EQ(json_of(ben_.get("/api/albums")).size(), 0u);
  // No WHERE clause is needed, since this test has created exactly one album. A cover that is
  // recorded but absent on disk has its own message.
  run_sql(db(), "UPDATE albums SET cover_file_name = 'fehlt.png'");
  EXPECT_EQ(anna_.get("/api/albums/" + id + "/cover").body, R"({"detail":"Die Coverdatei wurde nicht gefunden."})");
  // The folders in the stored name are ignored: "alt/pfad/cover.bild" is served from
  // albums/covers/cover.bild.
  run_sql(db(), "UPDATE albums SET cover_file_name = 'alt/pfad/cover.bild'");
  std::ofstream(root_.data_dir() / "albums" / "covers" / "cover.bild") << "PNGDATA";
  const RawResponse cover = anna_.get("/api/albums/" + id + "/cover");
  ASSERT_EQ(cover.status, 200) << cover.body;
  EXPECT_EQ(cover.body, "PNGDATA");
  // The unfamiliar extension .bild is served as image/png, yet the download name keeps it after
  // the album title and "-Cover".
  EXPECT_EQ(cover.header("Content-Type"), "image/png");
  EXPECT_EQ(cover.header("Content-Disposition"), "attachment; filename=\"Mein Album-Cover.bild\"");
  EXPECT_EQ(json_of(anna_.get("/api/albums"))[0].at("cover_url"), "/api/albums/" + id + "/cover");

  EXPECT_EQ(ben_.send("DELETE", "/api/albums/" + id).body, R"({"detail":"Album nicht gefunden."})");
  EXPECT_EQ(anna_.send("DELETE", "/api/albums/" + id).body, R"({"ok":true})");
  // Deleting the album takes its song links and cover file with it, but leaves the songs and their
  // audio alone.
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM album_songs"), "0");
  EXPECT_FALSE(fs::exists(root_.data_dir() / "albums" / "covers" / "cover.bild"));
  EXPECT_TRUE(fs::exists(music() / "a1.mp3"));
  EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM songs WHERE id IN ('a1', 'a3')"), "2");
}

TEST_F(Library, AudioDownloadsCarrySafeNamesAndRanges) {
  // Simple titles go into a quoted filename. Quotes, semicolons, line breaks or non-ASCII
  // characters switch to the filename* form with percent-encoded UTF-8 bytes, so "ü" becomes
  // %C3%BC.
  const struct {
    std::string title;
    std::string disposition;
  } names[] = {
      {"Lied", "attachment; filename=\"Lied.mp3\""},
      {"Sag \"Hallo\"", "attachment; filename*=utf-8''Sag%20%22Hallo%22.mp3"},
      {"a; filename=evil.exe", "attachment; filename*=utf-8''a%3B%20filename%3Devil.exe.mp3"},
      {"Zeile\r\nSet-Cookie: x=1", "attachment; filename*=utf-8''Zeile%0D%0ASet-Cookie%3A%20x%3D1.mp3"},
      {"Grüße aus Köln", "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln.mp3"},
      {"Tanz 💃", "attachment; filename*=utf-8''Tanz%20%F0%9F%92%83.mp3"},
  };
  for (const auto& c : names) {
    run_sql(db(), "UPDATE songs SET title = " + sql_text(c.title) + " WHERE id = 'a1'");
    const RawResponse answer = anna_.get("/api/songs/a1/audio");
    ASSERT_EQ(answer.status, 200) << c.title;
    EXPECT_EQ(answer.header("Content-Disposition"), c.disposition) << c.title;
    // The line break in one title must arrive encoded as %0D%0A, not end the header and begin a
    // Set-Cookie line.
    EXPECT_EQ(answer.header_count("Set-Cookie"), 0u) << c.title;
    EXPECT_EQ(answer.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(answer.body, "ID3-a1");
  }

  // Both ends of a range are inclusive and count from 0: in "ID3-a1", bytes 2 to 4 are "3", "-"
  // and "a". The 6 in Content-Range is the full length.
  const RawResponse range = anna_.send("GET", "/api/songs/a1/audio", "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "3-a");
  EXPECT_EQ(range.header("Content-Range"), "bytes 2-4/6");
  EXPECT_EQ(range.header("Accept-Ranges"), "bytes");

  // Sets up a real file one level above the music folder, a link inside the folder that points to
  // it, and a missing a2.mp3. The loop below needs all three.
  std::ofstream(root_.data_dir() / "geheim.mp3") << "geheim";
  fs::create_symlink(root_.data_dir() / "geheim.mp3", music() / "link.mp3");
  fs::remove(music() / "a2.mp3");
  const struct {
    std::string file_name;
    std::string detail;
  } missing[] = {
      {"../geheim.mp3", "Audiodatei fehlt."},
      {(root_.data_dir() / "geheim.mp3").string(), "Audiodatei fehlt."},
      {"link.mp3", "Audiodatei fehlt."},
      {"a2.mp3", "Audiodatei fehlt."},
  };
  // Points a3 at each name in turn. A relative path, an absolute path and a link leading outside
  // must all look exactly like a missing file, although geheim.mp3 exists.
  for (const auto& c : missing) {
    run_sql(db(), "UPDATE songs SET file_name = " + sql_text(c.file_name) + " WHERE id = 'a3'");
    const RawResponse answer = anna_.get("/api/songs/a3/audio");
    EXPECT_EQ(answer.status, 404) << c.file_name;
    EXPECT_EQ(answer.body, R"({"detail":")" + c.detail + R"("})") << c.file_name;
  }
  // A folder in the stored name is dropped, so a3 now serves a1.mp3 from the music folder itself,
  // although "ordner" was never created.
  run_sql(db(), "UPDATE songs SET file_name = 'ordner/a1.mp3' WHERE id = 'a3'");
  EXPECT_EQ(anna_.get("/api/songs/a3/audio").body, "ID3-a1");
  // Downloads follow the same ownership rule as the list: Ben cannot fetch Anna's song, and a song
  // without an owner is not available to her either.
  EXPECT_EQ(ben_.get("/api/songs/a1/audio").body, R"({"detail":"Song nicht gefunden."})");
  EXPECT_EQ(anna_.get("/api/songs/n1/audio").status, 404);
}

}  // namespace
}  // namespace studio::testing
