// Answers of the music engine: the JSON envelope, and the output addresses that the audio download
// would fetch, which must never leave the engine's own origin.

#include "clients/ace_client.h"
#include "core/json_input.h"
#include "fuzz/fuzz_input.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// True when the URL's part equals `expected` (nullptr: the part is absent).
bool part_is(CURLU* url, CURLUPart part, const char* expected) {
  char* value = nullptr;
  const bool present = curl_url_get(url, part, &value, 0) == CURLUE_OK;
  const bool same = present ? expected != nullptr && std::string(value) == expected : expected == nullptr;
  curl_free(value);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  studio::init_http_client_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = studio::fuzz::split_input(data, size, 2);

  auto parsed = studio::parse_json_input(fields[0]);
  if (auto* answer = std::get_if<nlohmann::ordered_json>(&parsed)) {
    try {
      const auto payload = studio::unwrap_payload(*answer);
      if (answer->is_object() && !answer->contains("data")) FUZZ_CHECK(payload == *answer);
    } catch (const studio::EngineError& error) {
      FUZZ_CHECK(error.status() == 502);
    }
  }

  static const studio::AceClient engine("http://127.0.0.1:8001", "");
  try {
    const std::string address = engine.audio_address(fields[1]);
    FUZZ_CHECK(address.rfind("http://127.0.0.1:8001", 0) == 0);
    FUZZ_CHECK(address.find('\0') == std::string::npos);
    // However libcurl reads the address, the download stays on the engine and sends no credentials.
    CURLU* url = curl_url();
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
      FUZZ_CHECK(part_is(url, CURLUPART_SCHEME, "http"));
      FUZZ_CHECK(part_is(url, CURLUPART_HOST, "127.0.0.1"));
      FUZZ_CHECK(part_is(url, CURLUPART_PORT, "8001"));
      FUZZ_CHECK(part_is(url, CURLUPART_USER, nullptr));
    }
    curl_url_cleanup(url);
  } catch (const studio::ApiError& error) {
    FUZZ_CHECK(error.status() == 502);
  }
  return 0;
}
