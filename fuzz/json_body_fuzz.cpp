// Request bodies through the JSON reader and the field validator, and every error answer they
// produce serialised as it would be sent.

#include "core/api_error.h"
#include "core/json_input.h"
#include "fuzz/fuzz_input.h"
#include "http/message.h"
#include "http/validate.h"

#include <nlohmann/json.hpp>

#include <string>

// Puts the same bytes through two paths: first the JSON reader alone, where a parsed value must
// survive being written and read again, then a POST request whose fields the body reader
// validates. Rejected input is a normal result on both paths, but the error itself must keep its
// own rules. Exceptions of other types escape and end the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = studio::parse_json_input(text);
  if (auto* value = std::get_if<nlohmann::ordered_json>(&parsed)) {
    // What was read can be written and read back unchanged.
    auto again = studio::parse_json_input(studio::dump_json(*value));
    auto* reread = std::get_if<nlohmann::ordered_json>(&again);
    FUZZ_CHECK(reread != nullptr);
    FUZZ_CHECK(*reread == *value);
  } else {
    const auto& error = std::get<studio::JsonInputError>(parsed);
    // The position may equal the size, as when the text breaks off and the error lies just past
    // its last byte.
    FUZZ_CHECK(error.position <= size);
    FUZZ_CHECK(error.message.find("last read") == std::string::npos);
  }

  studio::Request request;
  request.method = "POST";
  request.path = "/api/fuzz";
  request.body = std::string(text);
  try {
    // Built inside the try, so that an error thrown while the body is first read is checked like
    // one from a field.
    studio::BodyReader body(request, "Der Inhalt enthält ungültige Zahlen.");
    (void)body.text("username", {.min = 3, .max = 32});
    (void)body.text("password", {.min = 12, .max = 128, .secret = true});
    (void)body.integer("batch_size", {.min = 1, .max = 8, .fallback = 2});
    (void)body.number("duration", {.min = 10, .max = 600, .fallback = 120.0});
    (void)body.boolean("instrumental", {.fallback = false});
    (void)body.one_of("vocal_gender", {"male", "female"}, {.fallback = "male"});
    (void)body.object("state", {.required = false});
    (void)body.text_list("song_ids", {.min = 0, .max = 50, .fallback = std::vector<std::string>{}});
    (void)body.optional_text("album_id", {.max = 64});
    (void)body.optional_integer("seed", {.min = -1, .max = 4294967295});
    (void)body.optional_number("bpm", {.min = 30, .max = 300});
    body.finish();
  } catch (const studio::ValidationError& error) {
    // An exception thrown while serialising here would not reach the handler below, so error
    // details that cannot be written as JSON end the run.
    const std::string sent = studio::Response::json({{"detail", error.errors()}}, 422).body;
    FUZZ_CHECK(!sent.empty());
  } catch (const studio::ApiError& error) {
    FUZZ_CHECK(error.status() == 400);
  }
  return 0;
}
