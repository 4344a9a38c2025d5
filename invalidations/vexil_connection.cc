#include "invalidations/vexil_connection.h"

#include <climits>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/assertion.h"
#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/base/say_then.h"
#include "client/common/request_context.h"
#include "client/common/url_util.h"
#include "invalidations/channel_delegates.h"
#include "invalidations/json.h"
#include "invalidations/pending_bytes.h"
#include "invalidations/post_http_delegate.h"
#include "nimbra/rpc/stream_body.pb.h"
#include "nimbra/ventor/vexil/connection/v1alpha1/connection_api.pb.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;

void LogAckFailure(Status status, const std::string& response) {
  ORVO_LOG_AS_("OnResponseComplete", LogLevel::kError, "Ack failure %s %s",
               kesta::ds::Status_Name(status).c_str(), response.c_str());
}
using nimbra::ventor::vexil::connection::v1alpha1::AckRequest;
using nimbra::ventor::vexil::connection::v1alpha1::ConnectDownstreamResponse;

// A pending frame this long that is still incomplete cancels the request.
// Pushed messages are small; this bounds what a misbehaving stream can make
// the reader hold.
constexpr int64_t kFrameLimit = 10001;

constexpr char kCheckinBody[] = "{'checkin': {}, 'version': 3}";

bool HasCompleteCredentials(const ZornCredentials& credentials) {
  return !credentials.client_id().empty() &&
         !credentials.security_token().empty() &&
         !credentials.version_info().empty();
}

// The whole reply must read "token=" and at least one more character, none
// of them a line terminator. A plain check: a regular expression over a reply
// of some tens of kilobytes exhausts the stack.
bool MatchTokenReply(const std::string& reply, std::string* token) {
  static constexpr char kPrefix[] = "token=";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  if (reply.size() <= kPrefixLength ||
      reply.compare(0, kPrefixLength, kPrefix) != 0 ||
      reply.find_first_of("\r\n", kPrefixLength) != std::string::npos) {
    return false;
  }
  token->assign(reply, kPrefixLength, std::string::npos);
  return true;
}

class CheckinDelegate : public PostHttpDelegate {
 public:
  using Callback = std::function<void(Status, const ZornCredentials&)>;

  CheckinDelegate(NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate, Callback callback)
      : PostHttpDelegate(network_delegate, metrics_delegate, kCheckinBody),
        callback_(std::move(callback)) {}
  ~CheckinDelegate() override = default;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code,
                          std::string response) override {
    if (status != kesta::ds::SUCCESS) {
      callback_(status, ZornCredentials());
      return;
    }
    ZornCredentials credentials;
    SayThen([&] { credentials = ReadReply(http_code, response); },
            [&] {
              callback_(credentials.client_id().empty()
                            ? kesta::ds::INVALID_ARGUMENT
                            : kesta::ds::SUCCESS,
                        credentials);
            });
  }

 private:
  // The credentials of a reply, or none, logging why.
  ZornCredentials ReadReply(int http_code, const std::string& response) {
    constexpr LogLevel kError = LogLevel::kError;
    // The reply carries the security token: lines that echo it show it
    // masked.
    if (http_code != 200 && http_code != 201) {
      ORVO_LOG_AS_("OnResponseComplete", kError,
                   "Failed to checkin with error code %d: %s", http_code,
                   MaskSecret(response).c_str());
      return ZornCredentials();
    }
    Json::Value root;
    std::string client_id;
    std::string security_token;
    std::string version_info;
    if (reply_cut() || !ParseJson(response, &root) ||
        !MemberText(root, "verdan_id", &client_id) ||
        !MemberText(root, "security_token", &security_token) ||
        !MemberText(root, "version_info", &version_info)) {
      ORVO_LOG_AS_("OnResponseComplete", kError,
                   "Failed to parse checkin json: %s",
                   MaskSecret(response).c_str());
      return ZornCredentials();
    }
    if (client_id.empty() || security_token.empty() || version_info.empty()) {
      ORVO_LOG_AS_("OnResponseComplete", kError,
                   "verdan_id, security_token or version_info missing from "
                   "checkin: %s",
                   MaskSecret(response).c_str());
      return ZornCredentials();
    }
    ZornCredentials credentials;
    credentials.set_client_id(client_id);
    credentials.set_security_token(security_token);
    credentials.set_version_info(version_info);
    return credentials;
  }

  Callback callback_;
};

