/*
 * Defines equality for ZornAuthData by comparing the five credential and token values through
 * their accessors. Whether a field was explicitly set plays no part, so an unset field equals one
 * set to its default.
 */
#include "invalidations/zorn_auth_data.h"

namespace orvo {
namespace invalidations {

bool operator==(const ZornAuthData& a, const ZornAuthData& b) {
  return a.credentials.client_id() == b.credentials.client_id() &&
         a.credentials.security_token() == b.credentials.security_token() &&
         a.credentials.version_info() == b.credentials.version_info() &&
         a.token.value() == b.token.value() &&
         a.token.creation_time_ms() == b.token.creation_time_ms();
}

// Defined through operator== so the two can never disagree.
bool operator!=(const ZornAuthData& a, const ZornAuthData& b) {
  return !(a == b);
}

}  // namespace invalidations
}  // namespace orvo
