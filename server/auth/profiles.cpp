#include "auth/profiles.h"

#include "auth/passwords.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/text.h"
#include "http/validate.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <regex>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view NOT_SIGNED_IN_TEXT = "Profil ist nicht angemeldet.";
constexpr std::string_view WRONG_CREDENTIALS_TEXT = "Benutzername oder Passwort ist falsch.";
// A state holding NaN, an infinity or a number beyond a double cannot be stored as JSON.
constexpr std::string_view STATE_TOO_LARGE_TEXT = "Der gespeicherte Anwendungszustand ist zu groß.";
constexpr std::string_view INVALID_STATE_TEXT = "Der Anwendungszustand enthält ungültige Daten.";

// Picks out three named columns instead of passing the row on, so a salt or hash loaded with it
// would not reach the answer.
Json public_profile(const Row& user) {
  return Json{{"id", user.text("id")}, {"username", user.text("username")}, {"display_name", user.text("display_name")}};
}

std::optional<Row> load_profile(Db& db, const std::string& user_id) {
  return db.query_one("SELECT id, username, display_name FROM users WHERE id = ?", {user_id});
}

// A missing or empty cookie counts as not signed in. The caller passes its own db, which lets
// logout resolve the session and end it within one with_db call.
std::optional<std::string> session_user(AuthServices& services, const Request& request, Db& db) {
  const auto token = session_cookie(request);
  if (!token || token->empty()) return std::nullopt;
  return resolve_session_token(services.session_keys, db, *token, std::time(nullptr));
}

// Answers the public profile and signs the profile in with a fresh cookie.
Response signed_in_answer(AuthServices& services, const std::string& user_id) {
  // Callers come here after their with_db call has returned, because the profile is read back over
  // a new connection. If the row is not found, the request ends in a 401 and no cookie is issued.
  Db db = Db::read(services.config.db_path, RequestContext{});
  const auto user = load_profile(db, user_id);
  if (!user) throw unauthorized(std::string(NOT_SIGNED_IN_TEXT));
  Response response = Response::json(Json{{"ok", true}, {"profile", public_profile(*user)}});
  response.headers.add("Set-Cookie",
                       session_cookie_header(issue_session_token(services.session_keys, db, user_id, std::time(nullptr))));
  return response;
}

// An attempt that passes is counted at once, whatever becomes of the request later; one that is
// refused throws and is not counted.
void check_rate(AuthServices& services, const Request& request, std::string_view action, RateRule rule) {
  if (!services.rate_limiter.try_attempt(action, request.peer_address, rule)) {
    throw too_many_requests(std::string(TOO_MANY_ATTEMPTS_TEXT));
  }
}

