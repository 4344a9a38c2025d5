/*
 * Tests the tracer against a capturing provider that it holds weakly, with a fake clock fixing
 * every timestamp. Tests cover empty handles while tracing is off, the creator record that
 * precedes a thread's first record, begin and end events with their arguments and log lines, and
 * field-only and trace-only field spans. They also cover the error lines written after the
 * provider is destroyed and the sharing of ids across tracers.
 */
#include "client/base/tracing.h"

#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/fake_clock.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Capture = testing::CapturingInstrumentationProvider;

// The tracer reports to its own capturing provider; log lines go to the
// global one.
class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Instrumentation::AddLevelPattern("fine_*", LogLevel::kFine);
    // The tracer gets only a weak reference to recorder_, so resetting recorder_ is how a test
    // ends the provider's life.
    tracer_ = Tracer::Create(recorder_);
    fine_site_ = Location("Work", "dir/fine_work.cc", "fine_work.cc", 12);
    info_site_ = Location("Work", "dir/work.cc", "work.cc", 34);
  }
  // Flattens an event's arguments to "key=value" strings, keeping their message order.
  std::vector<std::string> EventArgs(const TraceEvent& event) {
    std::vector<std::string> args;
    for (const auto& arg : event.arg()) {
      args.push_back(arg.key() + "=" + arg.value());
    }
    return args;
  }

  testing::FakeClock clock_;
  testing::ScopedCapturingInstrumentation instrumentation_;
  std::shared_ptr<Capture>& log_ = instrumentation_.provider();
  std::shared_ptr<Capture> recorder_ = std::make_shared<Capture>();
  std::unique_ptr<Tracer> tracer_;
  // Spans at a fine-level site log their begin and end; the others do not.
  // Built in SetUp, once the level pattern is in place.
  Location fine_site_{nullptr, nullptr, nullptr, 0};
  Location info_site_{nullptr, nullptr, nullptr, 0};
};

// Both kinds of events start disabled, so both starts give empty handles, and the handle
// operations on those empty handles do nothing.
TEST_F(TracingTest, DisabledTracerGivesEmptyHandlesAndSendsNothing) {
  EXPECT_EQ(tracer_->StartTrace(fine_site_, "span", {{"k", "v"}}), nullptr);
  EXPECT_EQ(tracer_->StartFieldTrace(fine_site_, TOTAL_SYNC_TIME, {}),
            nullptr);
  AddTraceArguments(nullptr, {{"k", "v"}});
  SetTraceCancelled(nullptr, true);
  EXPECT_THAT(recorder_->trace_events(), IsEmpty());
  EXPECT_THAT(recorder_->field_events(), IsEmpty());
  EXPECT_THAT(log_->lines(), IsEmpty());
}

// The worker's record is the first to name a thread, so the creator's "Orvo" record precedes it,
// stamped with the tracer's start (1000000). The worker's record is stamped 3 ms later (1003000).
// The third record finds the flag set and gets no "Orvo" record before it.
TEST_F(TracingTest, FirstThreadRecordIsPrecededByTheCreator) {
  uint64_t worker = 0;
  clock_.AdvanceMillis(3);
  std::thread([&] {
    worker = CurrentThreadId();
    tracer_->RecordCurrentThread("worker");
  }).join();
  tracer_->RecordCurrentThread("creator again");
  auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 3u);
  uint64_t creator = CurrentThreadId();
  EXPECT_EQ(events[0].type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(events[0].name(), "Orvo");
  EXPECT_EQ(events[0].thread_id(), creator);
  EXPECT_EQ(events[0].wall_timestamp_usec(), 1000000u);  // Tracer's start.
  EXPECT_EQ(events[1].type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(events[1].name(), "worker");
  EXPECT_EQ(events[1].thread_id(), worker);
  EXPECT_NE(worker, creator);
  EXPECT_EQ(events[1].wall_timestamp_usec(), 1003000u);
  EXPECT_EQ(events[1].id(), events[0].id() + 1);
  EXPECT_EQ(events[2].name(), "creator again");
  EXPECT_EQ(events[2].thread_id(), creator);
  EXPECT_GT(events[2].id(), events[1].id());
}

// The id-0 call sets the seen flag, so the record for 77 gets no "Orvo" record before it and only
// two events result.
TEST_F(TracingTest, ThreadIdZeroNamesTheCreatorAndSuppressesOrvoRecord) {
  tracer_->RecordNewThread("main", 0, 5);
  tracer_->RecordNewThread("io", 77, 6);
  auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name(), "main");
  EXPECT_EQ(events[0].thread_id(), CurrentThreadId());
  EXPECT_EQ(events[0].wall_timestamp_usec(), 5u);
  EXPECT_EQ(events[1].name(), "io");
  EXPECT_EQ(events[1].thread_id(), 77u);
}

