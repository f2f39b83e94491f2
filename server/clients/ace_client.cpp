#include "clients/ace_client.h"

#include "clients/curl_support.h"
#include "core/files.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::size_t HTTP_ERROR_TEXT_LIMIT = 1200;
constexpr std::size_t MAX_AUDIO_ADDRESS_LENGTH = 4096;
// Every answer the studio asks the engine for is small: job states, health, model lists, a
// caption with lyrics, all a few KB. The parsed tree of a text of many small values costs about
// nine times its size (bench_engine_answer_memory), so the answer of a broken or hostile engine
// is cut off here, long before it could cost the server a gigabyte.
constexpr std::size_t MAX_ANSWER_BYTES = 4u * 1024u * 1024u;

struct Transfer {
  CURLcode code = CURLE_OK;
  long http_status = 0;
  std::string error;      // what went wrong, in German, for the answer
  std::string log_error;  // libcurl's own English description, for the log
  bool too_large = false;  // the answer went past MAX_ANSWER_BYTES
};

// A download's target with its limit. libcurl reports a refused write only as CURLE_WRITE_ERROR;
// why it was refused (a full disk above all, or the limit) is kept here.
struct DownloadFile {
  int fd = -1;
  std::uintmax_t limit = 0;
  std::uintmax_t written = 0;
  int write_error = 0;
  bool too_large = false;
};

size_t write_to_file(char* data, size_t size, size_t count, void* target) {
  auto& file = *static_cast<DownloadFile*>(target);
  const size_t bytes = size * count;
  if (file.written + bytes > file.limit) {
    file.too_large = true;
    return 0;
  }
  size_t done = 0;
  while (done < bytes) {
    const ssize_t written = ::write(file.fd, data + done, bytes - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      file.write_error = written < 0 ? errno : EIO;
      return 0;  // fewer bytes than given end the transfer
    }
    done += static_cast<size_t>(written);
  }
  file.written += bytes;
  return bytes;
}

std::string size_text(std::uintmax_t bytes) {
  constexpr std::uintmax_t MIB = 1024u * 1024u;
  if (bytes == 0 || bytes % MIB != 0) return std::to_string(bytes) + " Bytes";
  return bytes % (1024 * MIB) == 0 ? std::to_string(bytes / (1024 * MIB)) + " GiB" : std::to_string(bytes / MIB) + " MiB";
}

// Settings every engine call shares: the base settings of all clients, the overall time-out, and
// the bearer header when a token is set.
CurlPtr<curl_slist> common_options(CURL* curl, const std::string& url, const std::string& token,
                                   std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout,
                                   curl_slist* headers, char* error_buffer) {
  curl_base_options(curl, url, connect_timeout, error_buffer);
  // This limit covers the whole transfer, connecting included, so the connect time-out is part of
  // it and not added to it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // curl_slist_append returns the head of the list, which is new when headers was null, as in a
  // download. The result must therefore be assigned back.
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The function takes over the list passed in. libcurl keeps only a pointer to it, so the caller
  // must hold the returned owner until the transfer is over.
  return CurlPtr<curl_slist>(headers);
}

Transfer finish(CURL* curl, CURLcode code, const char* error_buffer) {
  Transfer transfer;
  transfer.code = code;
  transfer.http_status = response_status(curl);
  if (code != CURLE_OK) {
    transfer.error = transfer_failure_text(code);
    transfer.log_error = transfer_error(code, error_buffer);
  }
  return transfer;
}

// Runs a prepared engine call and collects its answer, cut off past MAX_ANSWER_BYTES.
Transfer perform(CURL* curl, LimitedBody& body, const char* error_buffer) {
  collect_answer(curl, body);
  Transfer transfer = finish(curl, curl_easy_perform(curl), error_buffer);
  transfer.too_large = body.too_large;
  return transfer;
}

