// A metrics delegate that counts failed assertions and keeps their
// locations. Thread-safe.
#ifndef ORVO_TESTING_COUNTING_METRICS_DELEGATE_H_
#define ORVO_TESTING_COUNTING_METRICS_DELEGATE_H_

#include <mutex>
#include <vector>

#include "client/common/metrics_delegate.h"

namespace orvo {
namespace testing {

class CountingMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertion(const Location& location) override {
    std::lock_guard<std::mutex> lock(mutex_);
    assertions_.push_back(location);
  }

  int assertion_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(assertions_.size());
  }
  std::vector<Location> assertions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return assertions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Location> assertions_;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_COUNTING_METRICS_DELEGATE_H_
