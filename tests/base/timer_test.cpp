/*
 * Runs timers against the real steady clock, with a promise or a cancelled context carrying word
 * from the callback to the test. Durations of an hour or more belong to callbacks that must not
 * run during the test, those of milliseconds to callbacks the test waits for.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <future>

#include "base/context.h"

namespace brisvane {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceAfterItsDuration) {
  std::promise<void> fired;
  const auto start = std::chrono::steady_clock::now();
  Timer timer(10ms, [&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  EXPECT_FALSE(timer.Stop()) << "a fired timer is no longer armed";
}

TEST(Timer, StopKeepsTheCallbackFromRunning) {
  int calls = 0;
  {
    Timer timer(1h, [&] { ++calls; });
    EXPECT_TRUE(timer.Stop());
    EXPECT_FALSE(timer.Stop());
  }
  EXPECT_EQ(calls, 0);
}

TEST(Timer, ResetMovesTheDueTimeAndRearmsAFiredTimer) {
  const Context first = Context::Background().WithCancel();
  Timer timer(1h, [&] { first.Cancel(); });
  // Reset tells whether the timer was still armed: true here, false once it has fired, and true
  // again after that Reset has armed it anew.
  EXPECT_TRUE(timer.Reset(1ms));
  EXPECT_FALSE(Sleep(first, 1h)) << "the earlier due time replaced the later one";

  EXPECT_FALSE(timer.Reset(1h)) << "it had fired";
  EXPECT_TRUE(timer.Reset(2h));
  EXPECT_TRUE(timer.Stop());
}

TEST(Timer, CallbacksRunEveryTimeItIsRearmed) {
  std::promise<void> firstCall;
  std::promise<void> secondCall;
  int calls = 0;
  // A promise can be fulfilled only once, so the counter picks one for each run: calls becomes 1
  // and fulfils firstCall, then 2 and fulfils secondCall. Waiting on the futures also makes the
  // read of calls below come after both writes.
  Timer timer(1ms, [&] { (++calls == 1 ? firstCall : secondCall).set_value(); });
  firstCall.get_future().wait();
  timer.Reset(1ms);
  secondCall.get_future().wait();
  EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace brisvane
