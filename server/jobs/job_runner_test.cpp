#include "jobs/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace studio {
namespace {

using namespace std::chrono_literals;

// A job that blocks until released (or stopped), so a test decides when it ends.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
};

TEST(JobRunner, TracksJobsUntilTheyEnd) {
  JobRunner runner;
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runner.start("warten", [&gate, &finished](std::stop_token) {
      gate.released.wait();
      ++finished;
    }));
  }
  EXPECT_EQ(runner.running(), 2u);
  EXPECT_FALSE(runner.wait_idle(50ms));

  gate.release.set_value();
  EXPECT_TRUE(runner.wait_idle(5s));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(runner.running(), 0u);
}

// A failing job is logged and forgotten; it neither ends the server nor stays counted.
TEST(JobRunner, AJobThatThrowsStillEnds) {
  JobRunner runner;
  ASSERT_TRUE(runner.start("kaputt", [](std::stop_token) { throw std::runtime_error("kaputt"); }));
  ASSERT_TRUE(runner.start("unbekannt", [](std::stop_token) { throw 42; }));
  EXPECT_TRUE(runner.wait_idle(5s));
  EXPECT_EQ(runner.running(), 0u);
}

// Stopping asks running jobs to end, waits for them and refuses new ones, so no job outlives the
// server.
TEST(JobRunner, StopEndsRunningJobsAndRefusesNewOnes) {
  JobRunner runner;
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> returned{false};
  ASSERT_TRUE(runner.start("endlos", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    saw_stop = true;
    std::this_thread::sleep_for(50ms);  // a job may take a moment to clean up; stop() waits for it
    returned = true;
  }));
  runner.stop();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(runner.running(), 0u);

  bool ran = false;
  EXPECT_FALSE(runner.start("zu spät", [&ran](std::stop_token) { ran = true; }));
  EXPECT_TRUE(runner.wait_idle(1s));
  EXPECT_FALSE(ran);
  runner.stop();  // a second stop is harmless
}

// Many short jobs one after another: ended jobs are collected, never counted twice.
TEST(JobRunner, ManyShortJobsLeaveNothingBehind) {
  JobRunner runner;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(runner.start("kurz", [&done](std::stop_token) { ++done; }));
  EXPECT_TRUE(runner.wait_idle(5s));
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(runner.running(), 0u);
}

}  // namespace
}  // namespace studio
