/*
 * Answers three POST requests that each turn a stored song into a new one: a mix with volume, tone
 * and reverb settings, a remaster, or the song with a sound effect inserted. The handlers look up
 * the source rows and files, extend a copy of the source's metadata and pass derive_song a
 * callback that renders the audio. derive_song runs that callback, then inserts the new row, then
 * publishes the file, and this order must stay. The source's own row and metadata are not changed.
 */
#include "audio/audio_routes.h"

#include "audio/render.h"
#include "auth/ownership.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/json_input.h"
#include "http/validate.h"
#include "library/library.h"
#include "library/stored_file.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <system_error>
#include <variant>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view AUDIO_MISSING_TEXT = "Audiodatei fehlt.";
constexpr std::string_view EFFECT_AS_MIX_SOURCE_TEXT = "Soundeffekte können nicht als Hauptsong gemischt werden.";
constexpr std::string_view EFFECT_AS_REMASTER_SOURCE_TEXT = "Soundeffekte können nicht als Song remastert werden.";
constexpr std::string_view TARGET_NOT_FOUND_TEXT = "Zielsong nicht gefunden.";
constexpr std::string_view EFFECT_NOT_FOUND_TEXT = "Soundeffekt nicht gefunden.";
constexpr std::string_view A_FILE_MISSING_TEXT = "Eine der Audiodateien fehlt.";
// The rows read through owned_song hold just these columns, so a further field that derive_song is
// to copy must be added here as well.
constexpr std::string_view SOURCE_COLUMNS =
    "id, task_id, title, prompt, lyrics, file_name, audio_format, metadata_json, kind, owner_user_id";

struct Source {
  Row row;
  fs::path file;
};

// Falls back to an empty object when the column does not parse or holds something else, such as
// "[1,2]" or "null", so callers can assign keys without checking the type.
Json metadata_of(const Row& row) {
  if (auto parsed = parse_json_input(row.text("metadata_json")); std::holds_alternative<Json>(parsed)) {
    if (std::get<Json>(parsed).is_object()) return std::get<Json>(parsed);
  }
  return Json::object();
}

// The connection lives for this one lookup and is not held while audio renders. An empty result is
// left to the caller, which picks the matching 404 text.
std::optional<Row> owned_song(const Config& config, const Request& request, std::string_view song_id) {
  Db db = Db::read(config.db_path, request.context);
  return find_owned_row(db, OwnedTable::songs, song_id, SOURCE_COLUMNS);
}

// The owned main song that the mixing desk or the remaster start from.
Source main_song_source(const Config& config, const Request& request, std::string_view effect_refusal) {
  auto row = owned_song(config, request, request.path_param("song_id"));
  if (!row) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
  // Checked before the file, so a sound effect gets this refusal even if its audio is missing too.
  if (row->text("kind") == "sound_effect") throw bad_request(std::string(effect_refusal));
  auto file = stored_file_in(config.music_dir, row->text("file_name"));
  if (!file) throw not_found(std::string(AUDIO_MISSING_TEXT));
  return {std::move(*row), std::move(*file)};
}

// Renders into "<new id>.<format of the source>" in the music folder and stores the derived row;
// the file keeps a hidden name until the row is committed. A failed render leaves neither a file
// nor a row; its text is the 502 detail.
Response derive_song(const Config& config, const Request& request, const Row& source, const std::string& title_suffix,
                     Json metadata, const std::function<void(const fs::path&, const std::string&)>& render_into) {
  const std::string song_id = new_id();
  const std::string format = source.text("audio_format");
  // Stays unpublished on each early exit below, whether the render or the insert throws.
  PendingFile output(config.music_dir, song_id + "." + format);
  const std::string& file_name = output.final_name();
  try {
    render_into(output.path(), format);
  } catch (const RenderError& error) {
    // Only a RenderError becomes a 502; other exceptions pass through unchanged.
    throw bad_gateway(error.what());
  }
  // Replaces an inherited value: the mix of a remaster names the remaster, not the song before it.
  // Other inherited entries stay.
  metadata["derived_from"] = source.text("id");
  const Json song = with_db(config.db_path, request.context, [&](Db& db) {
    // Suffixes add up over generations: "Lied" mixed and then remastered becomes "Lied – Mix –
    // Remaster". The replace handler keeps invalid UTF-8 in the metadata from making dump throw.
    db.execute("INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
               "metadata_json, owner_user_id, favorite, kind, parent_song_id) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'song', ?)",
               {song_id, source.text("task_id"), source.text("title") + title_suffix, source.text("prompt"),
                source.text("lyrics"), file_name, format, now_iso(),
                metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                source.optional_text("owner_user_id"), source.text("id")});
    // The dereference relies on the insert just above having stored this id.
    return song_to_dict(*db.query_one("SELECT " + std::string(SONG_COLUMNS) + " FROM songs WHERE id = ?", {song_id}));
  });
  output.publish();
  return Response::json(song);
}

