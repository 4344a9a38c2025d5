// Joins a number of asynchronous results: hand out one callback per result
// with NewCallback, then Then(continuation); the continuation runs exactly
// once, with every result in slot order, on the thread that delivers the last
// result (or inside Then when they all came first). Held only through a
// shared pointer, which the handed-out callbacks share. Not thread-safe.
#ifndef ORVO_CLIENT_COMMON_PROMISE_ALL_INVOKER_H_
#define ORVO_CLIENT_COMMON_PROMISE_ALL_INVOKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/base/function_invoker.h"

namespace orvo {

template <typename T>
class PromiseAllInvoker
    : public std::enable_shared_from_this<PromiseAllInvoker<T>> {
 public:
  using Continuation = std::function<void(std::vector<T>)>;

  static std::shared_ptr<PromiseAllInvoker> Create() {
    return std::shared_ptr<PromiseAllInvoker>(new PromiseAllInvoker());
  }

  // The callback of the next slot. Throws std::bad_weak_ptr unless the
  // invoker is owned by a shared pointer.
  std::function<void(T)> NewCallback() {
    uint64_t index = slot_count_++;
    return Function<void(T)>(
        std::make_shared<MethodInvokerImpl<PromiseAllInvoker, T>>(
            this->shared_from_this(), &PromiseAllInvoker::SetResult, index));
  }

  void Then(Continuation continuation) {
    continuation_ = std::move(continuation);
    if (results_.size() < slot_count_) results_.resize(slot_count_);
    TryComplete();
  }

  void SetResult(uint64_t index, T value) {
    ++completed_;
    if (results_.size() < index + 1) results_.resize(index + 1);
    results_[index] = value;
    TryComplete();
  }

 private:
  PromiseAllInvoker() = default;

  void TryComplete() {
    if (completed_ != slot_count_ || !continuation_) return;
    Continuation continuation = std::move(continuation_);
    continuation_ = nullptr;
    std::vector<T> results = std::move(results_);
    results_.clear();
    continuation(std::move(results));
  }

  uint64_t slot_count_ = 0;
  uint64_t completed_ = 0;
  std::vector<T> results_;
  Continuation continuation_;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_PROMISE_ALL_INVOKER_H_
