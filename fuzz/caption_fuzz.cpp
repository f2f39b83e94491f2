// The engine caption builder: whatever the inputs, a caption never exceeds the engine's limit and
// never ends inside a character.

#include "caption/caption.h"
#include "core/text.h"
#include "fuzz/fuzz_input.h"

#include <string>

// Splits one input into nine fields for both caption builders: eight texts, then a field whose
// bytes choose the options. The full builder may refuse its inputs with CaptionLimitError, which
// counts as a valid outcome. The remaster builder gets only the first text and a strength, and an
// exception from it ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = studio::fuzz::split_input(data, size, 9);
  studio::CaptionInputs inputs;
  inputs.raw_prompt = std::string(fields[0]);
  inputs.style_preset = std::string(fields[1]);
  inputs.performance = std::string(fields[2]);
  inputs.exclusion = std::string(fields[3]);
  inputs.instruments = std::string(fields[4]);
  inputs.vocal = std::string(fields[5]);
  inputs.reference = std::string(fields[6]);
  inputs.opening = std::string(fields[7].substr(0, 16));
  const std::string_view knobs = fields[8];
  if (!knobs.empty()) {
    inputs.vocal_gender = (knobs[0] & 1) != 0 ? "female" : "male";
    // One byte gives a tempo from 30 to 285, so a byte of 90 becomes 120.
    if (knobs.size() > 1) inputs.bpm = 30 + static_cast<unsigned char>(knobs[1]);
    // With exactly three bytes, substr(3) is still valid and gives an empty text.
    if (knobs.size() > 2 && (knobs[2] & 1) != 0) inputs.style_vocal = std::string(knobs.substr(3));
  }
  const bool valid_text = studio::fuzz::is_valid_utf8(std::string(fields[0]) + std::string(fields[2]) +
                                                      std::string(fields[3]) + std::string(fields[4]) +
                                                      std::string(fields[5]) + std::string(fields[6]));
  try {
    const std::string caption = studio::build_music_generation_prompt(inputs);
    FUZZ_CHECK(studio::code_point_length(caption) <= studio::ACE_CAPTION_MAX_CHARS);
    if (valid_text) FUZZ_CHECK(studio::fuzz::is_valid_utf8(caption));
  } catch (const studio::CaptionLimitError&) {
  }

  // Reuses the gender byte: 100 gives 0.5 and 255 gives 1.275, so strengths above 1 are tried too.
  const double strength = knobs.empty() ? 0.5 : static_cast<unsigned char>(knobs[0]) / 200.0;
  const std::string remaster = studio::build_remaster_caption(fields[0], strength);
  FUZZ_CHECK(studio::code_point_length(remaster) <= studio::ACE_CAPTION_MAX_CHARS);
  if (studio::fuzz::is_valid_utf8(fields[0])) FUZZ_CHECK(studio::fuzz::is_valid_utf8(remaster));
  return 0;
}
