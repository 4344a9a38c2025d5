// The per-request interface through which the host's HttpClient pulls the
// request body and pushes the response. Owned by the client executing the
// request; only the cancel flag is shared with whoever issued it. Calls for
// one request come one at a time, from any thread; the flag is atomic.
#ifndef ORVO_CLIENT_COMMON_HTTP_DELEGATE_H_
#define ORVO_CLIENT_COMMON_HTTP_DELEGATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/chunked_buffer.h"

namespace orvo {

// This is used for interacting with requests executed by the HttpClient.
class HttpDelegate {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  // A fresh flag, false.
  HttpDelegate();
  // Shares `should_cancel_request` with its other holders; a null flag gets a
  // fresh one.
  explicit HttpDelegate(CancelFlag should_cancel_request);
  virtual ~HttpDelegate();

  HttpDelegate(const HttpDelegate&) = delete;
  HttpDelegate& operator=(const HttpDelegate&) = delete;

  // Returns request data: writes at most `size` bytes into `buffer` and
  // returns how many were written.
  virtual uint64_t OnRequestDataRequested(char* buffer, uint64_t size) = 0;
  // Gets request data from async reader, calling callback with the read bytes
  // and data when done.
  virtual void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size, std::function<void(uint64_t)> callback) = 0;
  // Called with the response code, when received.
  virtual void OnResponseCodeReceived(int32_t http_code) = 0;
  // Called with a response header, every time one is received.
  virtual void OnResponseHeaderReceived(std::string key, std::string value) = 0;
  // Called with a response data chunk, everytime one is received.
  virtual void OnResponseDataChunkReceived(ChunkedBuffer buffer) = 0;
  // Called to flush the data chunks received.
  virtual void FlushReceivedDataChunksAsync(std::function<void()> callback) = 0;
  // Called when the response is complete. SUCCESS means the exchange
  // completed at the HTTP level, whatever the HTTP status code.
  virtual void OnResponseComplete(kesta::ds::Status transport_status) = 0;
  // Returns True if online, False otherwise.
  virtual bool IsOnline() = 0;

  // Returns True if the request was cancelled and execution should stop.
  bool ShouldCancelRequest() const { return should_cancel_request_->load(); }

  const CancelFlag& should_cancel_request() const {
    return should_cancel_request_;
  }

 private:
  CancelFlag should_cancel_request_;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_HTTP_DELEGATE_H_
