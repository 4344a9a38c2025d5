/*
 * Tests how the bucket is sized from options, how requests wait and retry, the capacity steps, the
 * scoped wrapper and PromiseAllInvoker. Time comes from a fake clock that the tests advance by
 * hand, and retries come from a manual executor, so each delay is checked exactly. Captured log
 * lines confirm every clamp and every capacity change.
 */
#include "client/common/token_bucket.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/base/location.h"
#include "client/common/promise_all_invoker.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/fake_clock.h"
#include "testing/manual_executor.h"

namespace orvo {
namespace {

using testing::CapturingInstrumentationProvider;
using testing::FakeClock;
using testing::ManualExecutor;

options::TokenBucketOptions Options(float min_qps, float max_qps) {
  options::TokenBucketOptions options;
  options.set_min_qps(min_qps);
  options.set_max_qps(max_qps);
  return options;
}

// Builds the sizing line that Create logs; `tokens` is written as %f prints it, with six decimals.
std::string Initialized(int size, const char* tokens) {
  return "TokenBucket initialized with max_bucket_size of " +
         std::to_string(size) + ", with each request requiring " + tokens +
         " tokens";
}

class TokenBucketTest : public ::testing::Test {
 protected:
  // Downcasts the result of Create, which always builds a TokenBucketImpl, to reach its accessors.
  std::unique_ptr<TokenBucketImpl> Make(
      const options::TokenBucketOptions& options) {
    std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(&executor_, options);
    return std::unique_ptr<TokenBucketImpl>(
        static_cast<TokenBucketImpl*>(bucket.release()));
  }

