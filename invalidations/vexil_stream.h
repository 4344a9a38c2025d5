// The Vexil stream channel: registration is one subscribe request that
// returns a token, the connection is one long-lived bind request whose body
// carries length-framed JSON messages, and each message is acknowledged with
// one more request. The channel keeps no state between calls beyond its
// configuration; no lock, no thread, nothing scheduled.
#ifndef ORVO_INVALIDATIONS_VEXIL_STREAM_H_
#define ORVO_INVALIDATIONS_VEXIL_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "invalidations/zorn_implementation.h"

namespace orvo {
namespace invalidations {
namespace internal {

// Copies both strings and borrows the three pointers, which must outlive
// the channel. `vexil_stream_base_uri` is a scheme and host without a
// trailing "/".
std::unique_ptr<ZornImplementation> CreateVexilStream(
    const std::string& authorized_entity,
    const std::string& vexil_stream_base_uri, int64_t token_ttl_secs,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client);

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_VEXIL_STREAM_H_
