// Local profiles over real HTTP: registration, sign-in and sign-out, session tokens, the profile
// filter, ownership of earlier rows, saved interface state, sign-in attempt limits and quitting.

#include "tests/integration/studio_client.h"
#include "tests/integration/library_database.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/encoding.h"

namespace studio::testing {
namespace {

namespace fs = std::filesystem;

// Each test runs a server process on its own project directory and plays one or more browsers
// against it, every StudioClient holding its own session cookie. Effects are checked from several
// sides: the HTTP answer, the SQLite file, which the tests also write to directly, and the files
// the server leaves in its data and .runtime directories. Access rules depend on whether a profile
// exists, so tests of protected routes register one first. Where a refusal must come before the
// body, a raw connection announces a length and sends little or nothing after the headers.
const std::string SIGN_IN_REQUIRED = R"({"detail":"Bitte melde dich mit deinem ZivurErored-Profil an."})";
// An unknown name and a wrong password share this exact body, so the answer does not reveal which
// names exist.
const std::string WRONG_CREDENTIALS = R"({"detail":"Benutzername oder Passwort ist falsch."})";

// A token signed with the server's key file, as only the server could make it.
std::string forge_token(const fs::path& key_file, const std::string& payload) {
  std::ifstream in(key_file, std::ios::binary);
  // The file's raw bytes are the key, without decoding or trimming. If the file cannot be read the
  // key is empty, and the table rows that expect acceptance fail. The extra parentheses keep this
  // from being parsed as a function declaration.
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string first = base64url_encode(payload);
  unsigned char mac[32];
  unsigned int length = 0;
  // The signature covers the base64url text, not the payload behind it. A token is therefore
  // base64url("id|expiry|version"), a dot, and base64url of the 32-byte MAC over that first part.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(first.data()),
       first.size(), mac, &length);
  return first + "." + base64url_encode(std::string(reinterpret_cast<const char*>(mac), length));
}

class Profiles : public ::testing::Test {
 protected:
  fs::path db_path() const { return root_.data_dir() / "velmarant.sqlite3"; }
  fs::path key_file() const { return root_.data_dir() / ".session-signing-key"; }

  ProjectRoot root_;
  // Declared after root_, because the server is started on that directory and has to be gone
  // before it is torn down.
  StudioProcess server_{root_};
};

TEST_F(Profiles, RegisterLoginLogoutAndTheOldCookieIsRefused) {
  StudioClient anna(server_.port());
  RawResponse status = anna.get("/api/auth/status");
  // Bodies are compared as text, so the order of the keys is part of what these checks hold fixed.
  EXPECT_EQ(status.body, R"({"authenticated":false,"setup_required":true,"profile_count":0,"profile":null})");
  // With no profile registered the filter lets the request through and the route itself answers.
  // Once a profile exists, the same request is stopped earlier with SIGN_IN_REQUIRED, as the check
  // after logout shows.
  EXPECT_EQ(anna.get("/api/profile").body, R"({"detail":"Profil ist nicht angemeldet."})");

  const RawResponse registered = anna.register_profile("  Anna.M  ");
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string set_cookie = registered.header("Set-Cookie");
  // 2592000 seconds are 30 days of 86400 seconds.
  EXPECT_NE(set_cookie.find("; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict"), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  // Has no WHERE clause and so relies on this being the only profile in the database.
  const std::string id = query_text(db_path(), "SELECT id FROM users");
  EXPECT_EQ(registered.body,
            R"({"ok":true,"profile":{"id":")" + id + R"(","username":"Anna.M","display_name":"Anna.M"}})");
  EXPECT_EQ(query_text(db_path(), "SELECT length(password_salt) || '/' || length(password_hash) FROM users"), "32/64");
  // The mask drops the set-id and sticky bits, leaving the nine access bits to equal 0600: the
  // owner may read and write, nobody else anything.
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  status = anna.get("/api/auth/status");
  EXPECT_EQ(status.body, R"({"authenticated":true,"setup_required":false,"profile_count":1,"profile":{"id":")" + id +
                             R"(","username":"Anna.M","display_name":"Anna.M"}})");
  EXPECT_EQ(anna.put("/api/profile", R"({"display_name":"  Anna Maria "})").body,
            R"({"id":")" + id + R"(","username":"Anna.M","display_name":"Anna Maria"})");

  StudioClient other_browser(server_.port());
  EXPECT_EQ(other_browser.login("anna.m", "falsches-Passwort").body, WRONG_CREDENTIALS);
  EXPECT_EQ(other_browser.login("niemand", "ein-sicheres-Passwort").body, WRONG_CREDENTIALS);
  // Names match regardless of case at sign-in, while the profile keeps the spelling it was
  // registered with.
  ASSERT_EQ(other_browser.login("ANNA.M", "ein-sicheres-Passwort").status, 200);
  EXPECT_NE(query_text(db_path(), "SELECT last_login FROM users"), "<null>");

  // Saved before logging out, because the client drops its cookie when the answer clears it. The
  // copy is what a browser that ignored the clearing would still send.
  const std::string old_cookie = anna.cookie();
  const RawResponse logout = anna.post("/api/auth/logout");
  EXPECT_EQ(logout.body, R"({"ok":true})");
  // A browser removes a cookie when it receives one of the same name and path that has already
  // expired, so Path=/ must match the value used at registration.
  EXPECT_EQ(logout.header("Set-Cookie"),
            "zivurerored_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict");
  EXPECT_TRUE(anna.cookie().empty());

  // Logging out ends every session of the profile, in every browser.
  anna.set_cookie(old_cookie);
  EXPECT_EQ(anna.get("/api/profile").body, SIGN_IN_REQUIRED);
  // This browser holds a different token, neither expired nor cleared. Its refusal shows that
  // signature and expiry alone do not settle whether a session is valid.
  EXPECT_EQ(other_browser.get("/api/profile").status, 401);
  EXPECT_EQ(anna.get("/api/auth/status").body.find(R"("authenticated":true)"), std::string::npos);
  // Logging out with a dead cookie still succeeds.
  EXPECT_EQ(anna.post("/api/auth/logout").status, 200);
}

