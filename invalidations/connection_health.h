// When a downstream connection proves healthy: the one piece of evidence
// that resets the push client's retry count and backoff delay. A 200 alone
// proves nothing (a proxy's page, a server that answers and closes, a reply
// that is not the protocol all begin with one). A connection proves healthy
// once the acknowledgement of a message it delivered succeeded, or once it
// got its 200 and was open for at least `healthy_after_ms` (the backoff's
// start delay), counted from its request to the moment it ended or the
// client gave up on it: the time a proxy or server held the request counts,
// as a buffering proxy sends the 200 of a quiet connection only with its
// end. A connection the client cut itself, for a reply it could not read,
// never proves healthy by time: such a reply can take any time to reach
// the cut. One whose acknowledgement failed proves nothing more at all: the
// failure counts as the attempt's outcome.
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
  // The connection's request goes out now.
  explicit ConnectionHealth(int64_t healthy_after_ms)
      : healthy_after_ms_(healthy_after_ms), requested_at_(SteadyNow()) {}

  // The connection's 200 arrived.
  void Up() { up_ = true; }
  // The client ended the request for a reply it could not read.
  void Cut() { cut_ = true; }
  // The acknowledgement of one of its messages failed.
  void Failed() { failed_ = true; }

  // Each is true when the event just proved the connection healthy, which
  // happens once per connection.
  // The acknowledgement of one of its messages succeeded.
  bool Acknowledged();
  // The connection ended, or the client gave up on it; later ends add no
  // time.
  bool Ended();

  bool proved() const { return proved_; }

 private:
  int64_t healthy_after_ms_ = 0;
  Stopwatch requested_at_;
  bool up_ = false;
  bool cut_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool proved_ = false;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_CONNECTION_HEALTH_H_
