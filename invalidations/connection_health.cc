#include "invalidations/connection_health.h"

namespace orvo {
namespace invalidations {
namespace internal {

void ConnectionHealth::Up() {
  if (up_ || ended_) return;
  up_ = true;
  up_since_ = SteadyNow();
}

bool ConnectionHealth::Delivered() {
  if (proved_) return false;
  proved_ = true;
  return true;
}

bool ConnectionHealth::Ended(bool cut_by_client) {
  if (ended_ || proved_) return false;
  ended_ = true;
  if (!up_ || cut_by_client ||
      MillisSince(up_since_) < healthy_after_ms_) {
    return false;
  }
  proved_ = true;
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
