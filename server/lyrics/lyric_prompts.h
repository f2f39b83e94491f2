#pragma once
// The English instructions the lyric writer sends to the engine's language model: the creation
// brief for new lyrics and the editor's prompt of the review pass.

#include <string>
#include <string_view>

namespace studio {

// What a lyric text is written for. The builders take every text as it is; make_lyrics_brief
// (lyrics/lyric_writer.h) trims and normalises what a user sent.
struct LyricsBrief {
  std::string prompt{};        // the music prompt
  std::string style_preset{};  // the genre preset, may be empty
  std::string language{};      // the language code the engine gets ("de", "en", ...)
  std::string vocal_gender{};  // "male", "female" or "reference" (a supplied reference voice)
  std::string vocal_style{};   // "genre", "clean", "gritty", "growl", "scream", "spoken", "choir", "whisper"
  std::string title{};         // may be empty
  std::string theme{};         // the required story subject, may be empty
};

// The genre line of both prompts: "<style_preset>, <prompt>", or the prompt alone without a preset.
std::string lyrics_style_line(const LyricsBrief& brief);

// The brief for /v1/create_sample: English paragraphs joined with blank lines.
std::string build_lyrics_creation_query(const LyricsBrief& brief);

// The editor's instructions for the review pass over a draft: English paragraphs joined with
// blank lines.
std::string build_lyrics_review_prompt(const LyricsBrief& brief);

}  // namespace studio
