// The cost the task wrappers add to every posted task, and how many posted
// closures the single-thread executor runs per second.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "benchmark/benchmark.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/base/thread_executor.h"

namespace orvo {
namespace {

// Runs each closure at once, on the posting thread.
class InlineExecutor : public TaskExecutor {
 public:
  void ScheduleWork(int64_t, const Location&,
                    std::function<void()> closure) override {
    closure();
  }
};

// Drops each closure unrun.
class DroppingExecutor : public TaskExecutor {
 public:
  void ScheduleWork(int64_t, const Location&,
                    std::function<void()> closure) override {
    benchmark::DoNotOptimize(closure);
  }
};

void BM_PostTaskDropped(benchmark::State& state) {
  DroppingExecutor executor;
  for (auto _ : state) PostTask(&executor, 0, ORVO_HERE, [] {});
}
BENCHMARK(BM_PostTaskDropped);

void BM_PostTaskRunInline(benchmark::State& state) {
  InlineExecutor executor;
  int64_t runs = 0;
  for (auto _ : state) PostTask(&executor, 0, ORVO_HERE, [&runs] { ++runs; });
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_PostTaskRunInline);

void BM_ScheduleWorkBare(benchmark::State& state) {
  InlineExecutor executor;
  int64_t runs = 0;
  for (auto _ : state) executor.ScheduleWork(0, ORVO_HERE, [&runs] { ++runs; });
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_ScheduleWorkBare);

// Posted-to-run throughput: each posting thread posts immediate closures and
// waits, at the end, until the worker has run every one of them.
void BM_ThreadExecutorPostToRun(benchmark::State& state) {
  static ExecutorThread* thread = new ExecutorThread("bench", nullptr);
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  for (auto _ : state) {
    thread->Post(ORVO_HERE, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    ++posted;
  }
  while (ran.load() < posted) std::this_thread::yield();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_ThreadExecutorPostToRun)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
