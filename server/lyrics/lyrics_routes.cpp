/*
 * Serves the lyrics endpoint: reads the request fields into a brief, normalises it, runs the whole
 * writing pipeline within the request and flattens the result into one JSON object. Nothing is
 * caught here, so errors from the field checks or the engine passes leave the handler as
 * exceptions.
 */
#include "lyrics/lyrics_routes.h"

#include "http/validate.h"
#include "lyrics/lyric_writer.h"

#include <nlohmann/json.hpp>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// Every field at its limit, written as four-byte characters escaped in JSON (12 bytes each), still
// fits; nothing larger is read.
constexpr std::size_t LYRICS_MAX_BODY_BYTES = 256 * 1024;

Response generate_lyrics(const AceClient& engine, const Request& request) {
  BodyReader body(request);
  LyricsBrief raw;
  // The prompt is the only field read without a fallback. The maxima given here add up to 16,400
  // characters, or 196,800 bytes at 12 bytes each; raising one must keep the sum below
  // LYRICS_MAX_BODY_BYTES (262,144).
  raw.prompt = body.text("prompt", {.min = 3, .max = 3000});
  raw.style_preset = body.text("style_preset", {.max = 80, .fallback = ""});
  raw.language = body.text("language", {.fallback = "de"});
  raw.vocal_gender = body.one_of("vocal_gender", {"male", "female", "reference"}, {.fallback = "male"});
  raw.vocal_style = body.one_of(
      "vocal_style", {"genre", "clean", "gritty", "growl", "scream", "spoken", "choir", "whisper"}, {.fallback = "genre"});
  // Kept outside the brief, since it is the text to work on and is not trimmed.
  const std::string draft = body.text("lyrics", {.max = 12000, .fallback = ""});
  raw.theme = body.text("theme", {.max = 1200, .fallback = ""});
  raw.title = body.text("title", {.max = 120, .fallback = ""});
  body.finish();

  const LyricsBrief brief = make_lyrics_brief(std::move(raw));
  const WrittenLyrics written = write_lyrics(engine, brief, draft);
  // Refers into the object that `written` owns, so `written` has to live until the response is
  // built.
  const Json& suggestions = *written.suggestions;
  // prompt and language are the normalised values: " EN " comes back as "en". quality_checked can
  // be constant because write_lyrics throws unless the review succeeded; the pass count stays 2
  // even when a repair ran.
  return Response::json(Json{{"prompt", brief.prompt},
                             {"lyrics", written.lyrics},
                             {"bpm", suggestions.at("bpm")},
                             {"key_scale", suggestions.at("key_scale")},
                             {"time_signature", suggestions.at("time_signature")},
                             {"duration", suggestions.at("duration")},
                             {"language", brief.language},
                             {"action", written.action},
                             {"quality_checked", true},
                             {"quality_check_passes", 2}});
}

}  // namespace

void register_lyrics_routes(Router& router, const AceClient& engine) {
  // The handler keeps a reference to the engine client, which must therefore outlive the router.
  router.post(
      "/api/lyrics", [&engine](Request& request) { return generate_lyrics(engine, request); },
      {.max_body_bytes = LYRICS_MAX_BODY_BYTES});
}

}  // namespace studio
