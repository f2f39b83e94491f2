#pragma once
// Attempt counting for sign-in and registration, per action and client address, on a monotonic
// clock. The address is always the connection's peer, never a forwarding header. Sign-in is also
// counted per profile name and for the whole server, which no choice of address gets around.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
// Any program on this machine can connect from any of the sixteen million addresses of
// 127.0.0.0/8, so the limit per address alone lets guesses through by the thousand. A name gets
// what one address gets: whoever types their own name is held back no sooner than before. All
// failed sign-ins together may be five times that: the people of one PC sign in through the app
// window from one address, which stops them after ten failures, so mistyping never comes near it.
inline constexpr RateRule LOGIN_NAME_RATE{10, std::chrono::seconds(900)};
inline constexpr RateRule LOGIN_SERVER_RATE{50, std::chrono::seconds(900)};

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

// Counts password guesses per profile name and for the whole server, on a monotonic clock; thread
// safe. Sign-in records an attempt before it checks the password, so that requests running at the
// same time cannot all pass before the first failure is counted.
class LoginGuessLimiter {
 public:
  using Clock = AuthRateLimiter::Clock;

  // One recorded attempt, handed back to withdraw() or succeeded().
  struct Attempt {
    std::string name_key;
    std::chrono::steady_clock::time_point at;
  };

  explicit LoginGuessLimiter(RateRule per_name = LOGIN_NAME_RATE, RateRule per_server = LOGIN_SERVER_RATE,
                             Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Records an attempt at the trimmed user name `name`, or returns nullopt without recording it when
  // the name or the server has used up its attempts within the window. Names are told apart as
  // sign-in looks them up (SQLite's NOCASE: ASCII letters without regard to case, nothing else).
  std::optional<Attempt> try_attempt(std::string_view name);

  // Takes back an attempt that another limit refused, so that it counts nowhere.
  void withdraw(const Attempt& attempt);

  // The attempt had the right password: its name starts afresh (whoever guesses at it does not know
  // the password) and it leaves the server's count, which holds failures only. The failed attempts
  // at every other name stay counted.
  void succeeded(const Attempt& attempt);

  std::size_t name_count() const;

  // A new name beyond MAX_NAMES first drops the names whose attempts have all left the window, and
  // then, if none had, the oldest name. Every attempt a name still counts is also counted by the
  // server, which allows far fewer than MAX_NAMES in a window as long as the name's, so a flood of
  // made-up names cannot push out a name under attack.
  static constexpr std::size_t MAX_NAMES = 1024;
  // Sign-in takes names of up to 32 characters of at most four bytes.
  static constexpr std::size_t MAX_NAME_BYTES = 128;

 private:
  struct NameEntry {
    std::string key;
    std::vector<std::chrono::steady_clock::time_point> attempts;
  };

  std::vector<NameEntry>::iterator find(const std::string& key);
  void make_room(std::chrono::steady_clock::time_point now);
  void forget(const Attempt& attempt, bool whole_name);

  RateRule per_name_;
  RateRule per_server_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<NameEntry> names_;                            // in insertion order, for the eviction rule
  std::deque<std::chrono::steady_clock::time_point> all_;  // every counted attempt, oldest first
};

}  // namespace studio
