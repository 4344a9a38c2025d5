// The host's scheduler and the wrappers every posted task goes through.
//
// The library never hands a caller's closure to ScheduleWork directly: PostTask
// wraps it in RunTask, which ties it to the executor's shared State (a task
// that fires after the executor stopped does nothing), counts it, marks the
// executor busy while it runs, and traces it when the executor has a tracer.
// Components hold a plain TaskExecutor pointer and never own it; the State
// outlives the executor in every task still queued.
#ifndef ORVO_CLIENT_BASE_TASK_EXECUTOR_H_
#define ORVO_CLIENT_BASE_TASK_EXECUTOR_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "client/base/function_invoker.h"
#include "client/base/location.h"
#include "client/base/say_then.h"
#include "client/base/tracing.h"

namespace orvo {

// This abstract class implements a basic executor that supports tracing of
// posted and executed tasks.  Clients should subclass this and implement
// ScheduleWork() at least.
class TaskExecutor {
 public:
  // Shared by the executor and every task posted to it.
  struct State {
    // Once true, RunTask skips every task of this executor.
    std::atomic<bool> stopped{false};
    // True while a task runs through RunTask.
    std::atomic<bool> in_task{false};
    // Tasks RunTask has started; never decreases.
    std::atomic<int64_t> task_count{0};
  };

  // `tracer` may be null; when set, it must outlive every task posted here.
  explicit TaskExecutor(Tracer* tracer = nullptr);
  virtual ~TaskExecutor();

  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Schedules the provided closure to be run reasonably soon: once, no sooner
  // than `delay_ms` from now (0 = as soon as possible), on the executor's own
  // thread or threads. May be called from any thread. `location` is for
  // diagnostics only. An executor that no longer runs tasks may drop it.
  virtual void ScheduleWork(int64_t delay_ms, const Location& location,
                            std::function<void()> closure) = 0;

  // Reserved; nothing calls it.
  virtual void OptionalHook() {}

  Tracer* tracer() const { return tracer_; }
  void set_tracer(Tracer* tracer) { tracer_ = tracer; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  Tracer* tracer_;
  std::shared_ptr<State> state_;
};

// A callable that a shared flag can silence. Every copy shares the flag, so
// the owner of one copy can silence all the copies still queued.
template <typename F>
class ConditionalCallback {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  explicit ConditionalCallback(F callable)
      : ConditionalCallback(std::make_shared<std::atomic<bool>>(false),
                            std::move(callable)) {}
  ConditionalCallback(Flag cancelled, F callable)
      : cancelled_(std::move(cancelled)), callable_(std::move(callable)) {}

  void operator()() {
    if (!cancelled_->load()) callable_();
  }

  void Cancel() { cancelled_->store(true); }
  const Flag& cancelled() const { return cancelled_; }

 private:
  Flag cancelled_;
  F callable_;
};

// Runs `callback` unless the executor was stopped: counts it, marks the
// executor busy for its duration and traces it. `callback` is destroyed when
// RunTask returns, whether or not it ran.
template <typename Callback>
void RunTask(const std::shared_ptr<TaskExecutor::State>& state,
             const Location& location, Callback callback, Tracer* tracer) {
  if (state->stopped.load()) return;
  // The span's begin and end reach the host's recorder and log hook, and the
  // task may unwind too (native exceptions): the task runs whatever the
  // begin did, the span ends whatever the task did, outside any destructor,
  // and the first error is raised again once all is done.
  std::exception_ptr error;
  TraceHandle span;
  if (tracer != nullptr) {
    Keep([&] { span = tracer->StartTrace(location, "RunTask", {}); }, &error);
  }
  state->task_count.fetch_add(1);
  state->in_task.store(true);
  Keep(callback, &error);
  state->in_task.store(false);
  Keep([&] { EndTrace(&span); }, &error);
  if (error) std::rethrow_exception(error);
}

// Posts `callback` through RunTask. The task holds the executor's State, so
// it stays valid after the executor is gone. Allocates the task; takes no
// lock of its own.
template <typename Callback>
void PostTask(TaskExecutor* executor, int64_t delay_ms,
              const Location& location, Callback callback) {
  using Run = void (*)(const std::shared_ptr<TaskExecutor::State>&,
                       const Location&, Callback, Tracer*);
  Function<void()> task(MakeFunctionInvoker<void()>(
      static_cast<Run>(&RunTask<Callback>), executor->state(), location,
      std::move(callback), executor->tracer()));
  executor->ScheduleWork(delay_ms, location, task);
}

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_TASK_EXECUTOR_H_
