// The pure parts of cover generation: the built cover prompt and its quoted title, the placeholder
// filling, and the image type by its first bytes.

#include "covers/flux2.h"

#include "core/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// Single quotes are the default. Double quotes appear just for a title with an apostrophe and no
// double quote, as in Rock'n'Roll. When both occur, single quotes stay and the apostrophe gets a
// backslash. Umlauts pass unescaped, while control characters become escapes such as \x01.
TEST(CoverPrompt, TitleIsQuotedLikeATextLiteral) {
  const struct {
    std::string title;
    std::string quoted;
  } cases[] = {
      {"Demo", "'Demo'"},
      {"Rock'n'Roll", "\"Rock'n'Roll\""},
      {"Sag \"Hallo\"", "'Sag \"Hallo\"'"},
      {"It's \"live\"", "'It\\'s \"live\"'"},
      {"A\\B", "'A\\\\B'"},
      {"Zeile\nzwei\tTab\x01", "'Zeile\\nzwei\\tTab\\x01'"},
      {"Über Grün", "'Über Grün'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_title(c.title), c.quoted) << c.title;
}

TEST(CoverPrompt, BuiltFromTitleAndFirstTwelveSongs) {
  // A prompt that is not blank wins outright: title and songs leave no trace in the result.
  EXPECT_EQ(build_album_cover_prompt("  eigener Wunsch \n", "Demo", {"Eins"}), "eigener Wunsch");
  EXPECT_EQ(build_album_cover_prompt("", "Demo", {"Erstes Licht", "Hafen"}),
            "Create a premium, cinematic square album cover artwork for a music album titled 'Demo'. Musical themes "
            "and track names for visual inspiration: Erstes Licht; Hafen. Strong central visual, sophisticated "
            "composition, high detail, professional record sleeve art, no text, no lettering, no logos, no watermark, "
            "square 1:1 composition.");
  // A blank prompt counts as none, and an empty song list drops the whole sentence about themes
  // instead of leaving an empty list.
  EXPECT_EQ(build_album_cover_prompt(" ", "Leer", {}),
            "Create a premium, cinematic square album cover artwork for a music album titled 'Leer'. Strong central "
            "visual, sophisticated composition, high detail, professional record sleeve art, no text, no lettering, "
            "no logos, no watermark, square 1:1 composition.");
  std::vector<std::string> songs;
  for (int i = 1; i <= 14; ++i) songs.push_back("Song " + std::to_string(i));
  const std::string twelve = build_album_cover_prompt("", "Demo", songs);
  // The full stop right after Song 12 shows that the list ends there, although fourteen titles
  // were passed.
  EXPECT_NE(twelve.find("Song 11; Song 12."), std::string::npos) << twelve;
  EXPECT_EQ(twelve.find("Song 13"), std::string::npos) << twelve;
  // Long titles are cut by code points, never inside an umlaut.
  std::string umlauts;
  // 1500 code points exceed the limit of 1400 on their own, and each takes two bytes in UTF-8, so
  // a cut counted in bytes would give another length.
  for (int i = 0; i < 1500; ++i) umlauts += "ä";
  const std::string cut = build_album_cover_prompt("", "Demo", {umlauts});
  EXPECT_EQ(code_point_length(cut), MAX_COVER_PROMPT_CHARS);
  // The cut falls inside the song title, so the closing style sentence is lost.
  EXPECT_TRUE(cut.ends_with("ää")) << cut.substr(cut.size() - 10);
}

TEST(CoverWorkflow, PlaceholdersAreFilledInValuesOnlyInOrder) {
  Json graph = Json::parse(R"({
    "6": {"inputs": {"text": "{{PROMPT}}, {{PROMPT}}", "{{PROMPT}}": 1}},
    "7": {"inputs": {"list": [["{{ALBUM_TITLE}}"], {"n": "{{NEGATIVE_PROMPT}}"}], "n": 5, "b": true}}
  })");
  // The prompt's own placeholder text is filled by the later steps, in that order.
  const std::size_t filled = fill_workflow_placeholders(graph, "Licht {{ALBUM_TITLE}}", "Demo \"1\"");
  // Both occurrences in the one string count, the key of the same spelling does not.
  EXPECT_EQ(filled, 2u);
  // The title's quotes arrive unchanged because the filling works on parsed strings, not on JSON
  // text.
  EXPECT_EQ(graph["6"]["inputs"]["text"], "Licht Demo \"1\", Licht Demo \"1\"");
  EXPECT_EQ(graph["6"]["inputs"]["{{PROMPT}}"], 1);
  EXPECT_EQ(graph["7"]["inputs"]["list"][0][0], "Demo \"1\"");
  EXPECT_EQ(graph["7"]["inputs"]["list"][1]["n"], std::string(NEGATIVE_COVER_PROMPT));
  EXPECT_EQ(graph["7"]["inputs"]["n"], 5);

  // Only {{PROMPT}} is counted, so a graph with just a title placeholder gives zero.
  Json without = Json::parse(R"({"1": {"inputs": {"text": "{{ALBUM_TITLE}}"}}})");
  EXPECT_EQ(fill_workflow_placeholders(without, "p", "t"), 0u);
}

TEST(CoverImage, TypeFromFirstBytes) {
  // The explicit length keeps the two zero bytes at the end.
  EXPECT_EQ(image_extension(std::string("\x89PNG\r\n\x1a\n\0\0", 10)), ".png");
  EXPECT_EQ(image_extension("\xFF\xD8\xFF\xE0JFIF"), ".jpg");
  EXPECT_EQ(image_extension("RIFF\x10\0\0\0WEBP"), ".webp");
  // Six of the eight signature bytes are not enough for a PNG.
  EXPECT_EQ(image_extension("\x89PNG\r\n"), std::nullopt);
  EXPECT_EQ(image_extension("<html>"), std::nullopt);
  EXPECT_EQ(image_extension(""), std::nullopt);
}

}  // namespace
}  // namespace studio
