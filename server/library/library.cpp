/*
 * Answers the requests for a profile's songs, sound effects and albums. The handlers that change
 * data read and check any body first, then run their SQL in one with_db scope, and touch files
 * only after it has returned. Songs and albums are filtered by OWNED_BY_CURRENT_PROFILE or looked
 * up through find_owned_row, so a foreign id looks like a missing one. The statements on
 * album_songs carry no owner filter of their own for the link and rely on a check made before
 * them. Full song and album JSON comes from song_to_dict and album_payload, which keeps its form
 * equal across the handlers.
 */
#include "library/library.h"

#include "auth/ownership.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/json_input.h"
#include "core/text.h"
#include "http/file_answer.h"
#include "http/validate.h"
#include "library/stored_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>
#include <variant>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view EMPTY_TITLE_TEXT = "Der Songtitel darf nicht leer sein.";
constexpr std::string_view NO_SONG_SELECTED_TEXT = "Bitte wähle mindestens einen Song aus.";
constexpr std::string_view NONE_OWNED_TEXT = "Keine der ausgewählten Songs wurde in deiner Bibliothek gefunden.";
constexpr std::string_view AUDIO_MISSING_TEXT = "Audiodatei fehlt.";
constexpr std::string_view EMPTY_ALBUM_TITLE_TEXT = "Bitte gib einen Albumtitel ein.";
constexpr std::string_view NO_ALBUM_SONG_TEXT = "Wähle mindestens einen Song für das Album aus.";
constexpr std::string_view UNAVAILABLE_SELECTION_TEXT = "Die Auswahl enthält nicht verfügbare Einträge oder Soundeffekte.";
constexpr std::string_view NO_COVER_TEXT = "Für dieses Album wurde noch kein Cover erstellt.";
constexpr std::string_view COVER_FILE_MISSING_TEXT = "Die Coverdatei wurde nicht gefunden.";

constexpr std::size_t MAX_TITLE_CHARS = 120;
// Bounds the SQL as well: clean_ids() can only shorten a list, so placeholders() writes at most
// 500 question marks for a selection.
constexpr std::size_t MAX_SELECTED_IDS = 500;

// Only the marks enter the SQL text, while the ids are bound as parameters: a count of 3 gives "?,
// ?, ?". The count has to equal the number of ids bound in its place.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

DbParams as_params(const std::vector<std::string>& ids) { return DbParams(ids.begin(), ids.end()); }


// Unlinks `song_ids` (owned, already checked) from style favourites and albums and deletes their
// rows; returns their file names for removal after the commit.
std::vector<std::string> delete_song_rows(Db& db, const std::vector<std::string>& song_ids) {
  std::vector<std::string> files;
  const std::string in = "(" + placeholders(song_ids.size()) + ")";
  // The names are read first, since the DELETE at the end takes the rows that hold them.
  for (const Row& row : db.query("SELECT file_name FROM songs WHERE id IN " + in + " AND " +
                                     std::string(OWNED_BY_CURRENT_PROFILE), as_params(song_ids))) {
    files.push_back(row.text("file_name"));
  }
  // A style favourite outlives its source song: its link is emptied and the row itself stays.
  db.execute("UPDATE style_favorites SET source_song_id = NULL WHERE source_song_id IN " + in + " AND " +
                 std::string(OWNED_BY_CURRENT_PROFILE), as_params(song_ids));
  // Without an owner filter this would also unlink songs of another profile, which is why the ids
  // must be checked beforehand. It runs before the songs go, so that no link is left pointing at a
  // deleted row.
  db.execute("DELETE FROM album_songs WHERE song_id IN " + in, as_params(song_ids));
  db.execute("DELETE FROM songs WHERE id IN " + in + " AND " + std::string(OWNED_BY_CURRENT_PROFILE), as_params(song_ids));
  return files;
}

std::string read_title(const Request& request) {
  BodyReader body(request);
  std::string title = body.text("title", {.min = 1, .max = MAX_TITLE_CHARS});
  body.finish();
  return title;
}

