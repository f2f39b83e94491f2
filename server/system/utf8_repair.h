#pragma once
// Turns a byte stream into valid UTF-8 piece by piece: every ill-formed part is replaced by U+FFFD
// (one per maximal ill-formed subpart, as Python's "replace" does), and a sequence cut off at the
// end of a piece is carried over to the next one instead of being replaced.

#include <string>
#include <string_view>

namespace studio {

class Utf8Repair {
 public:
  // The valid text of `bytes` following everything fed so far. With `last` set, an unfinished
  // sequence at the end is replaced instead of kept back.
  std::string feed(std::string_view bytes, bool last = false);

 private:
  std::string carry_;
};

}  // namespace studio
