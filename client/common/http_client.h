// The host's HTTP client. Created and owned by the host; the library holds a
// plain pointer. The library performs no network I/O of its own.
#ifndef ORVO_CLIENT_COMMON_HTTP_CLIENT_H_
#define ORVO_CLIENT_COMMON_HTTP_CLIENT_H_

#include <cstdint>
#include <memory>

#include "client/common/http_delegate.h"
#include "client/common/request_context.h"

namespace orvo {

// This abstract class implements a basic HTTP client that supports executing
// HTTP requests.  Clients should subclass this and implement Execute().
//
// Contract for implementations: perform the request as described (headers in
// list order); pull the body from the delegate when has_body_data_sender is
// set; report the code once before any header or data; pass data chunks on
// as they arrive; call OnResponseComplete exactly once, last; poll
// ShouldCancelRequest and stop once it reads true; make the calls of one
// request one at a time.
class HttpClient {
 public:
  virtual ~HttpClient();

  // Reserved; nothing in the library calls it.
  virtual int32_t OptionalQuery() { return 1; }

  // Executes the HTTP request defined by |request_context|, notifying
  // different events to |delegate| (see HttpDelegate interface).
  virtual void Execute(RequestContext request_context,
                       std::unique_ptr<HttpDelegate> delegate) = 0;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_HTTP_CLIENT_H_
