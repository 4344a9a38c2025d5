#include "invalidations/zorn.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include "apps/kesta/orvo/client/proto/options.pb.h"
#include "client/base/assertion.h"
#include "client/base/logging.h"
#include "client/base/say_then.h"
#include "client/common/request_context.h"
#include "client/common/url_util.h"
#include "invalidations/json.h"
#include "invalidations/post_http_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "invalidations/vexil_connection.h"
#include "invalidations/vexil_stream.h"

namespace orvo {
namespace invalidations {
namespace internal {

kesta::ds::Status StatusFromVentorHttpCode(int http_code) {
  if (http_code == 200) return kesta::ds::SUCCESS;
  if (http_code == 400) return kesta::ds::INVALID_ARGUMENT;
  if (http_code == 429) return kesta::ds::TEMPORARILY_UNAVAILABLE;
  if (http_code >= 401 && http_code <= 499) return kesta::ds::AUTH_ERROR;
  return kesta::ds::TEMPORARILY_UNAVAILABLE;
}

// The HTTP code mapping logs under the state machine's source unit, so one
// per-file level covers the push client's reaction to service replies.
kesta::ds::Status GetAndRecordStatusFromVentorHttpCode(
    const std::string& name, ZornImplementationType zorn_implementation_type,
    int http_code, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate) {
  ORVO_ASSERT(http_code > 0, metrics_delegate);
  if (http_code == 200) return kesta::ds::SUCCESS;
  if (network_delegate != nullptr) {
    network_delegate->RecordVentorHttpError(zorn_implementation_type,
                                            http_code);
  }
  // 4xx codes are the service's answers; anything else is unexpected.
  if (http_code < 400 || http_code > 499) {
    ORVO_LOG(kError, "Ventor %s got unexpected response code %d",
             name.c_str(), http_code);
  }
  return StatusFromVentorHttpCode(http_code);
}

}  // namespace internal

namespace {

using kesta::ds::Status;

const char* StatusName(Status status) {
  return kesta::ds::Status_Name(status).c_str();
}

// One more than the "version" the server sent: the number the host asks for
// changes after. False when there is no whole, in-range decimal number there
// (a member of the wrong JSON type included).
bool ChangeLogOf(const Json::Value& data, int64_t* change_log) {
  std::string text;
  if (!internal::MemberText(data, "version", &text) || text.empty()) {
    return false;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || end != begin + text.size() || errno == ERANGE ||
      value == std::numeric_limits<long long>::max()) {
    return false;
  }
  *change_log = static_cast<int64_t>(value) + 1;
  return true;
}

// A token lifetime no registration can satisfy (none, or past what the
// channels can count in milliseconds) would make every credential stale the
// moment it is made, and the manager would register for ever.
int64_t UsableTokenTtlSecs(int64_t ttl_secs) {
  if (ttl_secs > 0 && ttl_secs <= std::numeric_limits<int64_t>::max() / 1000) {
    return ttl_secs;
  }
  const int64_t fallback = PushNotificationManagerOptions().zorn_token_ttl_secs;
  ORVO_LOG_AS_("Zorn", LogLevel::kError,
               "Zorn token TTL %lld seconds is out of range, changing to %lld",
               static_cast<long long>(ttl_secs),
               static_cast<long long>(fallback));
  return fallback;
}

// The topic inside the single-quoted request body: a quote or backslash in it
// must not end the string early and add members of its own.
std::string QuoteForBody(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class SalvikSubscriptionDelegate : public internal::PostHttpDelegate {
 public:
  SalvikSubscriptionDelegate(NetworkDelegate* network_delegate,
                             MetricsDelegate* metrics_delegate,
                             std::string request_data,
                             ZornImplementationType zorn_implementation_type,
                             std::function<void(Status)> completion)
      : PostHttpDelegate(network_delegate, metrics_delegate,
                         std::move(request_data)),
        zorn_implementation_type_(zorn_implementation_type),
        completion_(std::move(completion)) {}

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code,
                          std::string response) override {
    if (status != kesta::ds::SUCCESS) {
      completion_(status);
      return;
    }
    // The queue behind this request waits for the completion, whatever the
    // record and the lines that go with it do.
    constexpr LogLevel kError = LogLevel::kError;
    internal::MapVentorHttpCode(
        "SalvikSubscriptionDelegate", zorn_implementation_type_, http_code,
        network_delegate(), metrics_delegate(), [&](Status mapped) {
          if (mapped != kesta::ds::SUCCESS) {
            SayThen(
                [&] {
                  ORVO_LOG_AS_("OnResponseComplete", kError,
                               "Salvik subscription failed with error code "
                               "%d %s",
                               http_code, response.c_str());
                },
                [&] { completion_(mapped); });
            return;
          }
          Json::Value parsed;
          if (reply_cut() || !internal::ParseJson(response, &parsed)) {
            SayThen(
                [&] {
                  ORVO_LOG_AS_("OnResponseComplete", kError,
                               "Failed to parse Salvik subscription json: %s",
                               response.c_str());
                },
                [&] { completion_(kesta::ds::INVALID_ARGUMENT); });
            return;
          }
          completion_(kesta::ds::SUCCESS);
        });
  }

 private:
  const ZornImplementationType zorn_implementation_type_;
  const std::function<void(Status)> completion_;
};

}  // namespace

Zorn::Zorn(ZornImplementationType zorn_implementation_type,
           const std::string& zorn_web_api_key,
           const std::string& app_identifier,
           const std::string& zorn_authorized_entity,
           const std::string& vexil_stream_base_uri,
           const std::string& vexil_connection_base_uri,
           const std::string& device_checkin_base_uri,
           const std::string& device_registration_base_uri,
           int64_t zorn_token_ttl_secs, const std::string& salvik_base_uri,
           NetworkDelegate* network_delegate,
           MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
           HttpClient* http_client,
           std::unique_ptr<internal::ZornImplementation> channel)
    : zorn_implementation_type_(zorn_implementation_type),
      zorn_authorized_entity_(zorn_authorized_entity),
      salvik_base_uri_(salvik_base_uri),
      zorn_implementation_(std::move(channel)),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      task_executor_(task_executor),
      http_client_(http_client) {
  if (!zorn_implementation_) {
    const int64_t token_ttl_secs = UsableTokenTtlSecs(zorn_token_ttl_secs);
    switch (zorn_implementation_type) {
      case VEXIL_CONNECTION:
        ORVO_LOG(kInfo, "Using Vexil Connection implementation.");
        zorn_implementation_ = internal::CreateVexilConnection(
            zorn_web_api_key, app_identifier, zorn_authorized_entity,
            vexil_connection_base_uri, device_checkin_base_uri,
            device_registration_base_uri, token_ttl_secs,
            network_delegate, metrics_delegate, http_client);
        break;
      case UNKNOWN_ZORN_IMPLEMENTATION_TYPE:
        ORVO_LOG(kInfo,
                 "Zorn implementation unknown, defaulting to Vexil Stream.");
        [[fallthrough]];
      case VEXIL_STREAM:
        ORVO_LOG(kInfo, "Using Vexil Stream implementation.");
        zorn_implementation_ = internal::CreateVexilStream(
            zorn_authorized_entity, vexil_stream_base_uri,
            token_ttl_secs, network_delegate, metrics_delegate,
            http_client);
        break;
      default:
        break;
    }
    // A type outside the enum must not leave every later call without a
    // channel: it gets the default one.
    if (!ORVO_ASSERT(zorn_implementation_, metrics_delegate_)) {
      zorn_implementation_ = internal::CreateVexilStream(
          zorn_authorized_entity, vexil_stream_base_uri, token_ttl_secs,
          network_delegate, metrics_delegate, http_client);
    }
  }
  time_exchange_ = liveness_.Bind(
      [this](int64_t ms) { path_time_.Measured(ms); });
  zorn_implementation_->TimeExchangesWith(time_exchange_);
  options::TokenBucketOptions options;
  options.set_min_qps(0.09f);
  options.set_max_qps(0.11f);
  token_bucket_ = TokenBucket::Create(task_executor, options);
}

Zorn::~Zorn() {
  liveness_.Invalidate();
  // The host would otherwise keep the downstream requests open for ever.
  CancelOpenConnections();
}

template <typename Steps>
void Zorn::TakeTurn(const Steps& steps) {
  ++turns_;
  const std::weak_ptr<void> alive = liveness_.Weak();
  // The answers go out after the steps, not from a destructor: they reach
  // the host, whose error must come back out of this call, whatever the
  // steps raised.
  SayThen(steps, [&] {
    // The channel's completions may have reached a host that destroyed us.
    if (alive.expired()) return;
    if (--turns_ == 0) DeliverAnswers();
  });
}

void Zorn::Answer(std::function<void()> answer) {
  answers_.push_back(std::move(answer));
  if (turns_ == 0) DeliverAnswers();
}

void Zorn::DeliverAnswers() {
  // One loop at a time, oldest answer first: an operation started from
  // inside an answer leaves its own answers to this loop.
  if (answering_) return;
  answering_ = true;
  const std::weak_ptr<void> alive = liveness_.Weak();
  // What one caller raises waits for the other answers.
  std::exception_ptr error;
  while (!answers_.empty()) {
    std::function<void()> answer = std::move(answers_.front());
    answers_.pop_front();
    Keep(answer, &error);
    if (alive.expired()) break;
  }
  if (!alive.expired()) answering_ = false;
  if (error) std::rethrow_exception(error);
}

bool Zorn::IsBusy() const {
  return state_ == State::kConnecting || state_ == State::kConnected ||
         state_ == State::kDisconnecting;
}

bool Zorn::IsInFlight() const {
  return state_ == State::kInitializing || state_ == State::kPurgingAuthData;
}

bool Zorn::CanReuseAuthData(const ZornAuthData& auth_data) {
  return zorn_implementation_->CanReuseAuthData(auth_data);
}

void Zorn::Replace(DeferredOperation* slot, DeferredOperation operation) {
  DeferredOperation replaced = std::move(*slot);
  *slot = std::move(operation);
  if (replaced.displaced) Answer(std::move(replaced.displaced));
}

bool Zorn::Overtaken(uint64_t operation, DeferredOperation* replaced) {
  if (operation == newest_operation_) return false;
  if (replaced->displaced) Answer(std::move(replaced->displaced));
  return true;
}

bool Zorn::WaitForTurn(DeferredOperation operation) {
  if (IsBusy()) {
    Disconnect(std::move(operation));
    return true;
  }
  if (IsInFlight()) {
    Replace(&deferred_operation_, std::move(operation));
    return true;
  }
  return false;
}

void Zorn::FinishInFlight(const std::function<void()>& report) {
  DeferredOperation next = std::move(deferred_operation_);
  deferred_operation_ = DeferredOperation();
  const std::weak_ptr<void> alive = liveness_.Weak();
  // The newer operation goes first: whatever the report's caller does next
  // comes after it, as it came after it. What it raises on its way back
  // does not cost the report.
  SayThen([&] { if (next) next.run(); },
          [&] { if (!alive.expired()) report(); });
}

void Zorn::Initialize(const ZornAuthData& auth_data,
                      InitializeCallback callback) {
  Initialize(++newest_operation_, auth_data, std::move(callback));
}

void Zorn::Initialize(uint64_t operation, const ZornAuthData& auth_data,
                      InitializeCallback callback) {
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, state_ != State::kInitializing,
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, state_ != State::kDraining,
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, state_ != State::kPurgingAuthData,
                        metrics_delegate_);
      },
      [&] {
        TakeTurn([&] { InitializeTurn(operation, auth_data, callback); });
      });
}

