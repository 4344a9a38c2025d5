// The push channel state machine. Zorn owns exactly one channel (the stream
// or the connection protocol, chosen once at construction) and serialises
// its life: register (Initialize), hold one long-lived downstream connection
// (Connect), reconnect when the server drains it, acknowledge every pushed
// message one at a time and only then report it, and delete the registration
// (PurgeAuthData). An operation that arrives while a connection is open
// first ends the connection and then runs by itself. Zorn also carries the
// per-user topic subscriptions, one request at a time, paced by a token
// bucket.
//
// Initialize, Connect and PurgeAuthData take their turn (state, slot,
// channel call) before the CANCELLED answers they cause, to queued topic
// requests and to the operation they replace, reach anyone: whatever a
// caller does from inside such an answer comes after them, as it is newer.
// A caller that raises from its answer (a native exception) costs no other
// answer: that error comes back out of the operation once all went out.
//
// Every call into the host (a log line, an assertion's report, a callback)
// is a door through which it may start an operation. So each step records
// what it changes before it calls out, and an operation started from inside
// such a call is newer than whatever the step was still to do, and takes
// its place: an older operation (one whose assertions let the newer one in,
// or one waiting for the end being told) is answered as replaced, and a
// drain does not reconnect. A native host's hook may also raise there: what
// the step was still to do is done all the same, and the error is raised
// again once it is.
//
// Not thread-safe: calls, channel callbacks and token grants must reach one
// Zorn one at a time. The host interfaces are borrowed and must outlive it.
// Whatever the channel, the HTTP client or the executor still holds when Zorn
// is destroyed turns into a no-op; the open downstream request is told to end.
#ifndef ORVO_INVALIDATIONS_ZORN_H_
#define ORVO_INVALIDATIONS_ZORN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "apps/kesta/orvo/client/proto/invalidations.pb.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "client/common/token_bucket.h"
#include "invalidations/connection_health.h"
#include "invalidations/liveness.h"
#include "invalidations/network_delegate.h"
#include "invalidations/path_time.h"
#include "invalidations/zorn_auth_data.h"
#include "invalidations/zorn_implementation.h"
#include "json/value.h"

namespace orvo {
namespace invalidations {

class Zorn {
 public:
  enum class State : int32_t {
    kUninitialized = 0,
    kInitializing = 1,
    kInitialized = 2,
    kConnecting = 3,
    kDraining = 4,
    kConnected = 5,
    kDisconnecting = 6,
    kPurgingAuthData = 7,
  };

  enum class SubscriptionType : int32_t { UNSUBSCRIBE = 0, SUBSCRIBE = 1 };

  using StatusCallback = std::function<void(kesta::ds::Status)>;
  using InitializeCallback =
      std::function<void(kesta::ds::Status, const ZornAuthData&)>;
  // The acknowledgement's status, the topic and the change-log number.
  using NotificationCallback = std::function<void(
      kesta::ds::Status, const std::string& topic, int64_t change_log)>;

  // How the caller paces what follows a connection. Without an
  // acknowledged message, a connection proves healthy by staying open
  // `healthy_after_ms` after its 200, or by being held since its request
  // for clearly longer than the path's quick exchanges take, `held_ms`
  // while none is known (see ConnectionHealth); `proved_healthy` is told
  // once for each connection that proves healthy, before anything else
  // that follows, the evidence that its retries worked, and also when a
  // late acknowledgement proves a connection that has ended (the caller may
  // then post the step it has waiting: a call into the host); `answered` is
  // told, with the hold since its request that would have proved it, just
  // before the end of a connection that answered yet proved nothing
  // (ConnectionHealth::answered) is acted on: before its error end is
  // reported, or its drain's reconnect handed to `after_backoff`, so that
  // the caller paces that retry as an answer, not a failure;
  // `after_backoff` gets the reconnect that follows a drain before health,
  // to run after the caller's backoff delay.
  struct Pacing {
    int64_t healthy_after_ms = 0;
    int64_t held_ms = 0;
    std::function<void()> proved_healthy;
    std::function<void(int64_t proving_hold_ms)> answered;
    std::function<void(std::function<void()> reconnect)> after_backoff;
  };