  // As a member it captures every log line; each case clears it first so that it checks only its
  // own lines.
  std::shared_ptr<CapturingInstrumentationProvider> provider_ =
      CapturingInstrumentationProvider::Install();
  FakeClock clock_;
  ManualExecutor executor_;
};

TEST_F(TokenBucketTest, SizesFromOptionsInSinglePrecision) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const std::string kTooHigh =
      "TokenBucket min QPS > 1 currently not supported, changing to 1";
  struct Case {
    options::TokenBucketOptions options;
    int32_t max_bucket_size;
    int32_t tokens_per_request;
    std::vector<std::string> lines;
  };
  // Traces: (2, 30) gives 0.5 tokens, raised to 1, and a capacity of 30. (0.09, 0.11) gives 11
  // tokens and a capacity of 1. A NaN max_qps gives 1. 1e30 is clamped. 1e-9 gives 1e9 tokens, cut
  // to 3600. The four bad min_qps values fall back to 0.1.
  const Case cases[] = {
      // In double, 1 / 0.1f would truncate to 9 tokens.
      {options::TokenBucketOptions(), 300, 10,
       {Initialized(300, "10.000000")}},
      {Options(2, 30), 30, 1, {kTooHigh, Initialized(30, "1.000000")}},
      {Options(0.09f, 0.11f), 1, 11, {Initialized(1, "11.111111")}},
      {Options(0.1f, kNaN), 1, 10, {Initialized(1, "10.000000")}},
      {Options(0.1f, 200000), 2000000, 10,
       {Initialized(2000000, "10.000000")}},
      {Options(0.1f, 1e30f), TokenBucket::kMaxBucketSize, 10,
       {Initialized(TokenBucket::kMaxBucketSize, "10.000000")}},
      {Options(1e-9f, 30), 30 * 3600, 3600,
       {"TokenBucket min QPS 0.000000 is too low, limiting to 3600 tokens",
        Initialized(30 * 3600, "3600.000000")}},
      {Options(0, 30), 300, 10,
       {"TokenBucket min QPS 0.000000 is not a positive number, changing to "
        "0.100000",
        Initialized(300, "10.000000")}},
      {Options(-1, 30), 300, 10,
       {"TokenBucket min QPS -1.000000 is not a positive number, changing to "
        "0.100000",
        Initialized(300, "10.000000")}},
      {Options(kNaN, 30), 300, 10,
       {"TokenBucket min QPS nan is not a positive number, changing to "
        "0.100000",
        Initialized(300, "10.000000")}},
      {Options(kInf, 30), 300, 10,
       {"TokenBucket min QPS inf is not a positive number, changing to "
        "0.100000",
        Initialized(300, "10.000000")}},
  };
  for (const Case& c : cases) {
    provider_->Clear();
    auto bucket = Make(c.options);
    EXPECT_EQ(bucket->max_bucket_size(), c.max_bucket_size);
    EXPECT_EQ(bucket->capacity(), c.max_bucket_size);
    EXPECT_EQ(bucket->tokens_per_request(), c.tokens_per_request);
    EXPECT_EQ(provider_->messages(), c.lines);
    // Only the final sizing line is at info level; every clamp is logged as an error.
    for (const auto& line : provider_->lines()) {
      EXPECT_EQ(line.level, line.text.find("initialized") != std::string::npos
                                ? LogLevel::kInfo
                                : LogLevel::kError)
          << line.text;
    }
  }
}

TEST_F(TokenBucketTest, EmptyBucketWaitsForTheRestOfTheWindow) {
  auto bucket = Make(Options(1, 5));
  ASSERT_EQ(bucket->capacity(), 5);
  int granted = 0;
  // The first request refills at time 0, so all five are granted before GetToken returns.
  for (int i = 0; i < 5; ++i) bucket->GetToken([&] { ++granted; });
  EXPECT_EQ(granted, 5);
  EXPECT_EQ(bucket->capacity_reached_count(), 1);  // the fifth emptied it

  clock_.AdvanceMillis(300);
  bucket->GetToken([&] { ++granted; });
  EXPECT_EQ(granted, 5);
  EXPECT_EQ(executor_.delays(), std::vector<int64_t>{700});
  EXPECT_STREQ(executor_.history()[0].location.function(), "GetTokenInternal");
  executor_.AdvanceAndRun(clock_, 699);
  EXPECT_EQ(granted, 5);
  // The window has ended, so the retry refills to 5 and takes one without emptying the bucket.
  executor_.AdvanceAndRun(clock_, 1);
  EXPECT_EQ(granted, 6);
  EXPECT_EQ(bucket->capacity_reached_count(), 1);  // refilled: 4 left
}

TEST_F(TokenBucketTest, ManyTokensPerRequestTakeOneWindowEach) {
  // Capacity 1 with 11 tokens per request: the first slot empties the bucket, and the other ten
  // queue for 1000 ms. Each window grants one slot and requeues the rest, so the last slot is
  // granted at 10000 ms.
  auto bucket = Make(Options(0.09f, 0.11f));
  int granted = 0;
  bucket->GetToken([&] { ++granted; });
  executor_.AdvanceAndRun(clock_, 9999);
  EXPECT_EQ(granted, 0);
  executor_.AdvanceAndRun(clock_, 1);
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(bucket->capacity_reached_count(), 1);  // once per request
}

TEST_F(TokenBucketTest, DestroyedBucketIsNotTouchedByQueuedRetries) {
  // Capacity 1: the first request is granted and the second queues a retry.
  auto bucket = Make(Options(1, 1));
  int granted = 0;
  bucket->GetToken([&] { ++granted; });
  bucket->GetToken([&] { ++granted; });
  ASSERT_EQ(executor_.pending(), 1u);
  bucket.reset();
  // The retry runs after the reset and does nothing; its callback is never called.
  executor_.AdvanceAndRun(clock_, 2000);
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(TokenBucketTest, CapacityStepsAndSilenceAtTheBounds) {
  // 30 gives a maximum of 300. 29.5 gives 295, which halves to 147, and its last step is capped.
  for (float max_qps : {30.0f, 29.5f}) {
    options::TokenBucketOptions options = Options(0.1f, max_qps);
    // No dry runs are required and both thresholds are 100 ms, so only time and the bounds decide.
    options.set_min_capacity_reached_count(0);
    options.set_increase_frequency_threshold_ms(100);
    options.set_decrease_frequency_threshold_ms(100);
    auto bucket = Make(options);
    int32_t max = bucket->max_bucket_size();
    provider_->Clear();

    bucket->DecreaseCapacity();  // too soon after creation
    clock_.AdvanceMillis(101);
    // The policy agrees here but the bound refuses, so no change is marked and the decrease that
    // follows passes.
    bucket->IncreaseCapacity();  // already at the maximum
    bucket->DecreaseCapacity();
    bucket->DecreaseCapacity();  // too soon after the change
    EXPECT_EQ(bucket->capacity(), max / 2);
    std::vector<std::string> want = {"BucketFiller decreased capacity to " +
                                     std::to_string(max / 2)};
    // Steps of 10 from half: 150 up to 300, or 147, 157 ... 287, then 295 instead of 297.
    for (int32_t c = max / 2 + 10;; c += 10) {
      clock_.AdvanceMillis(101);
      bucket->IncreaseCapacity();
      int32_t expected = c < max ? c : max;
      want.push_back("BucketFiller increased capacity to " +
                     std::to_string(expected));
      if (expected == max) break;
    }
    clock_.AdvanceMillis(101);
    bucket->IncreaseCapacity();
    EXPECT_EQ(bucket->capacity(), max);
    EXPECT_EQ(provider_->messages(), want) << max_qps;
  }

  provider_->Clear();
  options::TokenBucketOptions options = Options(0.09f, 0.11f);
  auto smallest = Make(options);
  clock_.AdvanceMillis(60001);
  smallest->DecreaseCapacity();  // capacity 1 stays
  EXPECT_EQ(smallest->capacity(), 1);

  auto full = Make(options::TokenBucketOptions());
  clock_.AdvanceMillis(5001);
  full->DecreaseCapacity();
  clock_.AdvanceMillis(60001);
  full->IncreaseCapacity();  // no request ran the bucket dry yet
  EXPECT_EQ(full->capacity(), 150);
  // After the clear, the last line is the decrease, so the increase logged nothing.
  EXPECT_EQ(provider_->messages().back(),
            "BucketFiller decreased capacity to 150");
}

// A fake that grants at once and only counts calls, exposing exactly what the wrapper forwards.
class CountingBucket : public TokenBucket {
 public:
  void GetToken(std::function<void()> callback) override {
    ++gets;
    callback();
  }
  void IncreaseCapacity() override { ++increases; }
  void DecreaseCapacity() override { ++decreases; }
  int gets = 0, increases = 0, decreases = 0;
};

TEST(ScopedMarkTokenBucketTest, OneChangeOnDestructionAndDecreaseWins) {
  struct Case {
    int increases, decreases;
    int want_increases, want_decreases;
  };
  const Case cases[] = {{3, 1, 0, 1}, {3, 0, 1, 0}, {0, 2, 0, 1}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    CountingBucket inner;
    int granted = 0;
    {
      auto scoped = ScopedMarkTokenBucket::Create(&inner);
      scoped->GetToken([&] { ++granted; });
      for (int i = 0; i < c.increases; ++i) scoped->IncreaseCapacity();
      for (int i = 0; i < c.decreases; ++i) scoped->DecreaseCapacity();
      // The marks stay in the wrapper until it is destroyed at the end of this block.
      EXPECT_EQ(inner.increases + inner.decreases, 0);
    }
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(inner.gets, 1);
    EXPECT_EQ(inner.increases, c.want_increases);
    EXPECT_EQ(inner.decreases, c.want_decreases);
  }
}

TEST(PromiseAllInvokerTest, ContinuationRunsOnceWhenAllResultsAreIn) {
  std::vector<std::vector<bool>> runs;
  auto record = [&](std::vector<bool> results) { runs.push_back(results); };

  auto early = PromiseAllInvoker<bool>::Create();
  // Results arrive b before a, yet come out in slot order.
  auto a = early->NewCallback();
  auto b = early->NewCallback();
  b(true);
  a(false);
  early->Then(record);  // everything came first: runs inside Then
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<bool>{false, true}));

  auto late = PromiseAllInvoker<bool>::Create();
  auto c = late->NewCallback();
  auto d = late->NewCallback();
  // The continuation is registered before any result, so it runs inside the call that delivers d,
  // the last result.
  late->Then(record);
  c(true);
  EXPECT_EQ(runs.size(), 1u);
  d(true);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<bool>{true, true}));

  auto never = PromiseAllInvoker<bool>::Create();
  auto e = never->NewCallback();
  // This slot's callback is dropped uncalled, so the continuation never runs.
  never->NewCallback();
  never->Then(record);
  e(false);
  EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
}  // namespace orvo
