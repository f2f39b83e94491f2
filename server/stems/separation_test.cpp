/*
 * Pins down the text helpers of the separation code and the ZIP writer without starting Demucs.
 * The title filter, the output tail and the environment builder get fixed strings, while the
 * writer packs small files in a temporary folder. An archive is checked from two sides:
 * central_directory parses its raw bytes through little_endian, which shows the compression
 * method, and libarchive's reader unpacks it so that the contents can be compared. The tests share
 * no state and can run in any order.
 */
#include "stems/separation.h"
#include "stems/zip_archive.h"

#include "tests/support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// In the first row ": " is one run and becomes one "_", while the "_" made from the final "!" is
// stripped again. The last row shows the cap: 100 characters are cut to 80.
TEST(StemsTitle, KeepsOnlySafeCharactersInRuns) {
  const struct {
    std::string title;
    std::string safe;
  } cases[] = {
      {"Mein Song: Teil 2!", "Mein_Song_Teil_2"},
      {"??????", "Song"},
      {"", "Song"},
      {"._.", "Song"},
      // Umlauts and slashes are outside the set; a run of them becomes one "_".
      {"Über/Unter//Straße", "ber_Unter_Stra_e"},
      {"AC/DC – Live", "AC_DC_Live"},
      {"..version_2.0-final..", "version_2.0-final"},
      {"ä_b", "b"},  // the replacement and a kept "_" stand side by side, then the ends are stripped
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_stems_title(c.title), c.safe) << c.title;
}

// Of the 18 kept lines one is the unfinished text, which leaves 17 finished ones: 14 to 30, at
// indexes 0 to 16. The blank lines after 10, 20 and 30 would shift that window if they counted.
TEST(SeparationOutput, KeepsTheLastNonEmptyLinesWhateverThePieces) {
  std::string output;
  for (int i = 1; i <= 30; ++i) {
    output += "Zeile " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
    if (i % 10 == 0) output += "   \n\n";
  }
  // The byte FF cannot occur in UTF-8, so it has to come back as EF BF BD, the encoding of U+FFFD.
  output += "  letzte \xFF ohne Zeilenende ";
  // The same output in pieces of every small size gives the same lines.
  for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, output.size()}) {
    // Pieces of one byte part each "\r" from its "\n", so the tail must carry unfinished text from
    // one feed to the next.
    OutputTail tail(18);
    for (std::size_t at = 0; at < output.size(); at += size) tail.feed(std::string_view(output).substr(at, size));
    const std::vector<std::string> lines = tail.lines();
    ASSERT_EQ(lines.size(), 18u) << size;
    EXPECT_EQ(lines.front(), "Zeile 14") << size;
    EXPECT_EQ(lines[16], "Zeile 30") << size;
    EXPECT_EQ(lines.back(), "letzte \xEF\xBF\xBD ohne Zeilenende") << size;
  }
}

// The pieces add up to 1000 times 4097 bytes, about 4 MB, before the first "\n"; a "\r" alone does
// not end a line. The result must stay below 200,000 bytes and still end with the text fed last,
// so it is the front that gets dropped.
TEST(SeparationOutput, AnEndlessLineKeepsOnlyItsEnd) {
  OutputTail tail(18);
  const std::string progress(4096, '#');
  for (int i = 0; i < 1000; ++i) tail.feed("\r" + progress);
  tail.feed("\rfertig\n");
  const std::vector<std::string> lines = tail.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 200'000u);
  EXPECT_TRUE(lines[0].ends_with("#\rfertig")) << lines[0].substr(lines[0].size() - 20);
}

// Names are compared whole, up to the "=": OMP_NUM_THREADS=32 goes, while OMP_NUM_THREADS_EXTRA,
// which merely starts the same way, stays in its place. The new values follow at the end.
TEST(SeparationEnvironment, SetsFourMathThreadsOverTheServersOwn) {
  const std::vector<std::string> env =
      separation_environment({"PATH=/usr/bin", "OMP_NUM_THREADS=32", "OMP_NUM_THREADS_EXTRA=7", "HOME=/home/x"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "OMP_NUM_THREADS_EXTRA=7", "HOME=/home/x",
                                           "OMP_NUM_THREADS=4", "MKL_NUM_THREADS=4", "TORCHDYNAMO_DISABLE=1"}));
}