void Zorn::InitializeTurn(uint64_t operation, const ZornAuthData& auth_data,
                          const InitializeCallback& callback) {
  DeferredOperation self{
      [this, operation, auth_data, callback] {
        Initialize(operation, auth_data, callback);
      },
      [callback] { callback(kesta::ds::CANCELLED, ZornAuthData()); }};
  if (Overtaken(operation, &self)) return;
  CancelPendingSubscriptions();
  if (WaitForTurn(std::move(self))) return;
  state_ = State::kInitializing;
  const uint64_t serial = ++last_serial_;
  registration_serial_ = serial;
  zorn_implementation_->Initialize(
      auth_data, liveness_.Bind([this, serial, callback](
                                    Status status,
                                    const ZornAuthData& new_auth_data) {
        // A completion of a registration already completed.
        if (serial != registration_serial_) return;
        registration_serial_ = 0;
        const bool success = status == kesta::ds::SUCCESS;
        state_ = success ? State::kInitialized : State::kUninitialized;
        SayThen(
            [&] {
              if (success) {
                ORVO_LOG(kInfo, "Zorn successfully initiated.");
              } else {
                ORVO_LOG(kError, "Zorn initialize failure: %s",
                         StatusName(status));
              }
            },
            [&] { FinishInFlight([&] { callback(status, new_auth_data); }); });
      }));
}

