/*
 * Adapts the lyric writer's free functions to the interface, binding them to one engine.
 */
#include "generation/lyrics_preparation.h"

#include "lyrics/lyric_writer.h"

namespace studio {

std::string EngineLyricsPreparation::create_lyrics(const LyricsBrief& brief) {
  // Without `studio::` the name would find this member, not the free function.
  return studio::create_lyrics(engine_, make_lyrics_brief(brief)).lyrics;
}

std::string EngineLyricsPreparation::review_lyrics(const std::string& lyrics, const LyricsBrief& brief) {
  return studio::review_lyrics(engine_, make_lyrics_brief(brief), lyrics);
}

}  // namespace studio
