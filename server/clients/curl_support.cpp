/*
 * Shared steps around a libcurl transfer: settings before it, body collection during it, and
 * reading its outcome afterwards. The handle keeps bare pointers to the caller's LimitedBody and
 * error buffer, so both must outlive the transfer. No overall time limit is set here; a caller
 * that needs one adds it.
 */
#include "clients/curl_support.h"

namespace studio {
namespace {

size_t append_limited(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<LimitedBody*>(target);
  const size_t bytes = size * count;
  // A chunk is taken whole or not at all: with limit 10 and 8 bytes held, 2 more fit, while 3 are
  // refused and the text stays at 8.
  if (body.text.size() + bytes > body.limit) {
    body.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body.text.append(data, bytes);
  return bytes;
}

}  // namespace

void collect_answer(CURL* curl, LimitedBody& body) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_limited);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
}

void curl_base_options(CURL* curl, const std::string& url, std::chrono::milliseconds connect, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl reads 0 as its own default connect time-out, not as "do not wait".
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
}

std::string transfer_error(CURLcode code, const char* error_buffer) {
  // The first byte decides, so a buffer not zeroed beforehand could pass off stale text as the
  // reason.
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

std::string transfer_failure_text(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return "keine Verbindung zum Server";
    case CURLE_OPERATION_TIMEDOUT: return "Zeitlimit überschritten";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return "die Verbindung brach während der Übertragung ab";
    // append_limited's refusal also ends up here; check too_large first to tell an oversized
    // answer apart.
    case CURLE_WRITE_ERROR: return "die empfangenen Daten konnten nicht gespeichert werden";
    case CURLE_HTTP_RETURNED_ERROR: return "der Server meldete einen HTTP-Fehler";
    case CURLE_TOO_MANY_REDIRECTS: return "zu viele Weiterleitungen";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "ungültige Adresse";
    case CURLE_FILESIZE_EXCEEDED: return "die Datei ist zu groß";
    case CURLE_PEER_FAILED_VERIFICATION: return "das Zertifikat des Servers wurde nicht anerkannt";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return "die gesicherte Verbindung (TLS) ließ sich nicht aufbauen";
    case CURLE_OUT_OF_MEMORY: return "zu wenig Arbeitsspeicher";
    default: return "Übertragungsfehler (libcurl-Code " + std::to_string(static_cast<int>(code)) + ")";
  }
}

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace studio
