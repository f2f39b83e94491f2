/*
 * Turns a brief into finished lyrics by chaining engine calls, where each pass works on the text
 * the one before returned. Creating and refining differ in their first request; both then hand the
 * engine's answer to finish_draft, which checks, reviews and tags it. The code keeps no state
 * between calls: the brief travels through every step, and the first answer is kept until the end
 * because the musical suggestions are read from it. Text that fails a check ends the request with
 * an exception, so no partial result reaches the caller.
 */
#include "lyrics/lyric_writer.h"

#include "core/text.h"
#include "lyrics/lyric_rules.h"
#include "style/section_tags.h"

#include <nlohmann/json.hpp>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// A lower temperature makes a model's choices more predictable. The values fall from 0.72 for free
// writing to 0.25 for the repair, where the text should change little beyond the named defects.
constexpr double REFINE_TEMPERATURE = 0.55;
constexpr double CREATE_TEMPERATURE = 0.72;
constexpr double REVIEW_TEMPERATURE = 0.35;
constexpr double REPAIR_TEMPERATURE = 0.25;

// The engine expects the options as a JSON text inside the JSON body.
std::string param_obj(const LyricsBrief& brief) { return "{\"language\": " + Json(brief.language).dump() + "}"; }

// Refining, review and repair share this request shape and differ in prompt, lyrics and
// temperature.
Json format_input_body(std::string prompt, std::string_view lyrics, double temperature, const LyricsBrief& brief) {
  return Json{{"prompt", std::move(prompt)},
              {"lyrics", std::string(lyrics)},
              {"temperature", temperature},
              {"param_obj", param_obj(brief)}};
}

// The answer's `lyrics`, trimmed; "" when there is none.
std::string answer_lyrics(const Json& payload) {
  if (!payload.is_object()) return "";
  const auto lyrics = payload.find("lyrics");
  // A missing field and one of another type, such as an array or null, both become "", which the
  // callers' singable check then rejects.
  return lyrics != payload.end() && lyrics->is_string() ? trim(lyrics->get_ref<const std::string&>()) : "";
}