Response mix_song(const Config& config, const Request& request) {
  BodyReader body(request);
  MixSettings settings;
  settings.volume_db = body.number("volume_db", {.min = -12, .max = 6, .fallback = 0});
  settings.bass_db = body.number("bass_db", {.min = -12, .max = 12, .fallback = 0});
  settings.treble_db = body.number("treble_db", {.min = -12, .max = 12, .fallback = 0});
  settings.reverb = body.number("reverb", {.min = 0, .max = 1, .fallback = 0});
  body.finish();
  const Source source = main_song_source(config, request, EFFECT_AS_MIX_SOURCE_TEXT);
  Json metadata = metadata_of(source.row);
  // Overwrites the settings of an earlier mix: 3 dB applied to a song already mixed with 2 dB is
  // recorded as 3, not 5.
  metadata["mix_settings"] = Json{{"volume_db", settings.volume_db},
                                  {"bass_db", settings.bass_db},
                                  {"treble_db", settings.treble_db},
                                  {"reverb", settings.reverb}};
  // Capturing locals by reference works because derive_song calls the renderer before it returns.
  return derive_song(config, request, source.row, " – Mix", std::move(metadata),
                     [&](const fs::path& output, const std::string& format) {
                       process_song_mix(source.file, output, format, settings);
                     });
}

Response remaster_song(const Config& config, const Request& request) {
  const Source source = main_song_source(config, request, EFFECT_AS_REMASTER_SOURCE_TEXT);
  Json metadata = metadata_of(source.row);
  // A record only: these figures are not passed to process_song_remaster, so changing them here
  // does not change the sound.
  metadata["remaster"] =
      Json{{"method", "ffmpeg_loudnorm"}, {"integrated_loudness_lufs", -14.0}, {"true_peak_dbfs", -1.0}};
  return derive_song(config, request, source.row, " – Remaster", std::move(metadata),
                     [&](const fs::path& output, const std::string& format) {
                       process_song_remaster(source.file, output, format);
                     });
}

Response add_effect_to_song(const Config& config, const Request& request) {
  BodyReader body(request);
  const std::string effect_id = body.text("effect_song_id");
  const double position_seconds = body.number("position_seconds", {.min = 0, .max = 3600, .fallback = 0});
  const double gain_db = body.number("gain_db", {.min = -24, .max = 12, .fallback = 0});
  body.finish();
  const auto target = owned_song(config, request, request.path_param("song_id"));
  if (!target) throw not_found(std::string(TARGET_NOT_FOUND_TEXT));
  const auto effect = owned_song(config, request, effect_id);
  // An id that belongs to an ordinary song gets the same 404 as an unknown one.
  if (!effect || effect->text("kind") != "sound_effect") throw not_found(std::string(EFFECT_NOT_FOUND_TEXT));
  const auto target_file = stored_file_in(config.music_dir, target->text("file_name"));
  const auto effect_file = stored_file_in(config.music_dir, effect->text("file_name"));
  if (!target_file || !effect_file) throw not_found(std::string(A_FILE_MISSING_TEXT));

  Json metadata = metadata_of(*target);
  // Continues the target's list, since its audio already contains the earlier effects: one entry
  // at 5 s plus a new one at 40 s gives two, in order of insertion. A missing or non-array value
  // starts an empty list.
  Json inserted = metadata.contains("inserted_effects") && metadata["inserted_effects"].is_array()
                      ? metadata["inserted_effects"]
                      : Json::array();
  inserted.push_back(Json{{"effect_song_id", effect->text("id")},
                          {"effect_title", effect->text("title")},
                          {"position_seconds", position_seconds},
                          {"gain_db", gain_db}});
  metadata["inserted_effects"] = std::move(inserted);
  return derive_song(config, request, *target, " – mit Soundeffekt", std::move(metadata),
                     [&](const fs::path& output, const std::string& format) {
                       insert_effect_audio(*target_file, *effect_file, output, format, position_seconds, gain_db);
                     });
}

}  // namespace

void register_audio_routes(Router& router, const Config& config) {
  // The handlers keep this pointer and follow it at request time, so the config must outlive the
  // router.
  const Config* c = &config;
  router.post("/api/songs/{song_id}/mix", [c](Request& r) { return mix_song(*c, r); });
  router.post("/api/songs/{song_id}/remaster", [c](Request& r) { return remaster_song(*c, r); });
  router.post("/api/songs/{song_id}/insert-effect", [c](Request& r) { return add_effect_to_song(*c, r); });
}

}  // namespace studio
