// HTTP delegates that both Vexil channels use: the acknowledgement request's
// and the common part of the long-lived downstream request's. Owned by the
// host's HTTP client once executed; the host calls one delegate one at a
// time.
#ifndef ORVO_INVALIDATIONS_CHANNEL_DELEGATES_H_
#define ORVO_INVALIDATIONS_CHANNEL_DELEGATES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "apps/kesta/orvo/client/proto/invalidations.pb.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "client/common/request_context.h"
#include "invalidations/network_delegate.h"
#include "invalidations/post_http_delegate.h"
#include "invalidations/zorn_implementation.h"

namespace orvo {
namespace invalidations {
namespace internal {

// A registration request whose reply yields a token. `read_token` judges a
// reply that arrived, whatever its HTTP code: it logs its own failure line
// and returns "" to fail with INVALID_ARGUMENT, or the token's value, which
// is then stamped with the wall time of its acceptance. A reply that is not
// `whole` (cut at the bound) holds no token.
class TokenDelegate : public PostHttpDelegate {
 public:
  using Callback = std::function<void(kesta::ds::Status, const ZornToken&)>;
  using Reader = std::function<std::string(
      int http_code, const std::string& response, bool whole)>;

  TokenDelegate(NetworkDelegate* network_delegate,
                MetricsDelegate* metrics_delegate, std::string body,
                Reader read_token, Callback callback);
  ~TokenDelegate() override;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(kesta::ds::Status status, int http_code,
                          std::string response) override;

 private:
  Reader read_token_;
  Callback callback_;
};

// Reports the mapped HTTP code of an acknowledgement, cut reply or not; the
// reply body is only logged, by `log_failure`, which each channel defines in
// its own source file so that the file's log level governs the line.
class AckDelegate : public PostHttpDelegate {
 public:
  using FailureLogger = void (*)(kesta::ds::Status status,
                                 const std::string& response);

  AckDelegate(ZornImplementationType type, NetworkDelegate* network_delegate,
              MetricsDelegate* metrics_delegate, std::string body,
              FailureLogger log_failure,
              ZornImplementation::StatusCallback callback);
  ~AckDelegate() override;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(kesta::ds::Status status, int http_code,
                          std::string response) override;

 private:
  const ZornImplementationType type_;
  const FailureLogger log_failure_;
  ZornImplementation::StatusCallback callback_;
};

// A downstream request: no body, headers ignored, the response code mapped
// and reported to on_connected. Subclasses read the body; the connection ends
// with exactly one of on_drain and on_error, once the reader has read every
// frame it holds. A final code that maps to a failure ends the request at
// once (sets the cancel flag); codes after it are ignored, and on_error then
// gets that code's status. An interim (1xx) code is reported but ends
// nothing: the final code follows. The cancel flag is `cancel`, the one its
// caller holds (a null one gets a fresh flag).
class DownstreamDelegate : public HttpDelegate {
 public:
  DownstreamDelegate(ZornImplementationType type,
                     NetworkDelegate* network_delegate,
                     MetricsDelegate* metrics_delegate,
                     ZornImplementation::StatusCallback on_connected,
                     ZornImplementation::NotificationCallback on_notification,
                     ZornImplementation::DrainCallback on_drain,
                     ZornImplementation::StatusCallback on_error,
                     CancelFlag cancel = nullptr);
  ~DownstreamDelegate() override;

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override;
  // Drops the callback: there is no body to read.
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override;
  void OnResponseCodeReceived(int32_t http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  // Only a reply whose code mapped to SUCCESS carries the stream: what
  // arrives of any other (an error page, often chunked) is dropped unread.
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) final;
  // The same for a delivery in the caller's storage, which the reader takes
  // its chunks from before it calls out, and leaves alone from then on.
  void ReceiveResponseData(ChunkedBuffer* buffer);
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // Once what the reader holds is read: a request this delegate ended itself
  // goes to on_error with the status of why it ended it, whatever status the
  // host completes it with; else a failed transport or a response code other
  // than 200 goes to on_error, and anything else to OnSuccessfulResponse.
  void OnResponseComplete(kesta::ds::Status transport_status) final;
  bool IsOnline() override;

  // As PostHttpDelegate::TieToOwner.
  void TieToOwner(std::weak_ptr<void> owner) { owner_.Tie(std::move(owner)); }
  // Told once, when the reader ends the request itself (see CutUnreadable
  // and StopAsTheServiceAsks), before the end.
  void TellCutTo(ZornImplementation::CutCallback on_cut) {
    on_cut_ = std::move(on_cut);
  }

 protected:
  // Body bytes of a 200 reply, as they arrive. What is kept of them is
  // taken out of `*buffer` before anything calls out: the caller's frame may
  // serve another call meanwhile (a host on greenlets switches stacks).
  virtual void ReadResponseData(ChunkedBuffer* buffer) = 0;
  // Reads what the reader holds, then runs `end`. The host may complete the
  // request from inside a call out of a read under way: `end` then waits for
  // that read, which runs it once it has read everything before it.
  virtual void ReadHeldThen(std::function<void()> end) = 0;
  // The whole response arrived after code 200 and was read: ends the
  // connection.
  virtual void OnSuccessfulResponse() = 0;

  // The reader ends the request for a reply it cannot read (a length it
  // cannot take, a frame past its bound). That is the client's own error,
  // retryable: the end is reported as TEMPORARILY_UNAVAILABLE, never as a
  // drain or as the host's status for a cancelled request. A request someone
  // else ended first (its caller, a message of death) keeps the host's
  // status. True the first time only, for the one line that says why.
  bool CutUnreadable();
  // The service told the client to stop this connection: the request ends
  // with whatever status the host gives it, and the caller hears of it as
  // of a cut, before the end: the service's stop proves nothing.
  void StopAsTheServiceAsks();

  // Null once the owner is gone.
  NetworkDelegate* network_delegate() const {
    return owner_.Gone() ? nullptr : network_delegate_;
  }
  MetricsDelegate* metrics_delegate() const {
    return owner_.Gone() ? nullptr : metrics_delegate_;
  }

  const ZornImplementation::NotificationCallback on_notification_;
  const ZornImplementation::DrainCallback on_drain_;
  const ZornImplementation::StatusCallback on_error_;

 private:
  // Ends the request with `status` unless someone ended it already.
  void EndWith(kesta::ds::Status status);
  // Tells on_cut, the first time only.
  void TellCut();

  const ZornImplementationType type_;
  OwnerLink owner_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  const ZornImplementation::StatusCallback on_connected_;
  // UNKNOWN_STATUS until the host reports a code.
  kesta::ds::Status connect_status_ = kesta::ds::UNKNOWN_STATUS;
  // Why this delegate set the cancel flag itself; SUCCESS while it did not.
  kesta::ds::Status own_end_ = kesta::ds::SUCCESS;
  // The reader cut the reply.
  bool cut_ = false;
  bool told_cut_ = false;
  ZornImplementation::CutCallback on_cut_;
};

// Executes `context` on `http_client` as the long-lived GET that `delegate`
// reads, the delegate tied to `owner` and telling its cut to `on_cut`; the
// delegate's cancel flag ends it. The host gets a handle whose every call
// keeps `delegate` alive until it returns: a host may free the request from
// inside a call out of the reader.
void ExecuteDownstream(HttpClient* http_client, RequestContext context,
                       std::unique_ptr<DownstreamDelegate> delegate,
                       std::weak_ptr<void> owner,
                       ZornImplementation::CutCallback on_cut);

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_CHANNEL_DELEGATES_H_
