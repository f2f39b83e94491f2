#pragma once
// One-shot signals between the launcher's concurrent tasks: a value that is filled exactly once
// (OneShot<T>) and an event that is closed exactly once (OneShotClose). Later fills and closes are
// ignored; every current and later listener sees the first. A listener may look without waiting,
// wait for at most a given time, or wait for the first of two signals.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace launcher {

namespace detail {

// Wakes one waiter that listens to several signals.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;

  void wake() {
    std::lock_guard lock(mutex);
    woken = true;
    changed.notify_all();
  }
};

// What every signal shares: whether it fired, and who to wake when it does.
class SignalCore {
 public:
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  bool waitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return fired_; });
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return fired_; });
  }
  void subscribe(const std::shared_ptr<Wakeup>& wakeup) {
    std::lock_guard lock(mutex_);
    if (fired_) wakeup->wake();
    else listeners_.push_back(wakeup);
  }
  void unsubscribe(const std::shared_ptr<Wakeup>& wakeup) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, wakeup);
  }

 protected:
  // Runs `store` and fires, unless the signal fired before; true when this call fired it.
  template <class Store>
  bool fire(Store&& store) {
    std::vector<std::shared_ptr<Wakeup>> listeners;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return false;
      store();
      fired_ = true;
      listeners.swap(listeners_);
      changed_.notify_all();
    }
    for (const auto& listener : listeners) listener->wake();
    return true;
  }
  mutable std::mutex mutex_;

 private:
  mutable std::condition_variable changed_;
  bool fired_ = false;
  std::vector<std::shared_ptr<Wakeup>> listeners_;
};

}  // namespace detail

// A value sent once.
template <class T>
class OneShot : public detail::SignalCore {
 public:
  // Fills the signal; a second fill is ignored. True when this call filled it.
  bool send(T value) {
    return fire([&] { value_ = std::move(value); });
  }
  // The value, or nullopt while it is empty; never waits.
  std::optional<T> tryGet() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The value once filled, or nullopt when `limit` passed first.
  std::optional<T> waitFor(std::chrono::milliseconds limit) const {
    if (!SignalCore::waitFor(limit)) return std::nullopt;
    return tryGet();
  }
  T wait() const {
    SignalCore::wait();
    return *tryGet();
  }

 private:
  std::optional<T> value_;
};

// An event that is closed once.
class OneShotClose : public detail::SignalCore {
 public:
  // Closes it; closing again is ignored. True when this call closed it.
  bool close() {
    return fire([] {});
  }
  bool isClosed() const { return fired(); }
};

// Which of two signals fired first, as far as the waiter can tell.
enum class FirstSignal { first, second, timedOut };

// Waits until `a` or `b` fired, at most `limit`. When both have fired, `a` is reported.
inline FirstSignal waitForFirst(detail::SignalCore& a, detail::SignalCore& b, std::chrono::milliseconds limit) {
  auto wakeup = std::make_shared<detail::Wakeup>();
  a.subscribe(wakeup);
  b.subscribe(wakeup);
  {
    std::unique_lock lock(wakeup->mutex);
    wakeup->changed.wait_for(lock, limit, [&] { return wakeup->woken; });
  }
  a.unsubscribe(wakeup);
  b.unsubscribe(wakeup);
  if (a.fired()) return FirstSignal::first;
  if (b.fired()) return FirstSignal::second;
  return FirstSignal::timedOut;
}

}  // namespace launcher
