// Tasks: cancellation reaches what the task awaits, wait() returns after the end.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include "common/async.hpp"

namespace tavix::common {
namespace {

TEST(Task, CancelEndsAnAwaitedSleepAndWaitReturns) {
  asio::io_context io;
  bool body_saw_cancel = false;
  bool waiter_done = false;
  auto sleep_body = [&]() -> Awaitable<void> {
    try {
      co_await sleep_for(3600);
    } catch (const boost::system::system_error& e) {
      body_saw_cancel = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  Task sleeper;
  auto wait_body = [&]() -> Awaitable<void> {
    co_await sleep_for(0);
    sleeper.cancel();
    co_await sleeper.wait();
    waiter_done = true;
  };
  sleeper = Task::spawn(io.get_executor(), sleep_body());
  Task::spawn(io.get_executor(), wait_body());
  io.run();
  EXPECT_TRUE(body_saw_cancel);
  EXPECT_TRUE(waiter_done);
  EXPECT_TRUE(sleeper.done());
  EXPECT_TRUE(is_cancellation(sleeper.error()));
}

// A cancellation that comes after the sleep's timer fired but before the sleeping coroutine
// resumed: the thread is held while both timers expire, so the canceller's handler (the earlier
// timer) runs while the sleep's completion is already queued and can no longer be aborted.
TEST(SleepFor, ACancellationAfterTheTimerFiredStillEndsTheSleepAsCancelled) {
  asio::io_context io;
  bool resumed_normally = false;
  auto body = [&]() -> Awaitable<void> {
    co_await sleep_for(0.02);
    resumed_normally = true;
  };
  Task sleeper = Task::spawn(io.get_executor(), body());
  io.poll();  // the sleep's timer is armed
  ASSERT_FALSE(sleeper.done());
  asio::steady_timer canceller(io, std::chrono::milliseconds(1));
  canceller.async_wait([&](boost::system::error_code) { sleeper.cancel(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // both timers expire together
  io.run();
  EXPECT_FALSE(resumed_normally);
  EXPECT_TRUE(is_cancellation(sleeper.error()));
}

TEST(SleepFor, WaitsBeyondTheTimerRangeSaturateInsteadOfEndingAtOnce) {
  for (double seconds : {9.3e9, 1e10, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(seconds);
    asio::io_context io;
    Task sleeper = Task::spawn(io.get_executor(), sleep_for(seconds));
    for (int i = 0; i < 5; ++i) io.poll();  // runs whatever is due now, never waits
    EXPECT_FALSE(sleeper.done());
    sleeper.cancel();
    io.run();
    EXPECT_TRUE(is_cancellation(sleeper.error()));
  }
}

TEST(Task, WaitRethrowsTheTaskError) {
  asio::io_context io;
  std::string seen;
  auto fail_body = []() -> Awaitable<void> {
    co_await sleep_for(0.001);
    throw std::runtime_error("boom");
  };
  auto failing = Task::spawn(io.get_executor(), fail_body());
  auto wait_body = [&]() -> Awaitable<void> {
    try {
      co_await failing.wait();
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
  };
  Task::spawn(io.get_executor(), wait_body());
  io.run();
  EXPECT_EQ(seen, "boom");
}

TEST(Task, CancellingTheWaiterLeavesTheTaskRunning) {
  asio::io_context io;
  bool long_done = false;
  auto long_body = [&]() -> Awaitable<void> {
    co_await sleep_for(0.05);
    long_done = true;
  };
  auto long_task = Task::spawn(io.get_executor(), long_body());
  bool waiter_cancelled = false;
  auto wait_body = [&]() -> Awaitable<void> {
    try {
      co_await long_task.wait();
    } catch (const boost::system::system_error&) {
      waiter_cancelled = true;
    }
  };
  auto waiter = Task::spawn(io.get_executor(), wait_body());
  auto cancel_body = [&]() -> Awaitable<void> {
    co_await sleep_for(0);
    waiter.cancel();
  };
  Task::spawn(io.get_executor(), cancel_body());
  io.run();
  EXPECT_TRUE(waiter_cancelled);
  EXPECT_TRUE(long_done);
}

}  // namespace
}  // namespace tavix::common
