#include "invalidations/vexil_stream.h"

#include <string>
#include <utility>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/assertion.h"
#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/base/say_then.h"
#include "client/common/request_context.h"
#include "client/common/url_util.h"
#include "invalidations/channel_delegates.h"
#include "invalidations/json.h"
#include "invalidations/liveness.h"
#include "invalidations/pending_bytes.h"
#include "invalidations/post_http_delegate.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;

void LogAckFailure(Status status, const std::string& response) {
  ORVO_LOG_AS_("OnResponseComplete", LogLevel::kError, "Ack failure %s %s",
               kesta::ds::Status_Name(status).c_str(), response.c_str());
}

// The most bytes one frame (length line and JSON text) may take. Pushed
// messages are small; this bounds what a misbehaving stream can make the
// reader hold.
constexpr int64_t kMaxFrameBytes = 10000;

// Logged under the data handler's name, where the limits are enforced.
void LogTooBig() {
  ORVO_LOG_AS_("OnResponseDataChunkReceived", LogLevel::kError,
               "Message size too big, cancel connection request");
}

void LogBadLength() {
  ORVO_LOG_AS_("BadLength", LogLevel::kError,
               "Bad message length line, cancel connection request");
}

// Judges a subscribe reply, logging under the name of the completion that
// runs it. The reply carries the token: lines that echo it show it masked.
std::string ReadSubscribeReply(int http_code, const std::string& response,
                               bool whole) {
  constexpr LogLevel kError = LogLevel::kError;
  if (http_code != 200 && http_code != 201) {
    ORVO_LOG_AS_("OnResponseComplete", kError,
                 "Failed to get Zorn token with error code %d: %s", http_code,
                 MaskSecret(response).c_str());
    return std::string();
  }
  Json::Value root;
  std::string token;
  if (!whole || !ParseJson(response, &root) ||
      !MemberText(root, "token", &token)) {
    ORVO_LOG_AS_("OnResponseComplete", kError,
                 "Failed to parse Initialize json: %s",
                 MaskSecret(response).c_str());
    return std::string();
  }
  if (token.empty()) {
    ORVO_LOG_AS_("OnResponseComplete", kError,
                 "Zorn token missing in Initialize json: %s",
                 MaskSecret(response).c_str());
  }
  return token;
}

// Reads the bind response: frames of a decimal length line and that many
// bytes of JSON text. Bytes are decoded as they arrive and each frame's text
// is copied once; only the unfinished frame is held, never more than
// kMaxFrameBytes, and no memory is sized by a length the peer sent. The
// delivery being read stays in `pending_` while the host hears of a frame.
class ConnectDelegate : public DownstreamDelegate {
 public:
  ConnectDelegate(NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate,
                  ZornImplementation::StatusCallback on_connected,
                  ZornImplementation::NotificationCallback on_notification,
                  ZornImplementation::DrainCallback on_drain,
                  ZornImplementation::StatusCallback on_error,
                  CancelFlag cancel)
      : DownstreamDelegate(VEXIL_STREAM, network_delegate, metrics_delegate,
                           std::move(on_connected), std::move(on_notification),
                           std::move(on_drain), std::move(on_error),
                           std::move(cancel)) {}
  ~ConnectDelegate() override = default;

  void ReadResponseData(ChunkedBuffer* buffer) override {
    // Frames already on their way are still delivered after a cancel flag is
    // set; only framing that can never be read again stops the reader.
    if (stopped_) return;
    pending_.Take(
        buffer,
        [this] {
          // The stream has a gap from here on; what came before it is still
          // read.
          if (CutUnreadable()) LogTooBig();
        },
        [this] { ReadFrames(); });
  }

  void ReadHeldThen(std::function<void()> end) override {
    pending_.ReadToTheEnd([this] { ReadFrames(); }, std::move(end));
  }

  void OnSuccessfulResponse() override {
    SayThen(
        [this] {
          if (draining_) return;
          ORVO_LOG_AS_("OnResponseComplete", LogLevel::kInfo,
                       "Got successful response without drain message, "
                       "draining anyway.");
        },
        [this] { on_drain_(); });
  }

 private:
  enum class Line { kOpen, kEnded, kTooLong };

  // Reads frames from what is pending, within the read under way.
  void ReadFrames() {
    while (!stopped_ && (value_length_ < 0 ? ReadLength() : ReadValue())) {
    }
  }

  // Reads a length line; true once it gave a frame length.
  bool ReadLength() {
    const char* begin;
    const char* end;
    while (pending_.Front(&begin, &end)) {
      const char* p = begin;
      const Line line = ScanLength(&p, end);
      pending_.Consume(p - begin);
      if (line == Line::kTooLong) {
        TooBig();
        return false;
      }
      if (line == Line::kEnded) {
        if (line_bytes_ > 0 && line_ends_with_lf_) return EndLengthLine();
        // A line cut short by another byte never completes: that byte
        // would stop every later scan too.
        BadLength();
        return false;
      }
    }
    // The end of the data received so far also ends a line whose last byte
    // is a line feed. Line feeds without digits are no line yet: they may
    // separate frames, and the digits come with a later delivery.
    if (line_bytes_ == 0 || !line_ends_with_lf_) return false;
    if (digits_ == 0) {
      ResetLine();
      return false;
    }
    return EndLengthLine();
  }

