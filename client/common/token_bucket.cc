/*
 * Builds token buckets from options and runs them. Create turns min_qps and max_qps into tokens
 * per request and a capacity, clamping each. TokenBucketImpl splits one GetToken into single-token
 * slots joined by a PromiseAllInvoker; each slot takes from the current window or posts a retry to
 * the executor. Capacity changes only when CapacityPolicyImpl allows, and each change restarts
 * both of the policy's stopwatches. ScopedMarkTokenBucket turns many capacity requests into at
 * most one change.
 */
#include "client/common/token_bucket.h"

#include <cmath>
#include <utility>
#include <vector>

#include "client/base/logging.h"
#include "client/common/promise_all_invoker.h"

namespace orvo {

TokenBucket::~TokenBucket() = default;

std::unique_ptr<TokenBucket> TokenBucket::Create(
    TaskExecutor* executor, const options::TokenBucketOptions& options) {
  // Single precision on purpose: 1 / 0.1f is exactly 10 in float, but
  // 9.99999985 in double, which would truncate to 9 tokens per request.
  float min_qps = options.min_qps();
  // The finiteness test comes first because an infinite min_qps passes the > 0 test and would give
  // 1 / inf = 0 tokens, later raised to 1 instead of falling back.
  if (!std::isfinite(min_qps) || !(min_qps > 0)) {
    float fallback = options::TokenBucketOptions().min_qps();
    ORVO_LOG(kError,
             "TokenBucket min QPS %f is not a positive number, changing to %f",
             min_qps, fallback);
    min_qps = fallback;
  }
  // Example: 0.1f gives 10 tokens, and max_qps 30 then gives a capacity of 300; 0.09f gives
  // 11.111111, which the cast below truncates to 11.
  float tokens = 1.0f / min_qps;
  if (tokens < 1) {
    ORVO_LOG(kError,
             "TokenBucket min QPS > 1 currently not supported, changing to 1");
    tokens = 1;
  }
  if (tokens > kMaxTokensPerRequest) {
    ORVO_LOG(kError, "TokenBucket min QPS %f is too low, limiting to %d tokens",
             min_qps, kMaxTokensPerRequest);
    tokens = kMaxTokensPerRequest;
  }
  float size = options.max_qps() * tokens;
  // Example: max_qps 0.11 with 11.111111 tokens gives 1.22, which the cast truncates to 1. The
  // clamp that follows keeps 1e30 in range for the int32 cast.
  if (!(size >= 1)) size = 1;  // NaN included
  if (size > kMaxBucketSize) size = kMaxBucketSize;
  int32_t max_bucket_size = static_cast<int32_t>(size);
  ORVO_LOG(kInfo,
           "TokenBucket initialized with max_bucket_size of %d, with each "
           "request requiring %f tokens",
           max_bucket_size, tokens);
  return std::make_unique<TokenBucketImpl>(
      executor, max_bucket_size, static_cast<int32_t>(tokens),
      CapacityPolicyImpl(options.min_capacity_reached_count(),
                         options.increase_frequency_threshold_ms(),
                         options.decrease_frequency_threshold_ms()));
}

CapacityPolicy::~CapacityPolicy() = default;

std::unique_ptr<CapacityPolicy> CapacityPolicy::Create(
    int32_t min_capacity_reached_count,
    int32_t increase_frequency_threshold_ms,
    int32_t decrease_frequency_threshold_ms) {
  return std::make_unique<CapacityPolicyImpl>(min_capacity_reached_count,
                                              increase_frequency_threshold_ms,
                                              decrease_frequency_threshold_ms);
}

// Both stopwatches start now, so no change is allowed until a threshold has passed since
// construction.
CapacityPolicyImpl::CapacityPolicyImpl(int32_t min_capacity_reached_count,
                                       int32_t increase_frequency_threshold_ms,
                                       int32_t decrease_frequency_threshold_ms)
    : min_capacity_reached_count_(min_capacity_reached_count),
      increase_frequency_threshold_ms_(increase_frequency_threshold_ms),
      decrease_frequency_threshold_ms_(decrease_frequency_threshold_ms),
      increase_since_(SteadyNow()),
      decrease_since_(SteadyNow()) {}

// The elapsed milliseconds must strictly exceed the threshold. With a 100 ms threshold, 101 ms
// passes. Decreases, unlike increases, ignore the dry-run count.
bool CapacityPolicyImpl::ShouldIncrease(int32_t capacity_reached_count) {
  return capacity_reached_count >= min_capacity_reached_count_ &&
         MicrosSince(increase_since_) / 1000 > increase_frequency_threshold_ms_;
}

bool CapacityPolicyImpl::ShouldDecrease() {
  return MicrosSince(decrease_since_) / 1000 > decrease_frequency_threshold_ms_;
}

// Resets both stopwatches, so an increase also holds off the next decrease, and the other way
// round.
void CapacityPolicyImpl::MarkChanged() {
  increase_since_.Reset();
  decrease_since_.Reset();
}

// Starts full in capacity but with nothing available and a refill pending, so the first request
// refills at once, whatever the window.
TokenBucketImpl::TokenBucketImpl(TaskExecutor* executor,
                                 int32_t max_bucket_size,
                                 int32_t tokens_per_request,
                                 CapacityPolicyImpl policy)
    : executor_(executor),
      max_bucket_size_(max_bucket_size),
      capacity_(max_bucket_size),
      tokens_per_request_(tokens_per_request),
      window_start_(SteadyNow()),
      policy_(std::move(policy)),
      destroyed_(std::make_shared<std::atomic<bool>>(false)) {}

TokenBucketImpl::~TokenBucketImpl() { destroyed_->store(true); }

// One slot per token. Queued retries hold their slots, which keeps the invoker alive after
// `promise` goes out of scope.
void TokenBucketImpl::GetToken(std::function<void()> callback) {
  auto promise = PromiseAllInvoker<bool>::Create();
  for (int32_t i = 0; i < tokens_per_request_; ++i) {
    GetTokenInternal(promise->NewCallback());
  }
  // Several slots may empty the bucket, but a request counts at most once. For example, 11 slots
  // over a capacity of 1 add just 1.
  promise->Then([this, callback = std::move(callback)](
                    std::vector<bool> emptied_bucket) {
    for (bool emptied : emptied_bucket) {
      if (emptied) {
        ++capacity_reached_count_;
        break;
      }
    }
    callback();
  });
}

void TokenBucketImpl::GetTokenInternal(std::function<void(bool)> slot) {
  // The window restarts at the first take after it ends, not on a fixed grid. A refill sets
  // available_ to capacity_ and discards any remainder.
  if (MillisSince(window_start_) >= kRefillWindowMs || refill_pending_) {
    refill_pending_ = false;
    window_start_.Reset();
    available_ = capacity_;
  }
  if (available_ > 0) {
    --available_;
    slot(available_ == 0);
    return;
  }
  // Waits out the rest of the window: a request made 300 ms into it retries 700 ms later.
  int64_t delay = kRefillWindowMs - MillisSince(window_start_);
  if (delay < 0) delay = 0;
  // The retry repeats the whole step, so it may find the window still open and queue itself again.
  // At capacity 1, this grants one slot per window.
  auto retry = [this, slot = std::move(slot)] { GetTokenInternal(slot); };
  PostTask(executor_, delay, ORVO_HERE,
           ConditionalCallback<decltype(retry)>(destroyed_, std::move(retry)));
}

void TokenBucketImpl::IncreaseCapacity() {
  // The policy is asked first, so a refusal at the bound leaves the stopwatches and the count
  // untouched.
  if (!policy_.ShouldIncrease(capacity_reached_count_)) return;
  if (capacity_ >= max_bucket_size_) return;
  // Example: with a maximum of 295 and 10 tokens per request, 287 becomes 295, not 297.
  capacity_ = capacity_ + tokens_per_request_ < max_bucket_size_
                  ? capacity_ + tokens_per_request_
                  : max_bucket_size_;
  ORVO_LOG(kInfo, "BucketFiller increased capacity to %d", capacity_);
  policy_.MarkChanged();
  capacity_reached_count_ = 0;
}

void TokenBucketImpl::DecreaseCapacity() {
  if (!policy_.ShouldDecrease()) return;
  // Stops at 1, because a capacity of 0 would refill to nothing and keep every request retrying.
  // Halving truncates, so 295 becomes 147.
  if (capacity_ < 2) return;
  capacity_ /= 2;
  ORVO_LOG(kInfo, "BucketFiller decreased capacity to %d", capacity_);
  policy_.MarkChanged();
  capacity_reached_count_ = 0;
}

// A decrease wins over any number of increases.
ScopedMarkTokenBucket::~ScopedMarkTokenBucket() {
  if (decrease_marks_ != 0) {
    bucket_->DecreaseCapacity();
  } else if (increase_marks_ != 0) {
    bucket_->IncreaseCapacity();
  }
}

void ScopedMarkTokenBucket::GetToken(std::function<void()> callback) {
  bucket_->GetToken(std::move(callback));
}

std::unique_ptr<ScopedMarkTokenBucket> ScopedMarkTokenBucket::Create(
    TokenBucket* bucket) {
  return std::make_unique<ScopedMarkTokenBucket>(bucket);
}

}  // namespace orvo