void Zorn::Connect(const ZornAuthData& auth_data,
                   StatusCallback connect_callback,
                   NotificationCallback notification_callback, Pacing pacing) {
  Connect(++newest_operation_, auth_data, std::move(connect_callback),
          std::move(notification_callback), pacing);
}

void Zorn::Connect(uint64_t operation, const ZornAuthData& auth_data,
                   StatusCallback connect_callback,
                   NotificationCallback notification_callback,
                   const Pacing& pacing) {
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, state_ != State::kInitializing,
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, state_ != State::kPurgingAuthData,
                        metrics_delegate_);
      },
      [&] {
        TakeTurn([&] {
          ConnectTurn(operation, auth_data, connect_callback,
                      notification_callback, pacing);
        });
      });
}

void Zorn::ConnectTurn(uint64_t operation, const ZornAuthData& auth_data,
                       const StatusCallback& connect_callback,
                       const NotificationCallback& notification_callback,
                       const Pacing& pacing) {
  DeferredOperation self{
      [this, operation, auth_data, connect_callback, notification_callback,
       pacing] {
        Connect(operation, auth_data, connect_callback, notification_callback,
                pacing);
      },
      nullptr};
  if (Overtaken(operation, &self) || WaitForTurn(std::move(self))) return;
  const bool reconnect = state_ == State::kDraining;
  state_ = State::kConnecting;
  const uint64_t serial = ++last_serial_;
  connection_serial_ = serial;
  // Its own: the acknowledgements of its messages hold it past its end.
  const std::shared_ptr<Evidence> evidence = std::make_shared<Evidence>(
      Evidence{internal::ConnectionHealth(pacing.healthy_after_ms,
                                          pacing.held_ms),
               pacing.proved_healthy, pacing.answered});
  evidence_ = evidence;
  if (!zorn_implementation_->CanReuseAuthData(auth_data)) {
    SayThen(
        ORVO_SAY_AS_("Connect", kError,
                     "Zorn connect failure: auth data is not valid"),
        [&] {
          OnConnectError(serial, connect_callback, kesta::ds::AUTH_ERROR);
        });
    return;
  }

  auto on_error = liveness_.Bind([this, serial, connect_callback](Status status) {
    OnConnectError(serial, connect_callback, status);
  });
  auto on_drain = liveness_.Bind([this, serial, auth_data, connect_callback,
                                  notification_callback, pacing] {
    OnConnectDrain(serial, auth_data, connect_callback, notification_callback,
                   pacing);
  });
  // Voids its own connection, current or not: an acknowledgement that
  // succeeds later proves nothing of it.
  auto on_cut = liveness_.Bind([evidence] { evidence->health.Cut(); });
  auto on_notification = liveness_.Bind(
      [this, serial, auth_data, notification_callback](
          const std::string& message_id, const std::string& topic,
          const Json::Value& data) {
        OnNotification(serial, auth_data, message_id, topic, data,
                       notification_callback);
      });
  auto on_connected = liveness_.Bind(
      [this, serial, evidence, auth_data, reconnect,
       connect_callback](Status status) {
        if (serial != connection_serial_) return;
        if (state_ == State::kDisconnecting) return;
        if (status != kesta::ds::SUCCESS) {
          ORVO_LOG(kError, "Zorn connect failure: %s", StatusName(status));
          return;
        }
        state_ = State::kConnected;
        evidence->health.Up();
        SayThen(
            [&] {
              ORVO_LOG(kInfo, "Zorn successfully connected.");
              // The token is a credential: the line shows its length only.
              ORVO_LOG(kFine, "Zorn token = %s",
                       internal::MaskSecret(auth_data.token.value()).c_str());
            },
            [&] {
              if (!reconnect) connect_callback(kesta::ds::SUCCESS);
            });
      });

  // Open until its end arrives, which may come before Connect returns; a
  // Disconnect or ~Zorn meanwhile sets the flag the request already holds.
  const std::shared_ptr<std::atomic<bool>> cancel =
      open_connections_[serial].cancel;
  const std::weak_ptr<void> alive = liveness_.Weak();
  zorn_implementation_->Connect(auth_data, cancel, on_connected,
                                on_notification, on_drain, on_error, on_cut);
  if (alive.expired()) return;
  auto open = open_connections_.find(serial);
  if (open != open_connections_.end()) open->second.connect_returned = true;
}

