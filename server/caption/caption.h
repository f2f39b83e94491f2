#pragma once
// The engine's caption: one English text of at most 512 characters describing the overall sound of
// a song, assembled from the style catalogue and the guidance pieces (guidance.h). When the pieces
// do not fit, they are shortened in a fixed order so that genre, tempo, the user's story and every
// visible control survive.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace studio {

// The longest caption the engine's caption encoder takes, in characters (code points).
inline constexpr std::size_t ACE_CAPTION_MAX_CHARS = 512;

// The inputs of a song caption. The pieces come from the builders of guidance.h; the caller decides
// which apply (for example no vocal pieces for instrumental output).
struct CaptionInputs {
  std::string raw_prompt;    // the user's description (simple mode) or style prompt (custom mode)
  std::string style_preset;  // label of the chosen catalogue style, may be empty
  std::string performance;   // build_performance_guidance
  std::string exclusion;     // what to avoid; appended last, and only when it fits whole
  std::string instruments;   // build_instrument_guidance
  std::string vocal;         // build_vocal_guidance
  // build_style_guitar_guidance and build_style_vocal_guidance. When absent they are built here
  // for the chosen style (else the raw prompt); an empty text means "none" and is not rebuilt.
  std::optional<std::string> style_guitar;
  std::optional<std::string> style_vocal;
  std::string vocal_gender = "male";             // "male" or "female"
  std::string guitar_tone = "modern_high_gain";  // used when the style guitar piece is built here
  std::optional<int> bpm;                        // tempo, when the user set one
  std::string opening;                           // opening_style of the request
  std::string reference;                         // guidance for a style-reference recording
  // Vocal effects are applied to the separated voice after generation, so they never appear here.
};

// Thrown when even the fully shortened caption exceeds ACE_CAPTION_MAX_CHARS. what() is the German
// message; song generation reports it as an internal error with a diagnosis id.
class CaptionLimitError : public std::runtime_error {
 public:
  CaptionLimitError();
};

// The caption for a song: "<Style>: <signature>", the tempo, the reference, the opening, the
// instruments, the guitar character, the performance, the style vocals (or the vocal identity)
// and the user's brief, joined by ". ", then "Avoid: <exclusion>" when that still fits. Over 512
// characters the pieces are shortened step by step in a fixed order (style-vocal filler, the vocal
// piece, the performance, the guitar character, the instruments, the lead; then the short forms
// of the reference, instruments, guitar, performance, lead and style vocals), each step only while
// the caption is still too long; then the brief keeps only its beginning, and as the very last
// step the short guitar piece is dropped (in practice only needed with a reference, a
// guitar-oriented style and a fast tempo). Throws CaptionLimitError when even that does not fit.
std::string build_music_generation_prompt(const CaptionInputs& inputs);

// The caption of a remaster: `caption` shortened to leave room, ". ", and the faithful-remaster
// guidance (strength 0.86 or more) or the close-reinterpretation guidance (below). `strength` is
// clamped to 0-1. Never longer than ACE_CAPTION_MAX_CHARS.
std::string build_remaster_caption(std::string_view caption, double strength);

}  // namespace studio