// The begin is stamped 5 ms after the tracer's start (5000) and carries a=1. Arguments added later
// travel with the end, stamped 5000 + 2500 = 7500. Disabling before EndTrace does not drop the
// end, because the span already recorded its begin.
TEST_F(TracingTest, SpanSendsBeginAndEndWithTheirArguments) {
  tracer_->EnableTraceEvents();
  clock_.AdvanceMillis(5);
  TraceHandle span = tracer_->StartTrace(fine_site_, "RunTask", {{"a", "1"}});
  ASSERT_NE(span, nullptr);
  AddTraceArguments(span, {{"b", "2"}, {"c", "3"}});
  clock_.AdvanceNanos(2500000);
  tracer_->DisableTraceEvents();  // The begun span still sends its end.
  EndTrace(&span);
  // EndTrace leaves the caller's handle empty.
  EXPECT_EQ(span, nullptr);

  auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 2u);
  const TraceEvent& begin = events[0];
  EXPECT_EQ(begin.type(), TraceEvent::BEGIN);
  EXPECT_EQ(begin.name(), "RunTask");
  EXPECT_EQ(begin.thread_id(), CurrentThreadId());
  EXPECT_EQ(begin.wall_timestamp_usec(), 5000u);
  EXPECT_TRUE(begin.has_cpu_timestamp_usec());
  EXPECT_EQ(begin.cpu_timestamp_usec(), 0u);
  EXPECT_EQ(begin.location().file(), "fine_work.cc");
  EXPECT_EQ(begin.location().identifier(), "Work");
  EXPECT_EQ(begin.location().line(), 12);
  EXPECT_THAT(EventArgs(begin), ElementsAre("a=1"));
  EXPECT_FALSE(begin.has_parent_id());

  const TraceEvent& end = events[1];
  EXPECT_EQ(end.type(), TraceEvent::END);
  EXPECT_EQ(end.id(), begin.id());
  EXPECT_EQ(end.wall_timestamp_usec(), 7500u);
  EXPECT_EQ(end.cpu_timestamp_usec(), 0u);
  EXPECT_FALSE(end.has_name());
  EXPECT_FALSE(end.has_location());
  EXPECT_THAT(EventArgs(end), ElementsAre("b=2", "c=3"));

  std::string id = std::to_string(begin.id());
  auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 3u);
  std::string tag = "[" + std::to_string(CurrentThreadId()) + "] ";
  EXPECT_EQ(lines[0].text, tag + "fine_work.cc:12:Work > RunTask[" + id + "]");
  EXPECT_EQ(lines[1].text, tag + "fine_work.cc:12:Work : a = 1");
  // The wall time of 2500 µs prints as "2.5" at one decimal place.
  EXPECT_EQ(lines[2].text,
            tag + ":trace_end < RunTask[" + id + "] 2.5(wall) 0.0(cpu)");
  for (const auto& line : lines) EXPECT_EQ(line.level, LogLevel::kFine);
}