void Zorn::CancelOpenConnections() {
  for (const auto& open : open_connections_) {
    open.second.cancel->exchange(true);
  }
}

bool Zorn::EndedInsideConnect(uint64_t connection) const {
  const auto open = open_connections_.find(connection);
  return open != open_connections_.end() && !open->second.connect_returned;
}

void Zorn::JudgeEnd() {
  const std::shared_ptr<Evidence> evidence = evidence_;
  if (evidence->health.Ended(path_time_)) ReportHealthy(*evidence);
}

void Zorn::ReportHealthy(const Evidence& evidence) {
  // A copy: the caller may end the connection's last holder from inside.
  if (std::function<void()> report = evidence.proved_healthy) report();
}

void Zorn::TellIfAnswered(const Evidence& evidence) {
  if (!evidence.health.answered()) return;
  if (std::function<void(int64_t)> tell = evidence.answered) {
    tell(evidence.health.proving_hold_ms());
  }
}

void Zorn::Disconnect(DeferredOperation operation) {
  // Giving up on the connection ends the time that can prove it healthy.
  if (state_ != State::kDisconnecting) JudgeEnd();
  ORVO_ASSERT(state_ == State::kConnecting || state_ == State::kConnected ||
                  state_ == State::kDisconnecting,
              metrics_delegate_);
  state_ = State::kDisconnecting;
  CancelOpenConnections();
  Replace(&disconnect_callback_, std::move(operation));
  // Last: the host may end the connection from inside the line, which must
  // find the operation waiting for that end.
  ORVO_LOG(kInfo, "Signaling Zorn connection to disconnect");
}

