#include "clients/curl_support.h"

namespace studio {
namespace {

size_t append_limited(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<LimitedBody*>(target);
  const size_t bytes = size * count;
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
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
}

std::string transfer_error(CURLcode code, const char* error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace studio
