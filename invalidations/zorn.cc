// The HTTP code mapping logs under the state machine's source unit, so one
// per-file level covers the push client's reaction to service replies.
#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/assertion.h"
#include "client/base/logging.h"
#include "invalidations/post_http_delegate.h"

namespace orvo {
namespace invalidations {
namespace internal {

kesta::ds::Status GetAndRecordStatusFromVentorHttpCode(
    const std::string& name, ZornImplementationType zorn_implementation_type,
    int http_code, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate) {
  ORVO_ASSERT(http_code > 0, metrics_delegate);
  if (http_code == 200) return kesta::ds::SUCCESS;
  network_delegate->RecordVentorHttpError(zorn_implementation_type, http_code);
  if (http_code == 400) return kesta::ds::INVALID_ARGUMENT;
  if (http_code == 429) return kesta::ds::TEMPORARILY_UNAVAILABLE;
  if (http_code >= 401 && http_code <= 499) return kesta::ds::AUTH_ERROR;
  ORVO_LOG(kError, "Ventor %s got unexpected response code %d", name.c_str(),
           http_code);
  return kesta::ds::TEMPORARILY_UNAVAILABLE;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
