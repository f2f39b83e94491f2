/*
 * Turns a checked request and the route's decisions into the engine's form fields. The two name
 * tests and the two number formatters serve the form builder, which first settles whether planning
 * and repaint apply and then appends the fields in a fixed order. A setting without meaning for
 * the job is left out instead of being sent with its default.
 */
#include "generation/engine_form.h"

#include "core/api_error.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace studio {

bool is_base_model(std::string_view model) {
  const std::string lower = to_lower(model);
  return lower.find("base") != std::string::npos || lower.find("sft") != std::string::npos;
}

bool is_turbo_model(std::string_view model) { return to_lower(model).find("turbo") != std::string::npos; }

std::string form_number(double value) { return nlohmann::ordered_json(value).dump(); }

std::string form_seconds(double value) {
  // The size limit keeps the cast within the range of long long: 30.0 gives "30", while 12.5 and
  // whole values from 1e15 on go through form_number.
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return form_number(value);
}

std::vector<FormField> build_acestep_generation_form(const GenerateRequest& request, const EngineJob& job) {
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  // The source mode is "cover" by default, so it counts here only together with a source file;
  // without one, the request's thinking setting decides alone.
  const bool planning = request.thinking && !(job.source_audio && request.source_mode == "cover");
  const bool repaint = job.source_audio && request.source_mode == "repaint";

  std::vector<FormField> form;
  const auto add = [&form](std::string name, std::string value) { form.push_back({std::move(name), std::move(value)}); };
  add("thinking", flag(planning));
  add("vocal_language", request.language);
  add("audio_format", std::string(ENGINE_AUDIO_FORMAT));
  add("batch_size", std::to_string(request.batch_size));
  add("infer_method", request.infer_method);
  add("use_random_seed", flag(request.use_random_seed));
  // The caption is final: the engine's formatter never rewrites it.
  add("use_format", "false");
  add("instrumental", flag(job.instrumental_output));
  // The source mode becomes the task type only when src_audio goes along. A style reference
  // travels as reference_audio, so its job stays "text2music".
  add("task_type", job.source_audio ? request.source_mode : "text2music");
  add("sample_mode", "false");
  add("prompt", job.caption);
  add("lyrics", job.instrumental_output ? "[inst]" : job.lyrics);
  if (planning) {
    add("lm_temperature", form_number(request.lm_temperature));
    add("lm_cfg_scale", form_number(request.lm_cfg_scale));
    add("lm_top_k", std::to_string(request.lm_top_k));
    add("lm_top_p", form_number(request.lm_top_p));
    add("lm_repetition_penalty", form_number(request.lm_repetition_penalty));
    const std::string negative = trim(request.lm_negative_prompt);
    add("lm_negative_prompt", negative.empty() ? "NO USER INPUT" : negative);
  }
  // The engine's language model rewrites caption and vocal language unless told not to, also
  // without planning: both flags always go along.
  add("use_cot_caption", flag(planning && request.use_cot_caption));
  add("use_cot_language", flag(planning && request.language == "unknown"));
  if (repaint) {
    // Validation guarantees both ends for a repaint.
    add("repainting_start", form_seconds(request.repainting_start.value_or(0.0)));
    add("repainting_end", form_seconds(request.repainting_end.value_or(0.0)));
    add("chunk_mask_mode", "explicit");  // everything outside the range is kept
    add("repaint_wav_crossfade_sec", "0.15");
  }
  const std::string model = trim(request.model);
  // Only a model named in the request is sent. A default that job.effective_model took from the
  // engine still decides about the base controls below, but the field stays absent.
  if (!model.empty()) add("model", model);
  add("inference_steps", std::to_string(request.inference_steps));
  // The request holds values for these three even when the user chose none (7.0 for guidance), so
  // the model's name has to decide whether they go out. An unknown model gets none of them.
  if (job.effective_model && is_base_model(*job.effective_model)) {
    add("shift", form_number(request.shift));
    add("guidance_scale", form_number(request.guidance_scale));
    add("use_adg", flag(request.use_adg));
  }
  if (request.source_mode == "style_reference" || (job.source_audio && request.source_mode == "cover") ||
      job.voice_profile) {
    add("audio_cover_strength", form_number(request.audio_cover_strength));
  }
  if (!request.use_random_seed) {
    // A seed that arrives together with use_random_seed is dropped silently; the opposite case, a
    // fixed seed without a number, is refused.
    if (!request.seed) throw bad_request(std::string(FIXED_SEED_WITHOUT_VALUE_TEXT));
    add("seed", std::to_string(*request.seed));
  }
  if (request.bpm) add("bpm", std::to_string(*request.bpm));
  if (request.duration) add("audio_duration", std::to_string(*request.duration));
  const std::string key_scale = trim(request.key_scale);
  if (!key_scale.empty()) add("key_scale", key_scale);
  const std::string time_signature = trim(request.time_signature);
  if (!time_signature.empty()) add("time_signature", time_signature);
  return form;
}

}  // namespace studio
