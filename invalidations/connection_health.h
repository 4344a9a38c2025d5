// When a downstream connection proves healthy: the one piece of evidence
// that resets the push client's retry count and backoff delay. A 200 alone
// proves nothing (a proxy's page, a server that answers and closes, a reply
// that is not the protocol all begin with one). A connection proves healthy
// once the acknowledgement of a message it delivered succeeded, however
// late (after the connection ended, as when the service ends a connection
// right after the change it delivers), or by its time, judged when it ended
// or the client gave up on it, if it got its 200 and then either
// - stayed open for at least `healthy_after_ms` (the backoff's start delay)
//   after its 200 reached the client: the gap between a reply's head and
//   its end is the sender's own, as the path delays both alike; or
// - was held since its request for clearly longer than the path alone
//   takes: kPathTimes times the path's time (PathTime), never less than the
//   start delay, or `held_ms` while no time of the path is known, which
//   the caller sets to the backoff's limit (capped, never below the start
//   delay). A buffering proxy sends the 200 of a quiet connection only
//   with its end.
// kPathTimes is 4: a downstream on a fresh TLS 1.2 connection takes four
// round trips before it can end (TCP, two for the handshake, the request),
// so a peer that answers 200 and ends at once takes about that; a quick
// exchange on a kept-alive connection takes one round trip and the service's
// and the host's own time, which the factor multiplies too. The path's time
// is the slowest of several recent exchanges, each one request, among them
// usually the registration's, made on a fresh connection itself: a margin
// of four more.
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
#include "invalidations/path_time.h"

namespace orvo {
namespace invalidations {
namespace internal {

class ConnectionHealth {
 public:
  static constexpr int64_t kPathTimes = 4;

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
  // The acknowledgement of one of its messages succeeded, before or after
  // the end.
  bool Acknowledged();
  // The connection ended, or the client gave up on it; later ends add no
  // time. Judged against `path` as it is now.
  bool Ended(const PathTime& path);

  bool proved() const { return proved_; }
  // It ended unproven, yet the service answered: it got its 200, its reader
  // did not end it, no acknowledgement failed, and it was held at least
  // `healthy_after_ms` since its request. The path may have hidden the
  // proof; the attempt is no failure to give up on.
  bool answered() const { return answered_; }
  // For an answered connection, the hold since its request that would have
  // proved it, as judged at its end.
  int64_t proving_hold_ms() const { return proving_hold_ms_; }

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
  bool answered_ = false;
  int64_t proving_hold_ms_ = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_CONNECTION_HEALTH_H_
