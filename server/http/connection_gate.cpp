/*
 * Holds client connections without tying up a thread for each: one thread watches them with epoll
 * until a request head has arrived, or until an answered client has finished sending. Other
 * threads queue descriptors under a mutex and wake that thread through an eventfd; it alone
 * touches the held entries and their deadlines. A head is only peeked at, so the callback receives
 * the connection with its bytes still unread. A connection leaves by that callback, by the client
 * closing, by a failure, by its deadline or by stop().
 */
#include "http/connection_gate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace studio {

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { head, linger };

void close_now(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

// The blank line may come at any position, so bytes of a body after it do not matter; a head cut
// off after "\r\n\r" does not count yet.
bool holds_request_head(std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; }

struct ConnectionGate::State {
  State(ConnectionGateLimits limits_in, HeadReady ready_in)
      : limits(limits_in), on_head_ready(std::move(ready_in)), peek_buffer(limits_in.head_max_bytes) {}

  struct Held {
    Wait wait = Wait::head;
    bool head_started = false;
    Clock::time_point deadline;
  };

  const ConnectionGateLimits limits;
  const HeadReady on_head_ready;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  // Hand-overs from other threads, taken by the gate's thread when woken.
  mutable std::mutex mutex;
  std::vector<std::pair<int, Wait>> incoming;
  // Guarded by the mutex and never reset. Once it is set, hand_over() closes descriptors instead
  // of queueing them, so the last take_incoming() leaves none behind.
  bool stopping = false;

  // Owned by the gate's thread.
  std::unordered_map<int, Held> held;
  // Ordered by time, so the next to expire is first; the descriptor in the pair keeps two
  // connections with equal deadlines apart. Each held entry has one pair here, matching its
  // `deadline`.
  std::set<std::pair<Clock::time_point, int>> deadlines;
  std::vector<char> peek_buffer;

  void hand_over(int fd, Wait wait);
  void run();
  void take_incoming();
  void hold(int fd, Wait wait);
  void set_deadline(int fd, Held& entry, Clock::time_point deadline);
  void release(int fd);  // forgets the descriptor without closing it
  void on_readable(int fd);
  void peek_head(int fd, Held& entry);
  void discard_input(int fd);
  void close_expired();
  int wait_milliseconds() const;
};

ConnectionGate::ConnectionGate(ConnectionGateLimits limits, HeadReady on_head_ready)
    : state_(std::make_unique<State>(limits, std::move(on_head_ready))) {
  state_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll_fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) {
    // Saved first because close() may overwrite errno. The destructor does not run when the
    // constructor throws, so the epoll descriptor is closed here.
    const int error = errno;
    ::close(state_->epoll_fd);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = state_->wake_fd;
  ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &event);
  // Started last, since run() uses both descriptors. The raw pointer stays valid because the
  // destructor joins the thread before the state goes away.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ConnectionGate::~ConnectionGate() {
  stop();
  ::close(state_->wake_fd);
  ::close(state_->epoll_fd);
}

void ConnectionGate::admit(int fd) { state_->hand_over(fd, Wait::head); }

// Closing a TCP socket with unread input can send a reset that costs the client the end of its
// answer. So only the sending side is shut here, and the gate reads away the rest before closing.
void ConnectionGate::close_lingering(int fd) {
  // At once, so that the client sees the end of the answer without waiting for the gate.
  ::shutdown(fd, SHUT_WR);
  state_->hand_over(fd, Wait::linger);
}

void ConnectionGate::stop() {
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Lets the destructor call stop() again after an explicit stop without joining twice.
    if (state_->stopping) return;
    state_->stopping = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->wake_fd, &one, sizeof(one));
  state_->thread.join();
}

void ConnectionGate::State::hand_over(int fd, Wait wait) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!stopping) {
      incoming.emplace_back(fd, wait);
      const std::uint64_t one = 1;
      // Written under the lock: stop() needs the same lock, so the destructor cannot close wake_fd
      // between the check and this write.
      [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof(one));
      return;
    }
  }
  close_now(fd);
}