void Zorn::OnConnectError(uint64_t connection,
                          const StatusCallback& connect_callback,
                          Status status) {
  open_connections_.erase(connection);
  // The end of a connection Zorn no longer follows finishes only that one.
  if (connection != connection_serial_) return;
  // Judged before any call out: whatever the host does next, the retry that
  // follows this end must start from what it proved.
  const std::shared_ptr<Evidence> evidence = evidence_;
  JudgeEnd();
  ORVO_ASSERT(state_ == State::kConnecting || state_ == State::kConnected ||
                  state_ == State::kDisconnecting,
              metrics_delegate_);
  pending_acks_.clear();
  connection_serial_ = 0;
  if (state_ == State::kDisconnecting) {
    SayThen(
        ORVO_SAY(kInfo,
                 "Zorn connection successfully disconnected, running callback"),
        [&] {
          state_ = State::kInitialized;
          DeferredOperation deferred = std::move(disconnect_callback_);
          disconnect_callback_ = DeferredOperation();
          if (deferred) deferred.run();
        });
    return;
  }
  ORVO_ASSERT(!disconnect_callback_, metrics_delegate_);
  state_ = State::kInitialized;
  disconnect_callback_ = DeferredOperation();
  // After the end is recorded: an operation started from inside the line
  // runs as on a closed connection, instead of waiting for this end.
  SayThen(
      ORVO_SAY(kError, "Zorn connection error: %s", StatusName(status)),
      [&] {
        // Right before the status it goes with, with no call out between:
        // the caller takes it for this status alone.
        TellIfAnswered(*evidence);
        connect_callback(status);
      });
}

void Zorn::OnConnectDrain(uint64_t connection, const ZornAuthData& auth_data,
                          const StatusCallback& connect_callback,
                          const NotificationCallback& notification_callback,
                          const Pacing& pacing) {
  const bool inside_connect = EndedInsideConnect(connection);
  open_connections_.erase(connection);
  if (connection != connection_serial_) return;
  const std::shared_ptr<Evidence> evidence = evidence_;
  JudgeEnd();
  const bool healthy = evidence->health.proved();
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, state_ == State::kConnected,
                        metrics_delegate_);
      },
      [&] {
        // A drain that crosses our own disconnect still ends the
        // connection: the deferred operation runs instead of a reconnect
        // that would lose it.
        if (state_ == State::kDisconnecting) {
          OnConnectError(connection, connect_callback, kesta::ds::CANCELLED);
          return;
        }
        // The end is recorded before the line: an operation started from
        // inside it runs as on a closed connection, and in the reconnect's
        // place.
        connection_serial_ = 0;
        state_ = State::kInitialized;
        const uint64_t operation = newest_operation_;
        SayThen(
            ORVO_SAY_AS_("OnConnectDrain", kInfo,
                         "Zorn connection drained, re-connecting"),
            [&] {
              if (operation != newest_operation_) return;
              Reconnect(operation, auth_data, connect_callback,
                        notification_callback, pacing, *evidence, healthy,
                        inside_connect);
            });
      });
}

