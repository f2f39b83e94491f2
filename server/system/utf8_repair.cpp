#include "system/utf8_repair.h"

namespace studio {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts (0: not a lead byte) and the allowed range of the
// byte after it (excluding overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string Utf8Repair::feed(std::string_view bytes, bool last) {
  std::string input;
  std::string_view text = bytes;
  if (!carry_.empty()) {
    input = carry_ + std::string(bytes);
    carry_.clear();
    text = input;
  }
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t k = 1;  // bytes of the sequence found valid so far
    bool broken = false;
    while (k < static_cast<std::size_t>(lead.length)) {
      if (i + k >= text.size()) break;
      const auto c = static_cast<unsigned char>(text[i + k]);
      const unsigned char low = k == 1 ? lead.low : 0x80;
      const unsigned char high = k == 1 ? lead.high : 0xBF;
      if (c < low || c > high) {
        broken = true;
        break;
      }
      ++k;
    }
    if (k == static_cast<std::size_t>(lead.length)) {
      out.append(text.substr(i, k));
    } else if (!broken && !last) {
      carry_.assign(text.substr(i));  // cut off by the end of this piece
      break;
    } else {
      out += REPLACEMENT;
    }
    i += k;
  }
  return out;
}

}  // namespace studio
