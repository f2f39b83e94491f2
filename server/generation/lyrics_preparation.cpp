#include "generation/lyrics_preparation.h"

#include "core/api_error.h"

namespace studio {

std::string UnavailableLyricsPreparation::create_lyrics(const LyricsBrief& /*brief*/) {
  throw service_unavailable(UNAVAILABLE_LYRICS_TEXT);
}

std::string UnavailableLyricsPreparation::review_lyrics(const std::string& lyrics, const LyricsBrief& /*brief*/) {
  return lyrics;
}

}  // namespace studio
