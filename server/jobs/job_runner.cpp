#include "jobs/job_runner.h"

#include "core/log.h"

#include <exception>
#include <utility>

namespace studio {

JobRunner::~JobRunner() { stop(); }

bool JobRunner::start(std::string name, Job job) {
  reap_ended();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  const std::uint64_t id = next_id_++;
  // The thread is made and filed under the lock; it needs the lock only to report its end, so it
  // can never report before it is filed.
  threads_.emplace(id, std::jthread([this, id, name = std::move(name), job = std::move(job)](std::stop_token stop) {
                     try {
                       job(stop);
                     } catch (const std::exception& error) {
                       log_error("Hintergrundaufgabe " + name + " unerwartet abgebrochen: " + error.what());
                     } catch (...) {
                       log_error("Hintergrundaufgabe " + name + " unerwartet abgebrochen.");
                     }
                     std::lock_guard<std::mutex> ended(mutex_);
                     // After stop() the thread is no longer filed; stop() joins it itself.
                     if (threads_.count(id) != 0) ended_.push_back(id);
                     changed_.notify_all();
                   }));
  return true;
}

void JobRunner::reap_ended() {
  std::vector<std::jthread> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::uint64_t id : ended_) {
      const auto found = threads_.find(id);
      if (found == threads_.end()) continue;
      finished.push_back(std::move(found->second));
      threads_.erase(found);
    }
    ended_.clear();
  }
  // Joined when `finished` goes out of scope, outside the lock.
}

bool JobRunner::wait_idle(std::chrono::milliseconds limit) {
  bool idle = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    idle = changed_.wait_for(lock, limit, [this] { return ended_.size() == threads_.size(); });
  }
  reap_ended();
  return idle;
}

void JobRunner::stop() {
  std::map<std::uint64_t, std::jthread> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& [id, thread] : threads_) thread.request_stop();
    all.swap(threads_);
    ended_.clear();
  }
  // Each jthread joins as `all` is destroyed; a job reporting its end only touches `ended_`.
}

std::size_t JobRunner::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size() - ended_.size();
}

}  // namespace studio
