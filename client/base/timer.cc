/*
 * Implements the timers on top of PostTask. BackoffTimer only works out delays and posts one task
 * at the current delay. OneShotTimer and RepeatingTimer wrap their closures in ConditionalCallback
 * with a shared cancelled flag that each destructor sets. Queued closures hold that flag and their
 * other state by shared_ptr or by value, never the timer itself.
 */
#include "client/base/timer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "client/base/say_then.h"

namespace orvo {

BackoffTimer::BackoffTimer(int64_t start_ms, int64_t limit_ms,
                           int64_t multiplier, TaskExecutor* executor)
    : start_ms_(start_ms),
      limit_ms_(limit_ms),
      multiplier_(multiplier),
      executor_(executor) {}

void BackoffTimer::Schedule(const Location& location,
                            std::function<void()> task) {
  // The line reaches the host's hook, which may raise: a retry it costs
  // would leave its caller waiting for ever.
  SayThen(ORVO_SAY(kFine, "Scheduling %s with delay %lld (ms)",
                   location.function(), static_cast<long long>(current_ms_)),
          [&] {
            PostTask(executor_, current_ms_ < 0 ? 0 : current_ms_, location,
                     std::move(task));
          });
}

void BackoffTimer::Backoff() {
  // The stopwatch is made on the first Backoff and reset at each step, so the next step can
  // measure how long it came after this one.
  if (!last_step_) last_step_ = std::make_unique<Stopwatch>(SteadyNow());
  // An idle timer (0 before any Backoff or after a Reset) goes straight to start_ms with no growth
  // and no timing.
  if (current_ms_ == 0) {
    current_ms_ = start_ms_;
    last_step_->Reset();
    return;
  }
  // Options come from the host: every step saturates instead of wrapping.
  int64_t increment;
  // A multiplier of 1 or less adds no growth, so each step adds only the 1 ms minimum: 200, then
  // 201, then 202.
  if (multiplier_ <= 1) {
    increment = 0;
  } else if (__builtin_mul_overflow(multiplier_ - 1, current_ms_,
                                    &increment)) {
    increment = current_ms_ > 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  if (increment < 0) increment = 0;

  // Quick steps get a fraction of the growth. With start 200 and multiplier 2, a step 100 ms after
  // reaching 400 divides the 400 increment by 10, giving 440. A step 600 ms later gets a divisor
  // of 1, raised to 2, so 220 is added.
  int64_t elapsed = MicrosSince(*last_step_) / 1000;
  if (elapsed <= 0) elapsed = 1;
  if (elapsed <= 999) {
    int64_t divisor = 1000 / elapsed;
    if (divisor < 2) divisor = 2;
    increment /= divisor;
  }
  int64_t step = increment > 0 ? increment : 1;
  int64_t next;
  // An overflowing sum, or one that reaches the limit, is pinned at limit_ms.
  if (__builtin_add_overflow(current_ms_, step, &next) || next >= limit_ms_) {
    next = limit_ms_;
  }
  current_ms_ = next;
  last_step_->Reset();
}

void BackoffTimer::BackoffAtMost(int64_t at_most_ms) {
  Backoff();
  // The cap is never below start_ms: with start 200, an at_most of 50 gives 200.
  current_ms_ = std::min(current_ms_, std::max(at_most_ms, start_ms_));
}

OneShotTimer::OneShotTimer(TaskExecutor* executor)
    : executor_(executor),
      scheduled_(std::make_shared<std::atomic<bool>>(false)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

OneShotTimer::~OneShotTimer() { cancelled_->store(true); }

void OneShotTimer::ScheduleOnce(int64_t delay_ms, const Location& location,
                                std::function<void()> callback) {
  // Only the first call while one is pending posts; the flag stays set until fire runs.
  if (scheduled_->exchange(true)) return;
  auto fire = [scheduled = scheduled_, callback = std::move(callback)] {
    // Cleared before the callback, so the callback itself can schedule the timer again.
    scheduled->store(false);
    callback();
  };
  PostTask(executor_, delay_ms, location,
           ConditionalCallback<decltype(fire)>(cancelled_, std::move(fire)));
}

namespace {

// A tick holds everything it needs by value and never the timer: the timer
// may be destroyed on another thread while a tick that already passed the
// cancelled flag is running.
void PostTick(TaskExecutor* executor,
              const std::shared_ptr<std::atomic<bool>>& cancelled,
              int64_t interval_ms, const Location& location,
              std::function<void()> callback) {
  auto tick = [executor, cancelled, interval_ms, location,
               callback = std::move(callback)] {
    // The next tick is posted on the executor here, not recursed into directly; it carries its own
    // copy of the callback.
    PostTick(executor, cancelled, interval_ms, location, callback);
    callback();
  };
  PostTask(executor, interval_ms, location,
           ConditionalCallback<decltype(tick)>(cancelled, std::move(tick)));
}

}  // namespace

RepeatingTimer::RepeatingTimer(TaskExecutor* executor)
    : executor_(executor),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

RepeatingTimer::~RepeatingTimer() { cancelled_->store(true); }

void RepeatingTimer::Start(int64_t interval_ms, const Location& location,
                           std::function<void()> callback) {
  PostTick(executor_, cancelled_, interval_ms, location, std::move(callback));
}

void RepeatingTimer::StartImmediately(int64_t interval_ms,
                                      const Location& location,
                                      std::function<void()> callback) {
  // The immediate call gets a copy of the callback, because the original is moved into the tick
  // chain on the next line.
  PostTask(executor_, 0, location,
           ConditionalCallback<std::function<void()>>(cancelled_, callback));
  PostTick(executor_, cancelled_, interval_ms, location, std::move(callback));
}

}  // namespace orvo