Response register_profile(AuthServices& services, Request& request) {
  BodyReader body(request);
  const std::string username_input = body.text("username", {.min = 3, .max = 32});
  const std::string display_input = body.text("display_name", {.min = 1, .max = 60});
  const std::string password = body.text("password", {.min = 12, .max = 128, .secret = true});
  body.finish();

  // Stands ahead of the hashing, so a refused request never reaches PBKDF2. Attempts that fail
  // further down, on the shape of the name or a name already taken, still count.
  check_rate(services, request, "register", REGISTER_RATE);
  const std::string username = trim(username_input);
  static const std::regex USERNAME_SHAPE("^[A-Za-z0-9_.-]{3,32}$");
  // The length is tested on the trimmed name: " ab " has four characters but trims to "ab", which
  // the pattern refuses.
  if (!std::regex_match(username, USERNAME_SHAPE)) {
    throw bad_request(
        "Der Benutzername darf 3–32 Zeichen enthalten: Buchstaben, Zahlen, Punkt, Bindestrich oder Unterstrich.");
  }
  const std::string display_name = trim(display_input);
  if (display_name.empty()) throw bad_request("Bitte gib einen Profilnamen ein.");

  // The expensive hashing happens before the write lock is taken.
  const std::string salt = new_password_salt();
  const std::string hash = hash_password(password, salt);
  const std::string user_id = new_id();
  with_db(services.config.db_path, request.context, [&](Db& db) {
    // Lookup and insert share one with_db call, and the throw leaves it before anything is
    // written. NOCASE makes "Anna" and "anna" the same name, as the login lookup does too.
    if (db.query_one("SELECT id FROM users WHERE username = ? COLLATE NOCASE", {username})) {
      throw conflict("Dieser Benutzername ist bereits vergeben.");
    }
    // Must be asked before the INSERT: afterwards the query would find the new row itself, and no
    // profile would ever count as the first.
    const bool first_profile = !db.query_one("SELECT id FROM users LIMIT 1");
    const std::string now = now_iso();
    db.execute(
        "INSERT INTO users (id, username, display_name, password_salt, password_hash, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {user_id, username, display_name, salt, hash, now, now});
    if (first_profile) {
      // The library made before profiles existed becomes the first profile's. Albums stay as they
      // are: they are not adopted.
      for (const char* table : {"voices", "takes", "tasks", "songs", "style_favorites"}) {
        // The table name comes from the fixed list above, so no outside text enters the SQL. NULL
        // and the empty string both count as ownerless, and rows that already have an owner stay
        // untouched.
        db.execute(std::string("UPDATE ") + table +
                       " SET owner_user_id = ? WHERE owner_user_id IS NULL OR owner_user_id = ''",
                   {user_id});
      }
    }
  });
  return signed_in_answer(services, user_id);
}

Response login(AuthServices& services, Request& request) {
  BodyReader body(request);
  const std::string username = trim(body.text("username", {.min = 1, .max = 32}));
  const std::string password = body.text("password", {.min = 1, .max = 128, .secret = true});
  body.finish();

  // The name and the server are counted first: an attempt that the address's limit then refuses
  // is taken back, so that a refused attempt counts nowhere.
  const auto guess = services.login_guesses.try_attempt(username);
  if (!guess) throw too_many_requests(std::string(TOO_MANY_ATTEMPTS_TEXT));
  if (!services.rate_limiter.try_attempt("login", request.peer_address, LOGIN_RATE)) {
    services.login_guesses.withdraw(*guess);
    throw too_many_requests(std::string(TOO_MANY_ATTEMPTS_TEXT));
  }
  std::optional<Row> user;
  {
    Db db = Db::read(services.config.db_path, RequestContext{});
    user = db.query_one("SELECT id, password_salt, password_hash FROM users WHERE username = ? COLLATE NOCASE",
                        {username});
  }
  if (!user) {
    spend_password_check_time(password);
    throw unauthorized(std::string(WRONG_CREDENTIALS_TEXT));
  }
  if (!password_matches(password, user->text("password_salt"), user->text("password_hash"))) {
    throw unauthorized(std::string(WRONG_CREDENTIALS_TEXT));
  }
  const std::string user_id = user->text("id");
  try {
    with_db(services.config.db_path, RequestContext{}, [&](Db& db) {
      const std::string now = now_iso();
      db.execute("UPDATE users SET last_login = ?, updated_at = ? WHERE id = ?", {now, now, user_id});
    });
  } catch (const std::exception& error) {
    // The time of the last login is only noted; a database that cannot take it (a full disk)
    // must not keep the profile out. The session itself is a signed cookie and needs no row.
    log_warning("Anmeldezeit des Profils " + user_id + " nicht gespeichert: " + error.what());
  }
  services.rate_limiter.clear("login", request.peer_address);
  services.login_guesses.succeeded(*guess);
  return signed_in_answer(services, user_id);
}

Response logout(AuthServices& services, Request& request) {
  with_db(services.config.db_path, RequestContext{}, [&](Db& db) {
    // Without a valid session nothing is written, yet the answer below is still ok and expires the
    // cookie, so signing out twice gives the same result.
    if (const auto user_id = session_user(services, request, db)) {
      // Every session of the profile ends, in every browser.
      db.execute("UPDATE users SET session_version = session_version + 1, updated_at = ? WHERE id = ?",
                 {now_iso(), *user_id});
    }
  });
  Response response = Response::json(Json{{"ok", true}});
  response.headers.add("Set-Cookie", expired_session_cookie_header());
  return response;
}

Response auth_status(AuthServices& services, Request& request) {
  Db db = Db::read(services.config.db_path, RequestContext{});
  // COUNT(*) returns one row even for an empty table, which is why the result is dereferenced
  // without a check.
  const std::int64_t count = db.query_one("SELECT COUNT(*) AS n FROM users")->integer("n");
  std::optional<Row> user;
  // The filter leaves this open path without a user id, so the cookie is resolved here. A session
  // whose profile row cannot be loaded is reported as not authenticated.
  if (const auto user_id = session_user(services, request, db)) user = load_profile(db, *user_id);
  return Response::json(Json{{"authenticated", user.has_value()},
                             {"setup_required", count == 0},
                             {"profile_count", count},
                             {"profile", user ? public_profile(*user) : Json(nullptr)}});
}

Response get_profile(AuthServices& services, Request& request) {
  // While no profile exists the filter lets requests through without a user id, so this check must
  // come before the dereference below.
  if (!request.context.user_id) throw unauthorized(std::string(NOT_SIGNED_IN_TEXT));
  Db db = Db::read(services.config.db_path, request.context);
  const auto user = load_profile(db, *request.context.user_id);
  if (!user) throw unauthorized(std::string(NOT_SIGNED_IN_TEXT));
  return Response::json(public_profile(*user));
}

Response update_profile(AuthServices& services, Request& request) {
  BodyReader body(request);
  const std::string display_input = body.text("display_name", {.min = 1, .max = 60});
  body.finish();
  if (!request.context.user_id) throw unauthorized(std::string(NOT_SIGNED_IN_TEXT));
  const std::string display_name = trim(display_input);
  if (display_name.empty()) throw bad_request("Der Profilname darf nicht leer sein.");
  const Json profile = with_db(services.config.db_path, request.context, [&](Db& db) {
    db.execute("UPDATE users SET display_name = ?, updated_at = ? WHERE id = ?",
               {display_name, now_iso(), *request.context.user_id});
    // An UPDATE that matches no row is not an error; reading the profile back reveals that case
    // and otherwise supplies the answer with the name as stored.
    const auto user = load_profile(db, *request.context.user_id);
    if (!user) throw unauthorized(std::string(NOT_SIGNED_IN_TEXT));
    return public_profile(*user);
  });
  return Response::json(profile);
}

Response get_profile_state(AuthServices& services, Request& request) {
  if (!request.context.user_id) throw unauthorized(std::string(SIGN_IN_REQUIRED_TEXT));
  Db db = Db::read(services.config.db_path, request.context);
  const auto row =
      db.query_one("SELECT state_json, updated_at FROM profile_app_state WHERE user_id = ?", {*request.context.user_id});
  // A profile that has no saved state gets an empty object and a null time, not an error.
  if (!row) return Response::json(Json{{"state", Json::object()}, {"updated_at", nullptr}});
  // The interface owns the state's layout; a stored text that is not an object reads as empty.
  auto parsed = parse_json_input(row->text("state_json"));
  // get_if gives a null pointer when parsing did not yield JSON, so unreadable text ends as {}
  // just like a stored [1,2]. The row's updated_at is returned in either case.
  Json* stored = std::get_if<Json>(&parsed);
  Json state = stored != nullptr && stored->is_object() ? std::move(*stored) : Json::object();
  return Response::json(Json{{"state", std::move(state)}, {"updated_at", row->text("updated_at")}});
}

Response put_profile_state(AuthServices& services, Request& request) {
  BodyReader body(request, INVALID_STATE_TEXT);
  const Json& state = body.object("state", {.required = false});
  body.finish();
  if (!request.context.user_id) throw unauthorized(std::string(SIGN_IN_REQUIRED_TEXT));
  const std::string text = dump_json(state);
  // Measures the text that will be stored, not the body that arrived: 512,000 bytes pass and
  // 512,001 are refused.
  if (text.size() > MAX_PROFILE_STATE_BYTES) throw payload_too_large(std::string(STATE_TOO_LARGE_TEXT));
  // Taken once, so that the stored row and the answer carry the same time.
  const std::string updated_at = now_iso();
  with_db(services.config.db_path, request.context, [&](Db& db) {
    // Writes the whole state anew: keys absent from this request are gone afterwards, since
    // nothing is merged with the earlier text.
    db.execute("INSERT OR REPLACE INTO profile_app_state (user_id, state_json, updated_at) VALUES (?, ?, ?)",
               {*request.context.user_id, text, updated_at});
  });
  return Response::json(Json{{"ok", true}, {"updated_at", updated_at}});
}

// The launcher watches .runtime for these two markers, closes the app window and stops the
// services; the server itself keeps running until it is stopped.
Response request_app_quit(AuthServices& services, Request&) {
  const auto runtime = services.config.root / ".runtime";
  // A directory that already exists is no error here, so quitting can be requested repeatedly.
  std::filesystem::create_directories(runtime);
  for (const char* marker : {"quit", "force-stop"}) {
    const auto target = runtime / (std::string(marker) + ".request");
    // Each request writes its own temporary file: two quit requests at once must not write into,
    // or rename away, each other's.
    write_file_atomically(target, now_iso(), runtime / (std::string(marker) + "." + random_hex(8) + ".tmp"));
  }
  return Response::json(Json{{"ok", true}, {"requested", true}, {"force", true}});
}

// rfind with position 0 tests for a prefix. "/index.html" and "/api/auth/login" are open,
// "/api/profile" is not, and "/apix" needs a session as well because the first test has no closing
// slash.
bool is_open_path(std::string_view path) {
  return path.rfind("/api", 0) != 0 || path.rfind("/api/auth/", 0) == 0 || path == "/api/health" ||
         path == "/api/startup-ready";
}

// The current profile of a request, or the 401 answer; nullopt with no current profile while the
// installation has no profile at all (a fresh or upgraded library stays usable until then).
std::optional<Response> check_profile(AuthServices& services, Request& request) {
  if (is_open_path(request.path)) return std::nullopt;
  Db db = Db::read(services.config.db_path, RequestContext{});
  // Asked anew on each call that gets this far, so sessions are demanded as soon as the first
  // profile is stored, without a restart.
  if (!db.query_one("SELECT id FROM users LIMIT 1")) return std::nullopt;
  const auto user_id = session_user(services, request, db);
  if (!user_id) return Response::detail(401, SIGN_IN_REQUIRED_TEXT);
  request.context.user_id = *user_id;
  return std::nullopt;
}

}  // namespace

