// A token-bucket rate limiter. GetToken calls back once a request's share of
// tokens has been granted; the bucket is refilled to its capacity at most once
// per 1000 ms window, and a request that finds it empty waits on the executor
// for the window to end. The capacity adapts through Increase/DecreaseCapacity
// as a CapacityPolicy allows.
//
// Not thread-safe: the owner calls it from one thread at a time, the thread on
// which the executor runs its retries. The executor is borrowed and must
// outlive the bucket. Retries queued before the bucket was destroyed do
// nothing when they run; their callbacks are dropped uncalled.
#ifndef ORVO_CLIENT_COMMON_TOKEN_BUCKET_H_
#define ORVO_CLIENT_COMMON_TOKEN_BUCKET_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "apps/kesta/orvo/client/proto/options.pb.h"
#include "client/base/clock.h"
#include "client/base/task_executor.h"

namespace orvo {

class TokenBucket {
 public:
  // The largest tokens one request may need: it bounds the callbacks one
  // GetToken builds whatever the options say.
  static constexpr int32_t kMaxTokensPerRequest = 3600;
  // The largest capacity, far above any real rate: it only keeps a huge
  // max_qps, and a capacity step on top of it, inside int32.
  static constexpr int32_t kMaxBucketSize = 1 << 30;

  virtual ~TokenBucket();

  // Calls `callback` once the tokens are granted: before returning when they
  // are at hand, else later on the executor.
  virtual void GetToken(std::function<void()> callback) = 0;
  // Ask for a capacity change; the policy may refuse silently.
  virtual void IncreaseCapacity() = 0;
  virtual void DecreaseCapacity() = 0;

  // Sizes the bucket from `options` in single precision: a request needs
  // 1 / min_qps tokens (at least 1), the capacity is max_qps times that.
  static std::unique_ptr<TokenBucket> Create(
      TaskExecutor* executor, const options::TokenBucketOptions& options);
};

// Decides whether a capacity change may be made, from how many requests ran
// the bucket dry and how long ago the capacity last changed.
class CapacityPolicy {
 public:
  virtual ~CapacityPolicy();
  virtual bool ShouldIncrease(int32_t capacity_reached_count) = 0;
  virtual bool ShouldDecrease() = 0;
  // The capacity changed now.
  virtual void MarkChanged() = 0;

  static std::unique_ptr<CapacityPolicy> Create(
      int32_t min_capacity_reached_count,
      int32_t increase_frequency_threshold_ms,
      int32_t decrease_frequency_threshold_ms);
};

class CapacityPolicyImpl : public CapacityPolicy {
 public:
  CapacityPolicyImpl(int32_t min_capacity_reached_count,
                     int32_t increase_frequency_threshold_ms,
                     int32_t decrease_frequency_threshold_ms);

  bool ShouldIncrease(int32_t capacity_reached_count) override;
  bool ShouldDecrease() override;
  void MarkChanged() override;

 private:
  int32_t min_capacity_reached_count_;
  int32_t increase_frequency_threshold_ms_;
  int32_t decrease_frequency_threshold_ms_;
  Stopwatch increase_since_;
  Stopwatch decrease_since_;
};

class TokenBucketImpl : public TokenBucket {
 public:
  TokenBucketImpl(TaskExecutor* executor, int32_t max_bucket_size,
                  int32_t tokens_per_request, CapacityPolicyImpl policy);
  ~TokenBucketImpl() override;

  TokenBucketImpl(const TokenBucketImpl&) = delete;
  TokenBucketImpl& operator=(const TokenBucketImpl&) = delete;

  void GetToken(std::function<void()> callback) override;
  void IncreaseCapacity() override;
  void DecreaseCapacity() override;

  int32_t max_bucket_size() const { return max_bucket_size_; }
  int32_t capacity() const { return capacity_; }
  int32_t tokens_per_request() const { return tokens_per_request_; }
  int32_t capacity_reached_count() const { return capacity_reached_count_; }

 private:
  static constexpr int32_t kRefillWindowMs = 1000;

  // Takes one token for `slot`, which learns whether it emptied the bucket;
  // without one, retries when the window ends.
  void GetTokenInternal(std::function<void(bool)> slot);

  TaskExecutor* const executor_;
  const int32_t max_bucket_size_;
  int32_t capacity_;
  const int32_t tokens_per_request_;
  bool refill_pending_ = true;
  Stopwatch window_start_;
  CapacityPolicyImpl policy_;
  int32_t available_ = 0;
  int32_t capacity_reached_count_ = 0;
  // Set by the destructor; silences the retries still queued.
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Forwards GetToken, but only counts capacity requests and makes one change
// when destroyed: a decrease if any was asked for, else an increase if any
// was. The wrapped bucket is borrowed and must outlive this one.
class ScopedMarkTokenBucket : public TokenBucket {
 public:
  explicit ScopedMarkTokenBucket(TokenBucket* bucket) : bucket_(bucket) {}
  ~ScopedMarkTokenBucket() override;

  ScopedMarkTokenBucket(const ScopedMarkTokenBucket&) = delete;
  ScopedMarkTokenBucket& operator=(const ScopedMarkTokenBucket&) = delete;

  void GetToken(std::function<void()> callback) override;
  void IncreaseCapacity() override { ++increase_marks_; }
  void DecreaseCapacity() override { ++decrease_marks_; }

  static std::unique_ptr<ScopedMarkTokenBucket> Create(TokenBucket* bucket);

 private:
  TokenBucket* const bucket_;
  int32_t increase_marks_ = 0;
  int32_t decrease_marks_ = 0;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_TOKEN_BUCKET_H_
