#include "invalidations/connection_health.h"

namespace orvo {
namespace invalidations {
namespace internal {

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

bool ConnectionHealth::Ended() {
  if (ended_ || proved_) return false;
  ended_ = true;
  if (!up_ || void_) return false;
  if (MillisSince(up_at_) < healthy_after_ms_ &&
      MillisSince(requested_at_) < held_ms_) {
    return false;
  }
  proved_ = true;
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
