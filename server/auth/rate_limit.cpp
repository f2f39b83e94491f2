/*
 * Limits attempts per action and peer address over a sliding window, kept in memory under one
 * mutex. An attempt first drops the times that have left its key's window, then is either refused
 * or recorded.
 */
#include "auth/rate_limit.h"

#include <algorithm>

namespace studio {

AuthRateLimiter::AuthRateLimiter(Clock clock) : clock_(std::move(clock)) {}

AuthRateLimiter::Key AuthRateLimiter::make_key(std::string_view action, std::string_view peer_address) {
  const std::string_view peer = peer_address.empty() ? std::string_view("unknown") : peer_address.substr(0, 80);
  return {std::string(action), std::string(peer)};
}

// Callers must hold mutex_, and the iterator is valid only until entries_ next changes.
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
  // Refusals are not recorded and so do not prolong the wait: with a limit of 3, the fourth call
  // is refused until the oldest attempt expires.
  if (attempts.size() >= rule.limit) return false;
  attempts.push_back(now);
  // New keys join at the back, so the earliest-added go first, however recently used. The erase
  // invalidates entry and attempts.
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

}  // namespace studio
