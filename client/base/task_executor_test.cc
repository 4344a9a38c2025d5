/*
 * Drives PostTask and RunTask through test executors and checks what each task does to the
 * executor's State: counting, the busy flag, skipping once stopped, and outliving the executor.
 * GrabbingExecutor hands the posted closure to the test, and Tracked counts live copies to show
 * when a queued callback is destroyed. Further tests cover ConditionalCallback cancellation, one
 * trace span per started task, recorders and tasks that raise, and how Function copies its bound
 * arguments.
 */
#include "client/base/task_executor.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/function_invoker.h"
#include "client/base/location.h"
#include "client/base/tracing.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/fake_clock.h"
#include "testing/host_doors.h"
#include "testing/manual_executor.h"

namespace orvo {
namespace {

using testing::ManualExecutor;

// Counts its live copies, to show when a queued task is destroyed.
struct Tracked {
  // *live counts the copies alive; `live` must outlive them all. A declared copy constructor and
  // no move constructor mean moves copy too, so every copy made on the way to the queue is
  // counted.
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
    // Moving the closure out leaves the test holding the only copy; a later post replaces, and so
    // destroys, the one held.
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
  // gtest runs a TEST's body as a method named TestBody, and that is the function the site
  // records.
  EXPECT_STREQ(executor.history()[0].location.function(), "TestBody");

  // The task was posted with a 30 ms delay: after 29 ms it is not yet due, and one more ms makes
  // it run.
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
    // The temporaries made while posting are gone by now; only the copy stored in the queued task
    // counts.
    PostTask(&executor, 0, ORVO_HERE, Tracked(&live, [&] { ++calls; }));
    EXPECT_EQ(live, 1);  // held once, by the queued task
    // The flag is set after posting, because RunTask reads it when the task runs, not when it is
    // posted.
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
  // Both copies count: RunTask counts before calling, and the shared flag only silences the call
  // inside.
  EXPECT_EQ(executor.state()->task_count.load(), 2);
  EXPECT_FALSE(executor.state()->in_task.load());

  // A new ConditionalCallback gets its own flag, which the earlier Cancel does not touch.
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
    // The executor dies at the end of this block, while the task taken out of it still holds the
    // State.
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
  // END events carry an empty name and identifier, hence "END  ". There is one pair per started
  // task and none for the task posted after stopping, which RunTask leaves before any span begins.
  EXPECT_EQ(events,
            (std::vector<std::string>{"BEGIN RunTask TestBody", "END  ",
                                      "BEGIN RunTask TestBody", "END  "}));
  // Initializes the instrumentation with null, so no later test is left with this provider.
  Instrumentation::Initialize(nullptr);
}

// The span's begin and end reach the host's recorder, which may raise (a
// native host's exception): the task runs all the same, its span still ends,
// and the first error comes back once both are done.
TEST(TaskExecutorTest, ATaskRunsWhateverItsTracerDoes) {
  struct TaskError : std::runtime_error {
    TaskError() : std::runtime_error("task error") {}
  };
  struct Case {
    const char* name;
    // The type of the event whose record raises; "" for none.
    std::string raising;
    bool task_raises;
    std::vector<std::string> events;
    std::string raised;
  };
  // When the task and the end both raise, Keep holds the task's error first and drops the end's,
  // so "task" comes back.
  const Case cases[] = {
      // A span whose begin raised was never made: nothing ends it.
      {"the begin raises", "BEGIN", false, {"BEGIN"}, "host"},
      {"the end raises", "END", false, {"BEGIN", "END"}, "host"},
      {"the task and the end raise", "END", true, {"BEGIN", "END"}, "task"},
      {"the task raises", "", true, {"BEGIN", "END"}, "task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder =
        std::make_shared<testing::TraceDoor>([&](const TraceEvent& event) {
          if (TraceEvent::Type_Name(event.type()) == c.raising) {
            throw testing::HostError();
          }
        });
    Tracer tracer(recorder);
    tracer.EnableTraceEvents();
    ManualExecutor executor(&tracer);
    int calls = 0;
    PostTask(&executor, 0, ORVO_HERE, [&] {
      ++calls;
      if (c.task_raises) throw TaskError();
    });
    std::string raised = "nothing";
    try {
      executor.RunDue();
    } catch (const testing::HostError&) {
      raised = "host";
    } catch (const TaskError&) {
      raised = "task";
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(calls, 1);
    // in_task is cleared even when the task raised, because Keep caught the error before the
    // store.
    EXPECT_FALSE(executor.state()->in_task.load());
    std::vector<std::string> events;
    for (const TraceEvent& event : recorder->trace_events()) {
      events.push_back(TraceEvent::Type_Name(event.type()));
    }
    EXPECT_EQ(events, c.events);
  }
}

// by_value is a new copy on each call, so changing it cannot alter the bound "b" that later calls
// receive.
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
  // Call 1 gives "ab1;" and call 2 "ab2;", even though call 1 set its by_value to "changed".
  EXPECT_EQ(out, "ab1;ab2;");
}

TEST(FunctionInvokerTest, InvokingTwiceRunsTaskTwiceWithFreshCallbacks) {
  int live = 0;
  int calls = 0;
  GrabbingExecutor executor;
  PostTask(&executor, 0, ORVO_HERE, Tracked(&live, [&] { ++calls; }));
  std::function<void()> task = std::move(executor.grabbed);
  // Each call runs RunTask again with a by-value copy of the stored callback, destroyed on return,
  // so the task runs and counts twice.
  task();
  task();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(executor.state()->task_count.load(), 2);
  EXPECT_EQ(live, 1);  // only the stored copy remains
  // Dropping the last holder of the task destroys the stored copy.
  task = nullptr;
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace orvo