TEST_F(Profiles, OnlyGenuineCurrentTokensSignIn) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  const std::string id = query_text(db_path(), "SELECT id FROM users");
  const long now = static_cast<long>(std::time(nullptr));
  const std::string good = anna.cookie();
  std::string tampered = good;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string token;
    bool accepted;
    const char* what;
  };
  // Forged rows carry a genuine signature, so a refusal among them is due to the payload alone:
  // expiry, version or profile id. Version 0 is accepted because this profile has not logged out.
  // The 60 seconds of validity must outlast the whole table, since every token is built before the
  // first request.
  const std::vector<Case> cases = {
      {good, true, "issued token"},
      {forge_token(key_file(), id + "|" + std::to_string(now + 60) + "|0"), true, "valid forged-with-key token"},
      {forge_token(key_file(), id + "|" + std::to_string(now + 60)), true, "token of an earlier release (version 0)"},
      {tampered, false, "changed signature"},
      {good.substr(0, good.find('.')), false, "no signature"},
      {forge_token(key_file(), id + "|" + std::to_string(now - 5) + "|0"), false, "expired"},
      {forge_token(key_file(), id + "|" + std::to_string(now + 60) + "|1"), false, "other session version"},
      {forge_token(key_file(), "ghost|" + std::to_string(now + 60) + "|0"), false, "unknown profile"},
      {forge_token(key_file(), id + "|soon|0"), false, "expiry not a number"},
      {"%%%.%%%", false, "not base64"},
  };
  for (const Case& c : cases) {
    anna.set_cookie(c.token);
    EXPECT_EQ(anna.get("/api/profile").status, c.accepted ? 200 : 401) << c.what;
  }

  // A new signing key ends every session.
  anna.set_cookie(good);
  // The server is still running, so it has to notice the missing file instead of relying on a key
  // in memory. The refused request leaves a new key file behind, and the next login is signed with
  // that.
  fs::remove(key_file());
  EXPECT_EQ(anna.get("/api/profile").status, 401);
  EXPECT_TRUE(fs::exists(key_file()));
  ASSERT_EQ(anna.login("anna", "ein-sicheres-Passwort").status, 200);
  EXPECT_EQ(anna.get("/api/profile").status, 200);
}