// Turns a finished exchange into the answer object or the EngineError the routes answer with.
Json answer_object(const Transfer& transfer, const std::string& body, const std::string& base_url) {
  // A host name that does not resolve is as unreachable as a refused connection.
  if (transfer.code == CURLE_COULDNT_CONNECT || transfer.code == CURLE_COULDNT_RESOLVE_HOST) {
    throw EngineError(EngineError::Kind::refused, 503,
                      "ACE-Step ist nicht erreichbar (" + base_url + "). Starte zuerst den ACE-Step-API-Server.");
  }
  const bool success = transfer.http_status >= 200 && transfer.http_status < 300;
  // libcurl would only say that writing failed. An error page that is too long is still quoted
  // from its start below.
  if (transfer.too_large && success) {
    throw EngineError(EngineError::Kind::bad_answer, 502,
                      "ACE-Step antwortet nicht korrekt: Die Antwort ist größer als " +
                          std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) + " MB.");
  }
  if (transfer.code != CURLE_OK && !transfer.too_large) {
    log_warning("ACE-Step-Anfrage an " + base_url + " fehlgeschlagen: " + transfer.log_error);
    throw EngineError(EngineError::Kind::bad_answer, 502, "ACE-Step antwortet nicht korrekt: " + transfer.error);
  }
  if (!success) {
    throw EngineError(EngineError::Kind::http_status, 502,
                      "ACE-Step HTTP-Fehler: " + cut_code_points(body, HTTP_ERROR_TEXT_LIMIT),
                      static_cast<int>(transfer.http_status));
  }
  auto parsed = parse_json_input(body);
  if (const auto* error = std::get_if<JsonInputError>(&parsed)) {
    throw EngineError(EngineError::Kind::bad_answer, 502,
                      "ACE-Step antwortet nicht korrekt: " + error->message + " (Byte " + std::to_string(error->position) + ")");
  }
  Json answer = std::get<Json>(std::move(parsed));
  if (!answer.is_object()) {
    throw EngineError(EngineError::Kind::not_object, 502, "Unerwartete Antwort des ACE-Step-Servers.");
  }
  return answer;
}

// Decides whether an error field reports an error. null, "", false, 0, [] and {} do not count, so
// an envelope with "error": 0 is a success, while the string "0" is an error.
bool is_set(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  return !value.empty();
}

// What two addresses must have in common for the download to send the token. Scheme and host are
// stored in lower case, so plain string comparison is enough.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// Gives nullopt for a part the URL does not have, which lets callers test for presence. libcurl
// allocates the text, so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::optional<Origin> origin_of(CURLU* url) {
  const auto scheme = url_part(url, CURLUPART_SCHEME);
  const auto host = url_part(url, CURLUPART_HOST);
  // CURLU_DEFAULT_PORT fills in the scheme's port when none is written, so an http address without
  // a port and one with ":80" compare as equal.
  const auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{to_lower(*scheme), to_lower(*host), *port};
}

constexpr std::string_view SONG_NOT_STORED_TEXT = "Generierter Song konnte nicht gespeichert werden: ";

// A download that failed: 507 when the disk is full (`write_error` ENOSPC or EDQUOT), else 502.
[[noreturn]] void download_failed(const std::string& why, int write_error = 0) {
  if (is_disk_full(write_error)) {
    throw insufficient_storage(std::string(SONG_NOT_STORED_TEXT) + std::string(DISK_FULL_TEXT));
  }
  throw bad_gateway(std::string(SONG_NOT_STORED_TEXT) + why);
}

std::string write_failure(int error) {
  return "Die Audiodatei ließ sich nicht schreiben (" + system_error_text(error) + ")";
}

}  // namespace

Json unwrap_payload(Json envelope) {
  if (envelope.is_object()) {
    const auto error = envelope.find("error");
    if (error != envelope.end() && is_set(*error)) {
      const std::string text = error->is_string() ? error->get<std::string>() : error->dump();
      throw EngineError(EngineError::Kind::engine_error, 502, "ACE-Step: " + text);
    }
    // Moved out, not copied: a copy of a large payload would cost as much as parsing it.
    const auto data = envelope.find("data");
    if (data != envelope.end()) return std::move(*data);
  }
  return envelope;
}

