// What the network path between the push client and its service takes on
// its own, judged from the client's quick exchanges with the service, each
// one request timed from its request to its reply (a check-in, a
// registration request, an acknowledgement, a topic request, a purge):
// each crosses the same connect, TLS handshake and round trips as a
// downstream request, and its reply comes as soon as the service can send
// it. An operation of several requests is several exchanges: timed as one,
// it would be a multiple of what the path takes. The slowest of the last
// kKept is the path's time: a registration's requests, usually made on
// fresh connections, stay among them for a while, and an exchange that was
// slow once goes after kKept newer ones.
//
// Only an exchange the service answered in full counts: a host's timeout or
// an end the host reports for an unanswered request would measure the host's
// limit, not the path. The caller forgets the times when the network
// changes.
//
// A plain value; not thread-safe. Measured and read without allocating.
#ifndef ORVO_INVALIDATIONS_PATH_TIME_H_
#define ORVO_INVALIDATIONS_PATH_TIME_H_

#include <cstddef>
#include <cstdint>

namespace orvo {
namespace invalidations {
namespace internal {

class PathTime {
 public:
  static constexpr size_t kKept = 8;

  // An exchange completed with the service's reply, `ms` after its request.
  void Measured(int64_t ms);
  // What was measured says nothing of a new network.
  void Forget() { count_ = 0; }

  bool known() const { return count_ > 0; }
  // The slowest exchange kept; 0 while none is known.
  int64_t slowest_ms() const;

 private:
  int64_t recent_ms_[kKept] = {};
  // How many of recent_ms_ hold a time, and where the next one goes.
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_PATH_TIME_H_
