// The lyric section tagger with any lyrics, style text, gender and vocal style.

#include "core/text.h"
#include "fuzz/fuzz_input.h"
#include "style/section_tags.h"

#include <string>

// Fields 0 to 3 go to the style tagger, while the delivery tagger sees the lyrics alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = studio::fuzz::split_input(data, size, 4);
  const std::string_view lyrics = fields[0];

  const std::string tagged = studio::apply_style_vocal_tags(lyrics, fields[1], fields[2], fields[3]);
  const std::string delivered = studio::apply_natural_vocal_delivery_tags(lyrics);
  (void)studio::section_kind(fields[1]);
  // Lyrics that trim to nothing must give an empty delivery result.
  if (studio::trim(lyrics).empty()) FUZZ_CHECK(delivered.empty());
  // fields[2] and fields[3] are left out of this condition, so tagged must stay valid even when
  // those two hold broken bytes.
  if (studio::fuzz::is_valid_utf8(lyrics) && studio::fuzz::is_valid_utf8(fields[1])) {
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(tagged));
    FUZZ_CHECK(studio::fuzz::is_valid_utf8(delivered));
  }
  return 0;
}
