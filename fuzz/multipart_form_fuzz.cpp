// Upload bodies through the streamed multipart reader: the input is a boundary and a body
// (separated by a NUL byte). The body is read once whole and once in pieces of a size taken from
// its first byte; both readings must report the same parts, bytes and outcome (a refused body up to
// the same point), and the bytes held
// between pieces must stay within the reader's bound whatever the body holds.

#include "fuzz/fuzz_input.h"
#include "http/multipart_reader.h"

#include <algorithm>
#include <string>

namespace {

struct Reading {
  std::string events;
  bool complete = false;
  bool failed = false;
};

Reading read_body(std::string_view boundary, std::string_view body, std::size_t piece) {
  Reading reading;
  bool ended = false;
  studio::MultipartReader reader(
      boundary,
      [&](const studio::FormPartHead& head) {
        FUZZ_CHECK(!ended);
        reading.events += '\0' + head.name + '\0' + head.file_name + '\0' + head.content_type + '\0';
        return true;
      },
      [&](const char* data, std::size_t size) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(size > 0);
        reading.events.append(data, size);
        return true;
      });
  // Between pieces the reader holds at most an unfinished head or the start of a delimiter.
  constexpr std::size_t MOST_HELD = studio::MAX_FORM_PART_HEAD_BYTES + studio::MAX_FORM_BOUNDARY_CHARS + 8;
  for (std::size_t offset = 0; offset < body.size() && !ended; offset += piece) {
    ended = !reader.feed(body.substr(offset, piece)) || reader.complete();
    FUZZ_CHECK(reader.buffered_bytes() <= MOST_HELD);
  }
  reading.complete = reader.complete();
  reading.failed = reader.failed();
  FUZZ_CHECK(!(reading.complete && reading.failed));
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = studio::fuzz::split_input(data, size, 2);
  const std::string_view boundary = texts[0];
  const std::string_view body = texts[1];

  const Reading whole = read_body(boundary, body, std::max<std::size_t>(body.size(), 1));
  const std::size_t piece = body.empty() ? 1 : 1 + static_cast<unsigned char>(body.front()) % 97;
  const Reading pieces = read_body(boundary, body, piece);
  FUZZ_CHECK(pieces.complete == whole.complete);
  FUZZ_CHECK(pieces.failed == whole.failed);
  FUZZ_CHECK(pieces.events == whole.events);
  return 0;
}
