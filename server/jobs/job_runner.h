#pragma once
// Background work of the server that outlives the request which started it: a sound effect that is
// rendered after its task was answered, and later other long jobs. Each job runs on a thread of its
// own and is tracked until it ends, so that the server can wait for its jobs and end them when it
// stops. A job must be started only after everything it reads has been committed (the task row it
// works on), because it runs at once and beside the request that started it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace studio {

class JobRunner {
 public:
  // A job receives the token that tells it the server is stopping; a job that runs a child
  // process ends it then, and returns soon.
  using Job = std::function<void(std::stop_token)>;

  JobRunner() = default;
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts `job` on a thread of its own. An exception that leaves the job is logged with `name`
  // and goes no further. Returns false, and runs nothing, once the runner has been stopped.
  bool start(std::string name, Job job);

  // Waits until no job runs any more, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);

  // Asks every running job to stop, waits until all of them have ended and refuses new jobs from
  // then on. Safe to call more than once.
  void stop();

  // The number of jobs that have not ended yet.
  std::size_t running() const;

 private:
  // Joins the threads of ended jobs; their threads are about to return, so this never waits long.
  void reap_ended();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::jthread> threads_;
  std::vector<std::uint64_t> ended_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

}  // namespace studio
