#include "http/message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// Everything the answer's body generator hands out, in order; fails when it never ends.
std::vector<std::string> generated_pieces(Response& response) {
  std::vector<std::string> pieces;
  if (!response.generate) {
    ADD_FAILURE() << "no body generator";
    return pieces;
  }
  for (bool more = true; more;) {
    std::string piece;
    more = response.generate(piece);
    pieces.push_back(std::move(piece));
    if (pieces.size() > 1000) {
      ADD_FAILURE() << "the generator does not end";
      break;
    }
  }
  return pieces;
}

// A large array answer is written element by element, but its bytes must be exactly those of the
// whole array serialised at once: the interface and every client parse it as one JSON text.
TEST(JsonArrayAnswer, SendsTheBytesOfTheWholeArrayAcrossPieceBorders) {
  const std::size_t piece = JsonArrayAnswer::PIECE_BYTES;
  const auto row = [](std::size_t text_bytes) {
    return Json{{"title", std::string(text_bytes, 'a')}, {"favorite", true}, {"parent_song_id", nullptr}};
  };
  struct Case {
    const char* name;
    std::vector<Json> elements;
  };
  std::vector<Case> cases = {
      {"empty library", {}},
      {"one element", {row(10)}},
      {"invalid UTF-8 and quotes are written as dump_json writes them", {Json{{"t", std::string("\"\xff\xfe\n")}}}},
      {"many elements fill several pieces", std::vector<Json>(3000, row(900))},
      {"an element larger than a piece", {row(10), row(piece + 5), row(10)}},
      {"an element that fills a piece exactly with its comma", {row(10), row(piece - 60), row(10)}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonArrayAnswer answer;
    Json whole = Json::array();
    for (const Json& element : c.elements) {
      answer.add(element);
      whole.push_back(element);
    }
    Response response = answer.finish();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    std::string sent;
    const auto pieces = generated_pieces(response);
    for (const std::string& p : pieces) sent += p;
    EXPECT_EQ(sent, dump_json(whole));
    if (c.elements.size() > 1000) {
      EXPECT_GT(pieces.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace studio
