/*
 * Turns the raw output of the worker process into progress reports, an English caption and a
 * bounded list of retained lines. Each piece goes through feed, which cuts it at line feeds and
 * passes complete lines to take_line; that decodes and trims a line, then routes it by its prefix.
 * The callback runs only for lines that report_of_line understands. Call finish once after the
 * last piece, or a final line without a line feed is missed.
 */
#include "sfx/worker_protocol.h"

#include "core/text.h"

#include <algorithm>
#include <cstdint>

namespace studio {
namespace {

constexpr std::string_view PROGRESS_PREFIX = "PROGRESS ";
constexpr std::string_view STAGE_PREFIX = "STAGE ";
constexpr std::string_view PROMPT_ENGLISH_PREFIX = "PROMPT_ENGLISH ";
constexpr std::string_view ERROR_PREFIX = "ERROR ";

// A PROGRESS value is held within 5 to 95, so 150 becomes 95 and -7 becomes 5. The writing stage
// reports 96, just above this range, so it still moves the task forward after the last PROGRESS
// line.
constexpr int PROGRESS_MIN = 5;
constexpr int PROGRESS_MAX = 95;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An integer as the worker writes it: optional sign and decimal digits, blanks around allowed.
// Values beyond any progress are saturated, since only their side of the clamp matters.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  const std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at every digit keeps the intermediate value at 10,000,009 or less, so no number of
    // digits overflows. The loop still reads on, so a bad character after the cap rejects the
    // text.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000);
  }
  return negative ? -value : value;
}

// The progress a stage stands for, by the words its German text contains.
int stage_progress(std::string_view text) {
  // The first match wins, so the order of the tests decides for a text that contains several of
  // these words. A stage with none of them counts as 10.
  const auto contains = [text](std::string_view word) { return text.find(word) != std::string_view::npos; };
  if (contains("GPU bereit")) return 7;
  if (contains("Lade separates")) return 12;
  if (contains("Modell geladen")) return 28;
  if (contains("Schreibe")) return 96;
  return 10;
}

}  // namespace

std::optional<WorkerReport> report_of_line(std::string_view line) {
  if (starts_with(line, PROGRESS_PREFIX)) {
    const auto value = parse_integer(line.substr(PROGRESS_PREFIX.size()));
    if (!value) return std::nullopt;
    return WorkerReport{static_cast<int>(std::clamp<std::int64_t>(*value, PROGRESS_MIN, PROGRESS_MAX)),
                        std::string(SFX_RENDERING_TEXT)};
  }
  if (starts_with(line, STAGE_PREFIX)) {
    const std::string_view text = line.substr(STAGE_PREFIX.size());
    return WorkerReport{stage_progress(text), std::string(text)};
  }
  return std::nullopt;
}

void WorkerOutput::feed(std::string_view bytes) {
  pending_.append(bytes);
  // Consumed text is erased once after the loop, because the views handed to take_line point into
  // pending_. With "ab\ncd" the line "ab" is taken, start becomes 3 and "cd" waits for the next
  // piece.
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    take_line(std::string_view(pending_).substr(start, end - start));
  }
  pending_.erase(0, start);
}

void WorkerOutput::finish() {
  if (!pending_.empty()) take_line(pending_);
  pending_.clear();
}

void WorkerOutput::take_line(std::string_view raw) {
  // Invalid bytes become U+FFFD; the lines end up in the task's error and the database as text.
  const std::string line = trim(to_utf8(to_code_points(raw)));
  if (line.empty()) return;
  std::string retained;
  // A PROGRESS line with an unreadable value is dropped here and not retained. A bare "PROGRESS"
  // has lost its blank to the trimming, matches no prefix and is retained like other text.
  if (starts_with(line, PROGRESS_PREFIX) || starts_with(line, STAGE_PREFIX)) {
    if (const auto report = report_of_line(line)) on_report_(*report);
    return;
  }
  if (starts_with(line, PROMPT_ENGLISH_PREFIX)) {
    // A later caption replaces an earlier one. The cut counts code points, so it cannot split a
    // UTF-8 character.
    prompt_english_ = cut_code_points(trim(std::string_view(line).substr(PROMPT_ENGLISH_PREFIX.size())),
                                      SFX_PROMPT_ENGLISH_MAX_CHARS);
    return;
  }
  retained = starts_with(line, ERROR_PREFIX) ? line.substr(ERROR_PREFIX.size()) : line;
  retained_.push_back(std::move(retained));
  if (retained_.size() > SFX_RETAINED_LINES) retained_.pop_front();
}

std::vector<std::string> WorkerOutput::last_lines(std::size_t count) const {
  // With 30 retained lines and a count of 12, the first 18 are skipped. The comparison keeps the
  // unsigned subtraction from wrapping when fewer lines exist.
  const std::size_t skip = retained_.size() > count ? retained_.size() - count : 0;
  return {retained_.begin() + static_cast<std::ptrdiff_t>(skip), retained_.end()};
}

}  // namespace studio
