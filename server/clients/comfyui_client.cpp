/*
 * Sends HTTP requests to a ComfyUI server through libcurl and turns each result into parsed JSON,
 * a file on disk or an exception. The JSON calls buffer the answer in a LimitedBody and pass it to
 * json_answer, while a download streams through write_limited into a FileSink. The client keeps
 * just the base address and two time limits and creates a fresh curl handle per call, so calls
 * share no transfer state. The probe stands apart: it works under one total time limit and returns
 * its reason as text instead of throwing.
 */
#include "clients/comfyui_client.h"

#include "clients/curl_support.h"
#include "core/api_error.h"
#include "core/files.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/text.h"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// Answers of ComfyUI's API are small JSON documents; a runaway answer must not exhaust memory.
constexpr std::size_t MAX_ANSWER_BYTES = 16u * 1024u * 1024u;
// How much of a refusing answer's body is quoted in the reason.
constexpr std::size_t STATUS_BODY_EXCERPT = 300;

struct FileSink {
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool too_large = false;
  int write_error = 0;  // why a write was refused: libcurl reports only that it was
};

// Checks the limit before writing, so a chunk that would cross it is dropped whole: with limit 100
// and 90 bytes counted, a chunk of 10 passes, one of 20 is refused. Returning fewer bytes than
// given makes libcurl end the transfer with CURLE_WRITE_ERROR; the sink's fields keep the real
// cause for download().
size_t write_limited(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<FileSink*>(target);
  const size_t bytes = size * count;
  if (sink.written + bytes > sink.limit) {
    sink.too_large = true;
    return 0;
  }
  sink.written += bytes;
  const size_t written = std::fwrite(data, 1, bytes, sink.file);
  if (written < bytes) sink.write_error = errno != 0 ? errno : EIO;
  return written;
}

// A transfer that must not stall for longer than `operation`.
void stall_limit(CURL* curl, std::chrono::milliseconds operation) {
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The option takes whole seconds and the cast truncates: 2500 ms becomes 2, and 400 ms would
  // become 0, which switches libcurl's stall check off. Hence the minimum of 1.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(operation).count())));
}

// The failure of a transfer: German for the answer, libcurl's English text in the log.
[[noreturn]] void transfer_failed(CURLcode code, const char* error_buffer) {
  log_warning("ComfyUI-Anfrage fehlgeschlagen: " + transfer_error(code, error_buffer));
  throw ComfyUiFailure(transfer_failure_text(code));
}

// The transfer code comes first, because status and body mean little after a broken transfer. Any
// valid JSON value is returned, not just an object, so callers check the shape themselves.
Json json_answer(CURL* curl, CURLcode code, const char* error_buffer, const std::string& body) {
  if (code != CURLE_OK) transfer_failed(code, error_buffer);
  const long status = response_status(curl);
  if (status < 200 || status >= 300) {
    std::string reason = "HTTP " + std::to_string(status);
    // Trimmed after the cut, so a blank body gives a plain "HTTP 500" without a dangling colon.
    const std::string excerpt = trim(cut_code_points(body, STATUS_BODY_EXCERPT));
    if (!excerpt.empty()) reason += ": " + excerpt;
    throw ComfyUiFailure(reason);
  }
  auto parsed = parse_json_input(body);
  if (const auto* error = std::get_if<JsonInputError>(&parsed)) {
    throw ComfyUiFailure("ungültiges JSON: " + error->message);
  }
  return std::get<Json>(std::move(parsed));
}

}  // namespace

// An empty optional means the server answered with a 2xx status; otherwise the text is the reason.
// The body is collected but not parsed.
std::optional<std::string> probe_system_stats(const std::string& base_url, std::chrono::milliseconds total,
                                              std::chrono::milliseconds connect) {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return "curl_easy_init failed";
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), base_url + "/system_stats", connect, error_buffer);
  // Bounds the whole request, connecting included, unlike stall_limit, which lets a slow but
  // steady transfer run on.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  LimitedBody body(MAX_ANSWER_BYTES);
  collect_answer(curl.get(), body);
  const CURLcode code = curl_easy_perform(curl.get());
  // A probe answers often and ComfyUI is often simply not running: the reason is not logged.
  if (code != CURLE_OK) return transfer_failure_text(code);
  const long status = response_status(curl.get());
  if (status < 200 || status >= 300) return "HTTP " + std::to_string(status);
  return std::nullopt;
}