AceClient::AceClient(std::string base_url, std::string token) : base_url_(std::move(base_url)), token_(std::move(token)) {}

Json AceClient::ace_request(std::string_view method, std::string_view path, std::chrono::milliseconds timeout,
                            const Json* json_body) const {
  return unwrap_payload(ace_request_envelope(method, path, timeout, json_body));
}

Json AceClient::ace_request_envelope(std::string_view method, std::string_view path, std::chrono::milliseconds timeout,
                                     const Json* json_body) const {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::string payload;
  if (json_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    payload = json_body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const auto header_list = common_options(curl.get(), base_url_ + std::string(path), token_, ENGINE_CONNECT_TIMEOUT,
                                          timeout, headers, error_buffer);
  const std::string verb(method);
  if (verb == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (verb != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  LimitedBody body(MAX_ANSWER_BYTES);
  const Transfer transfer = perform(curl.get(), body, error_buffer);
  return answer_object(transfer, body.text, base_url_);
}

Json AceClient::ace_request_form(std::string_view path, const std::vector<FormField>& fields,
                                 const std::vector<FormFile>& files, std::chrono::milliseconds timeout) const {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto header_list = common_options(curl.get(), base_url_ + std::string(path), token_, ENGINE_CONNECT_TIMEOUT,
                                          timeout, curl_slist_append(nullptr, "Accept: application/json"), error_buffer);
  CurlPtr<curl_mime> form(curl_mime_init(curl.get()));
  for (const FormField& field : fields) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, field.name.c_str());
    curl_mime_data(part, field.value.data(), field.value.size());
  }
  for (const FormFile& file : files) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, file.field.c_str());
    if (curl_mime_filedata(part, file.path.c_str()) != CURLE_OK) {
      throw std::runtime_error("cannot attach " + file.path.string());
    }
    curl_mime_filename(part, file.file_name.c_str());
    curl_mime_type(part, file.content_type.empty() ? "application/octet-stream" : file.content_type.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
  LimitedBody body(MAX_ANSWER_BYTES);
  const Transfer transfer = perform(curl.get(), body, error_buffer);
  return unwrap_payload(answer_object(transfer, body.text, base_url_));
}

std::string AceClient::audio_address(std::string_view file_or_url) const {
  // Control characters (a NUL above all, which would hide the rest of the text from libcurl's
  // parser) belong in no address the engine gives out.
  const bool control = std::any_of(file_or_url.begin(), file_or_url.end(), [](char c) {
    // The cast matters where char is signed: the byte 0xC3 of an "ü" would be negative there, thus
    // below 0x20, and be taken for a control character.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (file_or_url.empty() || file_or_url.size() > MAX_AUDIO_ADDRESS_LENGTH || control) {
    throw bad_gateway("ACE-Step hat eine ungültige Audioadresse zurückgegeben.");
  }
  CurlPtr<CURLU> engine(curl_url());
  curl_url_set(engine.get(), CURLUPART_URL, base_url_.c_str(), 0);
  // Stays empty when the base URL does not parse; the comparison below then refuses every absolute
  // address.
  const auto engine_origin = origin_of(engine.get());

  CurlPtr<CURLU> address(curl_url());
  const std::string text(file_or_url);
  // Without a flag to guess the scheme, libcurl rejects text that has none. "outputs/a.wav" and
  // "/v1/a.wav" therefore count as relative.
  const bool absolute = curl_url_set(address.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (!absolute) {
    // An address with a scheme that does not parse is malformed, not a path on the engine.
    if (text.find("://") != std::string::npos) {
      throw bad_gateway("ACE-Step hat eine ungültige Audioadresse zurückgegeben.");
    }
    // A path on the engine: resolved against ACE_STEP_URL + "/" without its own leading "/", so
    // that an engine mounted under a path prefix keeps it.
    std::string_view relative = file_or_url;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // With a base ending in "/ace", "/v1/a.wav" becomes ".../ace/v1/a.wav". Since all leading
    // slashes are gone, "//other/a.wav" stays a path on the engine and cannot name another host.
    return base_url_ + "/" + std::string(relative);
  }
  if (url_part(address.get(), CURLUPART_USER) || url_part(address.get(), CURLUPART_PASSWORD) ||
      url_part(address.get(), CURLUPART_FRAGMENT)) {
    throw bad_gateway("ACE-Step hat eine unsichere Audioadresse zurückgegeben.");
  }
  const auto origin = origin_of(address.get());
  if (!origin || !engine_origin || origin->scheme != engine_origin->scheme || origin->host != engine_origin->host ||
      origin->port != engine_origin->port) {
    throw bad_gateway("Die Audioadresse verweist nicht auf den konfigurierten ACE-Step-Server.");
  }
  // The address as libcurl read it ("127.0.1" is 127.0.0.1, the scheme lower case), so that what
  // is fetched is exactly what was checked.
  const auto checked = url_part(address.get(), CURLUPART_URL);
  if (!checked) throw bad_gateway("ACE-Step hat eine ungültige Audioadresse zurückgegeben.");
  return *checked;
}

void AceClient::download_audio(std::string_view file_or_url, const fs::path& target,
                               std::chrono::milliseconds timeout, std::uintmax_t max_bytes) const {
  const std::string url = audio_address(file_or_url);
  fs::path partial = target;
  partial += ".part";
  DownloadFile file;
  file.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file.fd < 0) {
    const int error = errno;
    download_failed("Zieldatei " + partial.filename().string() + " lässt sich nicht anlegen (" +
                        system_error_text(error) + ")",
                    error);
  }

  CurlPtr<CURL> curl(curl_easy_init());
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto header_list = common_options(curl.get(), url, token_, DOWNLOAD_CONNECT_TIMEOUT, timeout, nullptr, error_buffer);
  file.limit = max_bytes;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &file);
  // An announced length over the limit is refused before the first byte.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  // A 4xx/5xx answer's body is not audio; stop before writing it.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(curl.get());
  const Transfer transfer = finish(curl.get(), code, error_buffer);
  int finish_error = ::fsync(file.fd) == 0 ? 0 : errno;
  if (::close(file.fd) != 0 && finish_error == 0) finish_error = errno;

  // A refused write comes first: libcurl reports it only as its own write error.
  int write_error = file.write_error;
  std::string failure;
  if (file.too_large || transfer.code == CURLE_FILESIZE_EXCEEDED) {
    failure = "Die Audiodatei von ACE-Step ist größer als " + size_text(max_bytes) + ".";
  } else if (write_error != 0) {
    failure = write_failure(write_error);
  } else if (transfer.code == CURLE_HTTP_RETURNED_ERROR ||
             (transfer.code == CURLE_OK && (transfer.http_status < 200 || transfer.http_status >= 300))) {
    failure = "HTTP " + std::to_string(transfer.http_status);
  } else if (transfer.code != CURLE_OK) {
    log_warning("Download von " + url + " fehlgeschlagen: " + transfer.log_error);
    failure = transfer.error;
  } else if (finish_error != 0) {
    write_error = finish_error;
    failure = write_failure(write_error);
  }
  std::error_code ignored;
  if (failure.empty()) {
    fs::rename(partial, target, ignored);
    if (!ignored) return;
    write_error = ignored.value();
    failure = "Umbenennen fehlgeschlagen (" + system_error_text(write_error) + ")";
  }
  fs::remove(partial, ignored);
  download_failed(failure, write_error);
}

// Without this call the first curl_easy_init would do the global setup itself, possibly in two
// threads at once.
void init_http_client_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace studio
