// The runtime's own TaskExecutor: one worker thread that runs immediate
// closures in posting order and delayed ones when they fall due, waiting on a
// condition variable in between. An ExecutorThread owns and starts it, names
// the thread and stops it on destruction.
//
// Any thread may post; only the worker runs closures, always with the lock
// released, so a closure may post more work. Delays are measured on the
// process's steady clock.
#ifndef ORVO_CLIENT_BASE_THREAD_EXECUTOR_H_
#define ORVO_CLIENT_BASE_THREAD_EXECUTOR_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/location.h"
#include "client/base/task_executor.h"

namespace orvo {

class ExecutorThread;

template <typename T>
class RefCounted : public std::enable_shared_from_this<T> {
 public:
  virtual ~RefCounted() = default;
};

class ThreadExecutor : public RefCounted<ThreadExecutor>,
                       public TaskExecutor {
 public:
  ThreadExecutor(std::string name, Tracer* tracer);
  // Destroys the closures still queued without calling them.
  ~ThreadExecutor() override;

  // Takes the lock; never calls the closure. Refused (destroyed) after stop.
  void ScheduleWork(int64_t delay_ms, const Location& location,
                    std::function<void()> closure) override;

  const std::string& name() const { return name_; }

 private:
  friend class ExecutorThread;

  struct Delayed {
    std::function<void()> closure;
    int64_t due_nanos;
  };

  // The worker's body: runs passes until stopped with no immediate work.
  void Run();
  void RequestStop();
  void SetExitCallback(std::function<void()> callback);

  const std::string name_;
  std::condition_variable wake_;
  std::mutex lock_;
  std::function<void()> exit_callback_;
  bool stop_requested_ = false;
  std::deque<std::function<void()>> immediate_;
  std::vector<Delayed> delayed_;  // a min-heap on due_nanos
  // The record that runs this executor, cleared when it goes away so that a
  // detached worker does not reach a destroyed record.
  ExecutorThread* owner_ = nullptr;
};

// Owns a ThreadExecutor and its worker thread. Not copyable. Destroying it
// stops the worker: closures posted with no delay before the stop still run,
// delayed ones not yet due never do. Joins the worker, unless Detach was
// called or the destructor runs on the worker itself.
class ExecutorThread {
 public:
  // Starts the worker, named `name` (cut to the 15 characters the system
  // keeps), and returns once its thread id is known. `tracer` may be null.
  ExecutorThread(const std::string& name, Tracer* tracer);
  ~ExecutorThread();

  ExecutorThread(const ExecutorThread&) = delete;
  ExecutorThread& operator=(const ExecutorThread&) = delete;

  // The later stop detaches the worker instead of joining it.
  void Detach();
  // Runs once on the worker after its loop ends.
  void SetExitCallback(std::function<void()> callback);

  void Post(const Location& location, std::function<void()> closure);
  void PostDelayed(int64_t delay_ms, const Location& location,
                   std::function<void()> closure);

  std::shared_ptr<TaskExecutor> task_executor() const { return executor_; }
  const std::string& name() const { return executor_->name(); }
  // The kernel id of the worker thread.
  uint32_t thread_id() const { return thread_id_; }

  // The ExecutorThread whose worker is the calling thread, or null.
  static ExecutorThread* Current();
  static uint32_t CurrentThreadId();
  // The calling thread's executor name, or "NonOrvoThread".
  static std::string CurrentThreadName();
  static int32_t LiveThreadCount();

 private:
  void Stop();

  std::shared_ptr<ThreadExecutor> executor_;
  std::thread thread_;
  uint32_t thread_id_ = 0;
  std::mutex lock_;
  bool detach_requested_ = false;
  bool stopping_ = false;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_THREAD_EXECUTOR_H_
