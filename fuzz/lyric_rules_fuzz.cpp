// The lyric checks and prompt builders with any lyrics, language code and style text.

#include "core/text.h"
#include "fuzz/fuzz_input.h"
#include "lyrics/lyric_prompts.h"
#include "lyrics/lyric_rules.h"

#include <string>

// Takes three texts from one input, checks the lyric rules on the first and the language
// normaliser on the second, then builds both prompts from a brief that mixes all three. The
// normalised language goes into the brief, so the prompt builders never see the raw code in that
// field.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = studio::fuzz::split_input(data, size, 3);
  const std::string_view lyrics = fields[0];

  const auto issues = studio::lyric_quality_issues(lyrics);
  FUZZ_CHECK(issues.size() <= 2);
  if (!issues.empty()) {
    FUZZ_CHECK(issues.back() == studio::STOCK_PHRASE_DEFECT || issues.back() == studio::DUPLICATE_LINE_DEFECT);
    // With two issues the stock phrase must come first, so a duplicate line followed by a stock
    // phrase fails.
    FUZZ_CHECK(issues.size() == 1 || issues.front() == studio::STOCK_PHRASE_DEFECT);
  }
  if (studio::has_singable_lyric_content(lyrics)) FUZZ_CHECK(studio::split_lines(lyrics).size() >= 2);

  const std::string language = studio::normalize_lyrics_language(fields[1]);
  FUZZ_CHECK(!language.empty());
  // Normalising twice must change nothing more, so a stored result can be passed in again.
  FUZZ_CHECK(studio::normalize_lyrics_language(language) == language);

  const studio::LyricsBrief brief{.prompt = std::string(fields[2]),
                                  .style_preset = std::string(fields[1]),
                                  .language = language,
                                  .vocal_gender = std::string(fields[1]),
                                  .vocal_style = std::string(fields[2]),
                                  .title = std::string(fields[2]),
                                  .theme = std::string(fields[0])};
  const std::string query = studio::build_lyrics_creation_query(brief);
  const std::string review = studio::build_lyrics_review_prompt(brief);
  // Each text is tested separately, because broken halves of a character could look valid once
  // joined.
  if (studio::fuzz::is_valid_utf8(fields[0]) && studio::fuzz::is_valid_utf8(fields[1]) &&
      studio::fuzz::is_valid_utf8(fields[2])) {
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(query));
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(review));
  }
  return 0;
}
