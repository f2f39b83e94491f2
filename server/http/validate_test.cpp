/*
 * Plays a route against BodyReader and compares the resulting 422 lists with literal JSON.
 * read_form reads one field of every kind under fixed rules, errors_for turns the ValidationError
 * it throws into the bare list, and the table test checks bodies against that list. Readers only
 * record their faults and finish() throws them, so expected entries follow the reading order in
 * read_form, not the member order of the body. The last test drives a BodyReader directly, because
 * reject() is not part of read_form. A changed rule or reading order in read_form therefore
 * changes the expectations of the table.
 */
#include "http/validate.h"

#include "core/api_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace studio {
namespace {

using nlohmann::ordered_json;

// A body with one field of every kind, read the way a route reads it.
struct Form {
  std::string username;
  std::string password;
  std::int64_t batch_size = 0;
  double lm_temperature = 0;
  bool instrumental = false;
  std::string vocal_gender;
  // Stays nullopt for a missing and for a null member alike; the tests cannot tell the two apart
  // here.
  std::optional<std::int64_t> bpm;
  // A copy on purpose: object() returns a reference into the reader, and the reader ends with
  // read_form.
  ordered_json state;
  std::vector<std::string> song_ids;
};

// Throws ValidationError from two places: the constructor for a body that cannot be read by field
// at all, and finish() for recorded field faults. Because of the first, those bodies yield exactly
// one entry.
Form read_form(const std::string& body) {
  Request request;
  request.method = "POST";
  request.body = body;
  BodyReader reader(request);
  Form form;
  form.username = reader.text("username", {.min = 3, .max = 32});
  form.password = reader.text("password", {.min = 12, .max = 128, .secret = true});
  // The fallback makes the field optional but does not excuse a bad value: a missing batch_size
  // reads as 2, while 9 is still an error against max 8.
  form.batch_size = reader.integer("batch_size", {.min = 1, .max = 8, .fallback = 2});
  form.lm_temperature = reader.number("lm_temperature", {.min = 0.5, .max = 1.2, .fallback = 0.85});
  form.instrumental = reader.boolean("instrumental", {.fallback = false});
  form.vocal_gender = reader.one_of("vocal_gender", {"male", "female"}, {.fallback = "male"});
  form.bpm = reader.optional_integer("bpm", {.min = 30, .max = 300});
  form.state = reader.object("state", {.required = false});
  // The fallback stands in for a missing list only. An explicit [] is checked like any other value
  // and fails min 1, as the "bounds" case expects.
  form.song_ids = reader.text_list("song_ids", {.min = 1, .max = 2, .fallback = std::vector<std::string>{"a"}});
  reader.finish();
  return form;
}

// The "detail" list of the 422 answer for `body`, or null when the body is valid.
ordered_json errors_for(const std::string& body) {
  try {
    // The form is dropped; only whether and what read_form throws matters here.
    read_form(body);
    // Becomes JSON null, which equals the parsed "null" that valid cases name as their
    // expectation.
    return nullptr;
  } catch (const ValidationError& error) {
    return error.errors();
  }
}

TEST(BodyReader, ReportsEveryFieldErrorInOneList) {
  struct Case {
    const char* name;
    std::string body;
    const char* errors;
  };
  // Some bodies sit right at a limit: "kurz-geheim" has 11 code points, one below the minimum of
  // 12, and "äöü" has exactly the 3 a username needs although it takes 6 bytes. The malformed body
  // is 27 bytes long, so the reported position 27 is its end, where the closing quote is missing.
  const Case cases[] = {
      {"valid", R"({"username":"anna","password":"zwölf-zeichen"})", "null"},
      {"lengths count code points, not bytes", R"({"username":"äöü","password":"ääääääääääää"})", "null"},
      {"too short, the password without its value",
       R"({"username":"ab","password":"kurz-geheim"})",
       R"([{"type":"string_too_short","loc":["body","username"],"msg":"String should have at least 3 characters",)"
       R"("input":"ab","ctx":{"min_length":3}},)"
       R"({"type":"string_too_short","loc":["body","password"],"msg":"String should have at least 12 characters",)"
       R"("ctx":{"min_length":12}}])"},
      {"missing fields echo the body without secrets",
       R"({"password":"streng-geheim-1"})",
       R"([{"type":"missing","loc":["body","username"],"msg":"Field required","input":{}}])"},
      {"wrong types",
       R"({"username":5,"password":123456789012,"batch_size":"acht","lm_temperature":"warm","instrumental":"vielleicht",)"
       R"("vocal_gender":"alto","state":[],"song_ids":"a"})",
       R"([{"type":"string_type","loc":["body","username"],"msg":"Input should be a valid string","input":5},)"
       R"({"type":"string_type","loc":["body","password"],"msg":"Input should be a valid string"},)"
       R"({"type":"int_parsing","loc":["body","batch_size"],)"
       R"("msg":"Input should be a valid integer, unable to parse string as an integer","input":"acht"},)"
       R"({"type":"float_parsing","loc":["body","lm_temperature"],)"
       R"("msg":"Input should be a valid number, unable to parse string as a number","input":"warm"},)"
       R"({"type":"bool_parsing","loc":["body","instrumental"],)"
       R"("msg":"Input should be a valid boolean, unable to interpret input","input":"vielleicht"},)"
       R"({"type":"literal_error","loc":["body","vocal_gender"],"msg":"Input should be 'male' or 'female'",)"
       R"("input":"alto","ctx":{"expected":"'male' or 'female'"}},)"
       R"({"type":"dict_type","loc":["body","state"],"msg":"Input should be a valid dictionary","input":[]},)"
       R"({"type":"list_type","loc":["body","song_ids"],"msg":"Input should be a valid list","input":"a"}])"},
      {"bounds",
       R"({"username":"anna","password":"zwölf-zeichen","batch_size":9,"lm_temperature":0.1,"bpm":20,"song_ids":[]})",
       R"([{"type":"less_than_equal","loc":["body","batch_size"],"msg":"Input should be less than or equal to 8",)"
       R"("input":9,"ctx":{"le":8}},)"
       R"({"type":"greater_than_equal","loc":["body","lm_temperature"],)"
       R"("msg":"Input should be greater than or equal to 0.5","input":0.1,"ctx":{"ge":0.5}},)"
       R"({"type":"greater_than_equal","loc":["body","bpm"],"msg":"Input should be greater than or equal to 30",)"
       R"("input":20,"ctx":{"ge":30}},)"
       R"({"type":"too_short","loc":["body","song_ids"],"msg":"List should have at least 1 item after validation, not 0",)"
       R"("input":[],"ctx":{"field_type":"List","min_length":1,"actual_length":0}}])"},
      {"fractions, nulls and list items",
       R"({"username":null,"password":"zwölf-zeichen","batch_size":2.5,"song_ids":["a",7]})",
       R"([{"type":"string_type","loc":["body","username"],"msg":"Input should be a valid string","input":null},)"
       R"({"type":"int_from_float","loc":["body","batch_size"],)"
       R"("msg":"Input should be a valid integer, got a number with a fractional part","input":2.5},)"
       R"({"type":"string_type","loc":["body","song_ids",1],"msg":"Input should be a valid string","input":7}])"},
      {"malformed JSON never quotes the body",
       R"({"password": "streng-geheim)",
       R"([{"type":"json_invalid","loc":["body",27],"msg":"JSON decode error","input":{},)"
       R"("ctx":{"error":"syntax error while parsing value - invalid string: missing closing quote"}}])"},
      {"not an object", R"(["anna"])",
       R"([{"type":"model_attributes_type","loc":["body"],)"
       R"("msg":"Input should be a valid dictionary or object to extract fields from","input":["anna"]}])"},
      {"empty body", "", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, as all cases share the same two checks.
    SCOPED_TRACE(c.name);
    const ordered_json errors = errors_for(c.body);
    // ordered_json keeps objects as sequences, so this also compares the order of the members
    // type, loc, msg, input and ctx.
    EXPECT_EQ(errors, ordered_json::parse(c.errors)) << errors.dump();
    // Whatever the fault, no password of the body comes back.
    for (const char* secret : {"geheim", "kurz-geheim", "123456789012", "zwölf"}) {
      // Searches the serialized answer, so a leak is found in whichever member it sits, including
      // an echoed body. "123456789012" covers a password sent as a number, whose wrong type must
      // not bring it back either.
      EXPECT_EQ(errors.dump().find(secret), std::string::npos) << secret;
    }
  }
  // 33 code points in 66 bytes: too long by its code points alone.
  std::string long_name;
  for (int i = 0; i < 33; ++i) long_name += "ü";
  // The password meets its own rule, which leaves the username as the only fault.
  const ordered_json too_long = errors_for(R"({"username":")" + long_name + R"(","password":"lang-genug-ok"})");
  // Fatal on purpose: a valid body would give null, and a const ordered_json must not be indexed
  // where no element exists.
  ASSERT_EQ(too_long.size(), 1u);
  EXPECT_EQ(too_long[0]["type"], "string_too_long");
  EXPECT_EQ(too_long[0]["ctx"], ordered_json::parse(R"({"max_length":32})"));
}

TEST(BodyReader, ConvertsLenientInputsAndFillsFallbacks) {
  // Mixes three conversions (text "3" to an integer, integer 1 to a double, "yes" to true) with a
  // null for the nullable field and two fields left out.
  const Form form = read_form(
      R"({"username":"anna","password":"zwölf-zeichen","batch_size":"3","lm_temperature":1,"instrumental":"yes",)"
      R"("bpm":null,"state":{"panel":"library"}})");
  EXPECT_EQ(form.batch_size, 3);
  EXPECT_DOUBLE_EQ(form.lm_temperature, 1.0);
  EXPECT_TRUE(form.instrumental);
  EXPECT_EQ(form.vocal_gender, "male");
  // Null is accepted without an error here because bpm is read by optional_integer; the plain
  // readers treat null as a wrong type.
  EXPECT_EQ(form.bpm, std::nullopt);
  EXPECT_EQ(form.state, ordered_json::parse(R"({"panel":"library"})"));
  EXPECT_EQ(form.song_ids, std::vector<std::string>{"a"});

  // With only the required fields present, every other value has to come from its rule.
  const Form defaults = read_form(R"({"username":"anna","password":"zwölf-zeichen"})");
  EXPECT_EQ(defaults.batch_size, 2);
  EXPECT_DOUBLE_EQ(defaults.lm_temperature, 0.85);
  // A missing optional object reads as {}, not as null.
  EXPECT_EQ(defaults.state, ordered_json::object());
}

TEST(BodyReader, RouteRejectionsHideSecretValuesToo) {
  Request request;
  request.body = R"({"username":"anna","password":"passwort-passwort"})";
  BodyReader reader(request);
  reader.text("username");
  // The value is not needed, but the read is: it marks the field as secret, and reject() below
  // relies on that mark to leave the value out.
  reader.text("password", {.secret = true});
  // Rejected before the username although it was read after it, so the expected list shows that
  // entries keep the order in which they were recorded.
  reader.reject("password", "value_error", "Value error, password equals a word list entry");
  reader.reject("username", "value_error", "Value error, name is reserved");
  try {
    reader.finish();
    FAIL() << "finish() must throw";
  } catch (const ValidationError& error) {
    // The password entry has no "input" member at all, neither null nor a mask, while the username
    // entry echoes "anna".
    EXPECT_EQ(error.errors(), ordered_json::parse(
                                  R"([{"type":"value_error","loc":["body","password"],)"
                                  R"("msg":"Value error, password equals a word list entry"},)"
                                  R"({"type":"value_error","loc":["body","username"],)"
                                  R"("msg":"Value error, name is reserved","input":"anna"}])"));
  }
}

}  // namespace
}  // namespace studio
