#pragma once
// Parsing JSON that comes from outside the process: request bodies, engine answers, stored texts.
// The JSON library leaves three dangers to its caller, and this is the one place that handles them:
// - Nesting. Parsing itself is iterative, but copying, serialising and comparing values recurse,
//   so a body of 100,000 nested brackets would overflow the stack later on. Texts nested deeper
//   than MAX_JSON_DEPTH are refused while they are read.
// - Numbers beyond a double (1e999, a 400-digit integer) make the library throw a range error
//   rather than a parse error; here they are one more kind of malformed input.
// - Members. The ordered object type searches linearly on every insert, so an object with many
//   members would cost quadratic time. Objects are built with a hash index of their names beside
//   them instead; members keep the order in which they were sent, and a repeated name replaces the
//   earlier value in its place.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace studio {

// Deep enough for any document the studio exchanges; shallow enough for every recursive step.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

struct JsonInputError {
  enum class Kind {
    syntax,             // not JSON
    too_deep,           // nested deeper than MAX_JSON_DEPTH
    non_finite_number,  // NaN, Infinity or a number beyond a double
  };
  Kind kind = Kind::syntax;
  // 0-based byte offset at which reading stopped.
  std::size_t position = 0;
  // English description of the fault without any excerpt of the text, e.g. "syntax error while
  // parsing value - invalid literal".
  std::string message;
};

// The part of the JSON library's exception message that describes the fault, e.g. "syntax error
// while parsing value - invalid literal": without the exception id and line prefix and without the
// "last read" clause or number that quote the text (which could be a password).
std::string json_fault_description(std::string_view library_message);

// The value of `text`, or why it was refused. Never throws on outside input.
std::variant<nlohmann::ordered_json, JsonInputError> parse_json_input(std::string_view text);

}  // namespace studio