// Judges a registration reply, logging under the name of the completion
// that runs it. The reply carries the registration token: lines that echo it
// show it masked.
std::string ReadRegistrationReply(int http_code, const std::string& response,
                                  bool whole) {
  constexpr LogLevel kError = LogLevel::kError;
  std::string token;
  if (http_code != 200 && http_code != 201) {
    ORVO_LOG_AS_("OnResponseComplete", kError,
                 "Failed to get register Zorn token with error code %d: %s",
                 http_code, MaskSecret(response).c_str());
  } else if (!whole || !MatchTokenReply(response, &token)) {
    ORVO_LOG_AS_("OnResponseComplete", kError,
                 "Failed to get register Zorn token from response: %s",
                 MaskSecret(response).c_str());
  }
  return token;
}

// Logged under the data handler's name, where the limits are enforced.
void LogTooBig() {
  ORVO_LOG_AS_("OnResponseDataChunkReceived", LogLevel::kError,
               "Message size too big, cancel connection request");
}

// No frame can ever parse from here on (a page where frames should be).
void LogMalformed() {
  ORVO_LOG_AS_("OnResponseDataChunkReceived", LogLevel::kError,
               "Malformed stream body, cancel connection request");
}

// Finds the end of the first complete top-level field of a protobuf
// encoding fed to it piece by piece: the first prefix of the stream that can
// parse as a message. Constant work per byte; payloads are skipped in bulk.
// It also finds the byte after which no prefix can ever parse, as the parser
// judges it: a tag of field 0, or longer than five bytes; wire type 6 or 7,
// at the tag's first byte; an end of group with none open, at its first
// byte, or whose bits read so far rule out the open group's; a group nested
// deeper than the parser takes; a varint longer than ten bytes; a length of
// 2 GiB less 16 bytes or more. What a length delimits is skipped, not
// judged: the reader parses the field once it is whole, and a status that
// does not parse is judged there.
class FieldEndScanner {
 public:
  enum Result { kNeedMore, kComplete, kNever };

  // Scans [p, end). kComplete: the field's last byte is byte *used - 1.
  // kNever: no prefix ending at or after byte *used - 1 can ever parse.
  // kNeedMore: every byte was used.
  Result Feed(const char* p, const char* end, size_t* used) {
    const size_t n = static_cast<size_t>(end - p);
    size_t i = 0;
    Result result = kNeedMore;
    while (i < n && result == kNeedMore) {
      switch (phase_) {
        case kTag:
          result = TagByte(static_cast<uint8_t>(p[i++]));
          break;
        case kVarint: {
          const uint8_t byte = static_cast<uint8_t>(p[i++]);
          if (byte & 0x80) {
            if (++varint_bytes_ == 10) result = kNever;
          } else {
            result = FieldDone();
          }
          break;
        }
        case kLength:
          result = LengthByte(static_cast<uint8_t>(p[i++]));
          break;
        case kSkip: {
          const size_t take =
              skip_ < static_cast<int64_t>(n - i) ? static_cast<size_t>(skip_)
                                                  : n - i;
          i += take;
          skip_ -= static_cast<int64_t>(take);
          if (skip_ == 0) result = FieldDone();
          break;
        }
      }
    }
    *used = i;
    return result;
  }

  void Reset() { *this = FieldEndScanner(); }

 private:
  enum Phase { kTag, kVarint, kLength, kSkip };