void Zorn::Reconnect(uint64_t operation, const ZornAuthData& auth_data,
                     const StatusCallback& connect_callback,
                     const NotificationCallback& notification_callback,
                     const Pacing& pacing, const Evidence& drained,
                     bool healthy, bool inside_connect) {
  std::function<void()> reconnect = liveness_.Bind(
      [this, operation, auth_data, connect_callback, notification_callback,
       pacing] {
        if (operation != newest_operation_) return;
        state_ = State::kDraining;
        Connect(operation, auth_data, connect_callback, notification_callback,
                pacing);
      });
  if (!healthy) {
    // A server that answers and closes, or a page served with 200, would
    // otherwise be asked again without pause. Told right before, as an
    // error end's status is.
    TellIfAnswered(drained);
    pacing.after_backoff(std::move(reconnect));
  } else if (inside_connect) {
    // The host ran the whole request inside its Execute: connecting from
    // here would nest one level deeper per connection.
    PostTask(task_executor_, 0, ORVO_HERE, std::move(reconnect));
  } else {
    reconnect();
  }
}

void Zorn::OnNotification(uint64_t connection, const ZornAuthData& auth_data,
                          const std::string& message_id, std::string topic,
                          const Json::Value& data,
                          const NotificationCallback& notification_callback) {
  if (connection != connection_serial_) return;
  ORVO_ASSERT(!message_id.empty(), metrics_delegate_);
  ORVO_ASSERT(!topic.empty(), metrics_delegate_);
  ORVO_ASSERT(!data.empty(), metrics_delegate_);
  if (internal::MemberIs(data, "title", "SYNC_WITH_EMM")) {
    topic = "/topics/private/compliance";
  }
  int64_t change_log = 0;
  if (!ChangeLogOf(data, &change_log)) {
    ORVO_LOG(kError, "Notification didn't contain change log, using 0");
  }
  if (ack_in_progress_) {
    pending_acks_.push_back([this, connection, evidence = evidence_,
                             auth_data, message_id, topic, change_log,
                             notification_callback] {
      AckChange(connection, evidence, auth_data, message_id, topic,
                change_log, notification_callback);
    });
    return;
  }
  AckChange(connection, evidence_, auth_data, message_id, topic, change_log,
            notification_callback);
}

void Zorn::AckChange(uint64_t connection, std::shared_ptr<Evidence> evidence,
                     const ZornAuthData& auth_data,
                     const std::string& message_id, const std::string& topic,
                     int64_t change_log,
                     const NotificationCallback& notification_callback) {
  ack_in_progress_ = true;
  if (zorn_implementation_->CanReuseAuthData(auth_data)) {
    zorn_implementation_->Ack(
        auth_data, message_id,
        liveness_.Bind([this, connection, evidence = std::move(evidence),
                        topic, change_log,
                        notification_callback](Status status) {
          OnAckComplete(connection, *evidence, status, topic, change_log,
                        notification_callback);
        }));
    return;
  }
  SayThen(
      ORVO_SAY(kError, "Zorn ack failure: auth data is not valid"), [&] {
        OnAckComplete(connection, *evidence, kesta::ds::AUTH_ERROR, topic,
                      change_log, notification_callback);
      });
}

void Zorn::OnAckComplete(uint64_t connection, Evidence& evidence,
                         Status status, const std::string& topic,
                         int64_t change_log,
                         const NotificationCallback& notification_callback) {
  // A message acknowledged after its connection ended is still a change the
  // manager must hear of; that connection's failures are not its to act on.
  const bool current = connection == connection_serial_;
  const std::weak_ptr<void> alive = liveness_.Weak();
  // Judged before any call out, like an end, on the message's own
  // connection, current or ended: a message proves it only once the service
  // took its acknowledgement, and a failed one leaves nothing for it to
  // prove.
  bool proved = false;
  if (status != kesta::ds::SUCCESS) {
    evidence.health.Failed();
  } else {
    proved = evidence.health.Acknowledged();
  }
  // The report may post the caller's waiting step, and the caller's
  // reaction may call the host too: doors, where the host may come back in
  // or raise. Neither costs the change or the queue what follows.
  SayThen(
      [&] {
        if (proved) ReportHealthy(evidence);
      },
      [&] {
        if (alive.expired()) return;
        SayThen(
            [&] {
              if (current || status == kesta::ds::SUCCESS) {
                notification_callback(status, topic, change_log);
              }
            },
            [&] {
              if (alive.expired()) return;
              ack_in_progress_ = false;
              if (current && status != kesta::ds::SUCCESS) {
                pending_acks_.clear();
              }
              RunPendingAcks();
            });
      });
}

