/*
 * Turns a JSON request body into typed values and gathers the problems found into one
 * ValidationError, so that a client can learn of several at once. The constructor parses the body
 * and throws straight away if it is empty, malformed or not an object. Each field reader then
 * looks up its member in the shared State, converts it, and on failure records an entry there and
 * returns a placeholder. Callers must therefore call finish() after reading and before using the
 * values, since it is what throws the recorded errors. Boolean query parameters follow the same
 * word list but throw at once.
 */
#include "http/validate.h"

#include "core/api_error.h"
#include "core/json_input.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace studio {

using nlohmann::ordered_json;

namespace {

// Bodies are parsed by nlohmann, which refuses invalid UTF-8, so every string here is well formed
// and its code points are exactly its bytes that are not continuation bytes.
std::size_t code_point_count(std::string_view text) {
  // Continuation bytes have the bit pattern 10xxxxxx, which the mask 0xC0 reduces to 0x80. "ä" is
  // the two bytes C3 A4; just the first is counted, so its length is 1.
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The result is a view into the caller's text, so that text must outlive it. Input made up of
// blanks gives an empty view, which the number readers have to refuse themselves.
std::string_view trim_ascii_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Only A to Z change, independent of the locale; the bytes of other UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Numbers in messages are written the way the web interface has always shown them: integers plain,
// floats in their shortest form with at least one decimal ("0.5", "1.0").
std::string number_text(std::int64_t value) { return std::to_string(value); }
std::string number_text(double value) { return ordered_json(value).dump(); }

// Just a count of 1 takes the singular: "1 item", but "0 items" and "2 items".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The path to a field as clients receive it: "title" gives ["body","title"]. text_list() appends
// the index of a faulty item.
ordered_json loc_of(std::string_view name) { return ordered_json::array({"body", name}); }

// What a reader learned about one value: its converted form or the error entry to record.
template <typename T>
struct Outcome {
  // Being set or not is what tells success from failure; the three members below matter only when
  // it is empty.
  std::optional<T> value;
  std::string type;
  std::string msg;
  ordered_json ctx;  // null: no ctx member
};

// T appears in no parameter and cannot be deduced, so callers have to name it.
template <typename T>
Outcome<T> failure(std::string type, std::string msg, ordered_json ctx = nullptr) {
  return {std::nullopt, std::move(type), std::move(msg), std::move(ctx)};
}

// Nothing is converted or trimmed: a number is a type error, and blanks count towards the length.
// Both limits are inclusive and count code points, not bytes.
Outcome<std::string> read_text(const ordered_json& input, const TextRule& rule) {
  if (!input.is_string()) return failure<std::string>("string_type", "Input should be a valid string");
  const auto& value = input.get_ref<const std::string&>();
  const std::size_t length = code_point_count(value);
  if (rule.min && length < *rule.min) {
    return failure<std::string>("string_too_short",
                                "String should have at least " + plural(*rule.min, "character", "characters"),
                                {{"min_length", *rule.min}});
  }
  if (rule.max && length > *rule.max) {
    return failure<std::string>("string_too_long",
                                "String should have at most " + plural(*rule.max, "character", "characters"),
                                {{"max_length", *rule.max}});
  }
  return {value, {}, {}, nullptr};
}

// Both bounds are inclusive, and an absent one does not limit. With max 10, the value 10 passes
// and 11 gives "less_than_equal" with ctx {"le":10}.
template <typename T>
Outcome<T> check_bounds(T value, std::optional<T> min, std::optional<T> max) {
  if (min && value < *min) {
    return failure<T>("greater_than_equal", "Input should be greater than or equal to " + number_text(*min),
                      {{"ge", *min}});
  }
  if (max && value > *max) {
    return failure<T>("less_than_equal", "Input should be less than or equal to " + number_text(*max),
                      {{"le", *max}});
  }
  return {value, {}, {}, nullptr};
}

Outcome<std::int64_t> read_integer(const ordered_json& input, const IntegerRule& rule) {
  using Limits = std::numeric_limits<std::int64_t>;
  // A value beyond int64 can only fail its bounds; every integer field here has bounds.
  const auto out_of_range = [&](bool negative) {
    // The end of the int64 range takes the place of the value that does not fit, so the client
    // gets the ordinary bound message. This needs a bound that lies inside the range, not at its
    // end.
    if (negative && rule.min) return check_bounds<std::int64_t>(Limits::min(), rule.min, std::nullopt);
    if (!negative && rule.max) return check_bounds<std::int64_t>(Limits::max(), std::nullopt, rule.max);
    return failure<std::int64_t>("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
  };
  if (input.is_boolean()) return check_bounds<std::int64_t>(input.get<bool>() ? 1 : 0, rule.min, rule.max);
  // nlohmann also reports unsigned values as integers and stores parsed non-negative ones as
  // unsigned, so they are left to the next branch.
  if (input.is_number_integer() && !input.is_number_unsigned()) {
    return check_bounds(input.get<std::int64_t>(), rule.min, rule.max);
  }
  if (input.is_number_unsigned()) {
    const auto value = input.get<std::uint64_t>();
    // Must come before the cast, which would turn 9223372036854775808 into a negative number.
    if (value > static_cast<std::uint64_t>(Limits::max())) return out_of_range(false);
    return check_bounds(static_cast<std::int64_t>(value), rule.min, rule.max);
  }
  if (input.is_number_float()) {
    const double value = input.get<double>();
    // Infinity equals its own trunc() and NaN equals nothing, so without this check they would be
    // reported as out of range and as fractional.
    if (!std::isfinite(value)) return failure<std::int64_t>("finite_number", "Input should be a finite number");
    if (std::trunc(value) != value) {
      return failure<std::int64_t>("int_from_float", "Input should be a valid integer, got a number with a fractional part");
    }
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (value >= 9223372036854775808.0 || value < -9223372036854775808.0) return out_of_range(value < 0);
    // Converting a double that does not fit is undefined behaviour; the range check above is what
    // permits this cast.
    return check_bounds(static_cast<std::int64_t>(value), rule.min, rule.max);
  }
  if (input.is_string()) {
    std::string_view text = trim_ascii_space(input.get_ref<const std::string&>());
    // from_chars accepts a minus sign but no plus sign, so "+7" has to lose its plus first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves value unchanged on overflow, so the direction has to be read from the sign
    // in the text.
    if (error == std::errc::result_out_of_range) return out_of_range(!text.empty() && text.front() == '-');
    // from_chars stops at the first character it cannot use. Comparing end with the end of the
    // text refuses "12a", which would otherwise pass as 12.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return failure<std::int64_t>("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
    }
    return check_bounds(value, rule.min, rule.max);
  }
  // Null, arrays and objects end up here.
  return failure<std::int64_t>("int_type", "Input should be a valid integer");
}

// is_number() covers integers as well as floats, so 3 is read as 3.0. Strings are accepted if the
// whole trimmed text is a number.
Outcome<double> read_number(const ordered_json& input, const NumberRule& rule) {
  if (input.is_boolean()) return check_bounds(input.get<bool>() ? 1.0 : 0.0, rule.min, rule.max);
  if (input.is_number()) return check_bounds(input.get<double>(), rule.min, rule.max);
  if (input.is_string()) {
    const std::string_view text = trim_ascii_space(input.get_ref<const std::string&>());
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also understands "inf" and "nan", which isfinite() refuses; a number too large
    // for a double, such as "1e999", already comes back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
      return failure<double>("float_parsing", "Input should be a valid number, unable to parse string as a number");
    }
    return check_bounds(value, rule.min, rule.max);
  }
  return failure<double>("float_type", "Input should be a valid number");
}

// Two kinds of failure are told apart: a number or string without a boolean meaning, such as 2 or
// "maybe", is "bool_parsing", while null, arrays and objects are "bool_type".
Outcome<bool> read_boolean(const ordered_json& input) {
  const auto unparsable = [] {
    return failure<bool>("bool_parsing", "Input should be a valid boolean, unable to interpret input");
  };
  if (input.is_boolean()) return {input.get<bool>(), {}, {}, nullptr};
  if (input.is_number()) {
    const double value = input.get<double>();
    if (value == 0.0 || value == 1.0) return {value == 1.0, {}, {}, nullptr};
    return unparsable();
  }
  if (input.is_string()) {
    if (const auto value = boolean_from_text(input.get_ref<const std::string&>())) return {*value, {}, {}, nullptr};
    return unparsable();
  }
  return failure<bool>("bool_type", "Input should be a valid boolean");
}

// The comparison is exact, including case. A value that is not a string gets the same
// "literal_error" as an unknown word.
Outcome<std::string> read_choice(const ordered_json& input, const std::vector<std::string>& choices) {
  if (input.is_string()) {
    for (const auto& choice : choices) {
      if (input.get_ref<const std::string&>() == choice) return {choice, {}, {}, nullptr};
    }
  }
  // "'a', 'b' or 'c'", the way the choices are listed in the message and in ctx.expected.
  std::string expected;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The last choice is joined by "or", those before it by commas; two choices give "'a' or 'b'",
    // and a single one has no separator.
    if (i > 0) expected += (i + 1 == choices.size()) ? " or " : ", ";
    expected += "'" + choices[i] + "'";
  }
  return failure<std::string>("literal_error", "Input should be " + expected, {{"expected", expected}});
}

}  // namespace

