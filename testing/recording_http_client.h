// An HttpClient that performs nothing: it keeps each executed request and its
// delegate, so a test can play the host and feed the response by hand.
// Not thread-safe.
#ifndef ORVO_TESTING_RECORDING_HTTP_CLIENT_H_
#define ORVO_TESTING_RECORDING_HTTP_CLIENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/common/http_client.h"

namespace orvo {
namespace testing {

class RecordingHttpClient : public HttpClient {
 public:
  struct Request {
    RequestContext context;
    std::unique_ptr<HttpDelegate> delegate;
  };

  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    requests_.push_back({std::move(request_context), std::move(delegate)});
    const size_t i = requests_.size() - 1;
    struct Depth {
      explicit Depth(RecordingHttpClient* client) : client_(client) {
        if (++client_->depth_ > client_->deepest_) {
          client_->deepest_ = client_->depth_;
        }
      }
      ~Depth() { --client_->depth_; }
      RecordingHttpClient* const client_;
    } depth(this);
    if (inside_next_execute_) {
      std::function<void()> hook = std::move(inside_next_execute_);
      inside_next_execute_ = nullptr;
      hook();
    }
    if (inside_every_execute_) {
      // From a copy: the hook may replace itself.
      std::function<void(size_t)> hook = inside_every_execute_;
      hook(i);
    }
  }

  // Runs `hook` from inside the next Execute, once its request is recorded,
  // as a host that runs a nested event loop there.
  void InsideNextExecute(std::function<void()> hook) {
    inside_next_execute_ = std::move(hook);
  }

  // Runs `hook` with the request's index from inside every Execute, once
  // the request is recorded, as a host whose client performs a request (or
  // fails it) before Execute returns.
  void InsideEveryExecute(std::function<void(size_t i)> hook) {
    inside_every_execute_ = std::move(hook);
  }

  // Executes under way now, one inside another; the most so far.
  int depth() const { return depth_; }
  int deepest() const { return deepest_; }

  // Frees request `i`'s delegate, as a host does once it completed the
  // request; nothing may be delivered to it afterwards.
  void Free(size_t i) { request(i).delegate.reset(); }

  size_t size() const { return requests_.size(); }
  bool empty() const { return requests_.empty(); }
  Request& request(size_t i) { return requests_.at(i); }
  Request& last() { return requests_.at(requests_.size() - 1); }
  const RequestContext& context(size_t i) { return request(i).context; }
  HttpDelegate& delegate(size_t i) { return *request(i).delegate; }

  // The value of the first header named `name`, or "" when there is none.
  std::string Header(size_t i, const std::string& name) {
    for (const auto& header : context(i).headers) {
      if (header.first == name) return header.second;
    }
    return std::string();
  }

  // Pulls the body the way a host does: one synchronous call with a buffer of
  // request_body_size bytes.
  std::string Body(size_t i) {
    const RequestContext& ctx = context(i);
    if (!ctx.has_body_data_sender || ctx.request_body_size < 0) return "";
    std::string body(static_cast<size_t>(ctx.request_body_size), '\0');
    uint64_t n = delegate(i).OnRequestDataRequested(&body[0], body.size());
    body.resize(n < body.size() ? n : body.size());
    return body;
  }

  void Code(size_t i, int32_t http_code) {
    delegate(i).OnResponseCodeReceived(http_code);
  }
  void ResponseHeader(size_t i, std::string key, std::string value) {
    delegate(i).OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  void Chunk(size_t i, const std::string& data) {
    delegate(i).OnResponseDataChunkReceived(
        ChunkedBuffer(Buffer(data.data(), data.size())));
  }
  void Complete(size_t i, kesta::ds::Status status = kesta::ds::SUCCESS) {
    delegate(i).OnResponseComplete(status);
  }

  // Code, one chunk when `body` is not empty, then a SUCCESS completion.
  void Respond(size_t i, int32_t http_code, const std::string& body) {
    Code(i, http_code);
    if (!body.empty()) Chunk(i, body);
    Complete(i);
  }

  bool Cancelled(size_t i) { return delegate(i).ShouldCancelRequest(); }

 private:
  std::vector<Request> requests_;
  std::function<void()> inside_next_execute_;
  std::function<void(size_t)> inside_every_execute_;
  int depth_ = 0;
  int deepest_ = 0;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_RECORDING_HTTP_CLIENT_H_
