#include "core/json_input.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace studio {
namespace {

using nlohmann::ordered_json;

bool starts_non_finite_literal(std::string_view rest) {
  for (const std::string_view literal : {"NaN", "Infinity", "-Infinity"}) {
    if (rest.substr(0, literal.size()) == literal) return true;
  }
  return false;
}

// Builds the ordered value from the parser's events. Members are appended to their object, with a
// hash index of the names beside any object that grows large, so a repeated name replaces the
// earlier value in its place (as the library's own parser does) without the ordered form's search
// through every member. Nesting beyond the limit, and numbers JSON cannot hold, stop the parse.
class Builder : public nlohmann::json_sax<ordered_json> {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() override { return place(nullptr) != nullptr; }
  bool boolean(bool value) override { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return place(value) != nullptr; }
  bool string(string_t& value) override { return place(std::move(value)) != nullptr; }
  bool binary(binary_t& value) override { return place(ordered_json::binary(std::move(value))) != nullptr; }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) override { return open(ordered_json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ordered_json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    JsonInputError fault;
    fault.position = position > 0 ? position - 1 : 0;
    fault.message = json_fault_description(error.what());
    // The library reports a double overflow as a range error, and stops on the first letter of
    // "NaN" or "Infinity" (after the sign of "-Infinity") as a broken literal; both mean a number
    // that JSON cannot hold.
    std::size_t literal = fault.position;
    if (literal > 0 && literal < text_.size() && text_[literal] == 'I' && text_[literal - 1] == '-') --literal;
    const bool overflow = error.id == 406;
    if (overflow || (literal < text_.size() && starts_non_finite_literal(text_.substr(literal)))) {
      fault.kind = JsonInputError::Kind::non_finite_number;
      if (!overflow) fault.message = "number is not finite";
    }
    fault_ = std::move(fault);
    return false;
  }

  // What the parse gave; `parsed` is the parser's own verdict.
  std::variant<ordered_json, JsonInputError> result(bool parsed) && {
    if (fault_) return std::move(*fault_);
    if (!parsed) return JsonInputError{JsonInputError::Kind::syntax, 0, "unreadable JSON"};
    return std::move(root_);
  }

 private:
  // Objects up to this many members are searched directly when a name comes again; larger ones get
  // a hash index of their names, built when they grow past it.
  static constexpr std::size_t INDEXED_FROM = 16;

  struct OpenContainer {
    ordered_json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> member_index;
  };
  using Members = std::vector<std::pair<const std::string, ordered_json>>;

  // Puts a value where the parser is: the root, the next array item or the member named by the
  // last key. Returns where it now lives. Containers below the innermost open one never grow while
  // it is open, so the pointers kept in open_ stay valid.
  ordered_json* place(ordered_json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    OpenContainer& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<ordered_json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // The ordered object type is a vector of members underneath; appending to it directly skips
    // its search for an existing name, which the index has already done.
    auto& members = static_cast<Members&>(parent.value->get_ref<ordered_json::object_t&>());
    std::optional<std::size_t> earlier;
    if (parent.member_index) {
      const auto [found, is_new] = parent.member_index->try_emplace(key_, members.size());
      if (!is_new) earlier = found->second;
    } else {
      for (std::size_t i = 0; i < members.size() && !earlier; ++i) {
        if (members[i].first == key_) earlier = i;
      }
      if (!earlier && members.size() + 1 == INDEXED_FROM) {
        parent.member_index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < members.size(); ++i) parent.member_index->emplace(members[i].first, i);
        parent.member_index->emplace(key_, members.size());
      }
    }
    if (earlier) {
      ordered_json& member = members[*earlier].second;
      member = std::move(value);
      return &member;
    }
    if (members.size() == members.capacity()) grow(members);
    return &members.emplace_back(std::move(key_), std::move(value)).second;
  }

  // Doubles the room for members as the vector itself would, but moves their values. The vector
  // copies its elements when it grows, since a member's name is const and so the member cannot be
  // moved without risk of throwing: every value sent before its siblings, the whole `data` of an
  // engine answer among them, would be copied again each time its object grows. The names are
  // still copied, once per doubling, which costs little for names of the usual length.
  static void grow(Members& members) {
    Members grown;
    grown.reserve(members.empty() ? 1 : members.size() * 2);
    for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
    members.swap(grown);
  }

  bool open(ordered_json&& container) {
    if (open_.size() >= MAX_JSON_DEPTH) {
      // The parser reports no position to these events; the bracket that went too deep is found
      // by counting again (the text up to it is well formed, so its strings are easy to skip).
      fault_ = JsonInputError{JsonInputError::Kind::too_deep, position_of_too_deep_bracket(),
                              "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"};
      return false;
    }
    open_.push_back({place(std::move(container)), nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t position_of_too_deep_bracket() const {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > MAX_JSON_DEPTH) return i;
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    return text_.size();
  }

  std::string_view text_;
  ordered_json root_;
  std::vector<OpenContainer> open_;
  std::string key_;
  std::optional<JsonInputError> fault_;
};

}  // namespace

std::string json_fault_description(std::string_view message) {
  const std::size_t syntax = message.find("syntax error");
  if (syntax != std::string_view::npos) {
    message.remove_prefix(syntax);
  } else if (message.rfind("[json.exception.", 0) == 0) {
    const std::size_t end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  const std::size_t quote = message.find("; last read");
  if (quote != std::string_view::npos) message = message.substr(0, quote);
  // "number overflow parsing '1e999'": the number is part of the text, which is never echoed.
  const std::size_t excerpt = message.find(" parsing '");
  if (excerpt != std::string_view::npos) message = message.substr(0, excerpt);
  return std::string(message);
}

std::variant<ordered_json, JsonInputError> parse_json_input(std::string_view text) {
  Builder builder(text);
  const bool parsed = ordered_json::sax_parse(text, &builder);
  return std::move(builder).result(parsed);
}

}  // namespace studio