  // Builds the channel the type selects: 2 the connection channel, 1 the
  // stream channel, 0 (and, after a failed assertion, any other value) the
  // stream channel. A non-null `channel` is driven instead, for tests and
  // embedders that bring their own.
  Zorn(ZornImplementationType zorn_implementation_type,
       const std::string& zorn_web_api_key, const std::string& app_identifier,
       const std::string& zorn_authorized_entity,
       const std::string& vexil_stream_base_uri,
       const std::string& vexil_connection_base_uri,
       const std::string& device_checkin_base_uri,
       const std::string& device_registration_base_uri,
       int64_t zorn_token_ttl_secs, const std::string& salvik_base_uri,
       NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
       TaskExecutor* task_executor, HttpClient* http_client,
       std::unique_ptr<internal::ZornImplementation> channel = nullptr);

  // Sets the cancel flag of every open downstream request and calls nothing:
  // queued acknowledgements, subscriptions and operations are dropped
  // uncalled.
  ~Zorn();

  Zorn(const Zorn&) = delete;
  Zorn& operator=(const Zorn&) = delete;

  bool CanReuseAuthData(const ZornAuthData& auth_data);

  // Registers. The callback gets SUCCESS with the complete auth data, or the
  // failure; CANCELLED when a newer operation takes its place before it ran.
  // Cancels the queued topic requests; ends an open connection first, and
  // waits for a registration or purge in flight.
  void Initialize(const ZornAuthData& auth_data, InitializeCallback callback);

  // Opens the downstream connection. `connect_callback` gets SUCCESS once it
  // is up (not again after a drain-reconnect) and the status of an error
  // end; an end that Zorn itself asked for is not reported.
  // `notification_callback` gets each acknowledgement's outcome; of a
  // connection that has ended meanwhile, only a SUCCESS. Waits for a
  // registration or purge in flight. The server's drain connects again at
  // once after a connection that proved healthy (from the executor when the
  // host delivered the end inside the request's Execute), else through
  // `pacing`.
  // REQUIRES: pacing.after_backoff is not empty.
  void Connect(const ZornAuthData& auth_data, StatusCallback connect_callback,
               NotificationCallback notification_callback, Pacing pacing);

  // Deletes the registration; cancels the queued topic requests, ends an
  // open connection first and waits for a registration or purge in flight.
  // The callback gets CANCELLED when a newer operation takes its place before
  // it ran.
  void PurgeAuthData(const ZornAuthData& auth_data, StatusCallback callback);

  // Queue one topic request. Each request is answered exactly once: with
  // CANCELLED when a registration or purge drops it before it is sent, through
  // `dropped` when given (such an answer says nothing of the service), else
  // through `callback`, which gets every outcome of a request that went out.
  void Subscribe(const std::string& access_token,
                 const std::string& subscriber_token, const std::string& topic,
                 StatusCallback callback, StatusCallback dropped = nullptr);
  void Unsubscribe(const std::string& access_token,
                   const std::string& subscriber_token,
                   const std::string& topic, StatusCallback callback,
                   StatusCallback dropped = nullptr);

  // The host reported a change of the network: the time of the path is
  // measured anew, from the quick exchanges that complete from now on.
  void NetworkChanged() { path_time_.Forget(); }

  State state() const { return state_; }

 private:
  // A downstream connection's health and whom to tell of it, shared with
  // the acknowledgements of its messages: one that succeeds after the end
  // proves its own connection, never the one open then.
  struct Evidence {
    internal::ConnectionHealth health;
    std::function<void()> proved_healthy;
    std::function<void(int64_t proving_hold_ms)> answered;
  };

  // An operation that waits for the open connection to end, or for the
  // registration or purge in flight to complete. Only the newest waits.
  struct DeferredOperation {
    std::function<void()> run;
    // Answers the operation's caller when a newer operation takes its place.
    std::function<void()> displaced;
    explicit operator bool() const { return static_cast<bool>(run); }
  };

