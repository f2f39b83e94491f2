#pragma once
// Signed session tokens in the cookie "zivurerored_session".
//
// A token is base64url(user id "|" expiry "|" session version) "." base64url(HMAC-SHA256 of the
// first part under the signing key), both without "=". The key is 32 random bytes in
// DATA_DIR/.session-signing-key, made by the server on first use; replacing it ends every session.
// Raising a profile's session_version (logout) ends every session of that profile.

#include "core/db.h"
#include "http/message.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

inline constexpr std::string_view SESSION_KEY_FILE_NAME = ".session-signing-key";

class SessionKeys {
 public:
  explicit SessionKeys(std::filesystem::path key_file);

  // The signing key, read from its file on every call so that a replaced file takes effect at
  // once. A missing, unreadable or wrongly sized file is replaced by a new random key; concurrent
  // callers that all find it missing end up with one and the same key.
  std::string current_key();

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
  std::mutex create_mutex_;
};

// A token for `user_id` carrying the profile's current session_version, valid for the session
// lifetime from `now`.
std::string issue_session_token(SessionKeys& keys, Db& db, const std::string& user_id, std::time_t now);

// The user id a token stands for, or nullopt when anything about it is wrong: the signature, the
// encoding, the expiry, a profile that no longer exists or whose session_version moved on. Tokens
// of an earlier release without a version count as version 0.
std::optional<std::string> resolve_session_token(SessionKeys& keys, Db& db, std::string_view token,
                                                 std::time_t now);

// The session cookie's value in the request's Cookie headers, if any.
std::optional<std::string> session_cookie(const Request& request);

// Set-Cookie values that set and delete the session cookie.
std::string session_cookie_header(std::string_view token);
std::string expired_session_cookie_header();

}  // namespace studio
