/*
 * Judges one connection's proof of health: Up stamps the first 200, Acknowledged proves it unless
 * voided, and Ended judges it once by time against the path. Both proving calls return true at
 * most once, since each sets proved_ and refuses once it is set.
 */
#include "invalidations/connection_health.h"

#include <algorithm>

namespace orvo {
namespace invalidations {
namespace internal {

constexpr int64_t ConnectionHealth::kPathTimes;

void ConnectionHealth::Up() {
  if (up_) return;
  up_ = true;
  up_at_ = SteadyNow();
}

bool ConnectionHealth::Acknowledged() {
  if (proved_ || void_) return false;
  proved_ = true;
  return true;
}

bool ConnectionHealth::Ended(const PathTime& path) {
  if (ended_ || proved_) return false;
  ended_ = true;
  if (!up_ || void_) return false;
  const int64_t held_ms = MillisSince(requested_at_);
  const int64_t proving_hold_ms =
      path.known()
          ? std::max(healthy_after_ms_, kPathTimes * path.slowest_ms())
          : held_ms_;
  // For example, with a start delay of 100 and a slowest path of 50 ms, the hold must reach 200; a
  // hold of 199 with 99 ms since the 200 stays unproven but answered.
  if (MillisSince(up_at_) < healthy_after_ms_ && held_ms < proving_hold_ms) {
    answered_ = held_ms >= healthy_after_ms_;
    proving_hold_ms_ = proving_hold_ms;
    return false;
  }
  proved_ = true;
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