// What the readers share: the parsed body, the errors so far and the names of the secret fields.
// The body is JSON null until the constructor has parsed it.
struct BodyReader::State {
  ordered_json body;
  // Errors in the order found. An entry whose input is the whole body (a missing field) gets it
  // filled in by finish(), once every secret field of the body is known and can be left out.
  struct Entry {
    ordered_json error;
    bool input_is_body = false;
  };
  std::vector<Entry> errors;
  // Filled by the text readers as they meet a secret field, whether or not its value is valid. The
  // transparent comparator allows lookup by string_view without building a string.
  std::set<std::string, std::less<>> secret_fields;

  // Null means the member is absent; a member holding JSON null gives a valid pointer. The pointer
  // leads into body, which must not change while it is in use.
  const ordered_json* member(std::string_view name) const {
    const auto found = body.find(name);
    return found == body.end() ? nullptr : &*found;
  }

  // A null input pointer leaves "input" out of the error altogether, whereas a pointer to JSON
  // null writes "input": null.
  void add(std::string_view type, ordered_json loc, std::string_view msg, const ordered_json* input,
           const ordered_json& ctx = nullptr) {
    ordered_json error;
    error["type"] = type;
    error["loc"] = std::move(loc);
    error["msg"] = msg;
    if (input != nullptr) error["input"] = *input;
    if (!ctx.is_null()) error["ctx"] = ctx;
    errors.push_back({std::move(error), false});
  }

