/*
 * Checks both encodings from two sides: what an encoder writes must decode to the same bytes, and
 * text that no encoder produces must give nullopt.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace studio {
namespace {

TEST(Base64Url, RoundTripsEveryRemainderWithoutFillCharacters) {
  const std::string samples[] = {"", "a", "ab", "abc", "abcd", std::string("\xfb\xff\x00\x10", 4), "user|1700000000|3"};
  for (const std::string& bytes : samples) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // The 16 bits split into 62, 63 and, with the last four padded by zeros, 60: "-", "_" and "8".
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff", 2)), "-_8");
}

TEST(Base64Url, RefusesTextsNoEncoderWrites) {
  EXPECT_EQ(base64url_decode("YWJj"), "abc");
  EXPECT_EQ(base64url_decode("YWI="), "ab");  // fill characters restored or not: the same value
  // "Y" holds only six bits, less than a byte; "YR" has non-zero bits after its one byte, where an
  // encoder writes zeros.
  for (const char* bad : {"YW+j", "YW/j", "YW j", "Y", "YWJ=j", "YWJk\n", "YR"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  EXPECT_EQ(hex_encode(std::string("\x00\xab\x7f", 3)), "00ab7f");
  EXPECT_EQ(hex_decode("00AB7f"), std::string("\x00\xab\x7f", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

}  // namespace
}  // namespace studio
