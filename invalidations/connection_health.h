// When a downstream connection proves healthy: the one piece of evidence
// that resets the push client's retry count and backoff delay. A 200 alone
// proves nothing (a proxy's page, a server that answers and closes, a reply
// that is not the protocol all begin with one). A connection proves healthy
// once it delivered a pushed message, or once it stayed up for at least
// `healthy_after_ms` (the backoff's start delay), counted from its 200 to
// the moment it ended or the client gave up on it. A connection the client
// cut itself, for a reply it could not read, never proves healthy by time:
// such a reply can take any time to reach the cut.
//
// Time is the process's steady clock, which tests replace with a fake one.
// A plain value for one connection; not thread-safe.
#ifndef ORVO_INVALIDATIONS_CONNECTION_HEALTH_H_
#define ORVO_INVALIDATIONS_CONNECTION_HEALTH_H_

#include <cstdint>

#include "client/base/clock.h"

namespace orvo {
namespace invalidations {
namespace internal {

class ConnectionHealth {
 public:
  ConnectionHealth() = default;
  explicit ConnectionHealth(int64_t healthy_after_ms)
      : healthy_after_ms_(healthy_after_ms) {}

  // The connection's 200 arrived.
  void Up();

  // Each is true when the event just proved the connection healthy, which
  // happens once per connection.
  // A pushed message arrived, at any time in the connection's life.
  bool Delivered();
  // The connection ended, or the client gave up on it; later ends add no
  // time. `cut_by_client`: the client ended it for a reply it could not
  // read.
  bool Ended(bool cut_by_client);

  bool proved() const { return proved_; }

 private:
  int64_t healthy_after_ms_ = 0;
  bool up_ = false;
  bool ended_ = false;
  bool proved_ = false;
  Stopwatch up_since_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_CONNECTION_HEALTH_H_
