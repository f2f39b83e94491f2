/*
 * Drives both limiters with a clock that the tests move by hand: each fixture holds a time point,
 * the limiter's clock callback reads it, and adding seconds lets a window pass without waiting.
 * Limits are picked per test so that the rule under test decides the outcome, and key_count() and
 * name_count() show what eviction left behind. Order matters within a test, because each accepted
 * attempt changes the state that the next expectation relies on. The thread test leaves the clock
 * still, so its totals depend on counting alone.
 */
#include "auth/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace studio {
namespace {

using std::chrono::seconds;

class AuthRateLimiterTest : public ::testing::Test {
 protected:
  // Declared before limiter_, whose clock reads it through `this`, so the time point exists before
  // anything can ask for it.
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
  // 100 + 799 = 899 seconds after the first three attempts, one second before they leave the
  // window.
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

  // The two addresses differ only in their 81st character, so the second one meets the used-up
  // limit of the first.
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
  // The 513th key exceeds the maximum of 512, and 128 are dropped: 513 - 128 = 385.
  ASSERT_TRUE(limiter_.try_attempt("login", "peer-512", rule));
  EXPECT_EQ(limiter_.key_count(), 385u);
  EXPECT_TRUE(limiter_.try_attempt("login", "peer-0", rule)) << "evicted keys start afresh";
  // peer-0 to peer-127 were evicted, which makes peer-128 the oldest survivor. Its single attempt
  // still counts.
  EXPECT_FALSE(limiter_.try_attempt("login", "peer-128", rule)) << "younger keys are kept";
}

class LoginGuessLimiterTest : public ::testing::Test {
 protected:
  // The limiter holds a mutex and can be neither copied nor moved. Returning the constructor call
  // directly builds it in the caller's variable; a named local would not compile. Its clock
  // captures the fixture, so it must not outlive the test.
  LoginGuessLimiter make(RateRule per_name, RateRule per_server) {
    return LoginGuessLimiter(per_name, per_server, [this] { return now_; });
  }
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(LoginGuessLimiterTest, NamesAreCountedAsSignInComparesThemAndRefusalsAreNotRecorded) {
  // The server limit of 100 is never reached here, so each refusal comes from the name's limit of
  // 3.
  LoginGuessLimiter limiter = make({3, seconds(900)}, {100, seconds(900)});
  for (const char* spelling : {"Anna.M", "anna.m", "ANNA.M"}) EXPECT_TRUE(limiter.try_attempt(spelling)) << spelling;
  EXPECT_FALSE(limiter.try_attempt("aNNa.m"));
  EXPECT_TRUE(limiter.try_attempt("anna.n")) << "another name is counted apart";
  now_ += seconds(899);
  EXPECT_FALSE(limiter.try_attempt("anna.m"));
  now_ += seconds(1);
  EXPECT_TRUE(limiter.try_attempt("anna.m")) << "the refusals were never recorded";
}

// The attacker has a profile of his own ("mallory") and signs in with it between guesses.
TEST_F(LoginGuessLimiterTest, ASuccessForgetsItsOwnNameAndAttemptOnly) {
  // The server's window of 60 seconds is much shorter than the name's 900, which lets the end of
  // the test tell the two apart.
  LoginGuessLimiter limiter = make({3, seconds(900)}, {6, seconds(60)});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.try_attempt("anna"));
  const auto own = limiter.try_attempt("mallory");
  ASSERT_TRUE(own);
  limiter.succeeded(*own);
  // The server holds 3 of 6 attempts at this point, so only the name's own limit can refuse.
  EXPECT_FALSE(limiter.try_attempt("anna")) << "a success elsewhere does not reset the name under attack";

