/*
 * Cuts readable text out of the end of a trainer log and pulls facts from log text. The two file
 * readers fetch a bounded number of bytes from the end of the file and then trim by code points,
 * while the summary and hint functions work on text the caller already holds. The summary tries
 * two regular expressions in order of preference through one last-match search; the hint filters
 * lines by fixed markers. The compiled patterns are the only state kept between calls.
 */
#include "training/training_log.h"

#include "core/files.h"
#include "core/text.h"

// Has to stand before the include: pcre2.h needs the width to map names such as pcre2_match to
// their 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace studio {
namespace {

// A code point takes at most four bytes, so this many bytes from the end hold the last
// `chars` characters.
constexpr std::size_t BYTES_PER_CHAR = 4;
constexpr std::size_t HINT_LINES = 120;
constexpr std::size_t HINT_KEEP = 5;
constexpr std::size_t HINT_CHARS = 900;
// Written in lower case because they are searched in a lowered copy of each line. The completion
// line counts as a hint too, since it carries the number of failed files.
constexpr std::array<std::string_view, 8> HINT_MARKERS = {
    "no audio files found", "audio file from json not found", "pass 1 fail", "pass 2 fail",
    "preprocessing complete", "traceback", "error:", "failed:"};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeDeleter>;

// The log is the trainer's output and need not be valid UTF-8, so the patterns work on bytes.
Pattern compile(std::string_view source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_CASELESS,
                                   &error, &offset, nullptr);
  if (code == nullptr) throw std::logic_error("log pattern does not compile");
  return Pattern(code);
}

// Compiled on the first call and kept until the program ends, so the returned reference stays
// valid.
const pcre2_code& complete_pattern() {
  static const Pattern pattern = compile(R"(preprocessing\s+complete\s*:\s*(\d+)\s*/\s*(\d+)\s+processed\s*,\s*(\d+)\s+failed)");
  return *pattern;
}

const pcre2_code& processed_pattern() {
  // The failed count sits in an optional group that crosses exactly one line break, so text
  // without it still matches and leaves group 3 unset.
  static const Pattern pattern = compile(R"(processed\s*:\s*(\d+)\s*/\s*(\d+)(?:[^\n]*\n[^\n]*?failed\s*:\s*(\d+))?)");
  return *pattern;
}

long long group_number(std::string_view text, const PCRE2_SIZE* offsets, int group, int groups) {
  // PCRE2 returns the highest set group plus one, so a trailing unset group lies beyond `groups`;
  // the second test covers an unset group below that.
  if (group >= groups || offsets[2 * group] == PCRE2_UNSET) return 0;
  const std::string digits(text.substr(offsets[2 * group], offsets[2 * group + 1] - offsets[2 * group]));
  try {
    return std::stoll(digits);
  } catch (const std::out_of_range&) {
    // A digit run too large for long long counts as 0 instead of failing the caller.
    return 0;
  }
}

// The groups of the last match of `pattern` in `text`.
std::optional<PreprocessSummary> last_match(const pcre2_code& pattern, std::string_view text) {
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(&pattern, nullptr));
  if (!match) throw std::bad_alloc();
  std::optional<PreprocessSummary> found;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int groups = pcre2_match(&pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                   match.get(), nullptr);
    // No further match and a matching error both end the search; what was found before is kept.
    if (groups < 0) break;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
    found = PreprocessSummary{group_number(text, offsets, 1, groups), group_number(text, offsets, 2, groups),
                              group_number(text, offsets, 3, groups)};
    // Moves at least one byte on, so that the loop would end even for an empty match.
    start = std::max(offsets[1], offsets[0] + 1);
  }
  return found;
}

std::string last_code_points(std::string_view text, std::size_t count) {
  const std::u32string points = to_code_points(text);
  return to_utf8(points.size() <= count ? std::u32string_view(points)
                                        : std::u32string_view(points).substr(points.size() - count));
}

std::string join_last(const std::vector<std::string>& lines, std::size_t count, std::string_view separator) {
  // With 7 lines and a count of 5 the join starts at index 2.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += separator;
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::string training_log_end(const std::filesystem::path& log, std::size_t max_chars, int folder) {
  return last_code_points(read_file_end(log, max_chars * BYTES_PER_CHAR, folder).value_or(""), max_chars);
}

std::string training_log_tail(const std::filesystem::path& log, std::size_t max_lines, std::size_t max_chars,
                              int folder) {
  const std::string end = read_file_end(log, max_chars * BYTES_PER_CHAR, folder).value_or("");
  return last_code_points(join_last(split_lines(end), max_lines, "\n"), max_chars);
}

std::optional<PreprocessSummary> training_preprocess_summary(std::string_view log_text) {
  // The completion line wins wherever it stands, even if a "Processed:" line follows it.
  if (auto complete = last_match(complete_pattern(), log_text)) return complete;
  return last_match(processed_pattern(), log_text);
}

std::string training_preprocess_failure_hint(std::string_view log_text) {
  const std::vector<std::string> lines = split_lines(log_text);
  std::vector<std::string> hints;
  for (std::size_t i = lines.size() > HINT_LINES ? lines.size() - HINT_LINES : 0; i < lines.size(); ++i) {
    const std::string lower = to_lower(lines[i]);
    const bool marked = std::any_of(HINT_MARKERS.begin(), HINT_MARKERS.end(),
                                    [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
    if (marked) hints.push_back(trim(lines[i]));
  }
  return last_code_points(join_last(hints, HINT_KEEP, " | "), HINT_CHARS);
}

std::string training_learning_rate_text(double rate) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.8g", rate);
  return text.data();
}

}  // namespace studio