  // Tags are at most five bytes; bits past 32 are dropped, as the parser
  // drops them. The wire type is in the first byte, and so is the verdict
  // on some of them; the field of an end of group must be the open group's,
  // which the bits read so far may already rule out.
  Result TagByte(uint8_t byte) {
    if (tag_bytes_ == 0) {
      switch (byte & 7) {
        case 3:
          if (groups_.size() == kMaxGroupDepth) return kNever;
          break;
        case 4:
          if (groups_.empty()) return kNever;
          break;
        case 6:
        case 7:
          return kNever;
      }
    }
    tag_ |= static_cast<uint32_t>(byte & 0x7f) << (7 * tag_bytes_);
    if (byte & 0x80) {
      if (++tag_bytes_ == 5) return kNever;
      const uint32_t read_bits = (uint32_t{1} << (7 * tag_bytes_)) - 1;
      if ((tag_ & 7) == 4 &&
          ((tag_ ^ ((groups_.back() << 3) | 4)) & read_bits) != 0) {
        return kNever;
      }
      return kNeedMore;
    }
    const uint32_t tag = tag_;
    tag_ = 0;
    tag_bytes_ = 0;
    const uint32_t field = tag >> 3;
    if (field == 0) return kNever;
    switch (tag & 7) {
      case 0:
        phase_ = kVarint;
        varint_bytes_ = 0;
        return kNeedMore;
      case 1:
        return Skip(8);
      case 2:
        phase_ = kLength;
        length_ = 0;
        length_bytes_ = 0;
        return kNeedMore;
      case 3:
        groups_.push_back(field);
        return kNeedMore;
      case 4:
        // A group is open: its first byte said so.
        if (groups_.back() != field) return kNever;
        groups_.pop_back();
        return groups_.empty() ? kComplete : kNeedMore;
      case 5:
        return Skip(4);
      default:
        return kNever;
    }
  }

  // Sizes are at most five bytes and below 2 GiB, as the parser requires.
  Result LengthByte(uint8_t byte) {
    length_ |= static_cast<uint64_t>(byte & 0x7f) << (7 * length_bytes_);
    if (++length_bytes_ == 5 && byte >= 8) return kNever;
    if (byte & 0x80) return kNeedMore;
    if (length_ > static_cast<uint64_t>(INT32_MAX - 16)) return kNever;
    return Skip(static_cast<int64_t>(length_));
  }

  Result Skip(int64_t bytes) {
    if (bytes == 0) return FieldDone();
    phase_ = kSkip;
    skip_ = bytes;
    return kNeedMore;
  }

  Result FieldDone() {
    phase_ = kTag;
    return groups_.empty() ? kComplete : kNeedMore;
  }

  // The parser refuses groups nested deeper.
  static constexpr size_t kMaxGroupDepth = 100;

  Phase phase_ = kTag;
  uint32_t tag_ = 0;
  int tag_bytes_ = 0;
  int varint_bytes_ = 0;
  uint64_t length_ = 0;
  int length_bytes_ = 0;
  int64_t skip_ = 0;
  // Field numbers of the groups open around the scan position.
  std::vector<uint32_t> groups_;
};

// Reads the connectDownstream response: a StreamBody encoding that grows
// while the connection lives, each top-level field one frame. Bytes are
// scanned once as they arrive and each frame is parsed once, when complete.
class ConnectDelegate : public DownstreamDelegate {
 public:
  ConnectDelegate(NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate,
                  ZornImplementation::StatusCallback on_connected,
                  ZornImplementation::NotificationCallback on_notification,
                  ZornImplementation::DrainCallback on_drain,
                  ZornImplementation::StatusCallback on_error,
                  CancelFlag cancel)
      : DownstreamDelegate(VEXIL_CONNECTION, network_delegate,
                           metrics_delegate, std::move(on_connected),
                           std::move(on_notification), std::move(on_drain),
                           std::move(on_error), std::move(cancel)) {}
  ~ConnectDelegate() override = default;

  void ReadResponseData(ChunkedBuffer* buffer) override {
    // Once cut, nothing that follows can be read: later deliveries are
    // dropped.
    if (stopped_) return;
    pending_bytes_.Take(
        buffer,
        [this] {
          // The stream has a gap from here on; what came before it is still
          // read.
          if (CutUnreadable()) LogTooBig();
        },
        [this] { ReadFrames(); });
  }

