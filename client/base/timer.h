// Timers that post their callbacks through a TaskExecutor, and the backoff
// timer that spaces out the push client's retries. None takes a lock: a timer
// is used from the thread that schedules it and from the executor's thread.
// The executor is borrowed and must outlive the timer. Destroying a timer
// silences every task it queued, through a flag those tasks share.
#ifndef ORVO_CLIENT_BASE_TIMER_H_
#define ORVO_CLIENT_BASE_TIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"

namespace orvo {

// Growing delays: start_ms after a reset, then multiplied by `multiplier` per
// step taken a second or more after the previous one (a fraction of that
// growth for quicker steps, and at least 1 ms), never above limit_ms. Used
// from one thread at a time.
class BackoffTimer {
 public:
  BackoffTimer(int64_t start_ms, int64_t limit_ms, int64_t multiplier,
               TaskExecutor* executor);

  BackoffTimer(const BackoffTimer&) = delete;
  BackoffTimer& operator=(const BackoffTimer&) = delete;

  // Posts `task` after the current delay (0 before the first Backoff; a
  // negative delay is posted as 0).
  void Schedule(const Location& location, std::function<void()> task);
  void Backoff();
  // As Backoff, but no longer than `at_most_ms`: a delay already past it
  // comes down to it, and none goes below start_ms. A Backoff after it
  // grows from there.
  void BackoffAtMost(int64_t at_most_ms);
  // Back to idle: the next Backoff gives start_ms again.
  void Reset() { current_ms_ = 0; }

  int64_t current_ms() const { return current_ms_; }
  int64_t start_ms() const { return start_ms_; }
  int64_t limit_ms() const { return limit_ms_; }

 private:
  const int64_t start_ms_;
  const int64_t limit_ms_;
  const int64_t multiplier_;
  TaskExecutor* const executor_;
  int64_t current_ms_ = 0;
  std::unique_ptr<Stopwatch> last_step_;
};

// Runs a callback once after a delay; a second ScheduleOnce while one is
// pending is dropped. The callback may schedule the timer again.
class OneShotTimer {
 public:
  explicit OneShotTimer(TaskExecutor* executor);
  ~OneShotTimer();

  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void ScheduleOnce(int64_t delay_ms, const Location& location,
                    std::function<void()> callback);

 private:
  TaskExecutor* const executor_;
  std::shared_ptr<std::atomic<bool>> scheduled_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Runs a callback every interval_ms for as long as the timer lives. Each tick
// posts the next before calling the callback, so the callback's own time is
// not subtracted from the interval.
class RepeatingTimer {
 public:
  explicit RepeatingTimer(TaskExecutor* executor);
  ~RepeatingTimer();

  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // First tick after interval_ms.
  void Start(int64_t interval_ms, const Location& location,
             std::function<void()> callback);
  // One call at once, then as Start.
  void StartImmediately(int64_t interval_ms, const Location& location,
                        std::function<void()> callback);

 private:
  TaskExecutor* const executor_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_TIMER_H_