  // A withdrawn attempt counts nowhere; the three failures at "anna" and two more use up the server.
  const auto withdrawn = limiter.try_attempt("bert");
  ASSERT_TRUE(withdrawn);
  limiter.withdraw(*withdrawn);
  ASSERT_TRUE(limiter.try_attempt("bert"));
  ASSERT_TRUE(limiter.try_attempt("carla"));
  ASSERT_TRUE(limiter.try_attempt("dora"));
  // None of these names is near its limit of 3. The refusals come from the server's count: 3 for
  // anna plus bert, carla and dora make 6.
  for (const char* name : {"mallory", "emil", "bert"}) EXPECT_FALSE(limiter.try_attempt(name)) << name;
  now_ += seconds(60);
  EXPECT_TRUE(limiter.try_attempt("emil")) << "the server's window is its own";
  // After 60 seconds the server has room again, but anna's three attempts stay in the name's
  // window until 900.
  EXPECT_FALSE(limiter.try_attempt("anna"));
}

TEST_F(LoginGuessLimiterTest, EveryThreadIsCountedBeforeItsPasswordIsChecked) {
  LoginGuessLimiter limiter = make({10, seconds(900)}, {50, seconds(900)});
  std::atomic<int> for_anna{0};
  std::atomic<int> for_others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // In each thread a try at "anna" comes before each made-up name. The 50 places therefore
        // cannot fill up before anna has her 10: with fewer, each accepted made-up name would have
        // followed an accepted try at anna.
        if (limiter.try_attempt("anna")) ++for_anna;
        if (limiter.try_attempt("name-" + std::to_string(t) + "-" + std::to_string(i))) ++for_others;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(for_anna, 10);
  EXPECT_EQ(for_anna + for_others, 50);
}

TEST_F(LoginGuessLimiterTest, MoreThan1024NamesDropTheOldest) {
  LoginGuessLimiter limiter = make({1, seconds(3600)}, {100'000, seconds(3600)});
  // The loop includes 1024 and so makes 1025 names. The clock stands still, no attempt has left
  // its window, and the last name pushes out name-0.
  for (int i = 0; i <= 1024; ++i) ASSERT_TRUE(limiter.try_attempt("name-" + std::to_string(i)));
  EXPECT_EQ(limiter.name_count(), LoginGuessLimiter::MAX_NAMES);
  EXPECT_TRUE(limiter.try_attempt("name-0")) << "the oldest name was dropped and starts afresh";
  // Bringing back name-0 pushed out name-1, so name-2 is the oldest name whose count can still be
  // checked.
  EXPECT_FALSE(limiter.try_attempt("name-2"));
  const std::string long_name(200, 'x');
  EXPECT_TRUE(limiter.try_attempt(long_name + "1"));
  EXPECT_FALSE(limiter.try_attempt(long_name + "2")) << "names are kept to 128 bytes";
}

// Round after round, ten guesses at "anna" and 39 made-up names: the made-up names fill the table,
// but those whose attempts have left the window go first, so "anna" keeps its count.
TEST_F(LoginGuessLimiterTest, AFloodOfMadeUpNamesCannotPushOutANameUnderAttack) {
  LoginGuessLimiter timed = make(LOGIN_NAME_RATE, LOGIN_SERVER_RATE);
  int made_up = 0;
  for (int round = 0; round < 30; ++round) {
    // A full window passes between rounds, so each round starts with empty counts for anna and for
    // the server.
    now_ += LOGIN_NAME_RATE.window;
    for (std::size_t i = 0; i < LOGIN_NAME_RATE.limit; ++i) ASSERT_TRUE(timed.try_attempt("anna")) << round;
    for (int i = 0; i < 39; ++i) ASSERT_TRUE(timed.try_attempt("x-" + std::to_string(made_up++))) << round;
    // The server has counted 10 + 39 = 49 of 50, so this refusal can only come from anna's own
    // count, which must have survived the flood.
    EXPECT_FALSE(timed.try_attempt("anna")) << "round " << round;
    EXPECT_LE(timed.name_count(), LoginGuessLimiter::MAX_NAMES);
  }
  // 30 rounds of 39 names give 1170, more than the table holds. With fewer rounds the test could
  // pass without any eviction.
  EXPECT_GT(made_up, static_cast<int>(LoginGuessLimiter::MAX_NAMES));
}

}  // namespace
}  // namespace studio