  void ReadHeldThen(std::function<void()> end) override {
    pending_bytes_.ReadToTheEnd([this] { ReadFrames(); }, std::move(end));
  }

  void OnSuccessfulResponse() override {
    SayThen(
        [] {
          ORVO_LOG_AS_("OnResponseComplete", LogLevel::kFine,
                       "Got successful response, draining connection.");
        },
        [this] { on_drain_(); });
  }

 private:
  // Reads frames from what is pending, within the read under way.
  void ReadFrames() {
    const char* p;
    const char* end;
    while (!stopped_ && pending_bytes_.Front(&p, &end)) {
      const int64_t room = kFrameLimit - static_cast<int64_t>(pending_.size());
      const char* stop = end - p > room ? p + room : end;
      size_t used = 0;
      const FieldEndScanner::Result result = scanner_.Feed(p, stop, &used);
      pending_.append(p, used);
      // Read before the host hears of the frame.
      pending_bytes_.Consume(static_cast<int64_t>(used));
      if (result == FieldEndScanner::kComplete) {
        HandleFrame();
      } else if (result == FieldEndScanner::kNever) {
        Cut(&LogMalformed);
      } else if (static_cast<int64_t>(pending_.size()) == kFrameLimit) {
        // A frame may still begin here, but not within the limit.
        Cut(&LogTooBig);
      }
    }
  }

  void HandleFrame() {
    nimbra::rpc::StreamBody frame;
    if (!frame.ParseFromString(pending_)) {
      // Complete but malformed inside (a status that does not parse): no
      // longer prefix parses either.
      Cut(&LogMalformed);
      return;
    }
    pending_.clear();
    scanner_.Reset();
    ORVO_LOG(kFine, "Got stream body: %s", frame.DebugString().c_str());
    for (const std::string& message : frame.messages()) {
      ProcessMessage(message);
    }
  }

  // Reads no further and cuts the request, with the line that says why.
  // Said once: a host may deliver from inside the line.
  void Cut(void (*say)()) {
    stopped_ = true;
    std::string().swap(pending_);
    pending_bytes_.Clear();
    if (CutUnreadable()) say();
  }

  void ProcessMessage(const std::string& message) {
    ConnectDownstreamResponse response;
    if (!response.ParseFromString(message)) {
      ORVO_LOG(kError, "Wrong message format, ignoring: %s", message.c_str());
      return;
    }
    if (!response.has_message()) {
      ORVO_LOG(kFine, "Got empty message, ignoring: %s",
               response.DebugString().c_str());
      return;
    }
    ORVO_LOG(kFine, "Got message: %s", response.DebugString().c_str());
    Json::Value data;
    for (const auto& entry : response.message().data()) {
      data[entry.first] = Json::Value(entry.second);
    }
    on_notification_(response.message().message_id(),
                     response.message().topic(), data);
  }

  // The bytes received since the last complete frame.
  std::string pending_;
  FieldEndScanner scanner_;
  // The reader cut the request; later data is dropped.
  bool stopped_ = false;
  // What was received and not yet read.
  PendingBytes pending_bytes_{kFrameLimit};
};

// Saturates instead of overflowing for a lifetime given by a direct caller;
// the options' value is checked where the channel is chosen.
int64_t TtlMillis(int64_t ttl_secs) {
  int64_t ttl_ms = 0;
  if (__builtin_mul_overflow(ttl_secs, int64_t{1000}, &ttl_ms)) {
    return ttl_secs < 0 ? std::numeric_limits<int64_t>::min()
                        : std::numeric_limits<int64_t>::max();
  }
  return ttl_ms;
}

