/*
 * Checks lyrics by rule, without a language model: whether there is enough to sing, and whether
 * they hold stock phrases or repeated lines. Both checks drop blank lines and directions such as
 * [Chorus] through the same helper, so they agree on what counts as sung. The phrase search runs
 * over the whole case-folded text with one PCRE2 pattern that is built on first use and then
 * shared.
 */
#include "lyrics/lyric_rules.h"

#include "core/text.h"

// Has to come before the include: it makes the generic pcre2 names stand for the 8-bit functions,
// which read UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace studio {

// New entries must be in lower case, since they are matched against case-folded text without a
// caseless option. The \b keeps "sunrise above" from counting as "rise above".
const std::vector<std::string_view> LYRIC_CLICHE_PATTERNS = {
    R"(\bechoes? in the night\b)",
    R"(\bshadows? of the past\b)",
    R"(\bbroken wings?\b)",
    R"(\bsilent screams?\b)",
    R"(\bfire inside\b)",
    R"(\bchains of fate\b)",
    R"(\brise above\b)",
    R"(\bendless darkness\b)",
    R"(\blost in the storm\b)",
    R"(\bwhispers? of destiny\b)",
    R"(\beternal flames?\b)",
    R"(\bfading echoes?\b)",
    R"(\bschatten der vergangenheit\b)",
    R"(\btränen im regen\b)",
    R"(\btraenen im regen\b)",
    R"(\bfeuer in meinem herzen\b)",
    R"(\bein licht in der dunkelheit\b)",
    R"(\bgefangen im labyrinth\b)",
    R"(\bflügel der freiheit\b)",
    R"(\bfluegel der freiheit\b)",
    R"(\bdie welt steht still\b)",
    R"(\bgegen den strom\b)",
    R"(\bauf ewig vereint\b)",
    R"(\bseelen aus eis\b)",
};

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// All stock phrases as one alternation, compiled once. A compiled pattern may be shared by
// threads; each match gets its own match data.
const pcre2_code& cliche_pattern() {
  // A static local is initialised once even when threads race; if compiling throws, the next call
  // tries again.
  static const std::unique_ptr<pcre2_code, CodeDeleter> compiled = [] {
    std::string alternation;
    for (const std::string_view pattern : LYRIC_CLICHE_PATTERNS) {
      // A leading | would add an empty alternative, which matches every text.
      if (!alternation.empty()) alternation += '|';
      alternation += "(?:";
      alternation += pattern;
      alternation += ')';
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UCP makes \b treat letters such as ü as part of a word.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(alternation.data()), alternation.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("stock phrase patterns do not compile");
    return std::unique_ptr<pcre2_code, CodeDeleter>(code);
  }();
  return *compiled;
}

// `text` must be valid UTF-8; case_fold() output always is.
bool has_stock_phrase(const std::string& text) {
  const pcre2_code& pattern = cliche_pattern();
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(&pattern, nullptr));
  if (!match) throw std::bad_alloc();
  const int result =
      pcre2_match(&pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr);
  // Negative results cover no match and matching errors alike; both count as no phrase found.
  return result >= 0;
}

// Runs of spaces give no empty words, and punctuation stays attached, so a lone dash counts as a
// word.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  for (const char32_t c : to_code_points(text)) {
    if (is_space_code_point(c)) {
      if (!current.empty()) words.push_back(to_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word has no space after it to trigger the push in the loop.
  if (!current.empty()) words.push_back(to_utf8(current));
  return words;
}

// The trimmed sung lines of `lyrics`, in order.
std::vector<std::string> sung_lines(std::string_view lyrics) {
  std::vector<std::string> sung;
  for (const std::string& line : split_lines(lyrics)) {
    std::string trimmed = trim(line);
    if (!trimmed.empty() && !is_direction_line(trimmed)) sung.push_back(std::move(trimmed));
  }
  return sung;
}

}  // namespace

// Expects a trimmed line, as a trailing space would hide the closing bracket. A whole line in
// round brackets, such as "(ooh)", is a direction too. The empty check comes first because front()
// needs at least one character.
bool is_direction_line(std::string_view trimmed_line) {
  if (trimmed_line.empty()) return false;
  const char first = trimmed_line.front();
  const char last = trimmed_line.back();
  return (first == '[' && last == ']') || (first == '(' && last == ')');
}

bool has_singable_lyric_content(std::string_view lyrics) {
  const std::vector<std::string> sung = sung_lines(lyrics);
  std::size_t words = 0;
  for (const std::string& line : sung) words += words_of(line).size();
  // Both limits must hold: "la la la" on two lines passes, one line of ten words does not.
  return sung.size() >= 2 && words >= 6;
}

std::vector<std::string> lyric_quality_issues(std::string_view lyrics) {
  const std::string text = trim(lyrics);
  std::vector<std::string> issues;
  if (has_stock_phrase(case_fold(text))) issues.emplace_back(STOCK_PHRASE_DEFECT);

  std::string previous;
  for (const std::string& line : sung_lines(text)) {
    std::string normalized = case_fold(collapse_whitespace(line));
    // Compares neighbouring sung lines, so a repeat across a blank line or a [Chorus] marker
    // counts. Case and spacing are ignored, and one or two words such as "Oh oh" may repeat.
    if (normalized == previous && words_of(normalized).size() >= 3) {
      issues.emplace_back(DUPLICATE_LINE_DEFECT);
      // One report is enough, however many lines repeat.
      break;
    }
    previous = std::move(normalized);
  }
  return issues;
}

// " EN " gives "en" and a blank text gives "de"; unknown codes pass through.
std::string normalize_lyrics_language(std::string_view language) {
  std::string code = to_lower(trim(language));
  return code.empty() ? "de" : code;
}

}  // namespace studio
