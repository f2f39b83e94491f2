/*
 * Exercises parse_json_input with values it must keep and texts it must refuse; refusals are
 * checked by kind and, in places, by position or message. The helpers accepted and refusal unpack
 * the returned variant and record a failure when it holds the other alternative, so the tests work
 * on a plain value or error.
 */
#include "core/json_input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace studio {
namespace {

using Kind = JsonInputError::Kind;

// ADD_FAILURE marks the test as failed but does not stop it, so a default error (syntax, position
// 0) is returned and the caller's checks go on.
JsonInputError refusal(std::string_view text) {
  auto result = parse_json_input(text);
  if (const auto* error = std::get_if<JsonInputError>(&result)) return *error;
  ADD_FAILURE() << "accepted: " << std::string(text.substr(0, 80));
  return {};
}

nlohmann::ordered_json accepted(std::string_view text) {
  auto result = parse_json_input(text);
  if (const auto* error = std::get_if<JsonInputError>(&result)) {
    ADD_FAILURE() << "refused at " << error->position << ": " << error->message;
    return nullptr;
  }
  return std::get<nlohmann::ordered_json>(std::move(result));
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonInput, ValuesAndOrderSurviveAndARepeatedMemberKeepsItsPlaceWithTheLastValue) {
  // "a" comes twice: its second value takes the place of the first, between "b" and "b2", instead
  // of moving to the end.
  const auto value = accepted(R"({"b":[1,-2,3.5,"ü",true,null,{"x":{}}],"a":18446744073709551615,"b2":"z","a":"last"})");
  EXPECT_EQ(value.dump(), R"({"b":[1,-2,3.5,"ü",true,null,{"x":{}}],"a":"last","b2":"z"})");
  EXPECT_TRUE(accepted("7").is_number_integer());
}

// Deep nesting crashed the server once it was copied or serialised; it is refused while reading,
// whether it is the whole body or a field's value, and brackets inside strings do not count.
TEST(JsonInput, NestingBeyondTheLimitIsRefusedWhereItHappens) {
  EXPECT_EQ(accepted(nested(MAX_JSON_DEPTH)).dump(), nested(MAX_JSON_DEPTH));
  // In the third case the object already uses one level, so the 64th bracket is one too many: 12
  // bytes of key text plus 63 gives offset 75. In the last case the key text takes 15 bytes and
  // the brackets inside the string add no depth, which gives 78.
  const struct {
    std::string text;
    std::size_t position;
  } cases[] = {
      {nested(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH},
      {nested(100000), MAX_JSON_DEPTH},
      {R"({"username":)" + nested(100000) + "}", 12 + MAX_JSON_DEPTH - 1},
      {R"({"a":"[[{","b":)" + std::string(200, '['), 15 + MAX_JSON_DEPTH - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const JsonInputError error = refusal(c.text);
    EXPECT_EQ(error.kind, Kind::too_deep);
    EXPECT_EQ(error.position, c.position);
    EXPECT_EQ(error.message, "nesting deeper than 64 levels");
  }
  EXPECT_EQ(accepted(R"({"a":")" + std::string(100000, '[') + R"("})")["a"].get<std::string>().size(), 100000u);
}

TEST(JsonInput, NumbersBeyondADoubleAndNonFiniteLiteralsAreTheirOwnKind) {
  for (const std::string& text : std::initializer_list<std::string>{"1e999", "-1e999", R"({"x":[1e400]})", std::string(400, '9'), "NaN",
                                 R"({"state":{"v":Infinity}})", "[-Infinity]"}) {
    SCOPED_TRACE(text.substr(0, 40));
    const JsonInputError error = refusal(text);
    EXPECT_EQ(error.kind, Kind::non_finite_number);
    EXPECT_EQ(error.message.find("999"), std::string::npos) << error.message;
  }
  EXPECT_EQ(refusal("1e999").message, "number overflow");
}

// The message describes the fault but never quotes the text: it could be a password.
TEST(JsonInput, SyntaxErrorsNameThePositionWithoutQuotingTheText) {
  const JsonInputError error = refusal(R"({"password": geheim123})");
  EXPECT_EQ(error.kind, Kind::syntax);
  EXPECT_EQ(error.position, 13u);
  EXPECT_EQ(error.message, "syntax error while parsing value - invalid literal");
  // "Nope" starts with the same letter as "NaN" but is not that literal, so it stays a syntax
  // error; the last text holds a byte that UTF-8 does not allow.
  for (const char* text : {"", "{", R"({"a":1} x)", "Nope", "\"\xFF\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal(text).kind, Kind::syntax);
  }
}

TEST(JsonInput, ObjectsWithManyMembersKeepEveryMember) {
  std::string text = "{";
  // Far more than the 16 members at which the builder starts its hash index, so both the direct
  // search and the index are used.
  for (int i = 0; i < 50000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto value = accepted(text);
  ASSERT_EQ(value.size(), 50000u);
  EXPECT_EQ(value["k49999"], 49999);
}

}  // namespace
}  // namespace studio
