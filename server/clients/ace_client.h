#pragma once
// The one way the studio talks to the ACE-Step engine's REST API, plus the download of the audio
// files it produces.
//
// Every answer must be a JSON object with the envelope {"data", "code", "error"}; ace_request
// returns the unwrapped `data`. Failures become EngineError, an ApiError whose status and German
// text the calling route answers with unchanged:
//   refused connection          503 "ACE-Step ist nicht erreichbar (<url>). Starte zuerst den ACE-Step-API-Server."
//   status other than 2xx       502 "ACE-Step HTTP-Fehler: <first 1,200 characters of the body>"
//   time-out, broken transfer,
//   an answer above 4 MB,
//   invalid JSON                502 "ACE-Step antwortet nicht korrekt: <error>" (a transfer's in
//                               German; libcurl's own text goes to the log)
//   JSON that is no object      502 "Unerwartete Antwort des ACE-Step-Servers."
//   `error` set in the envelope 502 "ACE-Step: <error>"
// Redirects are never followed: they could lead the bearer token or a download elsewhere.

#include "core/api_error.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// What the engine is always asked to write: lossless, and written by soundfile on every
// installation (without TorchCodec its MP3 export fails, Opus and AAC too). The studio encodes the
// user's format itself when it stores a song.
inline constexpr std::string_view ENGINE_AUDIO_FORMAT = "flac";

class EngineError : public ApiError {
 public:
  enum class Kind { refused, http_status, bad_answer, not_object, engine_error };

  EngineError(Kind kind, int status, std::string detail, int http_status = 0)
      : ApiError(status, std::move(detail)), kind_(kind), http_status_(http_status) {}

  Kind kind() const { return kind_; }
  // The engine's HTTP status for Kind::http_status, else 0. Callers that must tell "not offered"
  // (404) apart look at this rather than at the text.
  int http_status() const { return http_status_; }

 private:
  Kind kind_;
  int http_status_;
};

// A text field or a file of a multipart request.
struct FormField {
  std::string name;
  std::string value;
};
struct FormFile {
  std::string field;
  std::filesystem::path path;  // streamed from disk while sending
  std::string file_name;       // the name the engine sees
  std::string content_type;
};

inline constexpr std::chrono::milliseconds ENGINE_CONNECT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds ENGINE_DEFAULT_TIMEOUT{45000};
inline constexpr std::chrono::milliseconds DOWNLOAD_CONNECT_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{180000};
// Far above any song (ten minutes of 48 kHz stereo WAV are 110 MB), far below a full disk.
inline constexpr std::uintmax_t DOWNLOAD_MAX_BYTES = 1024ull * 1024ull * 1024ull;

// `data` of an envelope, or the whole object when it has no `data`. Throws EngineError when
// `error` is set. Pass the envelope as an rvalue where it is not needed afterwards: `data` is
// moved out of it.
nlohmann::ordered_json unwrap_payload(nlohmann::ordered_json envelope);

class AceClient {
 public:
  // `base_url` is ACE_STEP_URL without trailing slashes; the bearer header is sent only when
  // `token` is not empty.
  AceClient(std::string base_url, std::string token);

  // GET or POST `path` (with a JSON body when given) and the unwrapped payload.
  nlohmann::ordered_json ace_request(std::string_view method, std::string_view path,
                                     std::chrono::milliseconds timeout = ENGINE_DEFAULT_TIMEOUT,
                                     const nlohmann::ordered_json* json_body = nullptr) const;

  // The same, but the answer object as it came, envelope included; for callers that treat an
  // envelope error differently from a failed call.
  nlohmann::ordered_json ace_request_envelope(std::string_view method, std::string_view path,
                                              std::chrono::milliseconds timeout = ENGINE_DEFAULT_TIMEOUT,
                                              const nlohmann::ordered_json* json_body = nullptr) const;

  // POST a multipart form; files are streamed from disk, never read into memory.
  nlohmann::ordered_json ace_request_form(std::string_view path, const std::vector<FormField>& fields,
                                          const std::vector<FormFile>& files,
                                          std::chrono::milliseconds timeout = ENGINE_DEFAULT_TIMEOUT) const;

  // The full address of an output item's `file` or `audio_url`, or ApiError 502 when it is not on
  // the configured engine: too long or empty, carrying user information or a fragment, or
  // pointing to another scheme, host or port. A relative address is resolved against the engine.
  std::string audio_address(std::string_view file_or_url) const;

  // Downloads an output item's audio to `target`: checked address, the bearer header, 10 s to
  // connect and 180 s in all (adjustable for tests), no redirects. The bytes go to a temporary file
  // beside `target` that is renamed only when the transfer is complete, so a broken download leaves
  // nothing behind; so does one that grows past `max_bytes`. Failures: ApiError 502 "Generierter
  // Song konnte nicht gespeichert werden: <why, in German>" (libcurl's English text goes to the
  // log), or 507 with DISK_FULL_TEXT after the colon when the disk is full.
  void download_audio(std::string_view file_or_url, const std::filesystem::path& target,
                      std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT,
                      std::uintmax_t max_bytes = DOWNLOAD_MAX_BYTES) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string token_;
};

// Prepares libcurl for use from many threads; call once at start, before any thread exists.
void init_http_client_library();

}  // namespace studio
