/*
 * Stores each profile's named music styles and answers the HTTP routes that list, save, change,
 * delete and learn them. Input from a request body is trimmed and checked first, while learning
 * builds the same input from a stored song; both then reach the shared save step, which updates
 * the favourite of that name or adds a new one. Checks and writes of one request run inside a
 * single with_db call, so an exception thrown there carries the error answer out. Every SQL
 * statement is bound to the current profile, which makes another profile's favourite look like a
 * missing one.
 */
#include "favorites/style_favorites.h"

#include "auth/ownership.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/text.h"
#include "http/router.h"
#include "http/validate.h"
#include "library/library.h"
#include "style/catalogue.h"
#include "style/presets.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view EMPTY_FAVORITE_TEXT = "Name und Musikstil dürfen nicht leer sein.";
constexpr std::string_view LIMIT_REACHED_TEXT =
    "Du kannst höchstens fünf eigene Musikstile speichern. Lösche zuerst einen gespeicherten Stil.";
constexpr std::string_view FAVORITE_NOT_FOUND_TEXT = "Gespeicherter Musikstil nicht gefunden.";
constexpr std::string_view NAME_TAKEN_TEXT = "Ein Favorit mit diesem Namen existiert bereits.";
constexpr std::string_view SOUND_EFFECT_TEXT = "Aus einem Soundeffekt kann kein Musikstil-Lernprofil erstellt werden.";
constexpr std::string_view NO_STYLE_TEXT = "Für diesen Song ist keine Stilbeschreibung gespeichert.";
// Counts toward the name limit, since learned_favorite_name cuts after adding it.
constexpr std::string_view LEARNED_NAME_PREFIX = "Lernprofil – ";
// Goes into the answer of the learn route only and is not stored with the favourite.
constexpr std::string_view LEARNING_MODE = "prompt_and_audio_reference";

constexpr std::size_t MAX_PROMPT_CHARS = 512;
constexpr std::size_t MAX_PRESET_CHARS = 80;

// The JSON builders below read these columns by name, so a column removed here breaks them at run
// time.
constexpr std::string_view FAVORITE_COLUMNS = "id, name, prompt, style_preset, created_at, updated_at, source_song_id";

// Appended to the WHERE clause of the statements here. The INSERT has none and sets owner_user_id
// itself.
const std::string OWNED = std::string(OWNED_BY_CURRENT_PROFILE);

struct FavoriteInput {
  std::string name;
  std::string prompt;
  std::string style_preset;
};

// Reads and trims a create or update body; 422 for broken fields, 400 when name or prompt is blank.
FavoriteInput read_favorite(const Request& request) {
  // The minimum of one character is tested on the raw text, so a name of three spaces passes here
  // and fails only the blank check after trimming, with 400 instead of 422.
  BodyReader body(request);
  FavoriteInput input{body.text("name", {.min = 1, .max = MAX_FAVORITE_NAME_CHARS}),
                      body.text("prompt", {.min = 1, .max = MAX_PROMPT_CHARS}),
                      body.text("style_preset", {.max = MAX_PRESET_CHARS, .fallback = ""})};
  body.finish();
  input.name = trim(input.name);
  input.prompt = trim(input.prompt);
  input.style_preset = trim(input.style_preset);
  if (input.name.empty() || input.prompt.empty()) throw bad_request(std::string(EMPTY_FAVORITE_TEXT));
  return input;
}

// The answer of create and update: the favourite without its song link.
Json saved_favorite(const Row& row) {
  return Json{{"id", row.text("id")},
              {"name", row.text("name")},
              {"prompt", row.text("prompt")},
              {"style_preset", row.text("style_preset")},
              {"created_at", row.text("created_at")},
              {"updated_at", row.text("updated_at")}};
}

// A favourite without a song gives an explicit JSON null, so the key is present either way.
Json source_song_of(const Row& row) {
  const auto song = row.optional_text("source_song_id");
  return song ? Json(*song) : Json(nullptr);
}

Json listed_favorite(const Row& row) {
  Json favorite = saved_favorite(row);
  favorite["source_song_id"] = source_song_of(row);
  return favorite;
}

// Serves as the existence check before a change and as the read back after a write, so answers
// show what the database holds.
Row owned_favorite(Db& db, std::string_view favorite_id) {
  auto row = find_owned_row(db, OwnedTable::style_favorites, favorite_id, FAVORITE_COLUMNS);
  if (!row) throw not_found(std::string(FAVORITE_NOT_FOUND_TEXT));
  return *std::move(row);
}

