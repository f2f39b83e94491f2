#include "auth/request_guard.h"

#include <gtest/gtest.h>

namespace studio {
namespace {

// Values that cannot travel in a real request line (line breaks, control characters) are checked
// here; the HTTP tests cover the rest of the grammar on the wire.
TEST(HostHeaderIsLoopback, RefusesControlCharactersAndOverlongValues) {
  for (const std::string& value : {std::string("127.0.0.1\n"), std::string("local\rhost"), std::string("127.0.0.1\t"),
                                  std::string("localhost\x7f"), std::string("127.0.0.1 "), std::string("\0", 1)}) {
    EXPECT_FALSE(host_header_is_loopback(value)) << value;
  }
  const std::string long_name = "localhost" + std::string(250, '.');
  EXPECT_FALSE(host_header_is_loopback(long_name));
  EXPECT_TRUE(host_header_is_loopback("localhost:65535"));
}

}  // namespace
}  // namespace studio
