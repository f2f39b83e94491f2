/*
 * Runs a table of extension and header pairs through audio_header_matches and compares each answer
 * with the expected one, covering letter case, headers cut short, foreign signatures and an
 * unknown or empty extension.
 */
#include "auth/audio_header.h"

#include <gtest/gtest.h>

#include <string>

namespace studio {
namespace {

TEST(AudioHeaderMatches, AcceptsRealHeadersAndRefusesOthers) {
  using namespace std::string_literals;
  struct Case {
    const char* extension;
    // A std::string built from an s literal keeps embedded zero bytes; a const char* would end the
    // WAV headers after \x08.
    std::string header;
    bool matches;
  };
  // The .m4a literals are split after \x20 because a hex escape swallows each hex digit that
  // follows, and the f of ftyp is one.
  const Case cases[] = {
      {".wav", "RIFF\x24\x08\x00\x00WAVEfmt "s, true},
      {".WAV", "RIFF\x24\x08\x00\x00WAVE"s, true},
      {".wav", "RIFF\x24\x08\x00\x00AVI "s, false},
      {".wav", "RIFF\x24\x08\x00\x00WAV"s, false},  // too short for the form type
      {".wav", "MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00"s, false},
      {".flac", "fLaC\x00\x00\x00\x22"s, true},
      {".ogg", "OggS\x00\x02"s, true},
      {".opus", "OggS\x00\x02"s, true},
      {".opus", "fLaC"s, false},
      {".webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, true},
      {".webm", "\x1a\x45\xdf"s, false},
      {".m4a", "\x00\x00\x00\x20" "ftypM4A "s, true},
      {".m4a", "\x00\x00\x00\x20" "ftyp"s, true},
      {".m4a", "\x00\x00\x00\x20" "moov"s, false},
      {".aac", "\xff\xf1\x50\x80"s, true},
      {".aac", "\xff\xf9"s, true},
      {".aac", "\xff\xf3"s, false},  // an MP3 frame, not ADTS
      {".mp3", "ID3\x04\x00"s, true},
      {".mp3", "\xff\xfb\x90\x64"s, true},
      {".mp3", "\xff\xe3"s, true},
      {".mp3", "\xff\xe1"s, false},  // reserved layer bits
      {".mp3", "PK\x03\x04"s, false},
      {".mp3", "\xff"s, false},
      {".mp4", "\x00\x00\x00\x20" "ftypisom"s, false},
      {"", "RIFF\x24\x08\x00\x00WAVE"s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_header_matches(c.extension, c.header), c.matches) << c.extension << " " << c.header;
  }
}

}  // namespace
}  // namespace studio