TEST_F(Profiles, RegistrationRules) {
  StudioClient client(server_.port());
  // "elf-Zeichen" has 11 characters and "zwoelf-Zeich" in the rows below has 12, so the two sit on
  // either side of the minimum length. Too short a password is a validation error (422), while the
  // name rules answer 400.
  const RawResponse short_password =
      client.post("/api/auth/register", R"({"username":"anna","display_name":"Anna","password":"elf-Zeichen"})");
  EXPECT_EQ(short_password.status, 422);
  EXPECT_NE(short_password.body.find(R"("loc":["body","password"])"), std::string::npos);
  EXPECT_EQ(short_password.body.find("elf-Zeichen"), std::string::npos) << "the password must not come back";

  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // The rows share one database and their order matters: the refused ones must leave "anna" free
  // for the fourth, and the fifth conflicts with the fourth although its case differs. Letters
  // outside ASCII, as in "jürgen", are not accepted in a name.
  const std::vector<Case> cases = {
      {R"({"username":"an na","display_name":"Anna","password":"zwoelf-Zeich"})", 400,
       "Der Benutzername darf 3–32 Zeichen enthalten: Buchstaben, Zahlen, Punkt, Bindestrich oder Unterstrich."},
      {R"({"username":"jürgen","display_name":"J","password":"zwoelf-Zeich"})", 400, "Der Benutzername darf"},
      {R"({"username":"anna","display_name":"   ","password":"zwoelf-Zeich"})", 400, "Bitte gib einen Profilnamen ein."},
      {R"({"username":"anna","display_name":"Anna","password":"zwoelf-Zeich"})", 200, ""},
      {R"({"username":"ANNA","display_name":"Anna 2","password":"zwoelf-Zeich"})", 409,
       "Dieser Benutzername ist bereits vergeben."},
  };
  for (const Case& c : cases) {
    // A new client per row, so the session from the successful registration does not travel with
    // the next request.
    StudioClient fresh(server_.port());
    const RawResponse answer = fresh.post("/api/auth/register", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
    EXPECT_NE(answer.body.find(c.detail), std::string::npos) << answer.body;
  }
}

TEST_F(Profiles, TheFirstProfileAdoptsTheLibraryMadeBeforeProfilesAndLaterOnesStartEmpty) {
  const std::string when = "'2026-01-01T00:00:00+01:00'";
  // Written straight into the running server's database without an owner_user_id, as rows from
  // before any profile would look.
  run_sql(db_path(),
          "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at) VALUES "
          "('s1', 't1', 'Alt', 'p', '', 's1.mp3', 'mp3', " + when + ");"
          "INSERT INTO voices (id, name, file_name, original_name, created_at) VALUES ('v1', 'Stimme', 'v1.wav', "
          "'a.wav', " + when + ");"
          "INSERT INTO style_favorites (id, name, prompt, created_at, updated_at) VALUES ('f1', 'Lieblings', 'p', " +
          when + ", " + when + ");"
          "INSERT INTO albums (id, title, created_at) VALUES ('a1', 'Album', " + when + ");");

  StudioClient anna(server_.port());
  // While no profile exists every route is open.
  EXPECT_EQ(anna.get("/api/profile/state").status, 401);  // the route itself needs a profile
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  const std::string anna_id = query_text(db_path(), "SELECT id FROM users WHERE username = 'anna'");
  EXPECT_EQ(query_text(db_path(), "SELECT owner_user_id FROM songs WHERE id = 's1'"), anna_id);
  EXPECT_EQ(query_text(db_path(), "SELECT owner_user_id FROM voices WHERE id = 'v1'"), anna_id);
  EXPECT_EQ(query_text(db_path(), "SELECT owner_user_id FROM style_favorites WHERE id = 'f1'"), anna_id);
  // Adoption covers songs, voices and style favourites. Albums keep an empty owner.
  EXPECT_EQ(query_text(db_path(), "SELECT owner_user_id FROM albums WHERE id = 'a1'"), "<null>");

  // Added after the first registration and again without an owner. If the second profile adopted
  // rows too, this song would end up with ben.
  run_sql(db_path(), "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at) "
                     "VALUES ('s2', 't2', 'Neu', 'p', '', 's2.mp3', 'mp3', " + when + ");");
  StudioClient ben(server_.port());
  ASSERT_EQ(ben.register_profile("ben").status, 200);
  EXPECT_EQ(query_text(db_path(), "SELECT owner_user_id FROM songs WHERE id = 's2'"), "<null>");
  // The same favourite name may exist once per profile.
  run_sql(db_path(), "INSERT INTO style_favorites (id, name, prompt, created_at, updated_at, owner_user_id) VALUES "
                     "('f2', 'LIEBLINGS', 'p', " + when + ", " + when + ", '" +
                         query_text(db_path(), "SELECT id FROM users WHERE username = 'ben'") + "');");

  // Saved interface state is per profile.
  ASSERT_EQ(anna.put("/api/profile/state", R"({"state":{"view":"library","ä":[1,2]}})").status, 200);
  EXPECT_EQ(ben.get("/api/profile/state").body, R"({"state":{},"updated_at":null})");
  const RawResponse annas_state = anna.get("/api/profile/state");
  // Only the beginning is compared, because the timestamp varies. The nested state has to come
  // back with its key order and its "ä" unescaped.
  EXPECT_EQ(annas_state.body.find(R"({"state":{"view":"library","ä":[1,2]},"updated_at":")"), 0u) << annas_state.body;
}

TEST_F(Profiles, SavedStateLimitAndDamagedRows) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  // {"k":"…"} is 8 bytes around the text; "ü" is two bytes, so the limit falls inside a character run.
  const auto state_of_size = [](std::size_t bytes) {
    std::string text(bytes - 8 - 2, 'x');
    return R"({"state":{"k":")" + text + "\xc3\xbc" + "\"}}";
  };
  // The limit applies to the inner state, not to the {"state":...} around it. Here 511990 times x,
  // 2 bytes of ü and 8 bytes of frame make 512000. The next request has 512001 bytes but just
  // 512000 characters, so a limit counted in characters would wrongly accept it.
  const RawResponse at_limit = anna.put("/api/profile/state", state_of_size(512000));
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  const RawResponse over = anna.put("/api/profile/state", state_of_size(512001));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"detail":"Der gespeicherte Anwendungszustand ist zu groß."})");
  EXPECT_EQ(anna.put("/api/profile/state", R"({"state":[1]})").status, 422);

  // Damages the row saved by the accepted request above. Reading it must give an empty state
  // instead of an error, while updated_at is still reported.
  run_sql(db_path(), "UPDATE profile_app_state SET state_json = '[kaputt'");
  const RawResponse damaged = anna.get("/api/profile/state");
  EXPECT_EQ(damaged.body.find(R"({"state":{},"updated_at":")"), 0u) << damaged.body;

  // Far beyond the limit, the body is refused before it is read or parsed.
  RawConnection huge(server_.port());
  // Announces 5000000 bytes and sends none, so the answer can only rest on the headers. A server
  // waiting for the body would leave read_response without its 413.
  huge.send("PUT /api/profile/state HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zivurerored_session=" + anna.cookie() +
            "\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n\r\n");
  const RawResponse refused = huge.read_response();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"detail":"Der gespeicherte Anwendungszustand ist zu groß."})");
  EXPECT_TRUE(huge.closed_by_server(std::chrono::seconds(2)));
}