  // A downstream request whose end has not arrived. Its cancel flag is made
  // before the request goes out: the host may perform the whole request
  // inside the channel's Connect, and a disconnect asked for meanwhile must
  // reach it.
  struct OpenConnection {
    std::shared_ptr<std::atomic<bool>> cancel =
        std::make_shared<std::atomic<bool>>(false);
    bool connect_returned = false;
  };

  // Runs the steps of Initialize, Connect or PurgeAuthData: the answers they
  // cause wait until the outermost turn is over, then go out whatever the
  // steps raised.
  template <typename Steps>
  void TakeTurn(const Steps& steps);

  // The steps of the public operations. `operation` is the number the
  // operation took when it arrived, which it keeps while it waits. Each
  // reports its assertions, then takes its turn (its Turn step, through
  // TakeTurn) however the reports ended.
  void Initialize(uint64_t operation, const ZornAuthData& auth_data,
                  InitializeCallback callback);
  void Connect(uint64_t operation, const ZornAuthData& auth_data,
               StatusCallback connect_callback,
               NotificationCallback notification_callback,
               const Pacing& pacing);
  void PurgeAuthData(uint64_t operation, const ZornAuthData& auth_data,
                     StatusCallback callback);
  void InitializeTurn(uint64_t operation, const ZornAuthData& auth_data,
                      const InitializeCallback& callback);
  void ConnectTurn(uint64_t operation, const ZornAuthData& auth_data,
                   const StatusCallback& connect_callback,
                   const NotificationCallback& notification_callback,
                   const Pacing& pacing);
  void PurgeTurn(uint64_t operation, const ZornAuthData& auth_data,
                 const StatusCallback& callback);
  // Whether an operation newer than `operation` has arrived since it did
  // (from inside a call into the host, or while it waited): it then gives
  // its place up, and its caller hears it was replaced.
  bool Overtaken(uint64_t operation, DeferredOperation* replaced);

  bool IsBusy() const;
  // A registration or purge is in flight.
  bool IsInFlight() const;
  // Keeps `operation` for later when a connection is open (ending it) or a
  // registration or purge is in flight; false when it may run now.
  bool WaitForTurn(DeferredOperation operation);
  // Queues an answer to a caller whose request was cancelled or replaced; it
  // is delivered once no operation is taking its turn.
  void Answer(std::function<void()> answer);
  void DeliverAnswers();
  // Puts `operation` in `slot`; the operation it replaces is answered.
  void Replace(DeferredOperation* slot, DeferredOperation operation);
  // The end of a registration or purge: a newer operation that waited for it
  // runs first, then `report` tells the completed one's caller.
  void FinishInFlight(const std::function<void()>& report);

  void Disconnect(DeferredOperation operation);
  void OnConnectError(uint64_t connection, const StatusCallback& connect_callback,
                      kesta::ds::Status status);
  void OnConnectDrain(uint64_t connection, const ZornAuthData& auth_data,
                      const StatusCallback& connect_callback,
                      const NotificationCallback& notification_callback,
                      const Pacing& pacing);
  // The connection after the drain of `drained`, as `operation`: at once
  // after a connection that proved healthy (from the executor when its end
  // came inside Connect), else after the caller's backoff.
  void Reconnect(uint64_t operation, const ZornAuthData& auth_data,
                 const StatusCallback& connect_callback,
                 const NotificationCallback& notification_callback,
                 const Pacing& pacing, const Evidence& drained, bool healthy,
                 bool inside_connect);
  void OnNotification(uint64_t connection, const ZornAuthData& auth_data,
                      const std::string& message_id, std::string topic,
                      const Json::Value& data,
                      const NotificationCallback& notification_callback);
  void AckChange(uint64_t connection, std::shared_ptr<Evidence> evidence,
                 const ZornAuthData& auth_data, const std::string& message_id,
                 const std::string& topic, int64_t change_log,
                 const NotificationCallback& notification_callback);
  void OnAckComplete(uint64_t connection, Evidence& evidence,
                     kesta::ds::Status status, const std::string& topic,
                     int64_t change_log,
                     const NotificationCallback& notification_callback);
  // Runs queued acknowledgements, newest first, in a loop rather than one
  // nested call per entry, until one is in flight or the queue is empty.
  void RunPendingAcks();
  // Tells every downstream request still open to end.
  void CancelOpenConnections();
  // Whether the end of `connection` arrived before the channel's Connect
  // returned: the host ran the request inside its Execute. Read before the
  // end is recorded.
  bool EndedInsideConnect(uint64_t connection) const;
  // Judges the current connection at its end (or as Zorn gives up on it)
  // and tells its caller if that proved it healthy.
  void JudgeEnd();
  // Tells the caller of the connection `evidence` stands for that it
  // proved healthy.
  static void ReportHealthy(const Evidence& evidence);
  // Tells that caller, if the connection ended answered (see Pacing), the
  // hold that would have proved it.
  static void TellIfAnswered(const Evidence& evidence);