  // Takes length-line bytes (digits and line feeds) from *p on. The line
  // ends at the first other byte, which stays for the frame text.
  Line ScanLength(const char** p, const char* end) {
    for (const char* at = *p; at < end; ++at) {
      const char c = *at;
      if (c == '\n') {
        if (digits_ > 0) ++lf_after_digits_;
        line_ends_with_lf_ = true;
      } else if (c >= '0' && c <= '9') {
        // Digits after the line's line feed can never form a length.
        if (lf_after_digits_ > 0) misplaced_digit_ = true;
        ++digits_;
        if (length_ <= kMaxFrameBytes) length_ = length_ * 10 + (c - '0');
        line_ends_with_lf_ = false;
      } else {
        *p = at;
        return Line::kEnded;
      }
      if (++line_bytes_ > kMaxFrameBytes) {
        *p = at + 1;
        return Line::kTooLong;
      }
    }
    *p = end;
    return Line::kOpen;
  }

  // A line is usable when it is line feeds, digits and exactly one final
  // line feed, and its frame fits the limit.
  bool EndLengthLine() {
    const bool usable =
        digits_ > 0 && lf_after_digits_ == 1 && !misplaced_digit_;
    const int64_t line_bytes = line_bytes_;
    const int64_t length = length_;
    ResetLine();
    if (!usable) {
      BadLength();
      return false;
    }
    if (length > kMaxFrameBytes - line_bytes) {
      TooBig();
      return false;
    }
    value_length_ = length;
    return true;
  }

  // Reads the frame text; true once the whole frame was read.
  bool ReadValue() {
    if (value_length_ <= 0) {
      // Reading stops before the host hears of it: a host that raises from
      // the report finds nothing to read again.
      const bool first = Stop();
      ORVO_ASSERT(value_length_ > 0, metrics_delegate());
      if (first) LogBadLength();
      return false;
    }
    const char* begin;
    const char* end;
    while (pending_.Front(&begin, &end)) {
      const int64_t missing =
          value_length_ - static_cast<int64_t>(frame_.size());
      const int64_t take = end - begin < missing ? end - begin : missing;
      frame_.append(begin, static_cast<size_t>(take));
      pending_.Consume(take);
      if (take == missing) {
        value_length_ = -1;
        // The frame is done with before the host hears of it: from inside,
        // the host may deliver the next frame, or raise through here.
        std::string frame;
        frame.swap(frame_);
        ParseMessage(frame);
        if (frame_.empty()) {
          // Its storage serves the next frame.
          frame.clear();
          frame.swap(frame_);
        }
        return true;
      }
    }
    return false;
  }

  void ParseMessage(const std::string& text) {
    Json::Value root;
    const Json::Value* message = nullptr;
    std::string message_id;
    std::string topic;
    if (ParseJson(text, &root) && root.isArray() && root.size() == 1) {
      const Json::Value& pair = root[0u];
      if (pair.isArray() && pair.size() == 2 && pair[1u].isArray() &&
          pair[1u].size() == 1 && pair[1u][0u].isObject()) {
        message = &pair[1u][0u];
      }
    }
    if (message == nullptr ||
        !MemberText(*message, "message_id", &message_id) ||
        !MemberText(*message, "from", &topic)) {
      ORVO_LOG(kError, "unexpected json format, ignoring %s", text.c_str());
      return;
    }
    if (MemberIs(*message, "category", "DataMessageOfDeath")) {
      // Before the line: the host's hook may raise there.
      StopAsTheServiceAsks();
      ORVO_LOG(kInfo, "Got DataMessageOfDeath, cancel Zorn connection request");
      return;
    }
    if (MemberIs(*message, "message_type", "control") &&
        MemberIs(*message, "control_type", "CONNECTION_DRAINING")) {
      draining_ = true;
    }
    ORVO_LOG(kFine, "Got json %s", text.c_str());
    if (message_id.empty()) return;
    const Json::Value* data = Member(*message, "data");
    on_notification_(message_id, topic,
                     data != nullptr ? *data : Json::Value::nullSingleton());
  }

  // A cut is said once: a host may deliver from inside the line.
  void TooBig() {
    if (Stop()) LogTooBig();
  }

  void BadLength() {
    if (Stop()) LogBadLength();
  }

  // Reads no further and cuts the request; true unless it was cut already.
  // Called by the read under way, which holds no range of `pending_` across
  // it.
  bool Stop() {
    stopped_ = true;
    const bool first = CutUnreadable();
    ResetLine();
    value_length_ = -1;
    std::string().swap(frame_);
    pending_.Clear();
    return first;
  }

  void ResetLine() {
    line_bytes_ = 0;
    digits_ = 0;
    lf_after_digits_ = 0;
    length_ = 0;
    line_ends_with_lf_ = false;
    misplaced_digit_ = false;
  }