// A state that JSON cannot hold is refused with the route's own text; the saved state stays.
TEST_F(Profiles, StateWithNumbersJsonCannotHoldIsRefusedAndTheOldStateStays) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  ASSERT_EQ(anna.put("/api/profile/state", R"({"state":{"tab":"library","zoom":1.5}})").status, 200);
  // The first two are valid JSON grammar but exceed a double, which ends near 1.8e308. NaN and
  // Infinity are not JSON at all. This route answers both kinds with 400 and its own text, where
  // sign-in and registration give 422 for an overflow.
  for (const char* state : {R"({"state":{"zoom":1e999}})", R"({"state":{"zoom":-1e400}})", R"({"state":{"zoom":NaN}})",
                            R"({"state":{"zoom":[Infinity]}})", R"({"state":{"zoom":-Infinity}})"}) {
    SCOPED_TRACE(state);
    const RawResponse refused = anna.put("/api/profile/state", state);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"detail":"Der Anwendungszustand enthält ungültige Daten."})");
  }
  EXPECT_NE(anna.get("/api/profile/state").body.find(R"("state":{"tab":"library","zoom":1.5})"), std::string::npos);
}

// Hostile JSON sent without any profile: numbers beyond a double and nesting deep enough to
// overflow the stack when copied are ordinary validation errors, and the server stays up.
TEST_F(Profiles, HostileJsonBodiesAreValidationErrors) {
  StudioClient stranger(server_.port());
  // Deep enough to overflow a sanitizer build's stack, within the routes' body limit.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  const struct {
    std::string body;
    std::string msg;
  } cases[] = {
      {R"({"username":1e999,"password":"x"})", "number overflow"},
      {R"({"username":")" + std::string(3, 'a') + R"(","password":)" + std::string(400, '9') + "}", "number overflow"},
      {deep, "nesting deeper than 64 levels"},
      {R"({"username":)" + deep + "}", "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/auth/login", "/api/auth/register"}) {
      SCOPED_TRACE(std::string(path) + " " + c.body.substr(0, 40));
      const RawResponse answer = stranger.post(path, c.body);
      EXPECT_EQ(answer.status, 422);
      // at() returns a reference into the temporary parse result, and const auto copies it out
      // before that is destroyed.
      const auto detail = nlohmann::ordered_json::parse(answer.body).at("detail");
      // Must stop the test on failure, because detail[0] below is undefined for an empty array.
      ASSERT_EQ(detail.size(), 1u) << answer.body;
      EXPECT_EQ(detail[0]["type"], "json_invalid");
      EXPECT_EQ(detail[0]["ctx"]["error"], c.msg);
    }
  }
  // Deeper still is larger than any of these routes takes, and refused before it is even sent.
  RawConnection deeper(server_.port());
  // Announces 200000 bytes but sends 1000 brackets, so the refusal cannot depend on parsing or on
  // the body being complete.
  deeper.send("POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 200000\r\n\r\n" + std::string(1000, '['));
  EXPECT_EQ(deeper.read_response().status, 413);
  EXPECT_EQ(stranger.get("/api/health").status, 200);
}