// Starts at the highest byte and shifts it up, so the bytes 2E 00 give 46. The cast to unsigned
// char keeps bytes from 80 upwards from being sign-extended. The caller must make sure that `size`
// bytes exist at `at`, and that `size` is at most 4.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CentralEntry {
  std::string name;
  std::uint32_t method;
};

// The entries of a ZIP's central directory, read by hand so that the compression method shows.
std::vector<CentralEntry> central_directory(const std::string& zip) {
  // Searched from the back because the end record follows the member data, which could contain the
  // same four bytes by chance. Its entry count is at offset 10 and the start of the central
  // directory at offset 16.
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return {};
  const std::uint32_t count = little_endian(zip, end + 10, 2);
  std::size_t at = little_endian(zip, end + 16, 4);
  std::vector<CentralEntry> entries;
  for (std::uint32_t i = 0; i < count && zip.compare(at, 4, std::string("PK\x01\x02", 4)) == 0; ++i) {
    const std::uint32_t name_length = little_endian(zip, at + 28, 2);
    entries.push_back({zip.substr(at + 46, name_length), little_endian(zip, at + 10, 2)});
    // An entry has 46 fixed bytes, then the name, the extra field and the comment, each of
    // variable length; skipping all of them leads to the next signature.
    at += 46 + name_length + little_endian(zip, at + 30, 2) + little_endian(zip, at + 32, 2);
  }
  return entries;
}

// The inputs are 200,000 and 94,840 bytes, so the archive must stay below 73,710 bytes. Both are
// repetitive enough for that when deflated; stored copies would fail.
TEST(StemsArchive, DeflatesTheMembersUnderTheirNamesInOrder) {
  TempDir temp;
  const std::string vocals(200'000, 'v');
  std::string drums;
  for (int i = 0; i < 50'000; ++i) drums += std::to_string(i % 97);
  write_file(temp / "deep" / "vocals.wav", vocals);
  write_file(temp / "deep" / "drums.wav", drums);
  const fs::path zip = temp / "stems.zip";
  write_deflate_zip(zip, {{"vocals.wav", temp / "deep" / "vocals.wav"}, {"drums.wav", temp / "deep" / "drums.wav"}});

  const std::string bytes = read_all(zip);
  const std::vector<CentralEntry> entries = central_directory(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "vocals.wav");
  EXPECT_EQ(entries[1].name, "drums.wav");
  for (const auto& entry : entries) EXPECT_EQ(entry.method, 8u) << entry.name << " is deflated";
  EXPECT_LT(bytes.size(), (vocals.size() + drums.size()) / 4);

  // Another reader gets the same bytes back.
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  ASSERT_EQ(archive_read_open_filename(reader, zip.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  std::vector<std::pair<std::string, std::string>> read;
  // The entry belongs to the reader and is reused for the next header, so its name is copied into
  // `read` within the loop.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    std::string content;
    char buffer[8192];
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(got));
    read.emplace_back(archive_entry_pathname(entry), content);
  }
  archive_read_free(reader);
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{"vocals.wav", vocals}, {"drums.wav", drums}}));
}

// The first member is readable, so the failure comes after one entry has already been written.
TEST(StemsArchive, AMissingMemberFailsWithItsPath) {
  TempDir temp;
  write_file(temp / "vocals.wav", "RIFF");
  try {
    write_deflate_zip(temp / "stems.zip", {{"vocals.wav", temp / "vocals.wav"}, {"bass.wav", temp / "bass.wav"}});
    FAIL() << "a missing member must fail";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find((temp / "bass.wav").string()), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace studio