class VexilConnection : public ZornImplementation {
 public:
  VexilConnection(const std::string& web_api_key,
                  const std::string& app_identifier,
                  const std::string& authorized_entity,
                  const std::string& connection_base_uri,
                  const std::string& checkin_base_uri,
                  const std::string& registration_base_uri,
                  int64_t token_ttl_secs, NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate, HttpClient* http_client)
      : web_api_key_(web_api_key),
        app_identifier_(app_identifier),
        authorized_entity_(authorized_entity),
        connection_base_uri_(connection_base_uri),
        checkin_base_uri_(checkin_base_uri),
        registration_base_uri_(registration_base_uri),
        token_ttl_ms_(TtlMillis(token_ttl_secs)),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        http_client_(http_client) {}
  ~VexilConnection() override = default;

  bool CanReuseAuthData(const ZornAuthData& auth_data) override {
    if (!HasCompleteCredentials(auth_data.credentials) ||
        auth_data.token.value().empty()) {
      return false;
    }
    // creation + ttl > now, compared as now - ttl so that neither a saved
    // time from the host nor a lifetime near the end of the range overflows.
    int64_t oldest = 0;
    if (__builtin_sub_overflow(WallNowMillis(), token_ttl_ms_, &oldest)) {
      return token_ttl_ms_ > 0;
    }
    return auth_data.token.creation_time_ms() > oldest;
  }

  void Initialize(const ZornAuthData& partial_auth_data,
                  InitializeCallback callback) override {
    ORVO_ASSERT(!CanReuseAuthData(partial_auth_data), metrics_delegate_);
    std::weak_ptr<VexilConnection*> alive = alive_;
    auto register_step = [alive, callback](
                             const ZornCredentials& credentials) {
      std::shared_ptr<VexilConnection*> channel = alive.lock();
      if (!channel) return;  // The channel is gone, and its owner with it.
      (*channel)->Register(
          credentials, /*delete_registration=*/false,
          [credentials, callback](Status status, const ZornToken& token) {
            ZornAuthData auth_data;
            auth_data.credentials = credentials;
            auth_data.token = token;
            callback(status, auth_data);
          });
    };
    if (HasCompleteCredentials(partial_auth_data.credentials)) {
      SayThen(
          [] {
            ORVO_LOG_AS_("Initialize", LogLevel::kInfo,
                         "VexilConnection checkin credentials already set.");
          },
          [&] { register_step(partial_auth_data.credentials); });
      return;
    }
    auto on_checkin = [register_step, callback](
                          Status status, const ZornCredentials& credentials) {
      if (status != kesta::ds::SUCCESS) {
        SayThen(
            [status] {
              ORVO_LOG(kError, "VexilConnection checkin failure: %s",
                       kesta::ds::Status_Name(status).c_str());
            },
            [&] { callback(status, ZornAuthData()); });
        return;
      }
      SayThen([] { ORVO_LOG(kInfo, "VexilConnection checkin success."); },
              [&] { register_step(credentials); });
    };
    RequestContext context;
    context.url = checkin_base_uri_ + "/checkin";
    context.headers.push_back(MakeHeader("Content-Type", "application/json"));
    ExecutePost(
        http_client_, std::move(context),
        std::make_unique<CheckinDelegate>(network_delegate_, metrics_delegate_,
                                          std::move(on_checkin)),
        alive_, &exchange_timer());
  }

  void Connect(const ZornAuthData& auth_data,
               std::shared_ptr<std::atomic<bool>> cancel,
               StatusCallback on_connected,
               NotificationCallback on_notification, DrainCallback on_drain,
               StatusCallback on_error, CutCallback on_cut) override {
    ORVO_ASSERT(CanReuseAuthData(auth_data), metrics_delegate_);
    RequestContext context = ConnectionRequest(auth_data);
    context.url = connection_base_uri_ + "/v1alpha1:connectDownstream";
    context.max_idle_seconds = 7200;
    ExecuteDownstream(
        http_client_, std::move(context),
        std::make_unique<ConnectDelegate>(
            network_delegate_, metrics_delegate_, std::move(on_connected),
            std::move(on_notification), std::move(on_drain),
            std::move(on_error), std::move(cancel)),
        alive_, std::move(on_cut));
  }

