#pragma once
// Typed reading of JSON request bodies with the 422 answer that the web interface understands:
// {"detail": [{"type", "loc", "msg", "input", "ctx"}, ...]}, one entry per broken field, all of a
// body's faults at once. Types and English messages are the established ones of this answer shape
// ("missing" / "Field required", "string_too_short" / "String should have at least 12 characters",
// ...), and so are its lenient conversions: "5" is accepted for an integer, 1 and "yes" for a boolean.
//
// Usage in a route:
//
//   BodyReader body(request);                      // empty, malformed or non-object body: throws 422
//   auto username = body.text("username", {.min = 3, .max = 32});
//   auto password = body.text("password", {.min = 12, .max = 128, .secret = true});
//   auto batch    = body.integer("batch_size", {.min = 1, .max = 8, .fallback = 2});
//   body.finish();                                 // throws ValidationError if any field failed
//
// Every reader returns a usable value even when the field failed (its fallback or an empty value),
// so a route reads all fields first and calls finish() before using any of them.

#include "http/message.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// Lengths count Unicode code points, never bytes. A field without `fallback` is required.
struct TextRule {
  std::optional<std::size_t> min{};
  std::optional<std::size_t> max{};
  std::optional<std::string> fallback{};
  // Passwords and other secrets: their value never appears in an answer, not even in an error.
  bool secret = false;
};

struct IntegerRule {
  std::optional<std::int64_t> min{};
  std::optional<std::int64_t> max{};
  std::optional<std::int64_t> fallback{};
};

struct NumberRule {
  std::optional<double> min{};
  std::optional<double> max{};
  std::optional<double> fallback{};
};

struct BoolRule {
  std::optional<bool> fallback{};
};

struct ChoiceRule {
  std::optional<std::string> fallback{};
};

struct ObjectRule {
  // A missing optional object reads as {}.
  bool required = true;
};

// An array of texts; min and max count items.
struct ListRule {
  std::optional<std::size_t> min{};
  std::optional<std::size_t> max{};
  std::optional<std::vector<std::string>> fallback{};
};

class BodyReader {
 public:
  // Parses the request body. An empty body, malformed JSON (nesting beyond MAX_JSON_DEPTH and
  // numbers beyond a double included) or a body that is not a JSON object leaves nothing to read
  // field by field, so these throw the ValidationError at once. A route that stores numbers as
  // they come may name `non_finite_number_detail`: a body that fails only on a NaN, an infinity
  // or an overflowing number then throws ApiError 400 with that text instead.
  explicit BodyReader(const Request& request, std::string_view non_finite_number_detail = {});
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Required (or fallback) fields; null counts as a wrong type.
  std::string text(std::string_view name, const TextRule& rule = {});
  std::int64_t integer(std::string_view name, const IntegerRule& rule = {});
  double number(std::string_view name, const NumberRule& rule = {});
  bool boolean(std::string_view name, const BoolRule& rule = {});
  // A text that must equal one of `choices` exactly.
  std::string one_of(std::string_view name, const std::vector<std::string>& choices, const ChoiceRule& rule = {});
  // The member itself, not a copy (a body may carry half a megabyte of it); valid as long as the
  // reader. A missing or mistyped member reads as an empty object.
  const nlohmann::ordered_json& object(std::string_view name, const ObjectRule& rule = {});
  std::vector<std::string> text_list(std::string_view name, const ListRule& rule = {});

  // Nullable fields: missing and null both read as nullopt; the rule's fallback is not used.
  std::optional<std::string> optional_text(std::string_view name, const TextRule& rule = {});
  std::optional<std::int64_t> optional_integer(std::string_view name, const IntegerRule& rule = {});
  std::optional<double> optional_number(std::string_view name, const NumberRule& rule = {});

  // True when the body has a member of that name (null included).
  bool has(std::string_view name) const;

  // Records a route's own rule violation for `name` (e.g. type "value_error"); the field's value is
  // echoed as "input" unless the field was read as secret.
  void reject(std::string_view name, std::string_view type, std::string_view msg);

  // Records a rule that concerns the body as a whole (a model-level check across fields): loc
  // ["body"], the body as "input" (secret fields left out) and `ctx` when it is not null.
  void reject_body(std::string_view type, std::string_view msg, const nlohmann::ordered_json& ctx);

  // True when no field error has been recorded so far.
  bool valid() const;

  // Throws ValidationError with every recorded field error; returns when there are none.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The field error for a body that is not valid JSON: loc ["body", <0-based byte position>], msg
// "JSON decode error", ctx {"error": <parser message>}. The parser's message is cut before its
// "last read" excerpt, so no piece of the body (a password, say) comes back in the answer.
nlohmann::ordered_json json_invalid_error(std::size_t position, std::string_view parser_message);

// The boolean spellings every request part accepts ("true"/"1"/"yes"/"on"/"t"/"y" and their
// opposites, in any case); nullopt for anything else. Query and form values are trimmed first.
std::optional<bool> boolean_from_text(std::string_view text);

// A query parameter or form field read as such a boolean: missing → `absent`; an unknown spelling
// throws the 422 "bool_parsing" list with loc [`where`, name] ("query" or "body").
bool boolean_parameter(const std::string* value, std::string_view where, std::string_view name, bool absent);

}  // namespace studio