void Zorn::RunPendingAcks() {
  if (running_acks_) return;
  running_acks_ = true;
  const std::weak_ptr<void> alive = liveness_.Weak();
  // What an acknowledgement raises on its way back waits for the rest of the
  // queue.
  std::exception_ptr error;
  while (!ack_in_progress_ && !pending_acks_.empty()) {
    std::function<void()> next = std::move(pending_acks_.back());
    pending_acks_.pop_back();
    Keep(next, &error);
    if (alive.expired()) break;
  }
  if (!alive.expired()) running_acks_ = false;
  if (error) std::rethrow_exception(error);
}

void Zorn::PurgeAuthData(const ZornAuthData& auth_data,
                         StatusCallback callback) {
  PurgeAuthData(++newest_operation_, auth_data, std::move(callback));
}

void Zorn::PurgeAuthData(uint64_t operation, const ZornAuthData& auth_data,
                         StatusCallback callback) {
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, state_ != State::kInitializing,
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, state_ != State::kDraining,
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, state_ != State::kPurgingAuthData,
                        metrics_delegate_);
      },
      [&] { TakeTurn([&] { PurgeTurn(operation, auth_data, callback); }); });
}

void Zorn::PurgeTurn(uint64_t operation, const ZornAuthData& auth_data,
                     const StatusCallback& callback) {
  DeferredOperation self{
      [this, operation, auth_data, callback] {
        PurgeAuthData(operation, auth_data, callback);
      },
      [callback] { callback(kesta::ds::CANCELLED); }};
  if (Overtaken(operation, &self)) return;
  CancelPendingSubscriptions();
  if (WaitForTurn(std::move(self))) return;
  state_ = State::kPurgingAuthData;
  const uint64_t serial = ++last_serial_;
  purge_serial_ = serial;
  zorn_implementation_->PurgeAuthData(
      auth_data, liveness_.Bind([this, serial, callback](Status status) {
        if (serial != purge_serial_) return;
        purge_serial_ = 0;
        state_ = State::kUninitialized;
        SayThen(
            [&] {
              if (status != kesta::ds::SUCCESS) {
                ORVO_LOG(kError, "Zorn auth data purging failure: %s",
                         StatusName(status));
              } else {
                ORVO_LOG(kInfo, "Zorn auth data successfully purged.");
              }
            },
            [&] { FinishInFlight([&] { callback(status); }); });
      }));
}

void Zorn::Subscribe(const std::string& access_token,
                     const std::string& subscriber_token,
                     const std::string& topic, StatusCallback callback,
                     StatusCallback dropped) {
  QueueSubscription(SubscriptionType::SUBSCRIBE, access_token,
                    subscriber_token, topic, std::move(callback),
                    std::move(dropped));
}

void Zorn::Unsubscribe(const std::string& access_token,
                       const std::string& subscriber_token,
                       const std::string& topic, StatusCallback callback,
                       StatusCallback dropped) {
  QueueSubscription(SubscriptionType::UNSUBSCRIBE, access_token,
                    subscriber_token, topic, std::move(callback),
                    std::move(dropped));
}

void Zorn::QueueSubscription(SubscriptionType type,
                             const std::string& access_token,
                             const std::string& subscriber_token,
                             const std::string& topic,
                             StatusCallback callback,
                             StatusCallback dropped) {
  const bool was_in_progress = subscription_in_progress_;
  subscription_in_progress_ = true;
  pending_subscriptions_.push_back(
      [this, type, access_token, subscriber_token, topic,
       callback = std::move(callback),
       dropped = std::move(dropped)](bool acquired) {
        SubscribeInternal(acquired, type, access_token, subscriber_token,
                          topic, callback, dropped);
      });
  if (!was_in_progress) RequestSubscriptionToken();
}