void install_profile_filter(Router& router, AuthServices& services) {
  // A request that declares a body is checked before the body is read, so that a program without
  // a session cannot make the server buffer bodies; the check before the route sets the profile.
  router.add_pre_body_filter([&services](Request& request) -> std::optional<Response> {
    // Only a declared length above 0 is checked at this point. Such a request goes through
    // check_profile twice, here and again before its route.
    if (request.content_length().value_or(0) == 0) return std::nullopt;
    return check_profile(services, request);
  });
  router.add_filter([&services](Request& request) { return check_profile(services, request); });
}

void register_profile_routes(Router& router, AuthServices& services) {
  // The inner lambda copies the handler pointer, because that parameter is gone once bind returns,
  // but keeps services by reference.
  const auto bind = [&services](Response (*handler)(AuthServices&, Request&)) {
    return [&services, handler](Request& request) { return handler(services, request); };
  };
  router.get("/api/auth/status", bind(auth_status));
  router.post("/api/auth/register", bind(register_profile));
  router.post("/api/auth/login", bind(login));
  router.post("/api/auth/logout", bind(logout));
  router.get("/api/profile", bind(get_profile));
  router.put("/api/profile", bind(update_profile));
  router.get("/api/profile/state", bind(get_profile_state));
  // The state is stored up to MAX_PROFILE_STATE_BYTES in compact form; the body may carry a little
  // more for the surrounding object and spacing.
  router.put("/api/profile/state", bind(put_profile_state),
             {.max_body_bytes = MAX_PROFILE_STATE_BYTES + 1024, .too_large_text = STATE_TOO_LARGE_TEXT});
  // This path is not an open one, so once a profile exists quitting needs a session too.
  router.post("/api/app/quit", bind(request_app_quit));
}

}  // namespace studio
