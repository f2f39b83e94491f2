#pragma once
// A multipart/form-data body (RFC 7578, framed as RFC 2046 describes) parsed while it arrives, in
// pieces of any size, with a bounded buffer: the parts' bytes are handed on as they come, and a
// body that can no longer become a valid form is refused at the byte that shows it, so a
// malformed upload is neither held in memory nor read to its end.

#include "http/message.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace studio {

// RFC 2046 allows boundaries of 1 to 70 characters; a longer one is refused before any reading.
inline constexpr std::size_t MAX_FORM_BOUNDARY_CHARS = 70;
// The largest head (all header lines of one part together) taken. Browsers send two lines of
// well under a kilobyte.
inline constexpr std::size_t MAX_FORM_PART_HEAD_BYTES = 16 * 1024;

class MultipartReader {
 public:
  // `boundary` as declared in the Content-Type header, without the leading dashes.
  MultipartReader(std::string_view boundary, BodyStream::PartStart part_start, BodyStream::Receiver receive);

  // Takes the next bytes of the body: `part_start` is called with each part's head once the head
  // is complete, `receive` with the part's bytes (never with none). Returns false once the body is
  // malformed or a callback returned false; from then on every call returns false and calls
  // nothing. Bytes after the closing delimiter (the epilogue) are ignored.
  bool feed(std::string_view bytes);

  // True once the closing delimiter was read and nothing failed before it.
  bool complete() const { return state_ == State::epilogue; }
  bool failed() const { return state_ == State::failed; }
  // The bytes held between calls: fewer than the delimiter's length, or an unfinished head.
  std::size_t buffered_bytes() const { return pending_.size(); }

 private:
  enum class State { preamble, after_delimiter, head, body, epilogue, failed };

  // Parses as much of `bytes` as can be settled; returns how many bytes that was.
  std::size_t run(std::string_view bytes);
  bool step();  // one state's work on view_ from done_; false when it needs more bytes
  bool fail();
  bool start_part(std::string_view head);

  std::string delimiter_;  // CRLF "--" boundary
  BodyStream::PartStart part_start_;
  BodyStream::Receiver receive_;
  State state_ = State::preamble;
  // Bytes of earlier pieces not yet dealt with: at most a possible start of a delimiter, the two
  // bytes after one, or a head of up to MAX_FORM_PART_HEAD_BYTES.
  std::string pending_;
  std::string_view view_;         // the bytes being parsed: pending_ or the piece being fed
  std::size_t done_ = 0;          // bytes of view_ already dealt with
  std::size_t head_scanned_ = 0;  // bytes of an unfinished head already searched for its end
};

}  // namespace studio
