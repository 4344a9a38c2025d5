#include "invalidations/path_time.h"

#include <algorithm>

namespace orvo {
namespace invalidations {
namespace internal {

constexpr size_t PathTime::kKept;

void PathTime::Measured(int64_t ms) {
  recent_ms_[next_] = std::max<int64_t>(ms, 0);
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
}

int64_t PathTime::slowest_ms() const {
  // The count_ slots written last: after a Forget, older ones are stale.
  int64_t slowest = 0;
  for (size_t i = 0; i < count_; ++i) {
    slowest = std::max(slowest, recent_ms_[(next_ + kKept - 1 - i) % kKept]);
  }
  return slowest;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