// Leaves finish() to the caller, because create_album() reads a title from the same body too.
std::vector<std::string> read_ids(BodyReader& body) {
  return body.text_list("song_ids", {.min = 1, .max = MAX_SELECTED_IDS});
}

Response library_list(const Config& config, const Request& request) {
  const bool favorites_only = boolean_parameter(request.query_value("favorites_only"), "query", "favorites_only", false);
  const std::string* kind = request.query_value("kind");
  std::string sql = "SELECT " + std::string(SONG_COLUMNS) + " FROM songs WHERE " + std::string(OWNED_BY_CURRENT_PROFILE);
  DbParams params;
  if (favorites_only) sql += " AND favorite = 1";
  // Any other kind is ignored rather than refused, so "?kind=foo" lists songs and sound effects
  // together. The mark and its parameter are added side by side to keep them in step.
  if (kind && (*kind == "song" || *kind == "sound_effect")) {
    sql += " AND kind = ?";
    params.emplace_back(*kind);
  }
  sql += " ORDER BY created_at DESC";
  // A whole library is tens of MB of JSON: written row by row, never held as one tree.
  JsonArrayAnswer songs;
  Db db = Db::read(config.db_path, request.context);
  db.each(sql, params, [&songs](const Row& row) { songs.add(song_to_dict(row)); });
  return songs.finish();
}

Response set_favorite(const Config& config, const Request& request) {
  BodyReader body(request);
  const bool favorite = body.boolean("favorite");
  body.finish();
  const std::string& song_id = request.path_param("song_id");
  with_db(config.db_path, request.context, [&](Db& db) {
    const auto changed = db.execute(
        "UPDATE songs SET favorite = ? WHERE id = ? AND " + std::string(OWNED_BY_CURRENT_PROFILE), {favorite, song_id});
    if (changed == 0) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
  });
  return Response::json(Json{{"id", song_id}, {"favorite", favorite}});
}

Response update_song_title(const Config& config, const Request& request) {
  const std::string title = collapse_whitespace(read_title(request));
  // The length limits apply to the text as sent, this check to the collapsed one: a title of
  // nothing but spaces can meet the minimum of 1 and still end up empty.
  if (title.empty()) throw bad_request(std::string(EMPTY_TITLE_TEXT));
  const std::string& song_id = request.path_param("song_id");
  const Json song = with_db(config.db_path, request.context, [&](Db& db) {
    const auto changed = db.execute(
        "UPDATE songs SET title = ? WHERE id = ? AND " + std::string(OWNED_BY_CURRENT_PROFILE), {title, song_id});
    if (changed != 1) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
    // The result is dereferenced unchecked because the UPDATE has just matched this id for the
    // same profile in the same scope. Reading the row back gives the client the stored state.
    return song_to_dict(*find_owned_row(db, OwnedTable::songs, song_id, SONG_COLUMNS));
  });
  return Response::json(song);
}

Response delete_song(const Config& config, const Request& request) {
  const std::string& song_id = request.path_param("song_id");
  const auto files = with_db(config.db_path, request.context, [&](Db& db) {
    // This check is what delete_song_rows() relies on for its unfiltered album_songs statement.
    if (!find_owned_row(db, OwnedTable::songs, song_id, "id")) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
    return delete_song_rows(db, {song_id});
  });
  // Reached only when with_db() returned normally, so a failed deletion leaves the row and its
  // audio together. The result is ignored: a file that was already gone does not turn the answer
  // into an error.
  for (const std::string& file : files) remove_stored_file(config.music_dir, file);
  return Response::json(Json{{"ok", true}});
}

