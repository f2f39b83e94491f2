// Answers of the music engine: the JSON envelope, and the output addresses that the audio download
// would fetch, which must never leave the engine's own origin.

#include "clients/ace_client.h"
#include "core/json_input.h"
#include "fuzz/fuzz_input.h"

#include <nlohmann/json.hpp>

#include <string>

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
    FUZZ_CHECK(address.rfind("http://127.0.0.1:8001/", 0) == 0);
    FUZZ_CHECK(address.find_first_of("@#") == std::string::npos);
  } catch (const studio::ApiError& error) {
    FUZZ_CHECK(error.status() == 502);
  }
  return 0;
}