  // The error's "input" is appended later by finish() and so still follows "msg", as it does in
  // the entries made by add().
  void add_missing(std::string_view name) {
    ordered_json error;
    error["type"] = "missing";
    error["loc"] = loc_of(name);
    error["msg"] = "Field required";
    errors.push_back({std::move(error), true});
  }

  // Records the outcome's error for `name`, echoing the input unless the field is secret; returns
  // the converted value or `otherwise`.
  template <typename T>
  T take(std::string_view name, const ordered_json& input, Outcome<T> outcome, T otherwise, bool secret) {
    if (outcome.value) return std::move(*outcome.value);
    add(outcome.type, loc_of(name), outcome.msg, secret ? nullptr : &input, outcome.ctx);
    return otherwise;
  }
};

// Once this returns, the body is a JSON object; in the other cases it throws, so the field readers
// can rely on members being there to look up.
BodyReader::BodyReader(const Request& request, std::string_view non_finite_number_detail)
    : state_(std::make_unique<State>()) {
  if (request.body.empty()) {
    // A real JSON null is passed so that the error says "input": null instead of omitting it.
    const ordered_json no_input = nullptr;
    state_->add("missing", ordered_json::array({"body"}), "Field required", &no_input);
    // An error has just been recorded, so this call throws and the parsing below is not reached.
    finish();
  }
  auto parsed = parse_json_input(request.body);
  if (auto* error = std::get_if<JsonInputError>(&parsed)) {
    // A caller that supplies its own text for non-finite numbers gets a plain bad_request with it;
    // without one they are reported like other malformed JSON.
    if (error->kind == JsonInputError::Kind::non_finite_number && !non_finite_number_detail.empty()) {
      throw bad_request(std::string(non_finite_number_detail));
    }
    throw ValidationError(ordered_json::array({json_invalid_error(error->position, error->message)}));
  }
  // Stored before the type check, so that finish() has the body at hand even when it is, say, an
  // array.
  state_->body = std::get<ordered_json>(std::move(parsed));
  if (!state_->body.is_object()) {
    state_->add("model_attributes_type", ordered_json::array({"body"}),
                "Input should be a valid dictionary or object to extract fields from", &state_->body);
    finish();
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
BodyReader::~BodyReader() = default;

std::string BodyReader::text(std::string_view name, const TextRule& rule) {
  // Registered before any return, so the field is also left out of the body echoed for a
  // different, missing field.
  if (rule.secret) state_->secret_fields.emplace(name);
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    // The fallback is returned as it is, without a check against the rule's lengths. It stands for
    // an absent member only: an explicit null goes on to read_text() and is an error.
    if (rule.fallback) return *rule.fallback;
    state_->add_missing(name);
    return {};
  }
  return state_->take(name, *input, read_text(*input, rule), std::string(), rule.secret);
}

// Absent and null both mean "no value". An invalid value records an error and returns an empty
// string, not nullopt, so the result says nothing about validity until finish() has returned.
std::optional<std::string> BodyReader::optional_text(std::string_view name, const TextRule& rule) {
  if (rule.secret) state_->secret_fields.emplace(name);
  const ordered_json* input = state_->member(name);
  if (input == nullptr || input->is_null()) return std::nullopt;
  auto outcome = read_text(*input, rule);
  if (outcome.value) return outcome.value;
  return state_->take(name, *input, std::move(outcome), std::string(), rule.secret);
}

std::int64_t BodyReader::integer(std::string_view name, const IntegerRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    if (rule.fallback) return *rule.fallback;
    state_->add_missing(name);
    return 0;
  }
  // After an error the caller gets the fallback, or 0 without one, so that the remaining fields
  // can still be read and reported.
  return state_->take(name, *input, read_integer(*input, rule), rule.fallback.value_or(0), false);
}

