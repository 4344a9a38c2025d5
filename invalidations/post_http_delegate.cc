#include "invalidations/post_http_delegate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/base/assertion.h"

namespace orvo {
namespace invalidations {
namespace internal {

PostHttpDelegate::PostHttpDelegate(NetworkDelegate* network_delegate,
                                   MetricsDelegate* metrics_delegate,
                                   std::string request_data)
    : network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      request_data_(std::move(request_data)) {}

PostHttpDelegate::~PostHttpDelegate() = default;

uint64_t PostHttpDelegate::OnRequestDataRequested(char* buffer,
                                                  uint64_t size) {
  if (!ORVO_ASSERT(size >= request_data_.length(), metrics_delegate())) {
    return 0;
  }
  if (!request_data_.empty()) {
    std::memcpy(buffer, request_data_.data(), request_data_.length());
  }
  return request_data_.length();
}

void PostHttpDelegate::OnRequestDataRequestedAsync(
    char* buffer, uint64_t size, std::function<void(uint64_t)> callback) {
  // The host waits for the callback whatever the assertion's report does.
  uint64_t written = 0;
  SayThen([&] { written = OnRequestDataRequested(buffer, size); },
          [&] { callback(written); });
}

void PostHttpDelegate::OnResponseCodeReceived(int32_t http_code) {
  if (!reply_cut_) http_code_ = http_code;
}

void PostHttpDelegate::OnResponseHeaderReceived(std::string key,
                                                std::string value) {}

void PostHttpDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  constexpr size_t kBound = static_cast<size_t>(kMaxShortReplyBytes);
  for (const Buffer& chunk : buffer) {
    if (reply_cut_) return;
    const size_t size = static_cast<size_t>(chunk.size());
    if (size == 0) continue;
    // One block for all of it: the reply never moves while it grows.
    if (response_.capacity() < kBound) response_.reserve(kBound);
    const size_t room = kBound - response_.size();
    response_.append(chunk.data(), std::min(size, room));
    if (size > room) {
      reply_cut_ = true;
      // Nothing more of it is needed, and a peer that holds a page open
      // would hold the request with it.
      ended_at_bound_ = !should_cancel_request()->exchange(true);
    }
  }
}

void PostHttpDelegate::FlushReceivedDataChunksAsync(
    std::function<void()> callback) {
  callback();
}

void PostHttpDelegate::OnResponseComplete(kesta::ds::Status transport_status) {
  const bool answered = transport_status == kesta::ds::SUCCESS &&
                        !reply_cut_ && http_code_ >= 200 && http_code_ < 300;
  // Before the subclass: whoever hears of the completion may start what is
  // judged against the path's time. The timer goes with the owner: looked
  // at only while the owner lives.
  if (answered && timer_ != nullptr && !owner_.Gone() && *timer_) {
    (*timer_)(MillisSince(sent_));
  }
  OnResponseComplete(ended_at_bound_ ? kesta::ds::SUCCESS : transport_status,
                     http_code_, std::move(response_));
}

bool PostHttpDelegate::IsOnline() {
  NetworkDelegate* network = network_delegate();
  return network != nullptr && network->IsOnline();
}

void ExecuteTimed(HttpClient* http_client, RequestContext context,
                  std::unique_ptr<PostHttpDelegate> delegate,
                  std::weak_ptr<void> owner,
                  const ZornImplementation::ExchangeTimer* timer) {
  delegate->TieToOwner(std::move(owner));
  delegate->TimeFromNow(timer);
  http_client->Execute(std::move(context), std::move(delegate));
}

void ExecutePost(HttpClient* http_client, RequestContext context,
                 std::unique_ptr<PostHttpDelegate> delegate,
                 std::weak_ptr<void> owner,
                 const ZornImplementation::ExchangeTimer* timer) {
  context.http_method = HttpMethod::POST;
  context.has_body_data_sender = true;
  context.request_body_size = delegate->request_size();
  ExecuteTimed(http_client, std::move(context), std::move(delegate),
               std::move(owner), timer);
}

std::pair<std::string, std::string> MakeHeader(const char* name,
                                               const char* value) {
  return {name, value};
}

std::string MaskSecret(const std::string& value) {
  return "<masked " + std::to_string(value.size()) + " bytes>";
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
