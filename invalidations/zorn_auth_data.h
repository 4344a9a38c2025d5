// The complete push credentials of a channel: what registration yields, what
// the host saves between runs and hands back, and what every connection,
// acknowledgement and purge is made with. A plain value: copied freely, not
// synchronised.
#ifndef ORVO_INVALIDATIONS_ZORN_AUTH_DATA_H_
#define ORVO_INVALIDATIONS_ZORN_AUTH_DATA_H_

#include "apps/kesta/orvo/client/proto/invalidations.pb.h"

namespace orvo {
namespace invalidations {

struct ZornAuthData {
  ZornCredentials credentials;
  ZornToken token;
};

// Compares the five values as they read; whether a field was explicitly set
// plays no part, so restored credentials equal the ones they were saved from.
bool operator==(const ZornAuthData& a, const ZornAuthData& b);
bool operator!=(const ZornAuthData& a, const ZornAuthData& b);

}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_ZORN_AUTH_DATA_H_
