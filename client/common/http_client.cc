/*
 * Out-of-line definition of HttpClient's virtual destructor.
 */
#include "client/common/http_client.h"

namespace orvo {

HttpClient::~HttpClient() = default;

}  // namespace orvo
