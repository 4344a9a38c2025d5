// The description of one HTTP request handed to the host's HttpClient. A plain
// value: the host receives its own copy with every Execute.
#ifndef ORVO_CLIENT_COMMON_REQUEST_CONTEXT_H_
#define ORVO_CLIENT_COMMON_REQUEST_CONTEXT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

// Represents the method type for a HTTP request.
enum class HttpMethod : int32_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  HEAD = 3,
  DELETE = 4,
};

// Request parameters passed by the client to the HttpClient.
struct RequestContext {
  HttpMethod http_method = HttpMethod::GET;
  // Full request URL, query included.
  std::string url;
  // The request has a body, which the client pulls from the delegate.
  bool has_body_data_sender = false;
  // Pull the body with OnRequestDataRequestedAsync instead of the sync call.
  bool has_async_data_reader = false;
  // Total body length in bytes; -1 when there is no body.
  int64_t request_body_size = -1;
  // Sent in list order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool low_priority = false;
  // Cleared for requests that stay open as long as the connection lives, so
  // that nothing treats them as stuck. Not exposed to the host.
  bool bounded_duration = true;
  // Longest time without data, in seconds; -1 sets no value.
  int32_t max_idle_seconds = -1;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_REQUEST_CONTEXT_H_
