#include "client/base/thread_executor.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/tracing.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"

namespace orvo {
namespace {

// Collects what closures report, from the worker, for the test thread.
class Trail {
 public:
  std::function<void()> Mark(std::string what) {
    return [this, what] { Add(what); };
  }
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    items_.push_back(what);
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> hold(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

TEST(ThreadExecutorTest, ImmediatesInOrderAndBeforeDueDelayed) {
  Trail trail;
  std::promise<void> done;
  {
    ExecutorThread thread("order", nullptr);
    // Posted from the worker, so that one pass finds them all queued, with
    // "late" due by the time the pass starts.
    thread.Post(ORVO_HERE, [&] {
      thread.PostDelayed(1, ORVO_HERE, trail.Mark("late"));
      thread.Post(ORVO_HERE, trail.Mark("first"));
      thread.Post(ORVO_HERE, [&] {
        trail.Add("second");
        // Posted from a closure: picked up by the next pass.
        thread.Post(ORVO_HERE, trail.Mark("from closure"));
      });
      thread.PostDelayed(30, ORVO_HERE, [&] { done.set_value(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    done.get_future().wait();
  }
  EXPECT_EQ(trail.items(), (std::vector<std::string>{"first", "second", "late",
                                                     "from closure"}));
}

TEST(ThreadExecutorTest, DelayedRunInDueOrder) {
  Trail trail;
  std::promise<void> done;
  ExecutorThread thread("due", nullptr);
  thread.PostDelayed(50, ORVO_HERE, [&] {
    trail.Add("50");
    done.set_value();
  });
  thread.PostDelayed(10, ORVO_HERE, trail.Mark("10"));
  thread.PostDelayed(-5, ORVO_HERE, trail.Mark("-5"));
  done.get_future().wait();
  EXPECT_EQ(trail.items(), (std::vector<std::string>{"-5", "10", "50"}));
}

// Posted from a closure, so the worker's next wait already knows the entry
// and must work out how long to sleep for a due time at the int64 limit.
TEST(ThreadExecutorTest, DelayFarInThePastRunsAtOnce) {
  for (int64_t delay_ms : {std::numeric_limits<int64_t>::min(),
                           int64_t{-9300000000000}, int64_t{-1}}) {
    std::promise<void> ran;
    ExecutorThread thread("past", nullptr);
    thread.Post(ORVO_HERE, [&] {
      thread.PostDelayed(delay_ms, ORVO_HERE, [&] { ran.set_value(); });
    });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready)
        << delay_ms;
  }
}

TEST(ThreadExecutorTest, StopRunsImmediatesAndDropsFarDelayed) {
  std::atomic<bool> far_ran{false};
  std::atomic<int> immediate_runs{0};
  std::promise<void> exited;
  std::shared_ptr<TaskExecutor> executor;
  {
    ExecutorThread thread("stop", nullptr);
    executor = thread.task_executor();
    thread.SetExitCallback([&] { exited.set_value(); });
    thread.PostDelayed(3600 * 1000, ORVO_HERE, [&] { far_ran = true; });
    // Delays from the host saturate instead of wrapping around.
    thread.PostDelayed(std::numeric_limits<int64_t>::max(), ORVO_HERE,
                       [&] { far_ran = true; });
    thread.PostDelayed(std::numeric_limits<int64_t>::min(), ORVO_HERE,
                       [&] { ++immediate_runs; });
    for (int i = 0; i < 100; ++i) {
      thread.Post(ORVO_HERE, [&] { ++immediate_runs; });
    }
  }  // must not wait an hour
  EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  EXPECT_EQ(immediate_runs.load(), 101);
  EXPECT_FALSE(far_ran.load());
  // Posting to a stopped executor is accepted and does nothing.
  PostTask(executor.get(), 0, ORVO_HERE, [&] { far_ran = true; });
  executor.reset();
  EXPECT_FALSE(far_ran.load());
}

TEST(ThreadExecutorTest, ThreadIdentity) {
  int32_t live_before = ExecutorThread::LiveThreadCount();
  EXPECT_EQ(ExecutorThread::CurrentThreadName(), "NonOrvoThread");
  EXPECT_EQ(ExecutorThread::Current(), nullptr);
  {
    ExecutorThread thread("orvo-identity-worker", nullptr);
    EXPECT_EQ(ExecutorThread::LiveThreadCount(), live_before + 1);
    EXPECT_NE(thread.thread_id(), 0u);  // valid as soon as it is built
    EXPECT_NE(thread.thread_id(), ExecutorThread::CurrentThreadId());
    EXPECT_EQ(thread.name(), "orvo-identity-worker");

    std::promise<std::vector<std::string>> seen;
    thread.Post(ORVO_HERE, [&] {
      char kernel_name[64] = {};
      pthread_getname_np(pthread_self(), kernel_name, sizeof(kernel_name));
      seen.set_value({ExecutorThread::CurrentThreadName(), kernel_name,
                      std::to_string(ExecutorThread::CurrentThreadId()),
                      ExecutorThread::Current() == &thread ? "current" : "?"});
    });
    EXPECT_EQ(seen.get_future().get(),
              (std::vector<std::string>{"orvo-identity-worker",
                                        "orvo-identity-w",
                                        std::to_string(thread.thread_id()),
                                        "current"}));
  }
  EXPECT_EQ(ExecutorThread::LiveThreadCount(), live_before);
}

TEST(ThreadExecutorTest, WorkerIsRecordedAndTasksTracedWithATracer) {
  auto provider = testing::CapturingInstrumentationProvider::Install();
  Tracer tracer(provider);
  tracer.EnableTraceEvents();
  uint32_t worker_id;
  {
    ExecutorThread thread("traced", &tracer);
    worker_id = thread.thread_id();
    std::promise<void> ran;
    thread.Post(ORVO_HERE, [&] { ran.set_value(); });
    ran.get_future().wait();
  }
  std::vector<std::string> events;
  for (const TraceEvent& event : provider->trace_events()) {
    events.push_back(TraceEvent::Type_Name(event.type()) + " " + event.name());
    if (event.type() == TraceEvent::BEGIN) {
      EXPECT_EQ(event.thread_id(), worker_id);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"THREAD_NAME Orvo",
                                              "THREAD_NAME traced",
                                              "BEGIN RunTask", "END "}));
  Instrumentation::Initialize(nullptr);
}

TEST(ThreadExecutorTest, DestroyedOnItsOwnWorkerDetaches) {
  std::promise<void> exited;
  auto thread = std::make_unique<ExecutorThread>("self", nullptr);
  ExecutorThread* raw = thread.get();
  raw->SetExitCallback([&] { exited.set_value(); });
  std::atomic<bool> after{false};
  raw->Post(ORVO_HERE, [&thread, &after] {
    thread.reset();  // joining here would end the process
    after = true;
  });
  exited.get_future().wait();
  EXPECT_TRUE(after.load());
  EXPECT_EQ(thread, nullptr);
}

// The poster may still be inside Post when the worker, woken by its own pass
// rather than by the poster's signal, destroys the executor. Several threads
// at once make that interleaving common.
TEST(ThreadExecutorTest, PosterOutlivedByASelfDestroyingWorker) {
  std::vector<std::thread> posters;
  for (int p = 0; p < 8; ++p) {
    posters.emplace_back([] {
      for (int round = 0; round < 40; ++round) {
        std::promise<void> exited;
        auto thread = std::make_unique<ExecutorThread>("self", nullptr);
        thread->SetExitCallback([&] { exited.set_value(); });
        thread->Post(ORVO_HERE, [&thread] { thread.reset(); });
        exited.get_future().wait();
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
}

TEST(ThreadExecutorTest, DetachedDestructionDoesNotWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> exited;
  std::atomic<bool> queued_ran{false};
  {
    ExecutorThread thread("detached", nullptr);
    thread.SetExitCallback([&] { exited.set_value(); });
    thread.Post(ORVO_HERE, [released] { released.wait(); });
    thread.Post(ORVO_HERE, [&] { queued_ran = true; });
    thread.Detach();
  }  // returns while the worker is still blocked
  release.set_value();
  exited.get_future().wait();
  EXPECT_TRUE(queued_ran.load());
}

}  // namespace
}  // namespace orvo
