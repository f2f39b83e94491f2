/*
 * Serves listing, upload, playback and deletion for two kinds of stored audio through one set of
 * handlers. A Family constant supplies the table, folder, path and texts, and the registration
 * binds it with the shared Config to each handler, so the handlers keep no state of their own. An
 * upload is read, checked, kept under its id and only then entered in the database; a deletion
 * goes the other way, row first and file second. Failed checks leave a handler as exceptions that
 * carry the answer.
 */
#include "voices/voice_routes.h"

#include "auth/audio_header.h"
#include "auth/ownership.h"
#include "auth/request_guard.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "http/file_answer.h"
#include "http/validate.h"
#include "library/stored_file.h"
#include "voices/upload_form.h"
#include "voices/upload_name.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view SIGNATURE_MISMATCH_TEXT =
    "Die Dateiendung passt nicht zum Audioinhalt oder das Format wird nicht erkannt.";
constexpr std::string_view BROKEN_UPLOAD_TEXT =
    "Die Upload-Anfrage wurde unvollständig oder fehlerhaft übertragen. Bitte versuche es erneut.";
constexpr std::string_view TAKE_IN_USE_TEXT =
    "Diese Gesangsaufnahme wird noch für eine laufende Songgenerierung benötigt. Bitte warte bis der Auftrag "
    "abgeschlossen ist.";
constexpr std::size_t MAX_NAME_CHARS = 80;

// What sets voices and takes apart.
struct Family {
  OwnedTable table;
  std::string_view path;  // "/api/voices"
  // A pointer to a Config member rather than a path: the folder is looked up with
  // config.*family.folder at request time, so these constants need no loaded configuration.
  fs::path Config::*folder;
  std::string_view consent_refused_text;
  std::string_view default_file_name;
  std::string_view extension_refused_text;
  std::string_view too_large_text;
  std::string_view empty_text;
  std::string_view default_name;
  std::string_view not_found_text;
  std::string_view file_missing_text;
  // Set for takes, whose deletion is refused while an unfinished task names them as
  // source_take_id.
  bool refuse_delete_while_used;
};

const Family VOICES{
    OwnedTable::voices,
    "/api/voices",
    &Config::voice_dir,
    "Bitte bestätige, dass du diese Stimme verwenden darfst.",
    "voice-sample.wav",
    "Format nicht unterstützt. Erlaubt sind WAV, MP3, FLAC, OGG, OPUS, M4A und AAC.",
    "Die Audiodatei ist größer als das konfigurierte Upload-Limit.",
    "Die Audiodatei ist leer.",
    "Meine Stimme",
    "Stimmenprofil nicht gefunden.",
    "Audiodatei fehlt.",
    false,
};

const Family TAKES{
    OwnedTable::takes,
    "/api/takes",
    &Config::take_dir,
    "Bitte bestätige, dass du diese Aufnahme verwenden darfst.",
    "gesangsaufnahme.wav",
    "Format nicht unterstützt. Erlaubt sind WAV, MP3, FLAC, OGG, OPUS, M4A, AAC und WEBM.",
    "Die Aufnahme ist größer als das konfigurierte Upload-Limit.",
    "Die Aufnahme ist leer.",
    "Meine Gesangsaufnahme",
    "Gesangsaufnahme nicht gefunden.",
    "Die Aufnahme-Datei fehlt.",
    true,
};

bool allowed_extension(const Config& config, const std::string& extension) {
  return std::find(config.allowed_audio.begin(), config.allowed_audio.end(), extension) != config.allowed_audio.end();
}

Json missing_field(std::string_view name) {
  return Json{{"type", "missing"}, {"loc", Json::array({"body", name})}, {"msg", "Field required"}, {"input", nullptr}};
}

struct CheckedForm {
  std::string name;
  bool consent = false;
};

