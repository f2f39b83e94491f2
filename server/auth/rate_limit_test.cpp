/*
 * Exercises AuthRateLimiter against a clock that the fixture moves by hand, so an expiring window
 * needs no waiting. Each test gets a fresh limiter and checks through try_attempt alone, or with
 * clear and key_count, what is counted, forgotten or evicted.
 */
#include "auth/rate_limit.h"

#include <gtest/gtest.h>

namespace studio {
namespace {

using std::chrono::seconds;

class AuthRateLimiterTest : public ::testing::Test {
 protected:
  // The limiter's clock reads this field on each call, so adding to it is what moves time.
  std::chrono::steady_clock::time_point now_{};
  AuthRateLimiter limiter_{[this] { return now_; }};
};

TEST_F(AuthRateLimiterTest, RefusedAttemptsAreNotRecordedSoTheWindowRunsOut) {
  const RateRule rule{3, seconds(900)};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter_.try_attempt("login", "127.0.0.1", rule));
  now_ += seconds(100);
  EXPECT_FALSE(limiter_.try_attempt("login", "127.0.0.1", rule));
  EXPECT_TRUE(limiter_.try_attempt("register", "127.0.0.1", rule)) << "actions are counted apart";
  EXPECT_TRUE(limiter_.try_attempt("login", "127.0.0.2", rule)) << "addresses are counted apart";
  // 100 s + 799 s = 899 s, one second short of the 900 s window.
  now_ += seconds(799);
  EXPECT_FALSE(limiter_.try_attempt("login", "127.0.0.1", rule));
  // 900 s after the first three attempts they have left the window; the refusals at 100 s and
  // 899 s were never recorded, so nothing else holds the address back.
  now_ += seconds(1);
  EXPECT_TRUE(limiter_.try_attempt("login", "127.0.0.1", rule));
}

TEST_F(AuthRateLimiterTest, ClearForgetsOneKeyAndLongAddressesShareTheirFirst80Characters) {
  const RateRule rule{1, seconds(60)};
  EXPECT_TRUE(limiter_.try_attempt("login", "a", rule));
  limiter_.clear("login", "a");
  EXPECT_TRUE(limiter_.try_attempt("login", "a", rule));

  // The two addresses differ only in character 81, so they land on one key and the second exceeds
  // the limit of 1.
  const std::string long_address(80, 'x');
  EXPECT_TRUE(limiter_.try_attempt("login", long_address + "1", rule));
  EXPECT_FALSE(limiter_.try_attempt("login", long_address + "2", rule));
  EXPECT_TRUE(limiter_.try_attempt("login", "", rule));
  EXPECT_FALSE(limiter_.try_attempt("login", "unknown", rule)) << "no address counts as \"unknown\"";
}

TEST_F(AuthRateLimiterTest, MoreThan512KeysDropTheOldest128) {
  const RateRule rule{1, seconds(3600)};
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(limiter_.try_attempt("login", "peer-" + std::to_string(i), rule));
  EXPECT_EQ(limiter_.key_count(), 512u);
  ASSERT_TRUE(limiter_.try_attempt("login", "peer-512", rule));
  // 513 keys minus the 128 oldest leaves 385: peer-0 to peer-127 are gone and peer-128 is now the
  // oldest.
  EXPECT_EQ(limiter_.key_count(), 385u);
  EXPECT_TRUE(limiter_.try_attempt("login", "peer-0", rule)) << "evicted keys start afresh";
  EXPECT_FALSE(limiter_.try_attempt("login", "peer-128", rule)) << "younger keys are kept";
}

}  // namespace
}  // namespace studio
