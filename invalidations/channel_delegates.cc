#include "invalidations/channel_delegates.h"

#include <utility>

#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/base/say_then.h"

namespace orvo {
namespace invalidations {
namespace internal {

TokenDelegate::TokenDelegate(NetworkDelegate* network_delegate,
                             MetricsDelegate* metrics_delegate,
                             std::string body, Reader read_token,
                             Callback callback)
    : PostHttpDelegate(network_delegate, metrics_delegate, std::move(body)),
      read_token_(std::move(read_token)),
      callback_(std::move(callback)) {}

TokenDelegate::~TokenDelegate() = default;

void TokenDelegate::OnResponseComplete(kesta::ds::Status status,
                                       int http_code, std::string response) {
  if (status != kesta::ds::SUCCESS) {
    callback_(status, ZornToken());
    return;
  }
  // The reading logs why it found no token.
  std::string value;
  SayThen([&] { value = read_token_(http_code, response, !reply_cut()); },
          [&] {
            if (value.empty()) {
              callback_(kesta::ds::INVALID_ARGUMENT, ZornToken());
              return;
            }
            ZornToken token;
            token.set_value(value);
            token.set_creation_time_ms(WallNowMillis());
            callback_(kesta::ds::SUCCESS, token);
          });
}

AckDelegate::AckDelegate(ZornImplementationType type,
                         NetworkDelegate* network_delegate,
                         MetricsDelegate* metrics_delegate, std::string body,
                         FailureLogger log_failure,
                         ZornImplementation::StatusCallback callback)
    : PostHttpDelegate(network_delegate, metrics_delegate, std::move(body)),
      type_(type),
      log_failure_(log_failure),
      callback_(std::move(callback)) {}

AckDelegate::~AckDelegate() = default;

void AckDelegate::OnResponseComplete(kesta::ds::Status status, int http_code,
                                     std::string response) {
  if (status != kesta::ds::SUCCESS) {
    callback_(status);
    return;
  }
  MapVentorHttpCode(
      "Ack", type_, http_code, network_delegate(), metrics_delegate(),
      [&](kesta::ds::Status result) {
        SayThen(
            [&] {
              if (result != kesta::ds::SUCCESS) log_failure_(result, response);
            },
            [&] { callback_(result); });
      });
}

DownstreamDelegate::DownstreamDelegate(
    ZornImplementationType type, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate,
    ZornImplementation::StatusCallback on_connected,
    ZornImplementation::NotificationCallback on_notification,
    ZornImplementation::DrainCallback on_drain,
    ZornImplementation::StatusCallback on_error, CancelFlag cancel)
    : HttpDelegate(std::move(cancel)),
      on_notification_(std::move(on_notification)),
      on_drain_(std::move(on_drain)),
      on_error_(std::move(on_error)),
      type_(type),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      on_connected_(std::move(on_connected)) {}

DownstreamDelegate::~DownstreamDelegate() = default;

uint64_t DownstreamDelegate::OnRequestDataRequested(char* buffer,
                                                    uint64_t size) {
  return 0;
}

void DownstreamDelegate::OnRequestDataRequestedAsync(
    char* buffer, uint64_t size, std::function<void(uint64_t)> callback) {}

void DownstreamDelegate::OnResponseCodeReceived(int32_t http_code) {
  // The end this delegate made stays the outcome: a later code (a
  // redirect's next hop, a second reply) belongs to a reply no longer read.
  if (own_end_ != kesta::ds::SUCCESS) return;
  MapVentorHttpCode(
      "Connect", type_, http_code, network_delegate(), metrics_delegate(),
      [this, http_code](kesta::ds::Status status) {
        connect_status_ = status;
        // Nothing in an error reply is needed, and its page may never end
        // (a proxy holding it open). Ended first: on_connected may reach a
        // host that drops the whole client. An interim code announces the
        // final one: not an end.
        const bool interim = http_code >= 100 && http_code < 200;
        if (status != kesta::ds::SUCCESS && !interim) EndWith(status);
        on_connected_(status);
      });
}

void DownstreamDelegate::OnResponseHeaderReceived(std::string key,
                                                  std::string value) {}

void DownstreamDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  ReceiveResponseData(&buffer);
}

void DownstreamDelegate::ReceiveResponseData(ChunkedBuffer* buffer) {
  if (connect_status_ == kesta::ds::SUCCESS) ReadResponseData(buffer);
}

void DownstreamDelegate::FlushReceivedDataChunksAsync(
    std::function<void()> callback) {
  callback();
}

void DownstreamDelegate::OnResponseComplete(
    kesta::ds::Status transport_status) {
  ReadHeldThen([this, transport_status] {
    // Decided once what was held is read: a cut met there is this end's
    // cause. Whatever status the host gives a request this delegate ended,
    // the cause decides.
    if (own_end_ != kesta::ds::SUCCESS) {
      on_error_(own_end_);
    } else if (transport_status != kesta::ds::SUCCESS) {
      on_error_(transport_status);
    } else if (connect_status_ != kesta::ds::SUCCESS) {
      on_error_(connect_status_);
    } else {
      OnSuccessfulResponse();
    }
  });
}

bool DownstreamDelegate::CutUnreadable() {
  if (cut_) return false;
  cut_ = true;
  EndWith(kesta::ds::TEMPORARILY_UNAVAILABLE);
  TellCut();
  return true;
}

void DownstreamDelegate::StopAsTheServiceAsks() {
  should_cancel_request()->exchange(true);
  TellCut();
}

void DownstreamDelegate::TellCut() {
  // The caller judges the connection by it: the flag it shares does not say
  // who set it.
  if (told_cut_) return;
  told_cut_ = true;
  if (on_cut_) on_cut_();
}

void DownstreamDelegate::EndWith(kesta::ds::Status status) {
  // A request its caller ended already keeps the host's status.
  if (!should_cancel_request()->exchange(true)) own_end_ = status;
}

bool DownstreamDelegate::IsOnline() {
  NetworkDelegate* network = network_delegate();
  return network != nullptr && network->IsOnline();
}

namespace {

// What the host holds of a downstream request. Each call reaches the reader
// through a reference of its own, as the reader may call out to a host that
// completes the request in a nested loop and frees it right away: that frees
// only this, and the reader finishes the call it is in, reporting the end
// once it has read what it holds.
class HeldDownstream : public HttpDelegate {
 public:
  explicit HeldDownstream(std::shared_ptr<DownstreamDelegate> reader)
      : HttpDelegate(reader->should_cancel_request()),
        reader_(std::move(reader)) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    return Held()->OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    Held()->OnRequestDataRequestedAsync(buffer, size, std::move(callback));
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    Held()->OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    Held()->OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    // Not moved on: moving a chunk list allocates.
    Held()->ReceiveResponseData(&buffer);
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    Held()->FlushReceivedDataChunksAsync(std::move(callback));
  }
  void OnResponseComplete(kesta::ds::Status transport_status) override {
    Held()->OnResponseComplete(transport_status);
  }
  bool IsOnline() override { return Held()->IsOnline(); }

 private:
  // Lives until the end of the full expression that calls the reader.
  std::shared_ptr<DownstreamDelegate> Held() const { return reader_; }

  const std::shared_ptr<DownstreamDelegate> reader_;
};

}  // namespace

void ExecuteDownstream(HttpClient* http_client, RequestContext context,
                       std::unique_ptr<DownstreamDelegate> delegate,
                       std::weak_ptr<void> owner,
                       ZornImplementation::CutCallback on_cut) {
  delegate->TieToOwner(std::move(owner));
  delegate->TellCutTo(std::move(on_cut));
  context.http_method = HttpMethod::GET;
  context.bounded_duration = false;
  http_client->Execute(
      std::move(context),
      std::make_unique<HeldDownstream>(
          std::shared_ptr<DownstreamDelegate>(std::move(delegate))));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