std::optional<std::int64_t> BodyReader::optional_integer(std::string_view name, const IntegerRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr || input->is_null()) return std::nullopt;
  auto outcome = read_integer(*input, rule);
  if (outcome.value) return outcome.value;
  // As with optional_text(), an invalid value comes back as a set optional, here holding 0.
  return state_->take(name, *input, std::move(outcome), std::int64_t{0}, false);
}

double BodyReader::number(std::string_view name, const NumberRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    if (rule.fallback) return *rule.fallback;
    state_->add_missing(name);
    return 0;
  }
  // The fallback serves twice: for an absent member above, without an error, and here as the
  // placeholder after one.
  return state_->take(name, *input, read_number(*input, rule), rule.fallback.value_or(0.0), false);
}

std::optional<double> BodyReader::optional_number(std::string_view name, const NumberRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr || input->is_null()) return std::nullopt;
  auto outcome = read_number(*input, rule);
  if (outcome.value) return outcome.value;
  // Null was sorted out above, so what gets here is a value that was sent but is unusable.
  return state_->take(name, *input, std::move(outcome), 0.0, false);
}

bool BodyReader::boolean(std::string_view name, const BoolRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    if (rule.fallback) return *rule.fallback;
    state_->add_missing(name);
    return false;
  }
  return state_->take(name, *input, read_boolean(*input), rule.fallback.value_or(false), false);
}

// The fallback is not compared with the choices, so a caller may use a value outside the list to
// recognise an absent field.
std::string BodyReader::one_of(std::string_view name, const std::vector<std::string>& choices, const ChoiceRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    if (rule.fallback) return *rule.fallback;
    state_->add_missing(name);
    return {};
  }
  return state_->take(name, *input, read_choice(*input, choices), rule.fallback.value_or(std::string()), false);
}

// The reference leads into the stored body, so it must not be used after this reader is destroyed.
// For an absent or wrong member it refers to the static empty object, which callers can search
// like any other.
const ordered_json& BodyReader::object(std::string_view name, const ObjectRule& rule) {
  static const ordered_json EMPTY_OBJECT = ordered_json::object();
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    if (rule.required) state_->add_missing(name);
    return EMPTY_OBJECT;
  }
  if (input->is_object()) return *input;
  state_->add("dict_type", loc_of(name), "Input should be a valid dictionary", input);
  return EMPTY_OBJECT;
}

std::vector<std::string> BodyReader::text_list(std::string_view name, const ListRule& rule) {
  const ordered_json* input = state_->member(name);
  if (input == nullptr) {
    if (rule.fallback) return *rule.fallback;
    state_->add_missing(name);
    return {};
  }
  if (!input->is_array()) {
    state_->add("list_type", loc_of(name), "Input should be a valid list", input);
    return {};
  }
  const std::size_t size = input->size();
  // Builds both length errors. With at most 3 items allowed and 5 sent, the message reads "List
  // should have at most 3 items after validation, not 5".
  const auto length_error = [&](std::string_view type, std::string_view bound_key, std::size_t bound,
                                std::string_view relation) {
    ordered_json ctx;
    ctx["field_type"] = "List";
    ctx[std::string(bound_key)] = bound;
    ctx["actual_length"] = size;
    state_->add(type, loc_of(name),
                "List should have " + std::string(relation) + " " + plural(bound, "item", "items") +
                    " after validation, not " + std::to_string(size),
                input, ctx);
  };
  // The length is checked before the items, so a list of the wrong length gives one error and its
  // items are not looked at.
  if (rule.min && size < *rule.min) {
    length_error("too_short", "min_length", *rule.min, "at least");
    return {};
  }
  if (rule.max && size > *rule.max) {
    length_error("too_long", "max_length", *rule.max, "at most");
    return {};
  }
  std::vector<std::string> values;
  values.reserve(size);
  // Each item that is not a string gets its own error with its index, for example
  // ["body","tags",2]. The strings are still collected, so the result can be shorter than the
  // input when errors were recorded.
  for (std::size_t index = 0; index < size; ++index) {
    const ordered_json& item = (*input)[index];
    if (item.is_string()) {
      values.push_back(item.get<std::string>());
    } else {
      ordered_json loc = loc_of(name);
      loc.push_back(index);
      state_->add("string_type", std::move(loc), "Input should be a valid string", &item);
    }
  }
  return values;
}