void ConnectionGate::State::run() {
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int count = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_milliseconds());
    // An interrupted wait gives -1, which skips the event loop below but still checks for stopping
    // and expired deadlines.
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd) {
        std::uint64_t ignored = 0;
        // Resets the counter. Three hand-overs may leave it at 3 and cause one wake-up, which is
        // why take_incoming() takes the whole queue.
        [[maybe_unused]] const ssize_t got = ::read(wake_fd, &ignored, sizeof(ignored));
        take_incoming();
      } else {
        on_readable(fd);
      }
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (stopping) break;
    }
    close_expired();
  }
  // Stopping: every connection still here or on its way in is closed.
  take_incoming();
  for (const auto& [fd, entry] : held) close_now(fd);
  held.clear();
  deadlines.clear();
}

void ConnectionGate::State::take_incoming() {
  std::vector<std::pair<int, Wait>> taken;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    taken.swap(incoming);
  }
  for (const auto& [fd, wait] : taken) hold(fd, wait);
}

void ConnectionGate::State::hold(int fd, Wait wait) {
  epoll_event event{};
  // Waiting heads are watched edge-triggered: a look at the bytes leaves them in place, and the
  // next event comes when more arrive. Lingering connections are read, so level-triggered.
  event.events = wait == Wait::head ? (EPOLLIN | EPOLLRDHUP | EPOLLET) : (EPOLLIN | EPOLLRDHUP);
  event.data.fd = fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close_now(fd);
    return;
  }
  Held& entry = held[fd];
  entry = Held{wait, false, {}};
  const auto timeout = wait == Wait::head ? limits.idle_timeout : limits.linger_timeout;
  set_deadline(fd, entry, Clock::now() + timeout);
}

void ConnectionGate::State::set_deadline(int fd, Held& entry, Clock::time_point deadline) {
  // The old pair must go while entry.deadline still names it; otherwise it would later expire the
  // connection too early.
  deadlines.erase({entry.deadline, fd});
  entry.deadline = deadline;
  deadlines.emplace(deadline, fd);
}

// Must come before the descriptor is closed or passed on: a descriptor left in epoll would go on
// reporting events, and a leftover deadline could close a later connection that reuses the number.
void ConnectionGate::State::release(int fd) {
  const auto found = held.find(fd);
  if (found == held.end()) return;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  deadlines.erase({found->second.deadline, fd});
  held.erase(found);
}

void ConnectionGate::State::on_readable(int fd) {
  const auto found = held.find(fd);
  if (found == held.end()) return;
  if (found->second.wait == Wait::head) {
    peek_head(fd, found->second);
  } else {
    discard_input(fd);
  }
}

void ConnectionGate::State::peek_head(int fd, Held& entry) {
  const ssize_t got = ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {  // the client went away (or the connection failed) before a request
    release(fd);
    close_now(fd);
    return;
  }
  const auto size = static_cast<std::size_t>(got);
  // A full buffer is handed over even without the blank line: with a limit of 8192, a head of 9000
  // bytes peeks as 8192 and goes on incomplete, for the callback to deal with.
  if (holds_request_head(std::string_view(peek_buffer.data(), size)) || size >= limits.head_max_bytes) {
    release(fd);
    // Runs on the gate's thread, so a slow callback delays every other connection. From here on
    // the descriptor belongs to the callback.
    on_head_ready(fd);
    return;
  }
  // Set once, at the first bytes, so a client sending byte by byte gains no time: with a
  // head_timeout of 10 s and a first byte at 3 s, the deadline stays at 13 s.
  if (!entry.head_started) {
    entry.head_started = true;
    set_deadline(fd, entry, Clock::now() + limits.head_timeout);
  }
}

// Input left after the last round is reported again by the next epoll_wait, as these descriptors
// are level-triggered. The linger deadline is not extended by arriving data.
void ConnectionGate::State::discard_input(int fd) {
  // A bounded amount per event, so that one client sending fast cannot starve the others.
  for (int round = 0; round < 16; ++round) {
    const ssize_t got = ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    release(fd);  // the client has closed its side (or the connection failed)
    ::close(fd);
    return;
  }
}

void ConnectionGate::State::close_expired() {
  const Clock::time_point now = Clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    const int fd = deadlines.begin()->second;
    release(fd);
    close_now(fd);
  }
}

int ConnectionGate::State::wait_milliseconds() const {
  // Without deadlines the wait is unlimited; a hand-over or stop() ends it through wake_fd.
  if (deadlines.empty()) return -1;
  const auto left = deadlines.begin()->first - Clock::now();
  // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a timeout of 0 until the
  // deadline. An overdue deadline gives 0 through the clamp.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(milliseconds, 0, 60'000));
}

}  // namespace studio