// A program without a session must not make the server hold bodies: the refusal comes before the
// body is sent, and the connection is closed rather than read on.
TEST_F(Profiles, ProtectedRoutesRefuseBeforeReadingTheBody) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  // The filter takes effect once a profile exists, hence the registration above. The last path
  // does not exist and still gets 401: without a session the answer does not tell known paths from
  // unknown ones.
  for (const char* head : {"PUT /api/profile/state", "PUT /api/profile", "POST /api/app/quit", "POST /api/nirgendwo"}) {
    SCOPED_TRACE(head);
    RawConnection connection(server_.port());
    connection.send(std::string(head) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 60000\r\n\r\n");
    const RawResponse refused = connection.read_response();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, SIGN_IN_REQUIRED);
    EXPECT_EQ(refused.header("Connection"), "close");
    // The announced body was not read, so on an open connection its bytes would be taken for the
    // next request. Closing avoids that.
    EXPECT_TRUE(connection.closed_by_server(std::chrono::seconds(2)));
  }
  // With a session, an unknown path and a body over a route's limit are refused unread as well.
  RawConnection unknown(server_.port());
  unknown.send("POST /api/nirgendwo HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zivurerored_session=" + anna.cookie() +
               "\r\nContent-Length: 60000\r\n\r\n");
  EXPECT_EQ(unknown.read_response().status, 404);
  RawConnection oversized(server_.port());
  oversized.send("PUT /api/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zivurerored_session=" + anna.cookie() +
                 "\r\nContent-Length: 70000\r\n\r\n");
  // This is the general size message. The state route answers its own limit with a different text.
  const RawResponse too_large = oversized.read_response();
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"detail":"Die Anfrage überschreitet die zulässige Größe."})");
}