void Zorn::RequestSubscriptionToken() {
  token_bucket_->GetToken(
      liveness_.Bind([this] { ProcessNextSubscription(); }));
}

void Zorn::CancelPendingSubscriptions() {
  // Only what is queued now, newest first as they would have run: a caller
  // that queues again from its answer is not cancelled by this sweep.
  std::deque<std::function<void(bool)>> cancelled;
  cancelled.swap(pending_subscriptions_);
  for (auto next = cancelled.rbegin(); next != cancelled.rend(); ++next) {
    Answer([entry = std::move(*next)] { entry(false); });
  }
}

void Zorn::ProcessNextSubscription() {
  if (granting_subscriptions_) {
    subscription_grant_waiting_ = true;
    return;
  }
  granting_subscriptions_ = true;
  const std::weak_ptr<void> alive = liveness_.Weak();
  // A host that completes a request inside Execute may let what its reply
  // raised out of it: that waits for the grants that came meanwhile.
  std::exception_ptr error;
  do {
    subscription_grant_waiting_ = false;
    subscription_in_progress_ = false;
    if (pending_subscriptions_.empty()) break;
    std::function<void(bool)> next = std::move(pending_subscriptions_.back());
    pending_subscriptions_.pop_back();
    subscription_in_progress_ = true;
    Keep([&] { next(true); }, &error);
    if (alive.expired()) break;
  } while (subscription_grant_waiting_);
  if (!alive.expired()) granting_subscriptions_ = false;
  if (error) std::rethrow_exception(error);
}

void Zorn::SubscribeInternal(bool acquired, SubscriptionType type,
                             const std::string& access_token,
                             const std::string& subscriber_token,
                             const std::string& topic,
                             const StatusCallback& callback,
                             const StatusCallback& dropped) {
  if (!acquired) {
    (dropped ? dropped : callback)(kesta::ds::CANCELLED);
    return;
  }
  ORVO_ASSERT(
      type == SubscriptionType::SUBSCRIBE || type == SubscriptionType::UNSUBSCRIBE,
      metrics_delegate_);
  const bool subscribe = type == SubscriptionType::SUBSCRIBE;

  // The topic and the token are escaped: they must not add path segments or
  // query parameters of their own.
  RequestContext request;
  request.http_method = subscribe ? HttpMethod::POST : HttpMethod::DELETE;
  request.url = salvik_base_uri_ + "/v1/perusertopics/" +
                zorn_authorized_entity_ + "/rel/topics/";
  if (!subscribe) request.url += UrlEscape(topic);
  request.url += "?";
  if (!subscribe && topic != "Kesta") {
    request.url += "subscription.is_public=true&";
  }
  request.url += "subscriber_token=" + UrlEscape(subscriber_token);

  std::string body;
  if (subscribe) {
    body = "{'public_topic_name': '" + QuoteForBody(topic) + "'" +
           (topic == "Kesta" ? "}" : ", 'is_public': true}");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "OAuth " + access_token);

  internal::ExecuteTimed(
      http_client_, std::move(request),
      std::make_unique<SalvikSubscriptionDelegate>(
          network_delegate_, metrics_delegate_, std::move(body),
          zorn_implementation_type_,
          liveness_.Bind([this, callback](Status status) {
            OnSubscriptionComplete(status, callback);
          })),
      liveness_.Weak(), &time_exchange_);
}

void Zorn::OnSubscriptionComplete(Status status, StatusCallback callback) {
  const std::weak_ptr<void> alive = liveness_.Weak();
  const bool failed = status != kesta::ds::SUCCESS;
  if (failed) subscription_in_progress_ = false;
  // The caller's reaction may raise (a host hook on its way back): the queue
  // behind this request still gets its turn.
  SayThen([&] { callback(status); }, [&] {
    if (alive.expired()) return;
    if (failed) {
      token_bucket_->DecreaseCapacity();
      // Nothing may retry this one: what is queued behind it still gets
      // its turn (the callback may already have asked for one).
      if (!subscription_in_progress_ && !pending_subscriptions_.empty()) {
        subscription_in_progress_ = true;
        RequestSubscriptionToken();
      }
      return;
    }
    token_bucket_->IncreaseCapacity();
    RequestSubscriptionToken();
  });
}

}  // namespace invalidations
}  // namespace orvo
