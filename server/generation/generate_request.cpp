/*
 * Reads the JSON body of a generation request into one struct, field by field, with the limits and
 * permitted choices written next to each field name. A single BodyReader carries the errors across
 * all reads, so the caller learns of every broken field at once rather than of the first. After
 * the single fields comes one rule that spans several of them, and the final finish call turns
 * collected errors into the refusal. Rules that depend on the model or on stored files are left to
 * the route.
 */
#include "generation/generate_request.h"

#include "http/validate.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace studio {
namespace {

// The fixed choices are compared with literals elsewhere, such as "genre", "repaint" or
// "sound_effect", so renaming a value here also means changing those comparisons.
const std::vector<std::string> VOCAL_GENDERS = {"male", "female"};
const std::vector<std::string> VOCAL_STYLES = {"genre", "clean", "gritty", "growl", "scream", "spoken", "choir", "whisper"};
const std::vector<std::string> GUITAR_TONES = {"modern_high_gain", "vintage_crunch", "clean_tube", "analog_fuzz"};
const std::vector<std::string> GUITAR_ROLES = {"riffs_and_leads", "rhythm", "lead", "layered"};
const std::vector<std::string> BAND_FEELS = {"natural", "live", "tight"};
const std::vector<std::string> INFER_METHODS = {"ode", "sde"};
// Says how a source file is used. It means little without a chosen take or song, because a request
// that names no source still carries the default "cover".
const std::vector<std::string> SOURCE_MODES = {"cover", "complete", "style_reference", "repaint"};
// Says what kind of job is wanted. It is separate from the source mode, and the route later checks
// that the two agree: "repaint" must be set in both or in neither.
const std::vector<std::string> OPERATIONS = {"generate", "cover", "remaster", "repaint", "sound_effect"};
const std::vector<std::string> EFFECT_PROMPT_LANGUAGES = {"auto", "de", "en", "zh"};
const std::vector<std::string> NOISE_REDUCTIONS = {"off", "light", "balanced", "strong"};
const std::vector<std::string> OPENING_STYLES = {"intro", "no_intro", "solo", "full_power", "preserve"};
const std::vector<std::string> VOCAL_EFFECTS = {"none", "radio", "telephone", "megaphone", "overdrive", "robot"};

}  // namespace

