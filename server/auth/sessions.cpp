/*
 * Issues and checks signed session tokens and reads and writes the cookie that carries them.
 * issue_session_token signs the user id, expiry and session version with the key from SessionKeys;
 * resolve_session_token checks the signature first and only then parses the payload and asks the
 * database for the current version. No session is stored on the server: a token's validity rests
 * on the key file, the clock and the user's session_version. session_cookie takes the token out of
 * a request, and the two header functions set or delete it.
 */
#include "auth/sessions.h"

#include "core/config.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace studio {
namespace {

constexpr std::size_t KEY_BYTES = 32;

// Missing, unreadable and wrongly sized files all give nullopt, so current_key treats them alike
// and writes a new key.
std::optional<std::string> read_key_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::nullopt;
  if (key.size() != KEY_BYTES) return std::nullopt;
  return key;
}

// Returns the raw 32 bytes of the SHA-256 MAC, which may include zero bytes; callers encode them
// before they go into a token.
std::string sign(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac.data(), &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// Accepts text only if all of it is one number that fits the type: "12x", "+12", " 12" and an
// overflowing value all give nullopt.
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `exists` tells a missing user from one whose version is 0; the returned number alone is 0 in
// both cases.
std::int64_t session_version_of(Db& db, const std::string& user_id, bool& exists) {
  const auto row = db.query_one("SELECT session_version FROM users WHERE id = ?", {user_id});
  exists = row.has_value();
  return row ? row->integer("session_version") : 0;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

SessionKeys::SessionKeys(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

// The usual case, a key file that is present, is served without taking the lock.
std::string SessionKeys::current_key() {
  if (auto key = read_key_file(key_file_)) return *key;
  // Two requests that both found the key missing must not each write a key of their own: the
  // second would invalidate the cookie the first just issued. Under the lock the file is read
  // again, and the key is taken from the file after the rename rather than from memory.
  const std::lock_guard<std::mutex> lock(create_mutex_);
  if (auto key = read_key_file(key_file_)) return *key;
  std::array<unsigned char, KEY_BYTES> fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  std::filesystem::create_directories(key_file_.parent_path());
  // The temporary file lies beside the key file because a rename is atomic only within one file
  // system. Its name is fixed, so writers sharing this object rely on the lock to keep out of each
  // other's way.
  std::filesystem::path temporary = key_file_;
  temporary += ".tmp";
  const bool private_file =
      write_file_atomically(key_file_, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
                            temporary, 0600, Permissions::best_effort);
  // Some file systems refuse permissions; the key works all the same, so this is only noted, once.
  static std::once_flag permissions_noted;
  // The flag is static, so it is shared by all SessionKeys objects in the process.
  if (!private_file) {
    std::call_once(permissions_noted, [this] {
      log_warning("Die Zugriffsrechte des Sitzungsschlüssels " + key_file_.string() +
                  " konnten nicht auf den Eigentümer beschränkt werden; das Dateisystem lehnt sie ab.");
    });
  }
  log_info("Neuer Sitzungsschlüssel erzeugt; bestehende Anmeldungen sind beendet.");
  if (auto key = read_key_file(key_file_)) return *key;
  throw std::runtime_error("session key file unreadable after writing: " + key_file_.string());
}

std::string issue_session_token(SessionKeys& keys, Db& db, const std::string& user_id, std::time_t now) {
  bool exists = false;
  const std::int64_t version = session_version_of(db, user_id, exists);
  const std::string payload =
      user_id + "|" + std::to_string(static_cast<std::int64_t>(now) + SESSION_TTL_SECONDS) + "|" + std::to_string(version);
  // The signature covers the encoded text, not the raw payload, so resolve_session_token can
  // verify a token before decoding anything in it.
  const std::string first = base64url_encode(payload);
  return first + "." + base64url_encode(sign(keys.current_key(), first));
}

std::optional<std::string> resolve_session_token(SessionKeys& keys, Db& db, std::string_view token, std::time_t now) {
  try {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view first = token.substr(0, dot);
    const auto signature = base64url_decode(token.substr(dot + 1));
    // If the key file has gone missing, this call creates a new key, and the token then fails the
    // comparison like any other with a foreign signature.
    const std::string expected = sign(keys.current_key(), first);
    // The sizes must be compared first, since CRYPTO_memcmp reads expected.size() bytes from both
    // sides. It takes the same time wherever the bytes differ, so timing does not reveal how much
    // of a signature was right.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
      return std::nullopt;
    }
    const auto payload = base64url_decode(first);
    if (!payload) return std::nullopt;

    // Split from the right: the user id itself could hold a "|".
    std::string_view rest = *payload;
    // For "a|b|1700000000|3" the last bar splits off version "3", the one before it expiry
    // "1700000000", and "a|b" remains as the user id.
    const auto last = rest.rfind('|');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view version_text = rest.substr(last + 1);
    rest = rest.substr(0, last);
    std::string_view expiry_text;
    std::string_view user_id;
    const auto middle = rest.rfind('|');
    // With a single bar, the text split off as the version was really the expiry, so it is moved
    // over. The assumed version 0 matches only while the user's session_version is still 0.
    if (middle == std::string_view::npos) {
      // A token of an earlier release: user id and expiry only.
      user_id = rest;
      expiry_text = version_text;
      version_text = "0";
    } else {
      user_id = rest.substr(0, middle);
      expiry_text = rest.substr(middle + 1);
    }
    const auto expiry = parse_number<std::int64_t>(expiry_text);
    const auto version = parse_number<std::int64_t>(version_text);
    // The expiry second itself still counts as valid; the token is refused from the next second
    // on.
    if (!expiry || !version || *expiry < static_cast<std::int64_t>(now)) return std::nullopt;

    bool exists = false;
    // user_id is only a view into the decoded payload, so the id is copied before it is returned.
    const std::string id(user_id);
    const std::int64_t current_version = session_version_of(db, id, exists);
    if (!exists || current_version != *version) return std::nullopt;
    return id;
  } catch (const std::exception& error) {
    // A damaged key file or a database failure must read as "not signed in", not as a crash.
    log_warning(std::string("Sitzung konnte nicht geprüft werden: ") + error.what());
    return std::nullopt;
  }
}

// The first cookie with the right name wins, across all Cookie headers in order, even if its value
// is empty.
std::optional<std::string> session_cookie(const Request& request) {
  for (const std::string& header : request.headers.all("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view pair = trim_spaces(rest.substr(0, end));
      // rest moves on before the name is checked; otherwise the `continue` below would look at the
      // same pair forever.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || trim_spaces(pair.substr(0, eq)) != SESSION_COOKIE) continue;
      std::string_view value = trim_spaces(pair.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Max-Age uses the same lifetime as the expiry inside the token, so both run out together.
// HttpOnly keeps the token from page scripts, and SameSite=strict keeps it off requests started by
// other sites.
std::string session_cookie_header(std::string_view token) {
  return std::string(SESSION_COOKIE) + "=" + std::string(token) + "; HttpOnly; Max-Age=" +
         std::to_string(SESSION_TTL_SECONDS) + "; Path=/; SameSite=strict";
}

// A browser replaces a cookie only when name and path match, so Path here must stay the same as in
// session_cookie_header.
std::string expired_session_cookie_header() {
  return std::string(SESSION_COOKIE) +
         "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict";
}

}  // namespace studio
