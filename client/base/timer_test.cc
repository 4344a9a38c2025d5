#include "client/base/timer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "client/base/thread_executor.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/fake_clock.h"
#include "testing/host_doors.h"
#include "testing/manual_executor.h"

namespace orvo {
namespace {

using testing::FakeClock;
using testing::ManualExecutor;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The backoff timer's line is on in every test here: a site keeps the level
// it was built with, whichever test reaches it first.
class BackoffTimerTest : public ::testing::Test {
 protected:
  BackoffTimerTest() {
    Instrumentation::AddLevelPattern("timer", LogLevel::kFine);
  }

  testing::ScopedCapturingInstrumentation instrumentation_;
};

TEST_F(BackoffTimerTest, Sequences) {
  // Milliseconds before a Backoff, the delay it gives, and for a
  // BackoffAtMost the most it may give.
  struct Step {
    int64_t wait, delay, at_most = -1;
  };
  struct Case {
    int64_t start, limit, multiplier;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {200, 3600000, 2, {{0, 200}, {5000, 400}, {100, 440}, {600, 660}}},
      {200, 3600000, 2, {{0, 200}, {0, 201}, {1000, 402}, {334, 603}}},
      {200, 300, 2, {{0, 200}, {5000, 300}, {5000, 300}}},
      {200, 3600000, 1, {{0, 200}, {5000, 201}, {5000, 202}}},
      {200, 3600000, 0, {{0, 200}, {5000, 201}, {0, 202}}},
      {200, 3600000, -4, {{0, 200}, {5000, 201}, {5000, 202}}},
      // Saturates at the limit instead of wrapping around.
      {int64_t{1} << 62, kMax, 1000, {{0, int64_t{1} << 62}, {5000, kMax},
                                      {5000, kMax}}},
      {kMax - 1, kMax, 2, {{0, kMax - 1}, {5000, kMax}}},
      // Growing as before up to the most, then staying there.
      {200, 3600000, 2,
       {{0, 200, 700}, {5000, 400, 700}, {5000, 700, 700}, {5000, 700, 700},
        {5000, 1400}}},
      {200, 3600000, 2, {{0, 200, 700}, {100, 220, 700}, {600, 330, 700}}},
      // A longer delay comes down to the cap, however soon the step, and a
      // Backoff after it grows from there; never below the start.
      {200, 3600000, 2,
       {{0, 200}, {5000, 400}, {5000, 300, 300}, {5000, 600}}},
      {200, 3600000, 2,
       {{0, 200}, {5000, 400}, {5000, 800}, {100, 300, 300}, {100, 330}}},
      {200, 3600000, 2,
       {{0, 200}, {5000, 400}, {5000, 200, 50}, {5000, 400}}},
      {200, 3600000, 2, {{0, 200, 50}, {5000, 200, 50}, {5000, 400}}},
      {200, 300, 2, {{0, 200, 1000}, {5000, 300, 1000}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    BackoffTimer timer(c.start, c.limit, c.multiplier, nullptr);
    std::vector<int64_t> got, want;
    for (const Step& step : c.steps) {
      clock.AdvanceMillis(step.wait);
      if (step.at_most < 0) {
        timer.Backoff();
      } else {
        timer.BackoffAtMost(step.at_most);
      }
      got.push_back(timer.current_ms());
      want.push_back(step.delay);
    }
    EXPECT_EQ(got, want) << c.start << " " << c.limit << " " << c.multiplier;
  }
}

TEST_F(BackoffTimerTest, ScheduleUsesCurrentDelayAndResetStartsOver) {
  FakeClock clock;
  ManualExecutor executor;
  BackoffTimer timer(200, 3600000, 2, &executor);
  int runs = 0;
  timer.Schedule(ORVO_HERE, [&] { ++runs; });  // before any Backoff: 0
  timer.Backoff();
  clock.AdvanceMillis(100);
  timer.Backoff();
  timer.Schedule(ORVO_HERE, [&] { ++runs; });
  timer.Reset();
  clock.AdvanceMillis(10);  // long enough that a non-reset step would grow
  timer.Backoff();
  timer.Schedule(ORVO_HERE, [&] { ++runs; });
  EXPECT_EQ(executor.delays(), (std::vector<int64_t>{0, 220, 200}));
  executor.AdvanceAndRun(clock, 220);
  EXPECT_EQ(runs, 3);

  BackoffTimer negative(-50, 100, 2, &executor);
  negative.Backoff();
  negative.Schedule(ORVO_HERE, [] {});
  EXPECT_EQ(executor.delays().back(), 0);
}

// A native host's log hook may raise on the line that goes with a retry:
// the retry is posted all the same, and the error comes back once it is.
TEST_F(BackoffTimerTest, ATaskIsPostedWhateverItsLineDoes) {
  FakeClock clock;
  ManualExecutor executor;
  auto door = std::make_shared<testing::LineDoor>(
      testing::RaiseInside("Scheduling TestBody with delay 200 (ms)"));
  Instrumentation::Initialize(door);
  BackoffTimer timer(200, 3600000, 2, &executor);
  timer.Backoff();
  int runs = 0;
  EXPECT_THROW(timer.Schedule(ORVO_HERE, [&] { ++runs; }),
               testing::HostError);
  EXPECT_EQ(executor.delays(), (std::vector<int64_t>{200}));
  executor.AdvanceAndRun(clock, 200);
  EXPECT_EQ(runs, 1);
}

TEST(OneShotTimerTest, SecondScheduleWhilePendingIsDropped) {
  FakeClock clock;
  ManualExecutor executor;
  OneShotTimer timer(&executor);
  std::vector<int> calls;
  timer.ScheduleOnce(100, ORVO_HERE, [&] {
    calls.push_back(1);
    // Idle again before the callback runs: it may schedule the timer again.
    timer.ScheduleOnce(50, ORVO_HERE, [&] { calls.push_back(3); });
  });
  timer.ScheduleOnce(10, ORVO_HERE, [&] { calls.push_back(2); });
  EXPECT_EQ(executor.pending(), 1u);
  executor.AdvanceAndRun(clock, 200);
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(OneShotTimerTest, DestroyedTimerSilencesItsTask) {
  FakeClock clock;
  ManualExecutor executor;
  int calls = 0;
  auto timer = std::make_unique<OneShotTimer>(&executor);
  timer->ScheduleOnce(10, ORVO_HERE, [&] { ++calls; });
  timer.reset();
  executor.AdvanceAndRun(clock, 20);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(executor.pending(), 0u);
}

TEST(RepeatingTimerTest, TicksAtFixedIntervalUntilDestroyed) {
  FakeClock clock;
  ManualExecutor executor;
  std::vector<int64_t> at;
  Stopwatch start = SteadyNow();
  auto timer = std::make_unique<RepeatingTimer>(&executor);
  timer->StartImmediately(100, ORVO_HERE,
                          [&] { at.push_back(MillisSince(start)); });
  executor.AdvanceAndRun(clock, 350);
  EXPECT_EQ(at, (std::vector<int64_t>{0, 100, 200, 300}));

  timer.reset();
  executor.AdvanceAndRun(clock, 1000);
  EXPECT_EQ(at.size(), 4u);
  EXPECT_EQ(executor.pending(), 0u);

  RepeatingTimer later(&executor);
  int ticks = 0;
  later.Start(100, ORVO_HERE, [&] { ++ticks; });
  executor.AdvanceAndRun(clock, 99);
  EXPECT_EQ(ticks, 0);
  executor.AdvanceAndRun(clock, 1);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(executor.pending(), 1u);  // the next tick went out first
}

// A tick already past the cancelled flag when another thread destroys the
// timer must not read the timer. Ticks with no interval run back to back, so
// one is in flight whenever the timer goes; the relaxed wait orders none of
// them before the destruction, which lets the race detector see each one.
TEST(RepeatingTimerTest, DestroyedWhileATickRunsOnTheExecutor) {
  ExecutorThread thread("ticks", nullptr);
  for (int round = 0; round < 20; ++round) {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto timer =
        std::make_unique<RepeatingTimer>(thread.task_executor().get());
    timer->Start(0, ORVO_HERE, [ticks] { ticks->fetch_add(1); });
    while (ticks->load(std::memory_order_relaxed) < 100) {
      std::this_thread::yield();
    }
    timer.reset();
  }
}

}  // namespace
}  // namespace orvo
