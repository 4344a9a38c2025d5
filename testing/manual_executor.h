// A TaskExecutor that runs nothing by itself: it records every ScheduleWork
// and runs the tasks that are due on the process clock (a FakeClock in tests)
// when the test asks. Tasks run in due order, equal due times in posting
// order. Not thread-safe.
#ifndef ORVO_TESTING_MANUAL_EXECUTOR_H_
#define ORVO_TESTING_MANUAL_EXECUTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "testing/fake_clock.h"

namespace orvo {
namespace testing {

class ManualExecutor : public TaskExecutor {
 public:
  // One ScheduleWork call, as it came.
  struct Scheduled {
    int64_t delay_ms;
    Location location;
  };

  explicit ManualExecutor(Tracer* tracer = nullptr) : TaskExecutor(tracer) {}

  void ScheduleWork(int64_t delay_ms, const Location& location,
                    std::function<void()> closure) override {
    // A host that raises here has taken nothing.
    if (std::function<void()> hook = std::move(inside_next_schedule_)) {
      inside_next_schedule_ = nullptr;
      hook();
    }
    history_.push_back({delay_ms, location});
    // Saturates: a delay past the clock's range is due never (or at once).
    int64_t due = 0;
    if (__builtin_mul_overflow(delay_ms, int64_t{1000000}, &due) ||
        __builtin_add_overflow(SteadyNow().nanos(), due, &due)) {
      due = delay_ms < 0 ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
    }
    pending_.push_back({due, next_seq_++, std::move(closure)});
  }

  // Runs `hook` from inside the next ScheduleWork, once, before the task is
  // taken, as a host's executor that calls back in, or raises, there.
  void InsideNextScheduleWork(std::function<void()> hook) {
    inside_next_schedule_ = std::move(hook);
  }

  // Every ScheduleWork so far, oldest first.
  const std::vector<Scheduled>& history() const { return history_; }
  std::vector<int64_t> delays() const {
    std::vector<int64_t> out;
    for (const Scheduled& s : history_) out.push_back(s.delay_ms);
    return out;
  }
  size_t pending() const { return pending_.size(); }
  // Milliseconds, rounded up, until the earliest pending task is due (0 when
  // it is due now); -1 when none is pending.
  int64_t NextDueMillis() const {
    const size_t next = Earliest();
    if (next == pending_.size()) return -1;
    const int64_t wait = pending_[next].due_nanos - SteadyNow().nanos();
    return wait <= 0 ? 0 : (wait + 999999) / 1000000;
  }

  // Runs the tasks due now, including those they post that are due too.
  // Returns how many ran; stops after `max_tasks` to survive a task that
  // re-posts itself with no delay.
  size_t RunDue(size_t max_tasks = 100000) {
    size_t ran = 0;
    while (ran < max_tasks) {
      size_t next = Earliest();
      if (next == pending_.size() ||
          pending_[next].due_nanos > SteadyNow().nanos()) {
        break;
      }
      RunAt(next);
      ++ran;
    }
    return ran;
  }

  // Advances `clock` by `millis`, stopping at each task's due time on the way
  // to run it, so that tasks see the time they were due at.
  size_t AdvanceAndRun(FakeClock& clock, int64_t millis) {
    int64_t end = SteadyNow().nanos() + millis * 1000000;
    size_t ran = RunDue();
    for (;;) {
      size_t next = Earliest();
      if (next == pending_.size() || pending_[next].due_nanos > end) break;
      int64_t wait = pending_[next].due_nanos - SteadyNow().nanos();
      if (wait > 0) clock.AdvanceNanos(wait);
      ran += RunDue();
    }
    int64_t rest = end - SteadyNow().nanos();
    if (rest > 0) clock.AdvanceNanos(rest);
    return ran;
  }

  // Destroys every pending task without running it.
  void DropPending() { pending_.clear(); }

 private:
  struct Task {
    int64_t due_nanos;
    uint64_t seq;
    std::function<void()> closure;
  };

  size_t Earliest() const {
    size_t best = pending_.size();
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (best == pending_.size() ||
          pending_[i].due_nanos < pending_[best].due_nanos ||
          (pending_[i].due_nanos == pending_[best].due_nanos &&
           pending_[i].seq < pending_[best].seq)) {
        best = i;
      }
    }
    return best;
  }

  void RunAt(size_t i) {
    std::function<void()> closure = std::move(pending_[i].closure);
    pending_.erase(pending_.begin() + i);
    closure();
  }

  std::function<void()> inside_next_schedule_;
  std::vector<Scheduled> history_;
  std::vector<Task> pending_;
  uint64_t next_seq_ = 0;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_MANUAL_EXECUTOR_H_
