/*
 * Checks TraceEvent and its parts: how required fields in location and arguments decide
 * IsInitialized, the wire layout with a nested location, the valid number sets of TraceEvent::Type
 * and FieldEvent, and the SpindleTraceContext defaults.
 */
#include "apps/kesta/orvo/client/proto/trace_event.pb.h"

#include "apps/kesta/orvo/client/proto/field_event.pb.h"
#include "gtest/gtest.h"
#include "testing/wire.h"

namespace orvo {
namespace {

using testing::Hex;

TEST(TraceEventTest, BeginRecordWithEmptyFunctionNameIsInitialized) {
  TraceEvent event;
  event.set_type(TraceEvent::BEGIN);
  event.set_id(7);
  event.set_thread_id(42);
  event.mutable_location()->set_file("client/base/timer.cc");
  // Setting an empty string still gives presence, and presence is what the required check looks
  // at.
  event.mutable_location()->set_identifier("");
  event.mutable_location()->set_line(12);
  event.set_name("RunTask");
  EXPECT_TRUE(event.IsInitialized());
  EXPECT_TRUE(event.location().has_identifier());

  // An unset type reads THREAD_NAME, and that value lies in Type's valid range of 1 to 3.
  TraceEvent::Type unset = TraceEvent().type();
  EXPECT_EQ(unset, TraceEvent::THREAD_NAME);
}

TEST(TraceEventTest, RequiredFieldsOfPartsDecideInitialization) {
  TraceEvent event;
  // Location with only file set is missing required fields. An argument with only a key fails the
  // same way until its value is set.
  event.mutable_location()->set_file("f");
  EXPECT_FALSE(event.IsInitialized());
  event.mutable_location()->set_identifier("i");
  event.mutable_location()->set_line(1);
  EXPECT_TRUE(event.IsInitialized());
  TraceEventArgument* arg = event.add_arg();
  arg->set_key("k");
  EXPECT_FALSE(event.IsInitialized());
  arg->set_value("v");
  EXPECT_TRUE(event.IsInitialized());
}

TEST(TraceEventTest, Encoding) {
  TraceEvent event;
  event.set_type(TraceEvent::END);
  event.set_id(1);
  event.mutable_location()->set_identifier("f");
  event.mutable_location()->set_file("a");
  event.mutable_location()->set_line(2);
  // location is written with file (1) before identifier (2).
  EXPECT_EQ(Hex(event.SerializeAsString()),
            "08 03 10 01 3A 08 0A 01 61 12 01 66 18 02");
}

// Type is valid only for 1 to 3. FieldEvent accepts 0 and 2 to 52 at the probed points but not 1,
// 53 or -1.
TEST(TraceEventTest, Validity) {
  const struct {
    int value;
    bool type_valid;
    bool field_event_valid;
  } kCases[] = {
      {0, false, true}, {1, true, false}, {2, true, true}, {3, true, true},
      {4, false, true}, {52, false, true}, {53, false, false},
      {-1, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TraceEvent::Type_IsValid(c.value), c.type_valid) << c.value;
    EXPECT_EQ(FieldEvent_IsValid(c.value), c.field_event_valid) << c.value;
  }
  EXPECT_EQ(FieldEvent_descriptor()->value_count(), 52);
  EXPECT_EQ(FieldEvent_Name(OSTREL_APPROVALS_CHANGE_REVIEWERS),
            "OSTREL_APPROVALS_CHANGE_REVIEWERS");
  EXPECT_EQ(FieldEvent_Name(TOTAL_SYNC_TIME), "TOTAL_SYNC_TIME");
  EXPECT_EQ(TOTAL_SYNC_TIME, 18);
}

TEST(TraceEventTest, SpindleContextDefaults) {
  SpindleTraceContext context;
  EXPECT_EQ(context.parent_span_id(), 0u);
  // trace_mask is field 3 as fixed32: tag (3<<3)|5 = 0x1D, then four little-endian bytes.
  context.set_trace_mask(1);
  EXPECT_EQ(Hex(context.SerializeAsString()), "1D 01 00 00 00");
}

}  // namespace
}  // namespace orvo
