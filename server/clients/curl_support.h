#pragma once
// What the HTTP clients in this folder share around libcurl: owning handles, an answer body kept
// in memory up to a limit, and the settings every call makes. Internal to server/clients/.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace studio {

// Frees each kind of libcurl handle with its own cleanup function.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// An answer body collected in memory. Each client sets the limit its answers need: a runaway
// answer must not exhaust memory.
struct LimitedBody {
  explicit LimitedBody(std::size_t max_bytes) : limit(max_bytes) {}
  std::string text;
  std::size_t limit;
  bool too_large = false;  // the answer went past the limit, which ended the transfer
};

// Makes the transfer append its answer body to `body`. An answer longer than body.limit ends the
// transfer with CURLE_WRITE_ERROR and sets body.too_large.
void collect_answer(CURL* curl, LimitedBody& body);

// The settings every call shares: the address, the connect time-out, no signals (the server runs
// many threads), no redirects, no proxy from the environment, and `error_buffer` (CURL_ERROR_SIZE
// bytes, zeroed) for libcurl's description of a failure.
void curl_base_options(CURL* curl, const std::string& url, std::chrono::milliseconds connect, char* error_buffer);

// libcurl's description of a failed transfer: the error buffer's text when it has one, else the
// generic text of `code`. It is English and names libcurl's internals: for the log only.
std::string transfer_error(CURLcode code, const char* error_buffer);

// What a failed transfer means for texts users read, in German ("keine Verbindung", "Zeitlimit
// überschritten", ...); a code without its own text as "Übertragungsfehler (libcurl-Code <n>)".
std::string transfer_failure_text(CURLcode code);

// The HTTP status of the transfer's answer; 0 when no answer arrived.
long response_status(CURL* curl);

}  // namespace studio
