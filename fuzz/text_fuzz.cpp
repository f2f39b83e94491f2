// The UTF-8 text helpers: lengths and cuts count characters, cuts never split one, and case
// mapping keeps positions.

#include "core/text.h"
#include "fuzz/fuzz_input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = studio::fuzz::split_input(data, size, 2);
  const std::string_view text = fields[0];
  // The first byte of the second field is the cut length, 0 to 255 characters; an empty field cuts
  // to nothing.
  const std::size_t count = fields[1].empty() ? 0 : static_cast<unsigned char>(fields[1][0]);
  const bool valid = studio::fuzz::is_valid_utf8(text);

  const std::size_t length = studio::code_point_length(text);
  // Both helpers must agree on the number of characters even for broken UTF-8.
  FUZZ_CHECK(studio::to_code_points(text).size() == length);
  const std::string cut = studio::cut_code_points(text, count);
  // The cut must be an unchanged byte prefix of the text, so broken bytes may not be replaced in
  // it.
  FUZZ_CHECK(text.substr(0, cut.size()) == cut);
  FUZZ_CHECK(studio::code_point_length(cut) == std::min(count, length));
  if (valid) {
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(cut));
    FUZZ_CHECK(studio::to_utf8(studio::to_code_points(text)) == text);
    FUZZ_CHECK(studio::code_point_length(studio::to_lower(text)) == length);
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(studio::case_fold(text)));
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(studio::collapse_whitespace(text)));
  }
  // This holds for broken input too, which is why the exact round trip above is demanded for valid
  // text only.
  FUZZ_CHECK(studio::fuzz::is_valid_utf8(studio::to_utf8(studio::to_code_points(text))));
  (void)studio::trim(text);
  (void)studio::split_lines(text);
  (void)studio::contains_whole_words(text, fields[1]);
  return 0;
}