// The form's fields as the route declares them: name and consent required texts, consent a
// boolean, audio a required file. An empty text counts as missing. Throws the 422 list.
CheckedForm check_form(const UploadForm& form) {
  // Errors are collected instead of thrown one by one, so a form without name, consent and audio
  // gets three entries in a single answer.
  Json errors = Json::array();
  CheckedForm checked;
  const auto name = form.text("name");
  if (!name || name->empty()) {
    errors.push_back(missing_field("name"));
  } else {
    checked.name = *name;
  }
  const auto consent = form.text("consent");
  if (!consent || consent->empty()) {
    // The text is trimmed only for parsing; the error entry returns it as sent. A consent of false
    // is a valid form and is turned down later by create_entry with its own text.
    errors.push_back(missing_field("consent"));
  } else if (const auto parsed = boolean_from_text(trim(*consent))) {
    checked.consent = *parsed;
  } else {
    errors.push_back(Json{{"type", "bool_parsing"},
                          {"loc", Json::array({"body", "consent"})},
                          {"msg", "Input should be a valid boolean, unable to interpret input"},
                          {"input", *consent}});
  }
  if (!form.has_file()) errors.push_back(missing_field("audio"));
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return checked;
}

Json entry_json(const Family& family, const Row& row, bool with_preview) {
  const std::string id = row.text("id");
  Json entry{{"id", id},
             {"name", row.text("name")},
             {"original_name", row.text("original_name")},
             {"created_at", row.text("created_at")}};
  // The address matches the audio route that register_family adds under the same path, for example
  // /api/voices/ID/audio; the two must change together.
  if (with_preview) entry["preview_url"] = std::string(family.path) + "/" + id + "/audio";
  return entry;
}

Response list_entries(const Config& config, const Family& family, const Request& request) {
  Db db = Db::read(config.db_path, request.context);
  Json entries = Json::array();
  // Table names cannot be bound as parameters, so the name is joined in from the family's enum
  // value, not from the request.
  for (const Row& row : db.query("SELECT id, name, original_name, created_at FROM " +
                                 std::string(table_name(family.table)) + " WHERE " +
                                 std::string(OWNED_BY_CURRENT_PROFILE) + " ORDER BY created_at DESC")) {
    entries.push_back(entry_json(family, row, true));
  }
  return Response::json(entries);
}

Response create_entry(const Config& config, const Family& family, Request& request) {
  // The id is drawn before reading because the temporary name, the stored name and the row all use
  // it.
  const std::string id = new_id();
  const fs::path folder = config.*family.folder;
  UploadForm form(UploadFormSetup{
      .text_fields = {"name", "consent"},
      .file_field = "audio",
      .folder = folder,
      .temporary_name = "." + id + ".upload",
      .max_file_bytes = static_cast<std::uint64_t>(config.max_upload_bytes),
      .store_file =
          [&](std::string_view sent) {
            // The same cleaning and extension steps are repeated after the form is read, so both
            // places reach the same decision for a given name.
            return allowed_extension(config, upload_extension(clean_upload_file_name(sent, family.default_file_name)));
          },
  });
  switch (form.read(*request.body_stream)) {
    case FormReadOutcome::complete:
    case FormReadOutcome::not_a_form:  // no fields at all: the 422 below names them
      break;
    case FormReadOutcome::text_too_large:
      throw payload_too_large(std::string(BODY_TOO_LARGE_TEXT));
    case FormReadOutcome::broken:
      throw bad_request(std::string(BROKEN_UPLOAD_TEXT));
  }

  // The checks run from the form's fields to the file's content, and the first failure decides the
  // answer: a file that is both of a refused type and too large gets the text about its type, not
  // the one about its size.
  const CheckedForm fields = check_form(form);
  if (!fields.consent) throw bad_request(std::string(family.consent_refused_text));
  const std::string original_name = clean_upload_file_name(form.sent_file_name(), family.default_file_name);
  const std::string extension = upload_extension(original_name);
  if (!allowed_extension(config, extension)) throw unsupported_media_type(std::string(family.extension_refused_text));
  if (form.file_too_large()) throw payload_too_large(std::string(family.too_large_text));
  if (form.file_bytes() == 0) throw bad_request(std::string(family.empty_text));
  if (!audio_header_matches(extension, form.file_head())) {
    throw unsupported_media_type(std::string(SIGNATURE_MISMATCH_TEXT));
  }
  // A name of blanks passes check_form, which rejects only an empty text, and becomes empty here
  // after trimming; the family's default name then takes its place.
  std::string name = cut_code_points(trim(fields.name), MAX_NAME_CHARS);
  if (name.empty()) name = family.default_name;

  // The stored name consists of the new id and the accepted extension, so two uploads of take.wav
  // get separate files as long as their ids differ; the sent name survives only as original_name.
  const std::string file_name = id + extension;
  const fs::path stored = form.keep_as(file_name);
  const std::string created_at = now_iso();
  try {
    with_db(config.db_path, request.context, [&](Db& db) {
      // Consent is the literal 1 because a refused one has already thrown above; the owner comes
      // from current_user_id() inside the statement, not from the form.
      db.execute("INSERT INTO " + std::string(table_name(family.table)) +
                     " (id, name, file_name, original_name, created_at, consent, owner_user_id) "
                     "VALUES (?, ?, ?, ?, ?, 1, current_user_id())",
                 {id, name, file_name, original_name, created_at});
    });
  } catch (...) {
    // A failed insert would leave a file that no row refers to. The error_code overload keeps a
    // failed removal from throwing in place of the original error, which is then passed on.
    std::error_code ignored;
    fs::remove(stored, ignored);
    throw;
  }
  return Response::json(Json{{"id", id}, {"name", name}, {"original_name", original_name}, {"created_at", created_at}});
}

