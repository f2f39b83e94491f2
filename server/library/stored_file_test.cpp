/*
 * Checks that a stored name can only reach a file directly inside its folder, for lookup and for
 * removal, and that download headers stay well formed for awkward names. The fixture builds a
 * fresh folder tree on disk for every test that uses it, with one real file in the music folder
 * and decoys named secret.mp3 outside it, one of them also reachable through a link. The header
 * test needs no files and runs without the fixture.
 */
#include "library/stored_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

namespace studio {
namespace {

namespace fs = std::filesystem;

class StoredFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's tree,
    // which TearDown() deletes whole.
    base_ = fs::temp_directory_path() / ("stored-file-" + std::to_string(std::random_device{}()));
    music_ = base_ / "music";
    fs::create_directories(music_);
    fs::create_directories(base_ / "outside");
    touch(music_ / "song.mp3");
    touch(base_ / "outside" / "secret.mp3");
    touch(base_ / "secret.mp3");
    fs::create_symlink(base_ / "outside" / "secret.mp3", music_ / "link.mp3");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void touch(const fs::path& file) { std::ofstream(file) << "x"; }

  fs::path base_, music_;
};

TEST_F(StoredFile, OnlyTheLastComponentCountsAndNothingLeadsOutOfTheFolder) {
  // The length 10 in the last case keeps the NUL and the x after it; built from the literal alone,
  // the string would end at song.mp3 and be found.
  const struct {
    std::string stored;
    bool found;
  } cases[] = {
      {"song.mp3", true},
      {"../secret.mp3", false},              // last component "secret.mp3" is not in the folder
      {"../music/song.mp3", true},           // last component "song.mp3" is
      {(base_ / "secret.mp3").string(), false},  // absolute path outside
      {(music_ / "song.mp3").string(), true},
      {"sub/song.mp3", true},
      {"link.mp3", false},                   // symbolic link out of the folder
      {"..", false},
      {"", false},
      {"sub/", false},
      {std::string("song.mp3\0x", 10), false},
  };
  for (const auto& c : cases) {
    const auto file = stored_file_in(music_, c.stored);
    EXPECT_EQ(file.has_value(), c.found) << c.stored;
    if (file) {
      // The lookup returns a path below the resolved folder, so a comparison with music_ itself
      // would fail where the temp directory is reached through a link.
      EXPECT_EQ(*file, fs::canonical(music_) / "song.mp3");
    }
  }
}

TEST_F(StoredFile, RemovalNeverTouchesAFileOutsideTheFolder) {
  for (const std::string& stored :
       std::vector<std::string>{"../secret.mp3", (base_ / "secret.mp3").string(), "link.mp3", "../outside/secret.mp3"}) {
    EXPECT_FALSE(remove_stored_file(music_, stored)) << stored;
  }
  EXPECT_TRUE(fs::exists(base_ / "secret.mp3"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret.mp3"));
  EXPECT_TRUE(remove_stored_file(music_, "/somewhere/else/song.mp3"));
  EXPECT_FALSE(fs::exists(music_ / "song.mp3"));
  EXPECT_FALSE(remove_stored_file(music_, "song.mp3"));  // already gone: no error
}

// Other names are encoded byte by byte: ü is C3 BC in UTF-8 and becomes %C3%BC. Line breaks become
// %0D%0A, so a name cannot start a header line of its own.
TEST(AttachmentDisposition, PlainOnlyForHarmlessAscii) {
  const struct {
    std::string name;
    std::string header;
  } cases[] = {
      {"Mein Lied.mp3", "attachment; filename=\"Mein Lied.mp3\""},
      {"Say \"Hi\".mp3", "attachment; filename*=utf-8''Say%20%22Hi%22.mp3"},
      {"a;b.wav", "attachment; filename*=utf-8''a%3Bb.wav"},
      {"a\r\nSet-Cookie: x.mp3", "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x.mp3"},
      {"Grüße.flac", "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe.flac"},
      {"🎵.opus", "attachment; filename*=utf-8''%F0%9F%8E%B5.opus"},
      {"100%.mp3", "attachment; filename*=utf-8''100%25.mp3"},
      {"back\\slash.mp3", "attachment; filename*=utf-8''back%5Cslash.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.header) << c.name;
}

}  // namespace
}  // namespace studio
