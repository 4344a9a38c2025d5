#include "client/base/thread_executor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <utility>

#include "client/base/clock.h"
#include "client/base/tracing.h"

namespace orvo {
namespace {

std::atomic<int32_t> g_live_threads{0};
// The executor whose worker is the current thread.
thread_local ThreadExecutor* g_current_executor = nullptr;

// Orders the delayed heap with the earliest due time on top.
struct LaterDue {
  template <typename Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    return a.due_nanos > b.due_nanos;
  }
};

// The kernel keeps 15 characters of a thread's name and refuses longer ones.
void NameCurrentThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Bounds one condition-variable wait, so that a far deadline cannot overflow
// the library's time arithmetic; the loop re-checks after each wake-up.
constexpr int64_t kLongestWaitNanos = int64_t{3600} * 1000000000;

}  // namespace

ThreadExecutor::ThreadExecutor(std::string name, Tracer* tracer)
    : TaskExecutor(tracer), name_(std::move(name)) {}

ThreadExecutor::~ThreadExecutor() = default;

void ThreadExecutor::ScheduleWork(int64_t delay_ms, const Location& location,
                                  std::function<void()> closure) {
  // Signalled under the lock: once it is released the worker may run a
  // closure that destroys this executor, and the poster must not touch it
  // after that.
  std::lock_guard<std::mutex> hold(lock_);
  if (!stop_requested_) {
    if (delay_ms != 0) {
      int64_t now = SteadyNow().nanos();
      int64_t delay_nanos;
      int64_t due;
      if (__builtin_mul_overflow(delay_ms, int64_t{1000000}, &delay_nanos) ||
          __builtin_add_overflow(now, delay_nanos, &due)) {
        due = delay_ms > 0 ? std::numeric_limits<int64_t>::max()
                           : std::numeric_limits<int64_t>::min();
      }
      delayed_.push_back({std::move(closure), due});
      std::push_heap(delayed_.begin(), delayed_.end(), LaterDue());
    } else {
      immediate_.push_back(std::move(closure));
    }
  }
  wake_.notify_one();
}

void ThreadExecutor::RequestStop() {
  std::lock_guard<std::mutex> hold(lock_);
  stop_requested_ = true;
  wake_.notify_one();
}

void ThreadExecutor::SetExitCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> hold(lock_);
  exit_callback_ = std::move(callback);
}

void ThreadExecutor::Run() {
  std::function<void()> exit_callback;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      size_t known = delayed_.size();
      while (!stop_requested_ && immediate_.empty() &&
             delayed_.size() <= known) {
        if (delayed_.empty()) {
          wake_.wait(hold);
          continue;
        }
        // Compared before subtracting: a due time clamped to the int64
        // minimum minus now would overflow.
        int64_t due = delayed_.front().due_nanos;
        int64_t now = SteadyNow().nanos();
        if (due <= now) break;
        int64_t remaining;
        if (__builtin_sub_overflow(due, now, &remaining)) {
          remaining = kLongestWaitNanos;
        }
        wake_.wait_for(hold, std::chrono::nanoseconds(
                                 std::min(remaining, kLongestWaitNanos)));
      }
    }
    for (;;) {
      std::deque<std::function<void()>> immediate;
      std::vector<Delayed> delayed;
      {
        std::lock_guard<std::mutex> hold(lock_);
        immediate.swap(immediate_);
        delayed.swap(delayed_);
      }
      for (std::function<void()>& closure : immediate) {
        closure();
        closure = nullptr;
      }
      bool ran_delayed = false;
      while (!delayed.empty() &&
             SteadyNow().nanos() >= delayed.front().due_nanos) {
        std::pop_heap(delayed.begin(), delayed.end(), LaterDue());
        std::function<void()> closure = std::move(delayed.back().closure);
        delayed.pop_back();
        closure();
        ran_delayed = true;
      }
      std::lock_guard<std::mutex> hold(lock_);
      for (Delayed& entry : delayed) {
        delayed_.push_back(std::move(entry));
        std::push_heap(delayed_.begin(), delayed_.end(), LaterDue());
      }
      if (!ran_delayed && immediate_.empty()) break;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_requested_ && immediate_.empty()) {
      exit_callback = std::move(exit_callback_);
      break;
    }
  }
  if (exit_callback) exit_callback();
}

ExecutorThread::ExecutorThread(const std::string& name, Tracer* tracer)
    : executor_(std::make_shared<ThreadExecutor>(name, tracer)) {
  executor_->owner_ = this;
  std::promise<uint32_t> started;
  std::future<uint32_t> thread_id = started.get_future();
  thread_ = std::thread([executor = executor_,
                         started = std::move(started)]() mutable {
    g_current_executor = executor.get();
    NameCurrentThread(executor->name());
    // Published before anything else runs, so thread_id() is valid as soon
    // as the constructor returns.
    started.set_value(orvo::CurrentThreadId());
    if (executor->tracer() != nullptr) {
      executor->tracer()->RecordCurrentThread(executor->name());
    }
    executor->Run();
    g_current_executor = nullptr;
  });
  thread_id_ = thread_id.get();
  g_live_threads.fetch_add(1);
}

ExecutorThread::~ExecutorThread() { Stop(); }

void ExecutorThread::Stop() {
  bool detach;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return;
    stopping_ = true;
    detach = detach_requested_;
  }
  // Joining from the worker itself would deadlock (the standard library
  // aborts the process instead), so a worker that destroys its own
  // ExecutorThread detaches.
  if (detach || std::this_thread::get_id() == thread_.get_id()) {
    {
      std::lock_guard<std::mutex> hold(executor_->lock_);
      executor_->owner_ = nullptr;
    }
    thread_.detach();
    executor_->RequestStop();
  } else {
    executor_->RequestStop();
    thread_.join();
    executor_->owner_ = nullptr;
  }
  g_live_threads.fetch_sub(1);
}

void ExecutorThread::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  detach_requested_ = true;
}

void ExecutorThread::SetExitCallback(std::function<void()> callback) {
  executor_->SetExitCallback(std::move(callback));
}

void ExecutorThread::Post(const Location& location,
                          std::function<void()> closure) {
  PostTask(executor_.get(), 0, location, std::move(closure));
}

void ExecutorThread::PostDelayed(int64_t delay_ms, const Location& location,
                                 std::function<void()> closure) {
  PostTask(executor_.get(), delay_ms, location, std::move(closure));
}

ExecutorThread* ExecutorThread::Current() {
  ThreadExecutor* executor = g_current_executor;
  if (executor == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(executor->lock_);
  return executor->owner_;
}

uint32_t ExecutorThread::CurrentThreadId() { return orvo::CurrentThreadId(); }

std::string ExecutorThread::CurrentThreadName() {
  ThreadExecutor* executor = g_current_executor;
  return executor ? executor->name() : "NonOrvoThread";
}

int32_t ExecutorThread::LiveThreadCount() { return g_live_threads.load(); }

}  // namespace orvo
