/*
 * Implements the request and answer types: field lookup in a request, and the building of answers.
 * Header operations compare names through one ASCII case-folding function, and a linear scan keeps
 * the fields in order. JSON answers are serialised by one function, so an array built element by
 * element matches one written whole. The array builder gathers text through repeated adds, then
 * finish moves that text into a generator that hands out one piece per call.
 */
#include "http/message.h"

#include <nlohmann/json.hpp>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace studio {

OpenFile::~OpenFile() {
  // A negative descriptor means no file is held, so nothing is closed.
  if (fd >= 0) ::close(fd);
}

bool header_name_equal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  // `name` must not view a field stored here: the removal runs before the name is copied. The new
  // field goes to the end, not to the old position.
  remove(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) { return header_name_equal(entry.first, name); });
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return header_name_equal(entry.first, name);
  }));
}

// The pointer refers into the stored fields, so a later add, set or remove can invalidate it.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (header_name_equal(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

std::string Headers::value(std::string_view name, std::string_view fallback) const {
  const std::string* found = find(name);
  return found ? *found : std::string(fallback);
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& entry : entries_) {
    if (header_name_equal(entry.first, name)) values.push_back(entry.second);
  }
  return values;
}

const std::string& Request::path_param(std::string_view name) const {
  const auto found = path_params.find(name);
  if (found == path_params.end()) {
    throw std::out_of_range("route has no path parameter named " + std::string(name));
  }
  return found->second;
}

const std::string* Request::query_value(std::string_view name) const {
  const auto found = query.find(name);
  return found == query.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> Request::content_length() const {
  // Two fields give nullopt even when their values agree. A count of exactly one also makes the
  // dereference below valid.
  if (headers.count("Content-Length") != 1) return std::nullopt;
  const std::string& text = *headers.find("Content-Length");
  // At most 19 digits keeps the value inside uint64 without an overflow check.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "42" the value goes from 0 to 4, then 4 * 10 + 2 = 42.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void JsonArrayAnswer::add(const nlohmann::ordered_json& element) {
  const std::string text = dump_json(element);
  // The 1 counts the comma. With 1048570 bytes held, a 5-byte element still fits (1048576), while
  // a 6-byte one opens a new piece. Elements are never split.
  if (pieces_.empty() || pieces_.back().size() + text.size() + 1 > PIECE_BYTES) {
    // The 2 leaves room for the leading bracket or comma and a closing bracket.
    pieces_.emplace_back().reserve(std::max(PIECE_BYTES, text.size() + 2));
    // The new piece is already counted, so size 1 means the array starts here.
    pieces_.back() += pieces_.size() == 1 ? '[' : ',';
  } else {
    pieces_.back() += ',';
  }
  pieces_.back() += text;
}

Response JsonArrayAnswer::finish() {
  // Without elements the answer becomes "[]".
  if (pieces_.empty()) pieces_.emplace_back("[");
  pieces_.back() += ']';
  Response response;
  response.content_type = "application/json";
  // std::function needs a copyable callable, hence the shared pointer. Copies share the pieces but
  // count separately, so only one may be run, and not again after it returns false.
  response.generate = [pieces = std::make_shared<std::vector<std::string>>(std::move(pieces_)),
                       next = std::size_t{0}](std::string& piece) mutable {
    piece = std::move((*pieces)[next]);
    if (++next < pieces->size()) return true;
    // glibc keeps what a thread freed in that thread's arena, for good: after large answers on many
    // of the worker threads the server would stay at gigabytes. Building the answer freed as much as
    // it sends, so the free pages of every arena go back to the system now.
    if (pieces->size() > 1) malloc_trim(0);
    return false;
  };
  pieces_.clear();
  return response;
}

Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response response;
  response.status = status;
  response.body = dump_json(value);
  response.content_type = "application/json";
  return response;
}

Response Response::detail(int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["detail"] = text;
  return json(body, status);
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

}  // namespace studio
