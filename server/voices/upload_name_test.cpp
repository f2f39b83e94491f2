/*
 * Table-driven tests for file-name cleaning and extension extraction; each case prints its input
 * when it fails.
 */
#include "voices/upload_name.h"

#include <gtest/gtest.h>

#include <string>

namespace studio {
namespace {

TEST(UploadName, KeepsTheLastComponentWithoutControlCharactersCutTo180) {
  // 176 two-byte letters plus the four characters of .wav make 180 characters but 356 bytes in
  // UTF-8, so a cut that counted bytes would fail the case that expects this name back unchanged.
  const std::string umlauts_180 = [] {
    std::string name;
    for (int i = 0; i < 176; ++i) name += "ä";
    return name + ".wav";
  }();
  const struct {
    std::string sent, expected;
  } cases[] = {
      {R"(C:\Users\x\take.WAV)", "take.WAV"},
      {"ordner/unter/stimme.mp3", "stimme.mp3"},
      {R"(a/b\c.flac)", "c.flac"},
      {"Auf\x01nah\x1f" "me\x7f.wav\n", "Aufnahme.wav"},
      {std::string("a\0b.wav", 7), "ab.wav"},
      {"Lied \"Eins\"; é.ogg", "Lied \"Eins\"; é.ogg"},
      {umlauts_180, umlauts_180},
      {umlauts_180 + "x", umlauts_180},
      {std::string(200, 'a') + ".wav", std::string(180, 'a')},
      {"", "fallback.wav"},
      {"C:\\Users\\x\\", "fallback.wav"},
      {"\x01\x02/", "fallback.wav"},
      {"/\x01\x02", "fallback.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_upload_file_name(c.sent, "fallback.wav"), c.expected) << c.sent;
}

TEST(UploadName, ExtensionIsTheLowerCasedLastSuffix) {
  // The trailing space in "x.wav " stays part of the extension, since the function lower-cases the
  // suffix without trimming it.
  const struct {
    std::string name, extension;
  } cases[] = {
      {"take.WAV", ".wav"}, {"a.tar.Mp3", ".mp3"}, {"ohne", ""}, {".wav", ""},
      {"name.", ""},        {"a..webm", ".webm"},  {"x.wav ", ".wav "},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_extension(c.name), c.extension) << c.name;
}

}  // namespace
}  // namespace studio