// The info-level site still sends both events but writes no log lines.
TEST_F(TracingTest, SpanAtCoarserSiteLevelLogsNothing) {
  tracer_->EnableTraceEvents();
  TraceHandle span = tracer_->StartTrace(info_site_, "quiet", {{"k", "v"}});
  EndTrace(&span);
  EXPECT_EQ(recorder_->trace_events().size(), 2u);
  EXPECT_THAT(log_->lines(), IsEmpty());
}

// With only field events on, the span sends no TraceEvent. Its name comes from the enum, and the
// cancelled flag reaches the end call.
TEST_F(TracingTest, FieldSpanWithOnlyFieldEvents) {
  tracer_->SetFieldEventsEnabled(true);
  TraceHandle span =
      tracer_->StartFieldTrace(info_site_, CHANGE_LOG_FETCH_TIME, {});
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->name(), "CHANGE_LOG_FETCH_TIME");
  uint64_t id = span->id();
  SetTraceCancelled(span, true);
  EndTrace(&span);

  EXPECT_THAT(recorder_->trace_events(), IsEmpty());
  auto calls = recorder_->field_events();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].begin);
  EXPECT_EQ(calls[0].event, CHANGE_LOG_FETCH_TIME);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_FALSE(calls[1].begin);
  EXPECT_TRUE(calls[1].cancelled);
  EXPECT_EQ(calls[1].id, id);
}

// StartFieldTrace accepts trace events alone. No field calls are made, and an unknown number gives
// an empty name.
TEST_F(TracingTest, FieldSpanUnderTraceEventsAlone) {
  tracer_->EnableTraceEvents();
  TraceHandle span = tracer_->StartFieldTrace(
      info_site_, static_cast<FieldEvent>(1), {{"k", "v"}});
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->name(), "");  // 1 is not a FieldEvent value.
  EndTrace(&span);
  auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name(), "");
  EXPECT_THAT(recorder_->field_events(), IsEmpty());
}

// The enable flags stay set after the provider is gone, so "late" still gets a span, whose begin
// and end each log an error. The expected order follows the calls: the orphan's end, the thread
// record, then the late span's begin and end.
TEST_F(TracingTest, GoneProviderTurnsRecordsIntoErrorLines) {
  tracer_->EnableTraceEvents();
  tracer_->SetFieldEventsEnabled(true);
  TraceHandle span = tracer_->StartTrace(info_site_, "orphan", {});
  recorder_.reset();
  EndTrace(&span);
  tracer_->RecordCurrentThread("late");
  TraceHandle late = tracer_->StartTrace(info_site_, "late", {});
  EndTrace(&late);

  EXPECT_THAT(log_->messages(),
              ElementsAre("Ending trace events beyond trace recorder's "
                          "lifetime.",
                          "Recording new thread beyond trace recorder's "
                          "lifetime.",
                          "Beginning trace events beyond trace recorder's "
                          "lifetime.",
                          "Ending trace events beyond trace recorder's "
                          "lifetime."));
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.level, LogLevel::kError);
    EXPECT_NE(line.text.find("tracing.cc:"), std::string::npos) << line.text;
  }

  // Enabling needs a live provider.
  tracer_->EnableTraceEvents();
  tracer_->SetFieldEventsEnabled(true);
  EXPECT_FALSE(tracer_->trace_events_enabled());
  EXPECT_FALSE(tracer_->field_events_enabled());
}

// Two tracers draw from one counter. `copy` keeps span `a` open, so EndTrace records no end and
// only the two begins arrive.
TEST_F(TracingTest, SpanIdsAreUniqueAcrossTracers) {
  auto other = Tracer::Create(recorder_);
  tracer_->EnableTraceEvents();
  other->EnableTraceEvents();
  TraceHandle a = tracer_->StartTrace(info_site_, "a", {});
  TraceHandle b = other->StartTrace(info_site_, "b", {});
  TraceHandle copy = a;
  EndTrace(&a);
  EXPECT_EQ(recorder_->trace_events().size(), 2u);  // `copy` keeps it open.
  EXPECT_NE(copy->id(), b->id());
}

}  // namespace
}  // namespace orvo
