/*
 * Two sliding-window counters decide whether an attempt may go ahead: AuthRateLimiter counts per
 * action and peer address, LoginGuessLimiter per user name and for the whole server. Checking and
 * recording happen under one lock, so two threads cannot both take the last free place.
 * LoginGuessLimiter hands out an Attempt, which the caller gives back through withdraw or
 * succeeded; otherwise it stays counted until it expires or its name is evicted.
 */
#include "auth/rate_limit.h"

#include <algorithm>

namespace studio {

AuthRateLimiter::AuthRateLimiter(Clock clock) : clock_(std::move(clock)) {}

AuthRateLimiter::Key AuthRateLimiter::make_key(std::string_view action, std::string_view peer_address) {
  // Requests without an address share one count, as do addresses that agree in their first 80
  // bytes.
  const std::string_view peer = peer_address.empty() ? std::string_view("unknown") : peer_address.substr(0, 80);
  return {std::string(action), std::string(peer)};
}

// The caller must hold mutex_, and the iterator is good only until entries_ next grows or shrinks.
std::vector<AuthRateLimiter::Entry>::iterator AuthRateLimiter::find(const Key& key) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
}

bool AuthRateLimiter::try_attempt(std::string_view action, std::string_view peer_address, RateRule rule) {
  const Key key = make_key(action, peer_address);
  const auto now = clock_();
  const std::lock_guard<std::mutex> lock(mutex_);
  auto entry = find(key);
  if (entry == entries_.end()) {
    entries_.push_back({key, {}});
    entry = std::prev(entries_.end());
  }
  auto& attempts = entry->attempts;
  while (!attempts.empty() && now - attempts.front() >= rule.window) attempts.pop_front();
  // A refused attempt is not recorded, so retrying does not prolong the wait. With a limit of 2 in
  // 60 s, attempts at 0 and 10 block one at 59 but admit one at 60.
  if (attempts.size() >= rule.limit) return false;
  attempts.push_back(now);
  // Keys are dropped in the order they were added, not by last use. The erase invalidates entry
  // and attempts, so it has to follow the push.
  if (entries_.size() > MAX_KEYS) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(EVICTED_KEYS));
  }
  return true;
}

void AuthRateLimiter::clear(std::string_view action, std::string_view peer_address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = find(make_key(action, peer_address));
  if (entry != entries_.end()) entries_.erase(entry);
}

std::size_t AuthRateLimiter::key_count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Folds ASCII letters only, as the NOCASE lookup in login does, so "Anna" and "anna" share one
// count.
std::string name_key(std::string_view name) {
  std::string key(name.substr(0, LoginGuessLimiter::MAX_NAME_BYTES));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

template <typename Times>
void erase_one(Times& times, TimePoint at) {
  // Searches from the newest end; a time that has already expired out of the list is simply not
  // found. next(found).base() turns the reverse iterator into a forward one to the same element.
  const auto found = std::find(times.rbegin(), times.rend(), at);
  if (found != times.rend()) times.erase(std::next(found).base());
}

}  // namespace

LoginGuessLimiter::LoginGuessLimiter(RateRule per_name, RateRule per_server, Clock clock)
    : per_name_(per_name), per_server_(per_server), clock_(std::move(clock)) {}

std::vector<LoginGuessLimiter::NameEntry>::iterator LoginGuessLimiter::find(const std::string& key) {
  return std::find_if(names_.begin(), names_.end(), [&](const NameEntry& entry) { return entry.key == key; });
}

// Must run before the new name is added, as it may move or remove entries. Names without a live
// attempt go first; if all are live, the one added earliest gives way.
void LoginGuessLimiter::make_room(TimePoint now) {
  if (names_.size() < MAX_NAMES) return;
  std::erase_if(names_, [&](const NameEntry& entry) {
    return entry.attempts.empty() || now - entry.attempts.back() >= per_name_.window;
  });
  if (names_.size() >= MAX_NAMES) names_.erase(names_.begin());
}

std::optional<LoginGuessLimiter::Attempt> LoginGuessLimiter::try_attempt(std::string_view name) {
  std::string key = name_key(name);
  const std::lock_guard<std::mutex> lock(mutex_);
  // The time is taken under the lock, so that the server's list stays in order.
  const TimePoint now = clock_();
  while (!all_.empty() && now - all_.front() >= per_server_.window) all_.pop_front();
  // Both limits are tested before either list is written, so a refusal by one leaves no count in
  // the other.
  if (all_.size() >= per_server_.limit) return std::nullopt;
  auto entry = find(key);
  if (entry != names_.end()) {
    std::erase_if(entry->attempts, [&](TimePoint at) { return now - at >= per_name_.window; });
    if (entry->attempts.size() >= per_name_.limit) return std::nullopt;
  } else {
    make_room(now);
    names_.push_back({key, {}});
    entry = std::prev(names_.end());
  }
  entry->attempts.push_back(now);
  all_.push_back(now);
  return Attempt{std::move(key), now};
}

// With whole_name, all attempts of the name go, but the server's list loses just this one: after
// three wrong guesses and a success, the three still count for the server.
void LoginGuessLimiter::forget(const Attempt& attempt, bool whole_name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_one(all_, attempt.at);
  const auto entry = find(attempt.name_key);
  // make_room may have evicted the name since the attempt was made.
  if (entry == names_.end()) return;
  if (!whole_name) erase_one(entry->attempts, attempt.at);
  if (whole_name || entry->attempts.empty()) names_.erase(entry);
}

void LoginGuessLimiter::withdraw(const Attempt& attempt) { forget(attempt, false); }

void LoginGuessLimiter::succeeded(const Attempt& attempt) { forget(attempt, true); }

std::size_t LoginGuessLimiter::name_count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return names_.size();
}

}  // namespace studio