// On a file system that refuses chmod the signing key still works; the refusal is logged once.
TEST(ProfilesOnAFileSystemWithoutPermissions, SignInWorksAndTheRefusalIsLoggedOnce) {
  ProjectRoot root;
  // A sanitizer runtime must come first among the libraries; the preloaded one does not replace it.
  StudioProcess server(root, {{"LD_PRELOAD", ZIVUR_REFUSE_CHMOD_LIBRARY}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  StudioClient anna(server.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  EXPECT_EQ(anna.get("/api/profile").status, 200);
  StudioClient again(server.port());
  EXPECT_EQ(again.login("anna", "ein-sicheres-Passwort").status, 200);
  EXPECT_EQ(again.get("/api/profile").status, 200);
  EXPECT_EQ(fs::file_size(root.data_dir() / ".session-signing-key"), 32u);

  const std::string log = server.log();
  const std::string warning = "konnten nicht auf den Eigentümer beschränkt werden";
  const std::size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  // Searching again from just behind the first hit proves there is no second. The registration and
  // the logins before it all use the key, so a warning per use would show up here.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

// Nine failures, then a success that forgets them; ten more failures use up the window, and the
// eleventh attempt is refused even with the right password.
TEST_F(Profiles, SignInAttemptsAreLimitedPerAddress) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  StudioClient attacker(server_.port());
  for (int i = 0; i < 9; ++i) ASSERT_EQ(attacker.login("anna", "falsches-Passwort").status, 401);
  ASSERT_EQ(attacker.login("anna", "ein-sicheres-Passwort").status, 200);
  // Works only if the success above cleared the count. With nine failures still counted, the first
  // round would use up the window and the second would get 429 instead of 401, with i printed as
  // 1.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(attacker.login("anna", "falsches-Passwort").status, 401) << i;
  const RawResponse refused = attacker.login("anna", "ein-sicheres-Passwort");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"detail":"Zu viele Versuche. Bitte warte etwas und versuche es später erneut."})");
  // A forwarding header does not make another client of it.
  EXPECT_EQ(attacker.send("POST", "/api/auth/login", R"({"username":"anna","password":"ein-sicheres-Passwort"})",
                          {{"X-Forwarded-For", "10.1.2.3"}, {"REMOTE_ADDR", "10.1.2.3"}})
                .status,
            429);
}

// Any program on this machine can connect from any address of 127.0.0.0/8. A hundred guesses for
// one profile, sent at once, each from its own address and with the name spelt three ways, still
// get only ten answers; after them even the right password from a fresh address is refused, while
// another profile signs in as before.
TEST_F(Profiles, SignInAttemptsAreLimitedPerProfileWhateverTheAddress) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  StudioClient bert(server_.port());
  ASSERT_EQ(bert.register_profile("bert").status, 200);

  const std::vector<std::string> spellings = {"anna", "ANNA", "  Anna "};
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> attackers;
  for (int thread = 0; thread < 20; ++thread) {
    attackers.emplace_back([&, thread] {
      for (int guess = thread * 5; guess < thread * 5 + 5; ++guess) {
        StudioClient attacker(server_.port());
        attacker.set_source_address("127.0.1." + std::to_string(guess + 1));
        try {
          const int status = attacker.login(spellings[guess % 3], "falsch-" + std::to_string(guess)).status;
          ++(status == 401 ? wrong : status == 429 ? refused : other);
        } catch (const std::exception&) {
          ++other;
        }
      }
    });
  }
  for (auto& attacker : attackers) attacker.join();
  EXPECT_EQ(wrong, 10);
  EXPECT_EQ(refused, 90);
  EXPECT_EQ(other, 0);

  StudioClient owner(server_.port());
  owner.set_source_address("127.0.2.1");
  const RawResponse answer = owner.login("anna", "ein-sicheres-Passwort");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.body, R"({"detail":"Zu viele Versuche. Bitte warte etwas und versuche es später erneut."})");
  EXPECT_EQ(answer.header_count("Retry-After"), 0u) << "answered as the limit per address answers";
  StudioClient other_profile(server_.port());
  other_profile.set_source_address("127.0.2.2");
  EXPECT_EQ(other_profile.login("bert", "ein-sicheres-Passwort").status, 200);
}

TEST_F(Profiles, QuitWritesBothMarkersAndTheServerKeepsRunning) {
  StudioClient anna(server_.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  StudioClient stranger(server_.port());
  EXPECT_EQ(stranger.post("/api/app/quit").status, 401);
  EXPECT_FALSE(fs::exists(root_.root() / ".runtime" / "quit.request"));

  EXPECT_EQ(anna.post("/api/app/quit").body, R"({"ok":true,"requested":true,"force":true})");
  for (const char* marker : {"quit.request", "force-stop.request"}) {
    const std::string stamp = read_file(root_.root() / ".runtime" / marker);
    // 19 characters of date and time plus 6 of numeric offset make 25. Fractions of a second or a
    // "Z" for UTC would change the length.
    EXPECT_EQ(stamp.size(), 25u) << marker << ": " << stamp;  // 2026-11-19T14:03:07+01:00
  }
  // The route just leaves the two markers and answers. It does not end the process itself.
  EXPECT_EQ(anna.get("/api/profile").status, 200);

  // Requests at the same moment each write their own temporary files.
  std::vector<std::thread> clients;
  // Incremented from eight threads at once, so a plain int would be a data race.
  std::atomic<int> answered_ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      // Each thread has its own client and shares the session cookie alone, so the requests run in
      // parallel as the same profile.
      StudioClient same_profile(server_.port());
      same_profile.set_cookie(anna.cookie());
      for (int j = 0; j < 10; ++j) answered_ok += same_profile.post("/api/app/quit").status == 200 ? 1 : 0;
    });
  }
  // All threads must be finished before the count is read and the directory listed. They also hold
  // references to locals of this test.
  for (auto& client : clients) client.join();
  // 8 threads with 10 requests each.
  EXPECT_EQ(answered_ok, 80);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_.root() / ".runtime")) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparison. A
  // temporary file left behind by any request would appear as an extra name and fail the check.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"force-stop.request", "quit.request"}));
}

}  // namespace
}  // namespace studio::testing
