#pragma once
// Attempt counting for sign-in and registration, per action and client address, on a monotonic
// clock. The address is always the connection's peer, never a forwarding header.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio {

inline constexpr std::string_view TOO_MANY_ATTEMPTS_TEXT =
    "Zu viele Versuche. Bitte warte etwas und versuche es später erneut.";

struct RateRule {
  std::size_t limit;
  std::chrono::seconds window;
};

inline constexpr RateRule REGISTER_RATE{20, std::chrono::seconds(3600)};
inline constexpr RateRule LOGIN_RATE{10, std::chrono::seconds(900)};

class AuthRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit AuthRateLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Records an attempt and returns true, or returns false without recording it when the address
  // has used up its attempts within the window (so the window runs out by itself).
  bool try_attempt(std::string_view action, std::string_view peer_address, RateRule rule);

  // Forgets the attempts of one key (after a successful sign-in).
  void clear(std::string_view action, std::string_view peer_address);

  std::size_t key_count() const;

  // After recording, a table of more than MAX_KEYS keys drops its EVICTED_KEYS oldest ones, so
  // that a flood of addresses cannot grow it without bound.
  static constexpr std::size_t MAX_KEYS = 512;
  static constexpr std::size_t EVICTED_KEYS = 128;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    Key key;
    std::deque<std::chrono::steady_clock::time_point> attempts;
  };

  static Key make_key(std::string_view action, std::string_view peer_address);
  std::vector<Entry>::iterator find(const Key& key);

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // in insertion order, for the eviction rule
};

}  // namespace studio