GenerateRequest read_generate_request(const Request& request) {
  BodyReader body(request);
  GenerateRequest r;
  // Fields in the order the web interface has always listed their errors.
  r.mode = body.text("mode", {.fallback = r.mode});
  // Defaults come from the struct where the fallback names r. Where it is a literal, as for the
  // booleans, the default stands in both places and has to be changed in both.
  r.title = body.text("title", {.max = 120, .fallback = r.title});
  r.description = body.text("description", {.max = 512, .fallback = ""});
  r.prompt = body.text("prompt", {.max = 512, .fallback = ""});
  r.style_preset = body.text("style_preset", {.max = 80, .fallback = ""});
  r.exclude = body.text("exclude", {.max = 600, .fallback = ""});
  // Has no length limit of its own; the route's limit on the body size bounds it.
  r.lyrics = body.text("lyrics", {.fallback = ""});
  r.lyrics_theme = body.text("lyrics_theme", {.max = 1200, .fallback = ""});
  r.instrumental = body.boolean("instrumental", {.fallback = false});
  r.language = body.text("language", {.fallback = r.language});
  r.vocal_gender = body.one_of("vocal_gender", VOCAL_GENDERS, {.fallback = r.vocal_gender});
  r.vocal_style = body.one_of("vocal_style", VOCAL_STYLES, {.fallback = r.vocal_style});
  // Stays empty when absent. Blank ids are not refused here; the route trims them and treats them
  // as not chosen.
  r.voice_id = body.optional_text("voice_id");
  // An absent tempo stays empty instead of taking a default, and the engine form then leaves the
  // field out.
  r.bpm = body.optional_integer("bpm", {.min = 30, .max = 300});
  r.key_scale = body.text("key_scale", {.fallback = ""});
  r.time_signature = body.text("time_signature", {.fallback = ""});
  r.duration = body.optional_integer("duration", {.min = 10, .max = 600});
  r.batch_size = body.integer("batch_size", {.min = 1, .max = 4, .fallback = r.batch_size});
  // Taken as free text; the route checks it against its list of formats and answers 400 instead of
  // 422.
  r.audio_format = body.text("audio_format", {.fallback = r.audio_format});
  r.use_format = body.boolean("use_format", {.fallback = false});
  r.thinking = body.boolean("thinking", {.fallback = true});
  r.guitar_realism = body.boolean("guitar_realism", {.fallback = true});
  r.human_performance = body.boolean("human_performance", {.fallback = true});
  r.natural_sound = body.boolean("natural_sound", {.fallback = true});
  r.guitar_tone = body.one_of("guitar_tone", GUITAR_TONES, {.fallback = r.guitar_tone});
  r.guitar_role = body.one_of("guitar_role", GUITAR_ROLES, {.fallback = r.guitar_role});
  r.band_feel = body.one_of("band_feel", BAND_FEELS, {.fallback = r.band_feel});
  r.lm_temperature = body.number("lm_temperature", {.min = 0.5, .max = 1.2, .fallback = r.lm_temperature});
  r.infer_method = body.one_of("infer_method", INFER_METHODS, {.fallback = r.infer_method});
  r.use_random_seed = body.boolean("use_random_seed", {.fallback = true});
  // The upper limit is the largest signed 32-bit number. Whether a seed is required depends on
  // use_random_seed and is settled when the form is built.
  r.seed = body.optional_integer("seed", {.min = 0, .max = 2147483647});
  r.source_take_id = body.optional_text("source_take_id");
  r.source_song_id = body.optional_text("source_song_id");
  r.source_mode = body.one_of("source_mode", SOURCE_MODES, {.fallback = r.source_mode});
  r.operation = body.one_of("operation", OPERATIONS, {.fallback = r.operation});
  r.effect_duration = body.number("effect_duration", {.min = 1.0, .max = 10.0, .fallback = r.effect_duration});
  r.effect_prompt_language =
      body.one_of("effect_prompt_language", EFFECT_PROMPT_LANGUAGES, {.fallback = r.effect_prompt_language});
  r.audio_cover_strength = body.number("audio_cover_strength", {.min = 0.0, .max = 1.0, .fallback = r.audio_cover_strength});
  r.repainting_start = body.optional_number("repainting_start", {.min = 0.0, .max = 600.0});
  // The end starts at 3.0 because the start cannot be below 0 and a range needs 3 seconds.
  r.repainting_end = body.optional_number("repainting_end", {.min = 3.0, .max = 600.0});
  r.noise_reduction = body.one_of("noise_reduction", NOISE_REDUCTIONS, {.fallback = r.noise_reduction});
  r.opening_style = body.one_of("opening_style", OPENING_STYLES, {.fallback = r.opening_style});
  r.keep_original_vocal = body.boolean("keep_original_vocal", {.fallback = false});
  r.vocal_gain_db = body.number("vocal_gain_db", {.min = -18.0, .max = 9.0, .fallback = r.vocal_gain_db});
  r.vocal_effect = body.one_of("vocal_effect", VOCAL_EFFECTS, {.fallback = r.vocal_effect});
  r.vocal_effect_amount = body.number("vocal_effect_amount", {.min = 0.0, .max = 100.0, .fallback = r.vocal_effect_amount});
  r.model = body.text("model", {.max = 100, .fallback = ""});
  // This is the widest limit of any model; for turbo models the route lowers it to 20.
  r.inference_steps = body.integer("inference_steps", {.min = 1, .max = 200, .fallback = r.inference_steps});
  r.guidance_scale = body.number("guidance_scale", {.min = 0.0, .max = 20.0, .fallback = r.guidance_scale});
  r.shift = body.number("shift", {.min = 1.0, .max = 5.0, .fallback = r.shift});
  r.use_adg = body.boolean("use_adg", {.fallback = false});
  r.lm_cfg_scale = body.number("lm_cfg_scale", {.min = 0.0, .max = 10.0, .fallback = r.lm_cfg_scale});
  r.lm_top_k = body.integer("lm_top_k", {.min = 0, .max = 100, .fallback = r.lm_top_k});
  r.lm_top_p = body.number("lm_top_p", {.min = 0.1, .max = 1.0, .fallback = r.lm_top_p});
  r.lm_repetition_penalty =
      body.number("lm_repetition_penalty", {.min = 0.5, .max = 2.0, .fallback = r.lm_repetition_penalty});
  r.lm_negative_prompt = body.text("lm_negative_prompt", {.max = 512, .fallback = r.lm_negative_prompt});
  r.use_cot_caption = body.boolean("use_cot_caption", {.fallback = false});
  // The five instrument levels share the range 0 to 100, which lets the route narrow them to int
  // without loss.
  r.drums_presence = body.integer("drums_presence", {.min = 0, .max = 100, .fallback = r.drums_presence});
  r.guitar_drive = body.integer("guitar_drive", {.min = 0, .max = 100, .fallback = r.guitar_drive});
  r.bass_presence = body.integer("bass_presence", {.min = 0, .max = 100, .fallback = r.bass_presence});
  r.percussion_presence = body.integer("percussion_presence", {.min = 0, .max = 100, .fallback = r.percussion_presence});
  r.epiano_presence = body.integer("epiano_presence", {.min = 0, .max = 100, .fallback = r.epiano_presence});

  // The range rule looks at the fields together, so it only applies once each of them is valid.
  if (body.valid() && r.source_mode == "repaint" && r.repainting_start && r.repainting_end &&
      *r.repainting_end - *r.repainting_start <= 3.0) {
    // A range from 10 to 12 differs by 2 and is refused, one from 10 to 14 passes; an end before
    // the start gives a negative difference and is refused as well. A repaint with one end missing
    // passes here and is refused by the route. The error belongs to the body as a whole because
    // neither field is wrong by itself.
    body.reject_body("value_error", "Value error, " + std::string(REPAINT_RANGE_TOO_SHORT_TEXT),
                     {{"error", nlohmann::ordered_json::object()}});
  }
  // Must come after the last read and before the return: this is where collected errors are
  // thrown, so no partly valid request leaves the function.
  body.finish();
  return r;
}

}  // namespace studio
