// The delegate of every short push request (registration, acknowledgement,
// topic subscription, purge): it hands the host a body known in full
// beforehand, gathers the reply and gives its subclass one final call with
// the transport status, the HTTP code and the reply. A reply is kept up to
// kMaxShortReplyBytes: one that goes past it (a proxy holding a page open)
// is ended there and judged by its code and the part kept. A reply that
// stays under the bound but never ends, or trickles more slowly than any
// bound notices, is the host's to time out. Beside the delegate, the helpers
// that the same requests share. Owned by the host's HTTP client once
// executed; the host calls one delegate one at a time.
#ifndef ORVO_INVALIDATIONS_POST_HTTP_DELEGATE_H_
#define ORVO_INVALIDATIONS_POST_HTTP_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "apps/kesta/orvo/client/proto/invalidations.pb.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/base/say_then.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "client/common/request_context.h"
#include "invalidations/liveness.h"
#include "invalidations/network_delegate.h"
#include "invalidations/zorn_implementation.h"

namespace orvo {
namespace invalidations {
namespace internal {

// The most of a short reply kept: ample for a token, a check-in reply and
// the log lines that quote a refused page.
constexpr int64_t kMaxShortReplyBytes = 64 * 1024;

class PostHttpDelegate : public HttpDelegate {
 public:
  // Borrows both delegates; `request_data` may be empty.
  PostHttpDelegate(NetworkDelegate* network_delegate,
                   MetricsDelegate* metrics_delegate, std::string request_data);
  ~PostHttpDelegate() override;

  // Writes the whole body from its first byte on every call. A buffer too
  // small for it is an assertion, and nothing is written.
  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override;
  // REQUIRES: callback is not empty.
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override;
  // A later code replaces an earlier one, until the reply is cut.
  void OnResponseCodeReceived(int32_t http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  // Copies what fits under the bound; the delivery that passes it sets the
  // cancel flag, and everything after it is dropped. Holds at most the bound
  // besides the delivery: the first bytes reserve all of it, so keeping
  // never reallocates.
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // Hands the kept reply on without copying it. A reply this delegate cut
  // completes as one that arrived, whatever status the host ends it with; a
  // request its issuer ended keeps the host's status.
  void OnResponseComplete(kesta::ds::Status transport_status) override;
  bool IsOnline() override;

  // The code is 0 when the host reported none. `response` is the whole
  // reply, or its first kMaxShortReplyBytes when reply_cut().
  virtual void OnResponseComplete(kesta::ds::Status status, int http_code,
                                  std::string response) = 0;

  int64_t request_size() const {
    return static_cast<int64_t>(request_data_.size());
  }

  // Ties the delegate to the push object that issued the request. The host
  // may destroy the network and metrics delegates together with that object
  // while it still holds this request: once the object is gone they are no
  // longer called.
  void TieToOwner(std::weak_ptr<void> owner) { owner_.Tie(std::move(owner)); }

  // Times the exchange from now on, for `timer` (see ExecuteTimed).
  void TimeFromNow(const ZornImplementation::ExchangeTimer* timer) {
    timer_ = timer;
    sent_ = SteadyNow();
  }

 protected:
  // Null once the owner is gone.
  NetworkDelegate* network_delegate() const {
    return owner_.Gone() ? nullptr : network_delegate_;
  }
  MetricsDelegate* metrics_delegate() const {
    return owner_.Gone() ? nullptr : metrics_delegate_;
  }

  // The reply went past the bound: what the subclass gets is not all of it,
  // so no reading of its content may count as a sound reply.
  bool reply_cut() const { return reply_cut_; }

 private:
  OwnerLink owner_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  std::string request_data_;
  std::string response_;
  int32_t http_code_ = 0;
  bool reply_cut_ = false;
  // This delegate set the cancel flag, at the bound.
  bool ended_at_bound_ = false;
  // Null while untimed.
  const ZornImplementation::ExchangeTimer* timer_ = nullptr;
  Stopwatch sent_;
};

// The status of a push service's HTTP code: 200 SUCCESS, 400
// INVALID_ARGUMENT, 429 TEMPORARILY_UNAVAILABLE, other 4xx AUTH_ERROR, and
// anything else TEMPORARILY_UNAVAILABLE, so the caller retries. Calls
// nothing.
kesta::ds::Status StatusFromVentorHttpCode(int http_code);

// Maps as StatusFromVentorHttpCode, after what goes with the code: a code
// that is not positive is an assertion; every code but 200 is reported to
// `network_delegate`, unless it is null; a code outside 4xx is an ERROR line
// naming `name`.
kesta::ds::Status GetAndRecordStatusFromVentorHttpCode(
    const std::string& name, ZornImplementationType zorn_implementation_type,
    int http_code, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate);

// Records and logs `http_code` as GetAndRecordStatusFromVentorHttpCode does,
// then calls `then` with its status however the host's hooks ended there
// (a raise is raised again after `then`): the caller's outcome never waits
// on them.
template <typename Then>
void MapVentorHttpCode(const std::string& name,
                       ZornImplementationType zorn_implementation_type,
                       int http_code, NetworkDelegate* network_delegate,
                       MetricsDelegate* metrics_delegate, const Then& then) {
  const kesta::ds::Status status = StatusFromVentorHttpCode(http_code);
  SayThen(
      [&] {
        GetAndRecordStatusFromVentorHttpCode(name, zorn_implementation_type,
                                             http_code, network_delegate,
                                             metrics_delegate);
      },
      [&] { then(status); });
}

// Executes `context` on `http_client` as it stands, the delegate tied to
// `owner`, and times the exchange from here, the host's own time included:
// once the service answered it in full (the host completed it with SUCCESS,
// the final code 2xx, the reply not cut at the bound), `*timer` hears how
// long it took, before the delegate's subclass hears of the completion. A
// timeout or an error page would measure the host's or a proxy's limit, not
// the path. Nothing is timed for a null or empty `timer`, nor once the
// owner is gone; `*timer` must live as long as the owner.
void ExecuteTimed(HttpClient* http_client, RequestContext context,
                  std::unique_ptr<PostHttpDelegate> delegate,
                  std::weak_ptr<void> owner,
                  const ZornImplementation::ExchangeTimer* timer);

// As ExecuteTimed, as a POST whose body is the one `delegate` sends.
void ExecutePost(HttpClient* http_client, RequestContext context,
                 std::unique_ptr<PostHttpDelegate> delegate,
                 std::weak_ptr<void> owner,
                 const ZornImplementation::ExchangeTimer* timer);

// One request header entry.
std::pair<std::string, std::string> MakeHeader(const char* name,
                                               const char* value);

// What a log line shows in place of a value that may hold a credential (a
// token, a reply carrying one): its length only.
std::string MaskSecret(const std::string& value);

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_POST_HTTP_DELEGATE_H_
