/*
 * Reads and writes the readiness record as JSON through one table that pairs each JSON name with a
 * pointer into a record. decodeStartupReadiness parses the whole value first and then assigns
 * member by member; encodeStartupReadiness walks the same table to write. A new field of the
 * record therefore needs one new row in membersOf, which serves both directions.
 */
#include "launcher-src/startup_readiness.h"

#include <array>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "launcher-src/text.h"

namespace launcher {

namespace {

using Json = nlohmann::ordered_json;

// One member of the record with the place its value goes to.
struct Member {
  // The spelling used in JSON, which differs from the C++ name for fields such as app_ready and
  // appReady.
  std::string_view name;
  std::variant<bool*, std::string*> target;
};

// The result points into `record`, so it must not outlive it. The order of the rows is the order
// in which the encoder writes the members.
std::array<Member, 8> membersOf(StartupReadiness& record) {
  return {{{"ready", &record.ready},
           {"stage", &record.stage},
           {"version", &record.version},
           {"app_ready", &record.appReady},
           {"library_ready", &record.libraryReady},
           {"ai_connected", &record.aiConnected},
           {"message", &record.message},
           {"detail", &record.detail}}};
}

// These words end up in the German problem texts that decodeStartupReadiness returns.
std::string_view typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "Objekt";
    case Json::value_t::array: return "Array";
    case Json::value_t::string: return "Text";
    case Json::value_t::boolean: return "Wahrheitswert";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "Zahl";
    default: return "null";
  }
}

// The parser's message without its "[json.exception.parse_error.101] " prefix.
std::string parseErrorText(const std::exception& error) {
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Writes `text` as a quoted JSON string, one decoded character at a time. Inside the switch,
// `continue` moves on to the next character of the loop and so skips the plain output at the end.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune decoded = decodeRune(text, i);
    i += decoded.width;
    if (!decoded.valid) {
      out += "\\ufffd";
      continue;
    }
    const char32_t rune = decoded.rune;
    switch (rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (rune < 0x20 || rune == '<' || rune == '>' || rune == '&' || rune == 0x2028 || rune == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(rune >> shift) & 0xF]);
      continue;
    }
    appendUtf8(out, rune);
  }
  out.push_back('"');
}

}  // namespace

std::string decodeStartupReadiness(std::string_view body, StartupReadiness& record) {
  Json value;
  try {
    // Stream extraction reads one value and leaves what follows it, as a streaming decoder does.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const std::exception& error) {
    return parseErrorText(error);
  }
  // A bare null counts as an answer without members: no problem is reported and the record stays
  // as it is.
  if (value.is_null()) return {};
  if (!value.is_object()) return "die Antwort ist ein " + std::string(typeName(value)) + ", kein JSON-Objekt";

  std::string firstProblem;
  auto members = membersOf(record);
  for (const auto& [key, member] : value.items()) {
    const Member* match = nullptr;
    // The exact name is searched through the whole table before letter case is ignored. If a body
    // holds both "ready" and "READY", both reach the same field and the later one wins.
    for (const Member& candidate : members) {
      if (candidate.name == key) match = &candidate;
    }
    if (match == nullptr) {
      for (const Member& candidate : members) {
        if (equalFold(candidate.name, key)) {
          match = &candidate;
          break;
        }
      }
    }
    if (match == nullptr || member.is_null()) continue;
    if (bool* const* flag = std::get_if<bool*>(&match->target)) {
      if (member.is_boolean()) {
        **flag = member.get<bool>();
        continue;
      }
    } else if (member.is_string()) {
      *std::get<std::string*>(match->target) = member.get<std::string>();
      continue;
    }
    // Reached only when the type did not fit, since the successful branches continue above. Later
    // mismatches are skipped without a report, but the loop still reads the remaining members.
    if (firstProblem.empty()) {
      const std::string_view expected = std::holds_alternative<bool*>(match->target) ? "Wahrheitswert" : "Text";
      firstProblem = "das Feld \"" + std::string(match->name) + "\" ist ein " + std::string(typeName(member)) +
                     " statt " + std::string(expected);
    }
  }
  return firstProblem;
}

std::string encodeStartupReadiness(const StartupReadiness& record) {
  // The table needs pointers to writable fields, and `record` is const, so the encoder reads from
  // a copy.
  StartupReadiness copy = record;
  std::string out = "{";
  bool first = true;
  for (const Member& member : membersOf(copy)) {
    if (!first) out.push_back(',');
    first = false;
    appendEscaped(out, member.name);
    out.push_back(':');
    if (bool* const* flag = std::get_if<bool*>(&member.target)) {
      out += **flag ? "true" : "false";
    } else {
      appendEscaped(out, *std::get<std::string*>(member.target));
    }
  }
  out += "}\n";
  return out;
}

}  // namespace launcher
