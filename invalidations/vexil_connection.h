// The Vexil connection channel: the device checks in once for credentials,
// registers them for a token (and deletes that registration on purge), then
// holds one long-lived downstream request whose body carries StreamBody
// frames of the connection API, and acknowledges each message with one more
// request. The channel keeps no state between calls beyond its
// configuration; no lock, no thread, nothing scheduled.
#ifndef ORVO_INVALIDATIONS_VEXIL_CONNECTION_H_
#define ORVO_INVALIDATIONS_VEXIL_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "invalidations/zorn_auth_data.h"
#include "invalidations/zorn_implementation.h"

namespace orvo {
namespace invalidations {
namespace internal {

// Copies the strings and borrows the three pointers, which must outlive the
// channel. Base addresses are a scheme and host without a trailing "/".
std::unique_ptr<ZornImplementation> CreateVexilConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity,
    const std::string& vexil_connection_base_uri,
    const std::string& device_checkin_base_uri,
    const std::string& device_registration_base_uri, int64_t token_ttl_secs,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client);

// "checkin <client_id>:<security_token> <version_info>": the Authorization
// header of the downstream and ack requests.
std::string MakeCheckinAuthorization(const ZornAuthData& auth_data);

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_VEXIL_CONNECTION_H_