Response bulk_delete_songs(const Config& config, const Request& request) {
  BodyReader body(request);
  const auto raw_ids = read_ids(body);
  body.finish();
  // Cleaning comes before the emptiness check, since a list such as ["", " "] meets the minimum of
  // one entry but names no song.
  const auto ids = clean_ids(raw_ids);
  if (ids.empty()) throw bad_request(std::string(NO_SONG_SELECTED_TEXT));
  const auto [deleted, files] = with_db(config.db_path, request.context, [&](Db& db) {
    std::vector<std::string> owned;
    // Narrows the selection to what the profile owns; foreign and unknown ids drop out silently.
    // With "a", " a " and "b" sent and only a owned, clean_ids() leaves a and b, this query leaves
    // a, and the answer reports 1 deleted.
    for (const Row& row : db.query("SELECT id FROM songs WHERE id IN (" + placeholders(ids.size()) + ") AND " +
                                       std::string(OWNED_BY_CURRENT_PROFILE), as_params(ids))) {
      owned.push_back(row.text("id"));
    }
    // Fails only when nothing at all is left; a partly valid selection goes through.
    if (owned.empty()) throw not_found(std::string(NONE_OWNED_TEXT));
    return std::pair{owned.size(), delete_song_rows(db, owned)};
  });
  for (const std::string& file : files) remove_stored_file(config.music_dir, file);
  return Response::json(Json{{"ok", true}, {"deleted", deleted}});
}

Response song_audio(const Config& config, const Request& request) {
  Db db = Db::read(config.db_path, request.context);
  const auto song = find_owned_row(db, OwnedTable::songs, request.path_param("song_id"), "title, file_name, audio_format");
  if (!song) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
  // The row may exist while its file does not, which gets a 404 text of its own.
  const auto file = stored_file_in(config.music_dir, song->text("file_name"));
  if (!file) throw not_found(std::string(AUDIO_MISSING_TEXT));
  Response response = file_answer(*file, AUDIO_MISSING_TEXT);
  // The download is named after the song's current title, not the stored file, so a rename shows
  // in the next download without touching the disk.
  response.headers.set("Content-Disposition",
                       attachment_disposition(song->text("title") + "." + song->text("audio_format")));
  return response;
}

Response list_albums(const Config& config, const Request& request) {
  Db db = Db::read(config.db_path, request.context);
  Json albums = Json::array();
  for (const Row& row : db.query("SELECT id FROM albums WHERE " + std::string(OWNED_BY_CURRENT_PROFILE) +
                                 " ORDER BY created_at DESC")) {
    // The outer query fetches ids only; album_payload() looks up each album again with its songs,
    // so the list holds the same form as a single album, at the price of further queries per
    // album.
    albums.push_back(album_payload(db, row.text("id")));
  }
  return Response::json(albums);
}

Response create_album(const Config& config, const Request& request) {
  BodyReader body(request);
  const std::string raw_title = body.text("title", {.min = 1, .max = MAX_TITLE_CHARS});
  const auto raw_ids = read_ids(body);
  body.finish();
  const std::string title = collapse_whitespace(raw_title);
  if (title.empty()) throw bad_request(std::string(EMPTY_ALBUM_TITLE_TEXT));
  const auto ids = clean_ids(raw_ids);
  if (ids.empty()) throw bad_request(std::string(NO_ALBUM_SONG_TEXT));
  const Json album = with_db(config.db_path, request.context, [&](Db& db) {
    // The count is compared with the number of ids, which works only because clean_ids() removed
    // repeats: ["a", "a"] would match one row against two ids. One foreign id, unknown id or sound
    // effect makes the count fall short and refuses the whole album, unlike the bulk deletion,
    // which skips such ids.
    const auto usable = db.query_one("SELECT COUNT(*) AS n FROM songs WHERE id IN (" + placeholders(ids.size()) +
                                         ") AND kind != 'sound_effect' AND " + std::string(OWNED_BY_CURRENT_PROFILE),
                                     as_params(ids));
    if (static_cast<std::size_t>(usable->integer("n")) != ids.size()) {
      throw bad_request(std::string(UNAVAILABLE_SELECTION_TEXT));
    }
    const std::string album_id = new_id();
    // The owner comes from the SQL function current_user_id(), not from the request body.
    // album_payload() below finds the album only if it belongs to the current profile.
    db.execute("INSERT INTO albums (id, title, created_at, cover_file_name, cover_prompt, owner_user_id) "
               "VALUES (?, ?, ?, NULL, '', current_user_id())",
               {album_id, title, now_iso()});
    // The positions follow the order in which the client sent the ids, starting at 0;
    // album_payload() sorts by them.
    for (std::size_t position = 0; position < ids.size(); ++position) {
      db.execute("INSERT INTO album_songs (album_id, song_id, position) VALUES (?, ?, ?)",
                 {album_id, ids[position], position});
    }
    // Built inside the same scope, so that it reads the rows just inserted.
    return album_payload(db, album_id);
  });
  return Response::json(album);
}