// A value that counts as given: not null, false, zero or empty.
bool is_given(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

Json member(const Json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(name);
  return found == payload.end() ? Json(nullptr) : *found;
}

// An empty first spelling does not hide the second: {"key_scale": "", "keyscale": "C major"} gives
// "C major". When the first is not given, the fallback's value is returned whatever it is, so an
// empty first and a missing second give null.
Json member_or(const Json& payload, const char* name, const char* fallback_name) {
  Json value = member(payload, name);
  return is_given(value) ? value : member(payload, fallback_name);
}

std::shared_ptr<const Json> suggestions_of(const Json& payload) {
  return std::make_shared<const Json>(Json{{"bpm", member(payload, "bpm")},
                                           {"key_scale", member_or(payload, "key_scale", "keyscale")},
                                           {"time_signature", member_or(payload, "time_signature", "timesignature")},
                                           {"duration", member(payload, "duration")}});
}

// Everything after the first pass, which is the same for created and refined drafts.
WrittenLyrics finish_draft(const AceClient& engine, const LyricsBrief& brief, const Json& first_pass,
                           std::string action) {
  const std::string draft = answer_lyrics(first_pass);
  if (!has_singable_lyric_content(draft)) throw bad_gateway(std::string(DRAFT_NOT_SINGABLE_TEXT));
  // Review comes before tagging, so the editor pass and its defect checks see the lyrics without
  // the delivery tags added below.
  const std::string reviewed = review_lyrics(engine, brief, draft);
  std::string tagged = apply_lyric_tags(reviewed, brief);
  if (!has_singable_lyric_content(tagged)) throw bad_gateway(std::string(TAGGED_NOT_SINGABLE_TEXT));
  return {std::move(tagged), std::move(action), suggestions_of(first_pass)};
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

// The functions below use the brief's fields as they stand, so this belongs before them. An empty
// language would otherwise reach the engine as "" instead of "de".
LyricsBrief make_lyrics_brief(LyricsBrief raw) {
  raw.prompt = trim(raw.prompt);
  raw.style_preset = trim(raw.style_preset);
  raw.language = normalize_lyrics_language(raw.language);
  raw.title = trim(raw.title);
  raw.theme = trim(raw.theme);
  return raw;
}

WrittenLyrics write_lyrics(const AceClient& engine, const LyricsBrief& brief, std::string_view draft) {
  // Trimming only decides the branch; refine_lyrics receives the draft with its outer white space
  // intact.
  return trim(draft).empty() ? create_lyrics(engine, brief) : refine_lyrics(engine, brief, draft);
}

WrittenLyrics create_lyrics(const AceClient& engine, const LyricsBrief& brief) {
  const Json body{{"query", build_lyrics_creation_query(brief)},
                  {"instrumental", false},
                  {"vocal_language", brief.language},
                  {"temperature", CREATE_TEMPERATURE}};
  Json answer;
  try {
    answer = engine.ace_request("POST", "/v1/create_sample", LYRICS_CREATE_TIMEOUT, &body);
  } catch (const EngineError& error) {
    // The engine's status tells an engine without the operation apart; its error text may not
    // carry the number at all.
    if (error.http_status() == 404 || error.detail().find("404") != std::string::npos) {
      throw service_unavailable(std::string(CREATE_SAMPLE_MISSING_TEXT));
    }
    throw;
  }
  // This stays outside the try block, so an error from the review pass that mentions 404 is not
  // reported as a missing create operation.
  return finish_draft(engine, brief, answer, "created");
}

WrittenLyrics refine_lyrics(const AceClient& engine, const LyricsBrief& brief, std::string_view draft) {
  // The style preset is not part of this first prompt; it enters with the review prompt's genre
  // line.
  std::string prompt = brief.prompt;
  if (!brief.theme.empty()) prompt += "\n\nRequired story subject: " + brief.theme;
  const Json body = format_input_body(std::move(prompt), draft, REFINE_TEMPERATURE, brief);
  const Json answer = engine.ace_request("POST", "/format_input", LYRICS_REFINE_TIMEOUT, &body);
  return finish_draft(engine, brief, answer, "refined");
}

std::string review_lyrics(const AceClient& engine, const LyricsBrief& brief, std::string_view draft) {
  const std::string review_prompt = build_lyrics_review_prompt(brief);
  const Json body = format_input_body(review_prompt, draft, REVIEW_TEMPERATURE, brief);
  Json envelope;
  try {
    envelope = engine.ace_request_envelope("POST", "/format_input", LYRICS_REVIEW_TIMEOUT, &body);
  } catch (const EngineError& error) {
    throw bad_gateway(std::string(REVIEW_FAILED_TEXT) + error.detail());
  }
  // An error the engine states in a well-formed answer is its own message, not a failed call.
  std::string reviewed = answer_lyrics(unwrap_payload(std::move(envelope)));
  if (reviewed.empty() || !has_singable_lyric_content(reviewed)) {
    throw bad_gateway(std::string(REVIEW_NOT_SINGABLE_TEXT));
  }

  // Up to two names come back, and joined() turns both into "stock AI lyric phrase, accidentally
  // duplicated adjacent lyric line" for the repair prompt.
  const std::vector<std::string> defects = lyric_quality_issues(reviewed);
  if (defects.empty()) return reviewed;

  // The repair repeats the full review prompt, because the request carries no memory of the
  // earlier call, and sends the reviewed text rather than the original draft.
  const Json repair_body = format_input_body(
      review_prompt + "\n\nFINAL REPAIR CHECK: The previous edit still contains these objective defects: " +
          joined(defects) +
          ". Correct them now. Re-read every line for sense and continuity; return only the complete corrected "
          "lyrics.",
      reviewed, REPAIR_TEMPERATURE, brief);
  Json repair;
  try {
    repair = engine.ace_request("POST", "/format_input", LYRICS_REVIEW_TIMEOUT, &repair_body);
  } catch (const ApiError& error) {
    throw bad_gateway(std::string(REPAIR_FAILED_TEXT) + error.detail());
  }
  std::string repaired = answer_lyrics(repair);
  // The repaired text is checked from scratch, so a new defect fails it just as a surviving one
  // does. There is no further attempt.
  if (repaired.empty() || !has_singable_lyric_content(repaired) || !lyric_quality_issues(repaired).empty()) {
    throw bad_gateway(std::string(REPAIR_KEPT_DEFECT_TEXT));
  }
  return repaired;
}

std::string apply_lyric_tags(std::string_view lyrics, const LyricsBrief& brief) {
  // The preset replaces the prompt here instead of being joined to it: with preset "Metal" and
  // prompt "slow ballad", the tags are chosen from "Metal" alone.
  const std::string style_text = brief.style_preset.empty() ? brief.prompt : brief.style_preset;
  return apply_natural_vocal_delivery_tags(
      apply_style_vocal_tags(lyrics, style_text, brief.vocal_gender, brief.vocal_style));
}

}  // namespace studio