  void Ack(const ZornAuthData& auth_data, const std::string& message_id,
           StatusCallback callback) override {
    ORVO_ASSERT(CanReuseAuthData(auth_data), metrics_delegate_);
    AckRequest request;
    request.mutable_ack()->set_message_id(message_id);
    std::string body = request.SerializeAsString();
    RequestContext context = ConnectionRequest(auth_data);
    context.url = connection_base_uri_ + "/v1alpha1:ack";
    ExecutePost(
        http_client_, std::move(context),
        std::make_unique<AckDelegate>(VEXIL_CONNECTION, network_delegate_,
                                      metrics_delegate_, std::move(body),
                                      &LogAckFailure, std::move(callback)),
        alive_, &exchange_timer());
  }

  void PurgeAuthData(const ZornAuthData& auth_data,
                     StatusCallback callback) override {
    if (!HasCompleteCredentials(auth_data.credentials)) {
      callback(kesta::ds::SUCCESS);
      return;
    }
    Register(auth_data.credentials, /*delete_registration=*/true,
             [callback](Status status, const ZornToken&) { callback(status); });
  }

 private:
  void Register(const ZornCredentials& credentials, bool delete_registration,
                TokenDelegate::Callback callback) {
    std::string body = "&device=" + UrlEscape(credentials.client_id()) +
                       "&info=" + UrlEscape(credentials.version_info()) +
                       "&app=" + UrlEscape(app_identifier_) +
                       "&sender=" + UrlEscape(authorized_entity_) +
                       "&X-scope=*";
    if (delete_registration) body += "&delete=1";
    RequestContext context;
    context.url = registration_base_uri_ + "/register";
    context.headers.emplace_back(
        "Authorization", "TamLogin " + credentials.client_id() + ":" +
                             credentials.security_token());
    context.headers.push_back(
        MakeHeader("Content-Type", "application/x-www-form-urlencoded"));
    ExecutePost(
        http_client_, std::move(context),
        std::make_unique<TokenDelegate>(network_delegate_, metrics_delegate_,
                                        std::move(body), ReadRegistrationReply,
                                        std::move(callback)),
        alive_, &exchange_timer());
  }

  // The headers every request to the connection service carries, in order.
  RequestContext ConnectionRequest(const ZornAuthData& auth_data) const {
    RequestContext context;
    context.headers.emplace_back("X-Nimb-Api-Key", web_api_key_);
    context.headers.emplace_back("Authorization",
                                 MakeCheckinAuthorization(auth_data));
    context.headers.push_back(
        MakeHeader("Content-Type", "application/x-protobuf"));
    return context;
  }

  const std::string web_api_key_;
  const std::string app_identifier_;
  const std::string authorized_entity_;
  const std::string connection_base_uri_;
  const std::string checkin_base_uri_;
  const std::string registration_base_uri_;
  const int64_t token_ttl_ms_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  HttpClient* http_client_;
  // Check-in completions reach the channel through this; once it is gone
  // they are dropped, and requests the host still holds stop calling the two
  // delegates above.
  std::shared_ptr<VexilConnection*> alive_ =
      std::make_shared<VexilConnection*>(this);
};

}  // namespace

std::unique_ptr<ZornImplementation> CreateVexilConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity,
    const std::string& vexil_connection_base_uri,
    const std::string& device_checkin_base_uri,
    const std::string& device_registration_base_uri, int64_t token_ttl_secs,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client) {
  return std::make_unique<VexilConnection>(
      web_api_key, app_identifier, authorized_entity,
      vexil_connection_base_uri, device_checkin_base_uri,
      device_registration_base_uri, token_ttl_secs, network_delegate,
      metrics_delegate, http_client);
}

std::string MakeCheckinAuthorization(const ZornAuthData& auth_data) {
  return "checkin " + auth_data.credentials.client_id() + ":" +
         auth_data.credentials.security_token() + " " +
         auth_data.credentials.version_info();
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