Response entry_audio(const Config& config, const Family& family, const Request& request) {
  Db db = Db::read(config.db_path, request.context);
  const auto row = find_owned_row(db, family.table, request.path_param("entry_id"), "file_name, original_name");
  if (!row) throw not_found(std::string(family.not_found_text));
  const auto file = stored_file_in(config.*family.folder, row->text("file_name"));
  if (!file) throw not_found(std::string(family.file_missing_text));
  Response response = file_answer(*file, family.file_missing_text);
  response.headers.set("Content-Disposition", attachment_disposition(row->text("original_name")));
  return response;
}

Response delete_entry(const Config& config, const Family& family, const Request& request) {
  const std::string& entry_id = request.path_param("entry_id");
  const std::string file_name = with_db(config.db_path, request.context, [&](Db& db) {
    const auto row = find_owned_row(db, family.table, entry_id, "file_name");
    if (!row) throw not_found(std::string(family.not_found_text));
    if (family.refuse_delete_while_used) {
      // Any status other than these two counts as unfinished, so a new final status must be added
      // to this list or its takes stay undeletable.
      const auto in_use = db.query_one("SELECT 1 FROM tasks WHERE source_take_id = ? AND status NOT IN "
                                       "('succeeded', 'failed') AND " + std::string(OWNED_BY_CURRENT_PROFILE) +
                                           " LIMIT 1",
                                       {entry_id});
      if (in_use) throw conflict(std::string(TAKE_IN_USE_TEXT));
    }
    db.execute("DELETE FROM " + std::string(table_name(family.table)) + " WHERE id = ? AND " +
                   std::string(OWNED_BY_CURRENT_PROFILE),
               {entry_id});
    return row->text("file_name");
  });
  // This waits until with_db has returned: if the lookup, the in-use check or the DELETE throws,
  // the file is left alone.
  remove_stored_file(config.*family.folder, file_name);
  return Response::json(Json{{"ok", true}});
}

void register_family(Router& router, const Config& config, const Family& family) {
  // The handlers outlive this call and hold plain pointers. The families are namespace constants;
  // config belongs to the caller and must live as long as the router can run the handlers.
  const Config* c = &config;
  const Family* f = &family;
  const std::string path(family.path);
  router.get(path, [c, f](Request& r) { return list_entries(*c, *f, r); });
  // A declared body beyond the upload limit and the form's framing is refused before it is read;
  // below that the route reads the body itself and applies the limit to the file while it is written.
  router.post(path, [c, f](Request& r) { return create_entry(*c, *f, r); },
              RouteOptions{.max_body_bytes = static_cast<std::size_t>(config.max_upload_bytes + UPLOAD_FRAMING_ALLOWANCE),
                           .too_large_text = UPLOAD_TOO_LARGE_TEXT,
                           .streamed_body = true});
  router.get(path + "/{entry_id}/audio", [c, f](Request& r) { return entry_audio(*c, *f, r); });
  router.del(path + "/{entry_id}", [c, f](Request& r) { return delete_entry(*c, *f, r); });
}

}  // namespace

void register_voice_routes(Router& router, const Config& config) {
  register_family(router, config, VOICES);
  register_family(router, config, TAKES);
}

}  // namespace studio
