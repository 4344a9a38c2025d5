// When a downstream connection proves healthy: the one piece of evidence
// that resets the push client's retry count and backoff delay. A 200 alone
// proves nothing (a proxy's page, a server that answers and closes, a reply
// that is not the protocol all begin with one). A connection proves healthy
// once the acknowledgement of a message it delivered succeeded, or by its
// time, judged when it ended or the client gave up on it, if it got its 200
// and then either
// - stayed open for at least `healthy_after_ms` (the backoff's start delay)
//   after its 200 reached the client: the gap between a reply's head and
//   its end is the sender's own, as the path delays both alike; or
// - was held for at least `held_ms` since its request, which the caller
//   sets to the backoff's limit (capped, never below the start delay): a
//   buffering proxy sends the 200 of a quiet connection only with its end,
//   after tens of seconds, and connecting again at once after so long asks
//   no sooner than the grown backoff would.
// The time from the request to the 200 (connecting, a TLS handshake, the
// request's round trip, a host that hands the reply over late) is the
// path's as much as the peer's: on its own it proves nothing.
// A connection the client's reader ended itself (a reply it could not
// read, the service telling it to stop) proves nothing more, nor does one
// whose acknowledgement failed: the failure counts as the attempt's outcome.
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
  ConnectionHealth(int64_t healthy_after_ms, int64_t held_ms)
      : healthy_after_ms_(healthy_after_ms),
        held_ms_(held_ms),
        requested_at_(SteadyNow()) {}

  // The connection's 200 reached the client; only the first counts.
  void Up();
  // The client's reader ended the request itself.
  void Cut() { void_ = true; }
  // The acknowledgement of one of its messages failed.
  void Failed() { void_ = true; }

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
  int64_t held_ms_ = 0;
  Stopwatch requested_at_;
  Stopwatch up_at_;
  bool up_ = false;
  // Nothing it does from now on proves it.
  bool void_ = false;
  bool ended_ = false;
  bool proved_ = false;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_CONNECTION_HEALTH_H_
