#pragma once
// The body of POST /api/generate: every setting of the creation view, each optional with its
// default. Reading it checks types, limits and the fixed choices and answers 422 with the list of
// every broken field; the route's own rules (mode, format, model, source combinations) come later
// as 400 answers.

#include "http/message.h"

#include <cstdint>
#include <optional>
#include <string>

namespace studio {

inline constexpr std::string_view REPAINT_RANGE_TOO_SHORT_TEXT = "Repaint-Bereich muss mindestens 3 Sekunden lang sein.";

struct GenerateRequest {
  std::string mode = "custom";
  std::string title = "Neuer Song";
  std::string description;
  std::string prompt;
  std::string style_preset;
  std::string exclude;
  std::string lyrics;
  std::string lyrics_theme;
  bool instrumental = false;
  std::string language = "de";
  std::string vocal_gender = "male";
  std::string vocal_style = "genre";
  std::optional<std::string> voice_id;
  std::optional<std::int64_t> bpm;
  std::string key_scale;
  std::string time_signature;
  std::optional<std::int64_t> duration;
  std::int64_t batch_size = 1;
  std::string audio_format = "flac";
  bool use_format = false;
  bool thinking = true;
  bool guitar_realism = true;
  bool human_performance = true;
  bool natural_sound = true;
  std::string guitar_tone = "modern_high_gain";
  std::string guitar_role = "layered";
  std::string band_feel = "natural";
  double lm_temperature = 0.85;
  std::string infer_method = "ode";
  bool use_random_seed = true;
  std::optional<std::int64_t> seed;
  std::optional<std::string> source_take_id;
  std::optional<std::string> source_song_id;
  std::string source_mode = "cover";
  std::string operation = "generate";
  double effect_duration = 6.0;
  std::string effect_prompt_language = "auto";
  double audio_cover_strength = 0.35;
  std::optional<double> repainting_start;
  std::optional<double> repainting_end;
  std::string noise_reduction = "balanced";
  std::string opening_style = "full_power";
  bool keep_original_vocal = false;
  double vocal_gain_db = 0.0;
  std::string vocal_effect = "none";
  double vocal_effect_amount = 65.0;
  std::string model;
  std::int64_t inference_steps = 8;
  double guidance_scale = 7.0;
  double shift = 3.0;
  bool use_adg = false;
  double lm_cfg_scale = 3.0;
  std::int64_t lm_top_k = 0;
  double lm_top_p = 0.9;
  double lm_repetition_penalty = 1.0;
  std::string lm_negative_prompt = "NO USER INPUT";
  bool use_cot_caption = false;
  std::int64_t drums_presence = 65;
  std::int64_t guitar_drive = 60;
  std::int64_t bass_presence = 80;
  std::int64_t percussion_presence = 30;
  std::int64_t epiano_presence = 0;
};

// Reads and checks the body. Throws ValidationError (422) listing every field that breaks its
// type, limit or choice; when every field is valid, a repaint whose both ends are set and lie at
// most 3 seconds apart is refused as a whole (loc ["body"], REPAINT_RANGE_TOO_SHORT_TEXT).
GenerateRequest read_generate_request(const Request& request);

}  // namespace studio