// A member that is present but null counts as present, which tells it apart from an absent one
// where the optional readers do not.
bool BodyReader::has(std::string_view name) const { return state_->member(name) != nullptr; }

// For checks a caller makes on values already read. A secret field must have been read first,
// since that is what registers it; otherwise its value would be echoed. For an absent field
// "input" is left out.
void BodyReader::reject(std::string_view name, std::string_view type, std::string_view msg) {
  const bool secret = state_->secret_fields.contains(name);
  state_->add(type, loc_of(name), msg, secret ? nullptr : state_->member(name));
}

void BodyReader::reject_body(std::string_view type, std::string_view msg, const ordered_json& ctx) {
  ordered_json error;
  error["type"] = type;
  error["loc"] = ordered_json::array({"body"});
  error["msg"] = msg;
  error["input"] = nullptr;  // the body, filled in by finish(); placed here to keep the order
  if (!ctx.is_null()) error["ctx"] = ctx;
  state_->errors.push_back({std::move(error), true});
}

// Tells whether errors have been recorded so far, without throwing, so a caller can skip checks
// that need usable values.
bool BodyReader::valid() const { return state_->errors.empty(); }

// Returns quietly if nothing was recorded. Otherwise the collected errors are thrown together, in
// the order they were found.
void BodyReader::finish() {
  if (state_->errors.empty()) return;
  // Works on a copy, so the stored body and references handed out by object() stay intact.
  ordered_json redacted_body = state_->body;
  // Erasing by key is possible on objects only, and the constructor also calls this with a null
  // body or one of another type. Erasing a secret that was not sent does nothing.
  if (redacted_body.is_object()) {
    for (const auto& secret : state_->secret_fields) redacted_body.erase(secret);
  }
  ordered_json errors = ordered_json::array();
  for (auto& entry : state_->errors) {
    // For a missing field this appends the member; for reject_body() it overwrites the null put
    // there to hold the place.
    if (entry.input_is_body) entry.error["input"] = redacted_body;
    errors.push_back(std::move(entry.error));
  }
  // The entries have been moved from and must not be used again.
  state_->errors.clear();
  throw ValidationError(std::move(errors));
}

// The second part of loc is the position in the text where parsing failed, not a field name, and
// "input" is an empty object instead of the unreadable text.
ordered_json json_invalid_error(std::size_t position, std::string_view parser_message) {
  ordered_json error;
  error["type"] = "json_invalid";
  error["loc"] = ordered_json::array({"body", position});
  error["msg"] = "JSON decode error";
  error["input"] = ordered_json::object();
  error["ctx"] = {{"error", json_fault_description(parser_message)}};
  return error;
}

// Case does not matter, but blanks do: "Yes" is true, while " yes" gives nullopt.
// boolean_parameter() trims before calling this, read_boolean() does not.
std::optional<bool> boolean_from_text(std::string_view text) {
  static const std::set<std::string, std::less<>> truthy{"1", "on", "t", "true", "y", "yes"};
  static const std::set<std::string, std::less<>> falsy{"0", "off", "f", "false", "n", "no"};
  const std::string lower = ascii_lower(text);
  if (truthy.contains(lower)) return true;
  if (falsy.contains(lower)) return false;
  return std::nullopt;
}

bool boolean_parameter(const std::string* value, std::string_view where, std::string_view name, bool absent) {
  // Only a parameter that is not there takes the default. One that is present but empty matches no
  // word and is refused below.
  if (!value) return absent;
  if (const auto parsed = boolean_from_text(trim(*value))) return *parsed;
  // Thrown at once with a single entry, in the same list form as finish() uses. The input is
  // echoed as it was sent, before trimming.
  throw ValidationError(ordered_json::array({ordered_json{{"type", "bool_parsing"},
                                                          {"loc", ordered_json::array({where, name})},
                                                          {"msg", "Input should be a valid boolean, unable to interpret input"},
                                                          {"input", *value}}}));
}

}  // namespace studio
