#pragma once
// How song generation obtains lyrics it does not get from the user: the studio's lyric writer
// creates new lyrics from a brief, and its review pass checks revised lyrics. Song generation only
// decides when either runs; the writer itself lives with POST /api/lyrics and is plugged in here
// when the routes are registered (main.cpp).

#include <string>

namespace studio {

// What the lyric writer is told about the song.
struct LyricsBrief {
  std::string prompt;        // the user's description or style prompt, else the caption
  std::string style_preset;
  std::string language;      // sung language code
  std::string vocal_gender;  // "male", "female" or "reference" (a supplied voice profile)
  std::string vocal_style;
  std::string title;
  std::string theme;         // the story subject, may be empty
};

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

// The stand-in used until this build has a lyric writer: creating lyrics answers 503
// UNAVAILABLE_LYRICS_TEXT, and the review pass returns its input unchanged.
inline constexpr const char* UNAVAILABLE_LYRICS_TEXT =
    "Die Songtext-Erstellung ist in diesem Build noch nicht verfügbar.";

class UnavailableLyricsPreparation : public LyricsPreparation {
 public:
  std::string create_lyrics(const LyricsBrief& brief) override;
  std::string review_lyrics(const std::string& lyrics, const LyricsBrief& brief) override;
};

}  // namespace studio
