#include "http/multipart_reader.h"

#include "http/message.h"

#include <algorithm>
#include <utility>

namespace studio {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view HEAD_END = "\r\n\r\n";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads `form-data; name="audio"; filename="take.wav"` into the head. Parameter names compare
// without regard to case and may come in any order; filename* is ignored, as RFC 7578 asks. A
// value that does not parse leaves name and file name empty, so the part matches no field and is
// skipped.
void read_disposition(std::string_view value, FormPartHead& head) {
  std::string_view rest = value;
  const std::string_view type = rest.substr(0, rest.find(';'));
  if (!header_name_equal(trim_blanks(type), "form-data")) return;
  rest.remove_prefix(type.size());
  std::string name;
  std::string file_name;
  for (;;) {
    rest = trim_blanks(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return;
    rest = trim_blanks(rest.substr(1));
    if (rest.empty()) break;
    const std::size_t equals = rest.find_first_of("=;");
    if (equals == std::string_view::npos || rest[equals] != '=') {
      rest.remove_prefix(equals == std::string_view::npos ? rest.size() : equals);  // a parameter without value
      continue;
    }
    const std::string_view key = trim_blanks(rest.substr(0, equals));
    rest = trim_blanks(rest.substr(equals + 1));
    std::string text;
    if (!rest.empty() && rest.front() == '"') {
      // Clients send quotes inside a file name raw as well as percent-encoded, so the value ends
      // at the first quote that the end of the header or the next parameter follows.
      std::size_t close = 0;
      for (;;) {
        close = rest.find('"', close + 1);
        if (close == std::string_view::npos) return;
        const std::string_view after = trim_blanks(rest.substr(close + 1));
        if (after.empty() || after.front() == ';') break;
      }
      text = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      const std::size_t end = std::min(rest.find(';'), rest.size());
      text = trim_blanks(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (header_name_equal(key, "name")) {
      name = std::move(text);
    } else if (header_name_equal(key, "filename")) {
      file_name = std::move(text);
    }
  }
  head.name = std::move(name);
  head.file_name = std::move(file_name);
}

}  // namespace

MultipartReader::MultipartReader(std::string_view boundary, BodyStream::PartStart part_start,
                                 BodyStream::Receiver receive)
    : delimiter_("\r\n--" + std::string(boundary)),
      part_start_(std::move(part_start)),
      receive_(std::move(receive)),
      // The first delimiter may open the body without the line break that precedes every other.
      pending_(CRLF) {
  if (boundary.empty() || boundary.size() > MAX_FORM_BOUNDARY_CHARS) state_ = State::failed;
}

bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::failed) return false;
  if (state_ == State::epilogue) return true;
  // The piece is parsed where it lies, so a part's bytes reach the receiver without a copy; only
  // what cannot be settled yet (a possible start of a delimiter, an unfinished head) is kept.
  while (true) {
    if (pending_.empty()) {
      const std::size_t used = run(bytes);
      if (state_ == State::failed) return false;
      if (state_ != State::epilogue) pending_.assign(bytes.substr(used));
      return true;
    }
    // What was kept is settled together with the start of the new piece: enough to complete a
    // delimiter (and the line break after it) or a head that began before it.
    const std::size_t settle = state_ == State::head ? MAX_FORM_PART_HEAD_BYTES + HEAD_END.size()
                                                     : delimiter_.size() + CRLF.size();
    const std::size_t take = std::min(bytes.size(), settle);
    pending_.append(bytes.substr(0, take));
    const std::size_t used = run(pending_);
    if (state_ == State::failed) return false;
    if (state_ == State::epilogue) {
      pending_.clear();
      return true;
    }
    const std::size_t rest = pending_.size() - used;
    if (rest <= take) {
      // The unsettled rest lies within the new piece: go on reading the piece itself from there.
      pending_.clear();
      bytes.remove_prefix(take - rest);
    } else {
      pending_.erase(0, used);
      bytes.remove_prefix(take);
      if (bytes.empty()) return true;
    }
  }
}

std::size_t MultipartReader::run(std::string_view bytes) {
  view_ = bytes;
  done_ = 0;
  while (step()) {
  }
  return done_;
}

bool MultipartReader::fail() {
  state_ = State::failed;
  pending_.clear();
  pending_.shrink_to_fit();
  return false;
}

bool MultipartReader::step() {
  const std::string_view rest = view_.substr(done_);
  switch (state_) {
    case State::preamble:
    case State::body: {
      const std::size_t found = rest.find(delimiter_);
      // Everything but a possible start of the delimiter can be passed on (or, before the first
      // delimiter, dropped).
      const std::size_t free_bytes =
          found != std::string_view::npos ? found : rest.size() - std::min(rest.size(), delimiter_.size() - 1);
      if (state_ == State::body && free_bytes > 0 && !receive_(rest.data(), free_bytes)) return fail();
      done_ += free_bytes;
      if (found == std::string_view::npos) return false;
      done_ += delimiter_.size();
      state_ = State::after_delimiter;
      return true;
    }
    case State::after_delimiter:
      // Only a line break (another part follows) or "--" (the form ends) may follow a delimiter.
      // Nothing sent later can mend anything else, so the body is refused here rather than read on.
      if (rest.empty()) return false;
      if (rest.front() != '\r' && rest.front() != '-') return fail();
      if (rest.size() < 2) return false;
      if (rest.starts_with(CRLF)) {
        done_ += CRLF.size();
        head_scanned_ = 0;
        state_ = State::head;
        return true;
      }
      if (rest.starts_with("--")) {
        state_ = State::epilogue;
        return false;
      }
      return fail();
    case State::head: {
      if (rest.size() < CRLF.size()) return false;
      if (rest.starts_with(CRLF)) {  // a part without header lines
        if (!start_part({})) return fail();
        done_ += CRLF.size();
        state_ = State::body;
        return true;
      }
      const std::size_t end = rest.find(HEAD_END, head_scanned_);
      if (end == std::string_view::npos) {
        if (rest.size() >= MAX_FORM_PART_HEAD_BYTES + HEAD_END.size()) return fail();
        head_scanned_ = rest.size() - std::min(rest.size(), HEAD_END.size() - 1);
        return false;
      }
      if (end > MAX_FORM_PART_HEAD_BYTES || !start_part(rest.substr(0, end))) return fail();
      done_ += end + HEAD_END.size();
      state_ = State::body;
      return true;
    }
    case State::epilogue:
    case State::failed:
      return false;
  }
  return false;
}

bool MultipartReader::start_part(std::string_view head) {
  FormPartHead part;
  while (!head.empty()) {
    const std::size_t end = std::min(head.find(CRLF), head.size());
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + CRLF.size(), head.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (header_name_equal(name, "Content-Disposition")) {
      read_disposition(value, part);
    } else if (header_name_equal(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  return part_start_(part);
}

}  // namespace studio