  void QueueSubscription(SubscriptionType type,
                         const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic, StatusCallback callback,
                         StatusCallback dropped);
  void CancelPendingSubscriptions();
  void ProcessNextSubscription();
  void SubscribeInternal(bool acquired, SubscriptionType type,
                         const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic,
                         const StatusCallback& callback,
                         const StatusCallback& dropped);
  void OnSubscriptionComplete(kesta::ds::Status status,
                              StatusCallback callback);
  void RequestSubscriptionToken();

  const ZornImplementationType zorn_implementation_type_;
  const std::string zorn_authorized_entity_;
  const std::string salvik_base_uri_;
  State state_ = State::kUninitialized;
  // Waits for the open connection to end (busy states).
  DeferredOperation disconnect_callback_;
  // Waits for the registration or purge in flight.
  DeferredOperation deferred_operation_;
  bool ack_in_progress_ = false;
  std::deque<std::function<void()>> pending_acks_;
  bool subscription_in_progress_ = false;
  std::deque<std::function<void(bool)>> pending_subscriptions_;
  std::unique_ptr<TokenBucket> token_bucket_;
  std::unique_ptr<internal::ZornImplementation> zorn_implementation_;
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  TaskExecutor* const task_executor_;
  HttpClient* const http_client_;

  // Every channel operation gets a serial; its events carry it. An event of
  // an operation that is no longer the current one of its kind only finishes
  // that operation. 0: none current.
  uint64_t last_serial_ = 0;
  uint64_t registration_serial_ = 0;
  uint64_t purge_serial_ = 0;
  uint64_t connection_serial_ = 0;
  // The number of the newest operation that arrived (Initialize, Connect,
  // PurgeAuthData from the caller); see Overtaken.
  uint64_t newest_operation_ = 0;
  // Every downstream request whose end has not arrived, by serial.
  std::map<uint64_t, OpenConnection> open_connections_;
  // The current connection's health, and whom to tell of it.
  std::shared_ptr<Evidence> evidence_ = std::make_shared<Evidence>();
  // What the path's quick exchanges took: each request of the channel's
  // but the downstream one, and each topic request, the service answered.
  internal::PathTime path_time_;
  // Measures into path_time_; the channel and the topic requests time with
  // it.
  internal::ZornImplementation::ExchangeTimer time_exchange_;
  // Set while RunPendingAcks or ProcessNextSubscription loops, so that a
  // completion or grant arriving inside the loop hands over to it instead of
  // nesting.
  bool running_acks_ = false;
  bool granting_subscriptions_ = false;
  bool subscription_grant_waiting_ = false;
  // Answers waiting until no operation is taking its turn (`turns_` counts
  // those under way), delivered by one loop at a time.
  std::deque<std::function<void()>> answers_;
  int turns_ = 0;
  bool answering_ = false;
  // Invalidated first thing in the destructor.
  internal::Liveness liveness_;
};

}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_ZORN_H_