Response delete_album(const Config& config, const Request& request) {
  const std::string& album_id = request.path_param("album_id");
  const auto cover = with_db(config.db_path, request.context, [&](Db& db) {
    // Fetched before the deletion for two reasons: it proves ownership for the unfiltered
    // album_songs statement, and it holds the cover's file name, which is gone with the row.
    const auto album = album_owned_row(db, album_id);
    if (!album) throw not_found(std::string(ALBUM_NOT_FOUND_TEXT));
    db.execute("DELETE FROM album_songs WHERE album_id = ?", {album_id});
    db.execute("DELETE FROM albums WHERE id = ? AND " + std::string(OWNED_BY_CURRENT_PROFILE), {album_id});
    return album->optional_text("cover_file_name");
  });
  // The songs of the album stay; only its links, its row and this cover file go. NULL and "" both
  // mean that there is no cover.
  if (cover && !cover->empty()) remove_stored_file(config.album_cover_dir, *cover);
  return Response::json(Json{{"ok", true}});
}

Response album_cover(const Config& config, const Request& request) {
  Db db = Db::read(config.db_path, request.context);
  const auto album = album_owned_row(db, request.path_param("album_id"));
  // An unknown or foreign album falls through to the same 404 as an album without a cover.
  const auto cover_name = album ? album->optional_text("cover_file_name") : std::nullopt;
  if (!cover_name || cover_name->empty()) throw not_found(std::string(NO_COVER_TEXT));
  const auto file = stored_file_in(config.album_cover_dir, *cover_name);
  if (!file) throw not_found(std::string(COVER_FILE_MISSING_TEXT));
  Response response = file_answer(*file, COVER_FILE_MISSING_TEXT);
  // Taken from the stored name, dot included: title "Mix" and "x.jpg" give "Mix-Cover.jpg", and a
  // name without an extension gives just "Mix-Cover".
  const std::string extension = file->extension().string();
  // A file whose type is not recognised is announced as PNG instead of as plain bytes.
  if (media_type_for(*file) == "application/octet-stream") response.content_type = "image/png";
  response.headers.set("Content-Disposition", attachment_disposition(album->text("title") + "-Cover" + extension));
  return response;
}

}  // namespace

Json song_to_dict(const Row& song) {
  // Metadata that does not parse, or parses to something other than an object such as "[1, 2]", is
  // answered as {}. Clients can therefore count on an object, and one bad row does not fail the
  // whole list.
  Json metadata = Json::object();
  if (auto parsed = parse_json_input(song.text("metadata_json")); std::holds_alternative<Json>(parsed)) {
    if (std::get<Json>(parsed).is_object()) metadata = std::move(std::get<Json>(parsed));
  }
  const std::string id = song.text("id");
  // The file name stays out of the answer; clients get the audio route instead. A new key that
  // reads another column needs that column in SONG_COLUMNS as well.
  return Json{{"id", id},
              {"title", song.text("title")},
              {"prompt", song.text("prompt")},
              {"lyrics", song.text("lyrics")},
              {"audio_format", song.text("audio_format")},
              {"created_at", song.text("created_at")},
              {"metadata", std::move(metadata)},
              {"favorite", song.integer("favorite") != 0},
              {"kind", song.text("kind")},
              {"parent_song_id", song.optional_text("parent_song_id") ? Json(*song.optional_text("parent_song_id")) : Json(nullptr)},
              {"audio_url", "/api/songs/" + id + "/audio"}};
}

