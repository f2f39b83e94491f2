/*
 * Exercises the one-shot signals across real threads: the first fill or close wins, waiting
 * listeners wake, and a wait on two signals names the one that fired.
 */
#include "launcher-src/one_shot.h"

#include <thread>

#include <gtest/gtest.h>

namespace launcher {
namespace {

using std::chrono::milliseconds;

TEST(OneShot, TheFirstFillWinsAndEveryListenerSeesIt) {
  OneShot<int> signal;
  EXPECT_FALSE(signal.tryGet().has_value());
  EXPECT_FALSE(signal.waitFor(milliseconds(10)).has_value());
  std::thread sender([&] {
    EXPECT_TRUE(signal.send(7));
    EXPECT_FALSE(signal.send(8));
  });
  // May return before the sender's second send has run; either way the value must remain 7, which
  // is checked again after the join.
  EXPECT_EQ(signal.wait(), 7);
  sender.join();
  EXPECT_EQ(signal.tryGet(), 7);
  EXPECT_EQ(signal.waitFor(milliseconds(0)), 7);

  OneShotClose closed;
  EXPECT_FALSE(closed.isClosed());
  std::thread closer([&] { EXPECT_TRUE(closed.close()); });
  closed.wait();
  closer.join();
  EXPECT_FALSE(closed.close());
  EXPECT_TRUE(closed.isClosed());
}

TEST(OneShot, WaitForTheFirstOfTwo) {
  OneShotClose windowClosed;
  OneShot<int> servicesEnded;
  EXPECT_EQ(waitForFirst(windowClosed, servicesEnded, milliseconds(10)), FirstSignal::timedOut);

  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(20));
    servicesEnded.send(1);
  });
  // The 30 seconds are only an upper bound, since the wait ends as soon as servicesEnded fires.
  EXPECT_EQ(waitForFirst(windowClosed, servicesEnded, std::chrono::seconds(30)), FirstSignal::second);
  later.join();

  windowClosed.close();
  // A zero limit is enough, because subscribing to a signal that has already fired wakes the
  // waiter at once.
  EXPECT_EQ(waitForFirst(windowClosed, servicesEnded, milliseconds(0)), FirstSignal::first) << "both fired";
}

}  // namespace
}  // namespace launcher
