#include "invalidations/connection_health.h"

namespace orvo {
namespace invalidations {
namespace internal {

bool ConnectionHealth::Acknowledged() {
  if (proved_ || failed_) return false;
  proved_ = true;
  return true;
}

bool ConnectionHealth::Ended() {
  if (ended_ || proved_) return false;
  ended_ = true;
  if (!up_ || cut_ || failed_ ||
      MillisSince(requested_at_) < healthy_after_ms_) {
    return false;
  }
  proved_ = true;
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