ComfyUiClient::ComfyUiClient(std::string base_url, std::chrono::milliseconds connect,
                             std::chrono::milliseconds operation)
    : base_url_(std::move(base_url)), connect_(connect), operation_(operation) {}

Json ComfyUiClient::get_json(const std::string& path) const {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) throw ComfyUiFailure("curl_easy_init failed");
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), base_url_ + path, connect_, error_buffer);
  stall_limit(curl.get(), operation_);
  // libcurl keeps just the pointer to this list, so it must live until the transfer has ended.
  const CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  LimitedBody body(MAX_ANSWER_BYTES);
  collect_answer(curl.get(), body);
  const CURLcode code = curl_easy_perform(curl.get());
  return json_answer(curl.get(), code, error_buffer, body.text);
}

Json ComfyUiClient::post_json(const std::string& path, const Json& json_body) const {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) throw ComfyUiFailure("curl_easy_init failed");
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), base_url_ + path, connect_, error_buffer);
  stall_limit(curl.get(), operation_);
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  list = curl_slist_append(list, "Content-Type: application/json");
  const CurlPtr<curl_slist> headers(list);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Invalid UTF-8 is replaced here; the default handler would throw. libcurl does not copy
  // CURLOPT_POSTFIELDS, so this string must outlive curl_easy_perform.
  const std::string payload = json_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  LimitedBody body(MAX_ANSWER_BYTES);
  collect_answer(curl.get(), body);
  const CURLcode code = curl_easy_perform(curl.get());
  return json_answer(curl.get(), code, error_buffer, body.text);
}

// Writes straight into `target`, so its content counts only when this returns normally. The status
// is checked after the transfer, so an error page's body may land there too.
void ComfyUiClient::download(const std::string& path, const std::filesystem::path& target, std::uint64_t max_bytes,
                             const std::string& too_large_text) const {
  FileSink sink;
  sink.limit = max_bytes;
  sink.file = std::fopen(target.c_str(), "wb");
  if (sink.file == nullptr) throw ComfyUiFailure("Zieldatei " + target.filename().string() + " lässt sich nicht anlegen");
  CurlPtr<CURL> curl(curl_easy_init());
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), base_url_ + path, connect_, error_buffer);
  stall_limit(curl.get(), operation_);
  // A declared length above the limit is refused before any byte is written.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_limited);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl.get());
  // fwrite may leave data in the stdio buffer, so a full disk can first show here. fflush must
  // precede fsync, which covers only what the kernel already has.
  const bool flushed = std::fflush(sink.file) == 0 && ::fsync(fileno(sink.file)) == 0;
  // Read before fclose, which may change errno.
  const int flush_error = flushed ? 0 : errno;
  std::fclose(sink.file);
  // The causes noted in the sink are tested before the general transfer code, since libcurl
  // reports a refused write merely as a write error.
  if (code == CURLE_FILESIZE_EXCEEDED || sink.too_large) throw ComfyUiFailure(too_large_text);
  // A full disk is no failure of ComfyUI: the answer says what the user can do about it.
  if (is_disk_full(sink.write_error) || is_disk_full(flush_error)) {
    throw insufficient_storage(std::string(DISK_FULL_TEXT));
  }
  if (code != CURLE_OK) transfer_failed(code, error_buffer);
  const long status = response_status(curl.get());
  if (status < 200 || status >= 300) throw ComfyUiFailure("HTTP " + std::to_string(status));
  if (!flushed) throw ComfyUiFailure("Schreiben fehlgeschlagen");
}

// Encodes a single value, not a whole path or query: "/" and "&" are escaped too. It works byte by
// byte, so "a b" becomes "a%20b" and a UTF-8 "ä" becomes "%C3%A4".
std::string url_query_value(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Unsigned, because a negative char shifted right would index outside HEX.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace studio