std::optional<Row> album_owned_row(Db& db, std::string_view album_id) {
  return find_owned_row(db, OwnedTable::albums, album_id, "id, title, created_at, cover_file_name, cover_prompt");
}

Json album_payload(Db& db, std::string_view album_id) {
  const auto album = album_owned_row(db, album_id);
  if (!album) throw not_found(std::string(ALBUM_NOT_FOUND_TEXT));
  Json songs = Json::array();
  // The "s." is glued straight to the ownership condition, so that condition has to begin with a
  // column name. The join drops links whose song is missing, and equal positions fall back to the
  // order of rowid.
  for (const Row& row : db.query("SELECT s.id, s.title, s.audio_format, s.created_at, s.kind FROM album_songs AS l "
                                 "JOIN songs AS s ON s.id = l.song_id WHERE l.album_id = ? AND s." +
                                     std::string(OWNED_BY_CURRENT_PROFILE) + " ORDER BY l.position, l.rowid",
                                 {album_id})) {
    songs.push_back(Json{{"id", row.text("id")},
                         {"title", row.text("title")},
                         {"audio_format", row.text("audio_format")},
                         {"created_at", row.text("created_at")},
                         {"kind", row.text("kind")}});
  }
  const std::string id = album->text("id");
  const auto cover = album->optional_text("cover_file_name");
  const auto prompt = album->optional_text("cover_prompt");
  // Read while songs still holds its entries, since the answer below moves them out.
  const std::size_t count = songs.size();
  return Json{{"id", id},
              {"title", album->text("title")},
              {"created_at", album->text("created_at")},
              {"songs_count", count},
              {"songs", std::move(songs)},
              {"cover_url", cover && !cover->empty() ? Json("/api/albums/" + id + "/cover") : Json(nullptr)},
              {"cover_prompt", prompt.value_or("")}};
}

std::vector<std::string> clean_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = trim(raw);
    // An empty id stops at the first test and never enters the set. insert() copies the id, so
    // moving it into the result afterwards leaves the set intact: [" a", "b", "a", ""] gives a, b.
    if (!id.empty() && seen.insert(id).second) result.push_back(std::move(id));
  }
  return result;
}

// The handlers keep a pointer to the configuration, not a copy, so it has to outlive the router.
void register_library_routes(Router& router, const Config& config) {
  const Config* c = &config;
  router.get("/api/library", [c](Request& r) { return library_list(*c, r); });
  router.put("/api/library/{song_id}/favorite", [c](Request& r) { return set_favorite(*c, r); });
  router.patch("/api/library/{song_id}", [c](Request& r) { return update_song_title(*c, r); });
  // Renaming by POST runs the same handler as the PATCH above; a change to one changes both.
  router.post("/api/library/{song_id}/rename", [c](Request& r) { return update_song_title(*c, r); });
  router.del("/api/library/{song_id}", [c](Request& r) { return delete_song(*c, r); });
  router.post("/api/library/bulk-delete", [c](Request& r) { return bulk_delete_songs(*c, r); });
  router.get("/api/songs/{song_id}/audio", [c](Request& r) { return song_audio(*c, r); });
  router.get("/api/albums", [c](Request& r) { return list_albums(*c, r); });
  router.post("/api/albums", [c](Request& r) { return create_album(*c, r); });
  router.del("/api/albums/{album_id}", [c](Request& r) { return delete_album(*c, r); });
  router.get("/api/albums/{album_id}/cover", [c](Request& r) { return album_cover(*c, r); });
}

}  // namespace studio
