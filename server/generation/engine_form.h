#pragma once
// The multipart form of a song job for the engine's /release_task: every value as text, booleans
// "true"/"false", integers in decimal, other numbers in their shortest form with at least one
// fractional digit ("0.85", "7.0").

#include "clients/ace_client.h"
#include "generation/generate_request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::string_view FIXED_SEED_WITHOUT_VALUE_TEXT =
    "Bitte gib für einen festen Startwert eine Zahl ein oder aktiviere Zufallsstartwerte.";

// What the route decided before the form is built.
struct EngineJob {
  std::string caption;
  std::string lyrics;                      // prepared and tagged; ignored for instrumental output
  bool instrumental_output = false;        // instrumental, or the source take's own vocal is kept
  bool source_audio = false;               // a src_audio file goes with the form
  bool voice_profile = false;              // a voice profile goes as reference_audio
  std::optional<std::string> effective_model;  // the request's model, else the engine's default
};

// A model of the base family ("base" or "sft" in its name, any case): only these take the
// base-model controls shift, guidance_scale and ADG.
bool is_base_model(std::string_view model);
// A turbo model ("turbo" in its name, any case).
bool is_turbo_model(std::string_view model);

// "7.0", "0.85": the shortest text that reads back as `value`, with at least one fractional digit.
std::string form_number(double value);
// Seconds of a repaint range: "30" when whole, else the shortest form ("12.5").
std::string form_seconds(double value);

// The form fields in the order the engine has always received them. Throws ApiError 400
// FIXED_SEED_WITHOUT_VALUE_TEXT for a fixed seed without a value.
std::vector<FormField> build_acestep_generation_form(const GenerateRequest& request, const EngineJob& job);

}  // namespace studio