// The current profile's favourite called `name` (the column compares without regard to ASCII case),
// other than `except_id`.
std::optional<Row> favorite_named(Db& db, const std::string& name, const std::string& except_id = "") {
  // The default empty `except_id` excludes no favourite with a real id, so one query serves both
  // saving and renaming.
  return db.query_one("SELECT id FROM style_favorites WHERE name = ? AND id != ? AND " + OWNED, {name, except_id});
}

// Saves `input` under its name inside the caller's write transaction: the favourite of that name
// is updated (keeping its id, creation time and, unless `source_song_id` is given, its song link),
// otherwise a new one is added while the profile has fewer than five.
Row save_by_name(Db& db, const FavoriteInput& input, const std::optional<std::string>& source_song_id) {
  // One timestamp for both columns: a new favourite starts with equal creation and update times.
  const std::string now = now_iso();
  // The name is looked up before the limit is counted, so a profile that already has five
  // favourites can still overwrite one of them.
  if (const auto existing = favorite_named(db, input.name)) {
    const std::string id = existing->text("id");
    // The name is not among the updated columns: saving "rock" over "Rock" keeps the stored
    // spelling "Rock".
    std::string sql = "UPDATE style_favorites SET prompt = ?, style_preset = ?, updated_at = ?";
    DbParams params{input.prompt, input.style_preset, now};
    if (source_song_id) {
      sql += ", source_song_id = ?";
      params.emplace_back(*source_song_id);
    }
    // The id must be added last, because its placeholder in the WHERE clause follows the optional
    // song column.
    params.emplace_back(id);
    db.execute(sql + " WHERE id = ? AND " + OWNED, params);
    return owned_favorite(db, id);
  }
  // COUNT(*) yields a row even for an empty table, so the result is dereferenced without a check.
  const auto count = db.query_one("SELECT COUNT(*) AS n FROM style_favorites WHERE " + OWNED)->integer("n");
  if (count >= static_cast<std::int64_t>(MAX_STYLE_FAVORITES)) throw conflict(std::string(LIMIT_REACHED_TEXT));
  const std::string id = new_id();
  db.execute("INSERT INTO style_favorites (id, name, prompt, style_preset, created_at, updated_at, owner_user_id, "
             "source_song_id) VALUES (?, ?, ?, ?, ?, ?, current_user_id(), ?)",
             {id, input.name, input.prompt, input.style_preset, now, now, source_song_id});
  return owned_favorite(db, id);
}

Response list_favorites(const Config& config, const Request& request) {
  Db db = Db::read(config.db_path, request.context);
  Json favorites = Json::array();
  // The most recently changed favourite comes first; equal times are ordered by name without
  // regard to ASCII case.
  for (const Row& row : db.query("SELECT " + std::string(FAVORITE_COLUMNS) + " FROM style_favorites WHERE " + OWNED +
                                 " ORDER BY updated_at DESC, name COLLATE NOCASE")) {
    favorites.push_back(listed_favorite(row));
  }
  return Response::json(favorites);
}

// Posting a name that exists overwrites that favourite, whereas update_favorite refuses a name
// held by another one. Passing no song leaves an existing song link as it is.
Response save_favorite(const Config& config, const Request& request) {
  const FavoriteInput input = read_favorite(request);
  const Row saved = with_db(config.db_path, request.context,
                            [&](Db& db) { return save_by_name(db, input, std::nullopt); });
  return Response::json(saved_favorite(saved));
}

Response update_favorite(const Config& config, const Request& request) {
  const FavoriteInput input = read_favorite(request);
  const std::string& favorite_id = request.path_param("favorite_id");
  const Row saved = with_db(config.db_path, request.context, [&](Db& db) {
    // The row is not needed, only the exception: an unknown id answers not found before the name
    // is compared.
    owned_favorite(db, favorite_id);
    // Leaving out the favourite's own id allows it to keep its name or change just the case, such
    // as "rock" to "Rock".
    if (favorite_named(db, input.name, favorite_id)) throw conflict(std::string(NAME_TAKEN_TEXT));
    db.execute("UPDATE style_favorites SET name = ?, prompt = ?, style_preset = ?, updated_at = ? WHERE id = ? AND " +
                   OWNED,
               {input.name, input.prompt, input.style_preset, now_iso(), favorite_id});
    return owned_favorite(db, favorite_id);
  });
  return Response::json(saved_favorite(saved));
}

