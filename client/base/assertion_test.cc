/*
 * Checks ORVO_ASSERT through a counting delegate and a capturing log provider. It covers what is
 * recorded and logged on failure, single evaluation on success, reporting on every failure, the
 * site's function name, null and default delegates, level filtering and the trap.
 */
#include "client/base/assertion.h"

#include <csignal>

#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/counting_metrics_delegate.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;

class AssertionTest : public testing::CapturingInstrumentationTest {
 protected:
  testing::CountingMetricsDelegate metrics_;
};

TEST_F(AssertionTest, FailureIsRecordedOnceLoggedAndExecutionGoesOn) {
  size_t size = 3;
  // Inside a TEST_F body __func__ is TestBody, which is what the site records.
  bool held = ORVO_ASSERT(size >= 4 + 1, &metrics_);
  EXPECT_FALSE(held);

  ASSERT_EQ(metrics_.assertion_count(), 1);
  Location site = metrics_.assertions()[0];
  EXPECT_STREQ(site.function(), "TestBody");
  EXPECT_STREQ(site.file_basename(), "assertion_test.cc");
  EXPECT_GT(site.line(), 0);

  auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_THAT(provider_->messages(),
              ElementsAre("Assertion failed: size >= 4 + 1"));
  // The logged text carries the site's ToString followed by a space before the message.
  EXPECT_NE(lines[0].text.find(site.ToString() + " "), std::string::npos);
}

TEST_F(AssertionTest, HoldingConditionIsEvaluatedOnceAndReportsNothing) {
  int evaluated = 0;
  // The || short-circuits, so a true condition never enters the lambda and runs once.
  EXPECT_TRUE(ORVO_ASSERT(++evaluated == 1, &metrics_));
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(metrics_.assertion_count(), 0);
  EXPECT_TRUE(provider_->lines().empty());
}

TEST_F(AssertionTest, EachFailureOfASiteIsReported) {
  // The site's Location is static and built once, yet each failing pass still reports.
  for (int i = 0; i < 3; ++i) ORVO_ASSERT(i > 5, &metrics_);
  EXPECT_EQ(metrics_.assertion_count(), 3);
  EXPECT_EQ(provider_->lines().size(), 3u);
}

TEST_F(AssertionTest, LambdaSiteIsNamedOperatorCall) {
  auto check = [this] { ORVO_ASSERT(false, &metrics_); };
  check();
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "operator()");
}

TEST_F(AssertionTest, DefaultOrMissingDelegateOnlyLogs) {
  MetricsDelegate defaults;
  EXPECT_FALSE(defaults.trap_on_assertion());
  ORVO_ASSERT(1 > 2, &defaults);
  ORVO_ASSERT(2 > 3, nullptr);
  EXPECT_THAT(provider_->messages(),
              ElementsAre("Assertion failed: 1 > 2",
                          "Assertion failed: 2 > 3"));
}

TEST_F(AssertionTest, SiteBelowErrorLevelStillReports) {
  // Level kNone for this file hides the log line, but RecordAssertion still runs.
  Instrumentation::AddLevelPattern("assertion_test", LogLevel::kNone);
  ORVO_ASSERT(false, &metrics_);
  EXPECT_EQ(metrics_.assertion_count(), 1);
  EXPECT_TRUE(provider_->lines().empty());
}

class TrappingMetricsDelegate : public testing::CountingMetricsDelegate {
 public:
  TrappingMetricsDelegate() { trap_on_assertion_ = true; }
};

TEST(AssertionDeathTest, TrapFlagStopsTheProcessAfterReporting) {
  TrappingMetricsDelegate metrics;
  // If the trap did not fire, std::exit(0) would end the child normally and fail the
  // KilledBySignal match. The log text must still appear before the signal.
  EXPECT_EXIT(
      {
        ORVO_ASSERT(false, &metrics);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTRAP), "Assertion failed: false");
}

}  // namespace
}  // namespace orvo
