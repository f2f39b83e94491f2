#pragma once
// How song generation obtains lyrics it does not get from the user: the studio's lyric writer
// (lyrics/lyric_writer.h) creates new lyrics from a brief, and its review pass checks revised
// lyrics. Song generation only decides when either runs; the interface lets its tests put a
// scripted writer in the engine's place.

#include "lyrics/lyric_prompts.h"

#include <string>

namespace studio {

class AceClient;

class LyricsPreparation {
 public:
  virtual ~LyricsPreparation() = default;
  // New, reviewed lyrics for the brief. Failures throw ApiError with the status and German text
  // the generation request then answers with.
  virtual std::string create_lyrics(const LyricsBrief& brief) = 0;
  // `lyrics` after the review pass. Failures throw ApiError; song generation then keeps the
  // user's own lyrics.
  virtual std::string review_lyrics(const std::string& lyrics, const LyricsBrief& brief) = 0;
};

// The lyric writer of POST /api/lyrics, talking to the engine.
class EngineLyricsPreparation : public LyricsPreparation {
 public:
  explicit EngineLyricsPreparation(const AceClient& engine) : engine_(engine) {}
  std::string create_lyrics(const LyricsBrief& brief) override;
  std::string review_lyrics(const std::string& lyrics, const LyricsBrief& brief) override;

 private:
  const AceClient& engine_;
};

}  // namespace studio