Response delete_favorite(const Config& config, const Request& request) {
  with_db(config.db_path, request.context, [&](Db& db) {
    // The number of deleted rows replaces a lookup beforehand: zero means that the id is unknown
    // or belongs to another profile.
    if (db.execute("DELETE FROM style_favorites WHERE id = ? AND " + OWNED, {request.path_param("favorite_id")}) == 0) {
      throw not_found(std::string(FAVORITE_NOT_FOUND_TEXT));
    }
  });
  return Response::json(Json{{"ok", true}});
}

// Learning the same song again yields the same name while its title is unchanged, so save_by_name
// refreshes the earlier profile instead of using up another of the five places. Two songs with
// equal titles share one profile for the same reason, and its link moves to the song learned last.
Response learn_song_style(const Config& config, const Request& request) {
  const std::string& song_id = request.path_param("song_id");
  const Row learned = with_db(config.db_path, request.context, [&](Db& db) {
    const auto song = find_owned_row(db, OwnedTable::songs, song_id, "title, prompt, kind");
    if (!song) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
    if (song->text("kind") == "sound_effect") throw bad_request(std::string(SOUND_EFFECT_TEXT));
    FavoriteInput input;
    input.prompt = trim(song->text("prompt"));
    if (input.prompt.empty()) throw bad_request(std::string(NO_STYLE_TEXT));
    // May stay empty when the prompt matches no style key; the favourite is saved all the same.
    input.style_preset = learned_style_preset(input.prompt);
    input.name = learned_favorite_name(song->text("title"));
    return save_by_name(db, input, song_id);
  });
  return Response::json(Json{{"id", learned.text("id")},
                             {"name", learned.text("name")},
                             {"prompt", learned.text("prompt")},
                             {"style_preset", learned.text("style_preset")},
                             {"source_song_id", source_song_of(learned)},
                             {"created_at", learned.text("created_at")},
                             {"updated_at", learned.text("updated_at")},
                             {"learning_mode", LEARNING_MODE}});
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Makes the first letter of each run upper case and the rest lower case: "HIP-hop" becomes
// "Hip-Hop". Digits and punctuation end a run, so "80s pop" becomes "80S Pop".
std::string capitalize_letter_runs(std::string_view text) {
  std::string out(text);
  bool in_run = false;
  for (char& c : out) {
    const bool non_ascii = static_cast<unsigned char>(c) >= 0x80;
    if (is_ascii_letter(c)) {
      // Enough for a known letter, since ASCII places the capitals before the small letters.
      const bool upper = c <= 'Z';
      if (!in_run && !upper) c = static_cast<char>(c - 'a' + 'A');
      if (in_run && upper) c = static_cast<char>(c - 'A' + 'a');
    }
    // Bytes of a multi-byte UTF-8 character are left unchanged but continue the run, so "größe"
    // becomes "Größe" and not "GrößE". A word starting with an umlaut therefore keeps its small
    // letters: "über" stays "über".
    in_run = is_ascii_letter(c) || non_ascii;
  }
  return out;
}

// Prefers the preset's own name for the resolved key; a key without a preset is capitalised to
// serve as the name.
std::string learned_style_preset(std::string_view prompt) {
  const std::string key = resolve_style_key(prompt);
  if (key.empty()) return "";
  if (const std::string_view preset = preset_name_for_key(key); !preset.empty()) return std::string(preset);
  return capitalize_letter_runs(key);
}

// The cut comes last, so a long title loses its end and the prefix survives. The prefix takes 13
// code points of the limit, though more bytes because of its dash.
std::string learned_favorite_name(std::string_view title) {
  return cut_code_points(std::string(LEARNED_NAME_PREFIX) + trim(title), MAX_FAVORITE_NAME_CHARS);
}

void register_style_favorite_routes(Router& router, const Config& config) {
  // The handlers copy this pointer, not the configuration, so `config` must outlive the router.
  const Config* c = &config;
  router.get("/api/style-favorites", [c](Request& r) { return list_favorites(*c, r); });
  router.post("/api/style-favorites", [c](Request& r) { return save_favorite(*c, r); });
  router.put("/api/style-favorites/{favorite_id}", [c](Request& r) { return update_favorite(*c, r); });
  router.del("/api/style-favorites/{favorite_id}", [c](Request& r) { return delete_favorite(*c, r); });
  router.post("/api/library/{song_id}/learn", [c](Request& r) { return learn_song_style(*c, r); });
}

}  // namespace studio