  // Byte length of the frame text being read; -1 while reading its line.
  int64_t value_length_ = -1;
  bool draining_ = false;
  // The reader cancelled the request itself; later data is dropped.
  bool stopped_ = false;

  // The length line read so far; its bytes are not kept.
  int64_t line_bytes_ = 0;
  int64_t digits_ = 0;
  int64_t lf_after_digits_ = 0;
  // Saturates just past the limit.
  int64_t length_ = 0;
  bool line_ends_with_lf_ = false;
  bool misplaced_digit_ = false;

  // The frame text received so far.
  std::string frame_;
  // What was received and not yet read.
  PendingBytes pending_{kMaxFrameBytes};
};

bool IsEmpty(const ZornCredentials& credentials) {
  return credentials.client_id().empty() &&
         credentials.security_token().empty() &&
         credentials.version_info().empty();
}

class VexilStream : public ZornImplementation {
 public:
  VexilStream(const std::string& authorized_entity, const std::string& base_uri,
              int64_t token_ttl_secs, NetworkDelegate* network_delegate,
              MetricsDelegate* metrics_delegate, HttpClient* http_client)
      : authorized_entity_(authorized_entity),
        base_uri_(base_uri),
        token_ttl_secs_(token_ttl_secs),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        http_client_(http_client) {}
  ~VexilStream() override = default;

  // The stream channel never holds credentials; the token's age plays no
  // part.
  bool CanReuseAuthData(const ZornAuthData& auth_data) override {
    return IsEmpty(auth_data.credentials) && !auth_data.token.value().empty();
  }

  void Initialize(const ZornAuthData& partial_auth_data,
                  InitializeCallback callback) override {
    ORVO_ASSERT(!CanReuseAuthData(partial_auth_data), metrics_delegate_);
    std::string body = "authorized_entity=" + UrlEscape(authorized_entity_) +
                       "&ttl=" + std::to_string(token_ttl_secs_);
    RequestContext context;
    context.url = base_uri_ + "/vexil/connect/subscribe";
    context.headers.push_back(
        MakeHeader("Content-Type", "application/x-www-form-urlencoded"));
    auto on_token = [callback = std::move(callback)](Status status,
                                                     const ZornToken& token) {
      ZornAuthData auth_data;
      auth_data.token = token;
      callback(status, auth_data);
    };
    ExecutePost(
        http_client_, std::move(context),
        std::make_unique<TokenDelegate>(network_delegate_, metrics_delegate_,
                                        std::move(body), ReadSubscribeReply,
                                        std::move(on_token)),
        liveness_.Weak(), &exchange_timer());
  }

  void Connect(const ZornAuthData& auth_data,
               std::shared_ptr<std::atomic<bool>> cancel,
               StatusCallback on_connected,
               NotificationCallback on_notification, DrainCallback on_drain,
               StatusCallback on_error, CutCallback on_cut) override {
    ORVO_ASSERT(CanReuseAuthData(auth_data), metrics_delegate_);
    RequestContext context;
    context.url = base_uri_ + "/vexil/connect/bind?token=" +
                  UrlEscape(auth_data.token.value());
    ExecuteDownstream(
        http_client_, std::move(context),
        std::make_unique<ConnectDelegate>(
            network_delegate_, metrics_delegate_, std::move(on_connected),
            std::move(on_notification), std::move(on_drain),
            std::move(on_error), std::move(cancel)),
        liveness_.Weak(), std::move(on_cut));
  }

  void Ack(const ZornAuthData& auth_data, const std::string& message_id,
           StatusCallback callback) override {
    ORVO_ASSERT(CanReuseAuthData(auth_data), metrics_delegate_);
    // Not strict JSON, and not escaped: the service expects these bytes.
    std::string body = "{'token': '" + auth_data.token.value() +
                       "',message_id: '" + message_id + "'}";
    RequestContext context;
    context.url = base_uri_ + "/vexil/connect/ack";
    context.headers.push_back(MakeHeader("Content-Type", "application/json"));
    ExecutePost(
        http_client_, std::move(context),
        std::make_unique<AckDelegate>(VEXIL_STREAM, network_delegate_,
                                      metrics_delegate_, std::move(body),
                                      &LogAckFailure, std::move(callback)),
        liveness_.Weak(), &exchange_timer());
  }

  void PurgeAuthData(const ZornAuthData& auth_data,
                     StatusCallback callback) override {
    callback(kesta::ds::SUCCESS);
  }

 private:
  const std::string authorized_entity_;
  const std::string base_uri_;
  const int64_t token_ttl_secs_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  HttpClient* http_client_;
  // Requests the host still holds stop calling the two delegates above once
  // the channel is gone.
  Liveness liveness_;
};

}  // namespace

std::unique_ptr<ZornImplementation> CreateVexilStream(
    const std::string& authorized_entity,
    const std::string& vexil_stream_base_uri, int64_t token_ttl_secs,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client) {
  return std::make_unique<VexilStream>(authorized_entity, vexil_stream_base_uri,
                                       token_ttl_secs, network_delegate,
                                       metrics_delegate, http_client);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
