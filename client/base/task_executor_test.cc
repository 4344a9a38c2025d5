#include "client/base/task_executor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/function_invoker.h"
#include "client/base/location.h"
#include "client/base/tracing.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/fake_clock.h"
#include "testing/manual_executor.h"

namespace orvo {
namespace {

using testing::ManualExecutor;

// Counts its live copies, to show when a queued task is destroyed.
struct Tracked {
  explicit Tracked(int* live, std::function<void()> body = nullptr)
      : live(live), body(std::move(body)) {
    ++*live;
  }
  Tracked(const Tracked& other) : live(other.live), body(other.body) {
    ++*live;
  }
  ~Tracked() { --*live; }
  void operator()() {
    if (body) body();
  }
  int* live;
  std::function<void()> body;
};

// Hands the posted closure to the test instead of running it.
class GrabbingExecutor : public TaskExecutor {
 public:
  void ScheduleWork(int64_t, const Location&,
                    std::function<void()> closure) override {
    grabbed = std::move(closure);
  }
  std::function<void()> grabbed;
};

TEST(TaskExecutorTest, PostTaskRunsCountsAndMarksBusy) {
  testing::FakeClock clock;
  ManualExecutor executor;
  const TaskExecutor::State& state = *executor.state();
  std::vector<bool> busy_while_running;
  PostTask(&executor, 30, ORVO_HERE,
           [&] { busy_while_running.push_back(state.in_task.load()); });
  ASSERT_EQ(executor.history().size(), 1u);
  EXPECT_EQ(executor.history()[0].delay_ms, 30);
  EXPECT_STREQ(executor.history()[0].location.function(), "TestBody");

  EXPECT_EQ(executor.AdvanceAndRun(clock, 29), 0u);
  EXPECT_EQ(executor.AdvanceAndRun(clock, 1), 1u);
  EXPECT_EQ(busy_while_running, std::vector<bool>{true});
  EXPECT_EQ(state.task_count.load(), 1);
  EXPECT_FALSE(state.in_task.load());
}

TEST(TaskExecutorTest, StoppedStateRunsNothingCountsNothingAndDestroys) {
  testing::FakeClock clock;
  int live = 0;
  int calls = 0;
  {
    ManualExecutor executor;
    PostTask(&executor, 0, ORVO_HERE, Tracked(&live, [&] { ++calls; }));
    EXPECT_EQ(live, 1);  // held once, by the queued task
    executor.state()->stopped = true;
    executor.RunDue();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(executor.state()->task_count.load(), 0);
    EXPECT_EQ(live, 0);
  }
}

TEST(TaskExecutorTest, CancelledConditionalCallbackCountsButDoesNotCall) {
  testing::FakeClock clock;
  ManualExecutor executor;
  int calls = 0;
  ConditionalCallback<std::function<void()>> callback([&] { ++calls; });
  PostTask(&executor, 0, ORVO_HERE, callback);
  PostTask(&executor, 0, ORVO_HERE, callback);
  callback.Cancel();  // silences every queued copy
  executor.RunDue();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(executor.state()->task_count.load(), 2);
  EXPECT_FALSE(executor.state()->in_task.load());

  ConditionalCallback<std::function<void()>> live([&] { ++calls; });
  PostTask(&executor, 0, ORVO_HERE, live);
  executor.RunDue();
  EXPECT_EQ(calls, 1);
}

TEST(TaskExecutorTest, StateOutlivesTheExecutor) {
  int calls = 0;
  std::function<void()> queued;
  std::weak_ptr<TaskExecutor::State> state;
  {
    GrabbingExecutor executor;
    state = executor.state();
    PostTask(&executor, 0, ORVO_HERE, [&] { ++calls; });
    queued = std::move(executor.grabbed);
  }
  ASSERT_FALSE(state.expired());
  queued();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state.lock()->task_count.load(), 1);
}

TEST(TaskExecutorTest, OneRunTaskSpanPerStartedTask) {
  testing::FakeClock clock;
  auto provider = testing::CapturingInstrumentationProvider::Install();
  Tracer tracer(provider);
  tracer.EnableTraceEvents();
  ManualExecutor executor(&tracer);
  int calls = 0;
  PostTask(&executor, 0, ORVO_HERE, [&] { ++calls; });
  ConditionalCallback<std::function<void()>> cancelled([&] { ++calls; });
  cancelled.Cancel();
  PostTask(&executor, 0, ORVO_HERE, cancelled);  // starts, so it is traced
  executor.RunDue();
  executor.state()->stopped = true;
  PostTask(&executor, 0, ORVO_HERE, [&] { ++calls; });  // never starts
  executor.RunDue();
  EXPECT_EQ(calls, 1);

  std::vector<std::string> events;
  for (const TraceEvent& event : provider->trace_events()) {
    events.push_back(TraceEvent::Type_Name(event.type()) + " " + event.name() +
                     " " + event.location().identifier());
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"BEGIN RunTask TestBody", "END  ",
                                      "BEGIN RunTask TestBody", "END  "}));
  Instrumentation::Initialize(nullptr);
}

void Record(const std::string& bound, std::string by_value, std::string* out,
            int call_arg) {
  *out += bound + by_value + std::to_string(call_arg) + ";";
  by_value = "changed";  // must not reach the stored copy
}

TEST(FunctionInvokerTest, BoundArgumentsAreCopiedPerCall) {
  std::string out;
  using Fn = void (*)(const std::string&, std::string, std::string*, int);
  Function<void(int)> f(MakeFunctionInvoker<void(int)>(
      static_cast<Fn>(&Record), std::string("a"), std::string("b"), &out));
  std::function<void(int)> as_std = f;
  std::function<void(int)> copy = as_std;
  as_std(1);
  copy(2);
  EXPECT_EQ(out, "ab1;ab2;");
}

TEST(FunctionInvokerTest, InvokingTwiceRunsTaskTwiceWithFreshCallbacks) {
  int live = 0;
  int calls = 0;
  GrabbingExecutor executor;
  PostTask(&executor, 0, ORVO_HERE, Tracked(&live, [&] { ++calls; }));
  std::function<void()> task = std::move(executor.grabbed);
  task();
  task();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(executor.state()->task_count.load(), 2);
  EXPECT_EQ(live, 1);  // only the stored copy remains
  task = nullptr;
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace orvo
