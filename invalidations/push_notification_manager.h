// The one object through which the host uses push notification. The host
// builds it from the options and four borrowed host interfaces, calls Start
// with the credentials it saved last time, and from then on receives the
// status of each connection with the credentials in use, one call per
// acknowledged change (topic and change-log number), and a final failure
// when the manager gives up. The manager does no protocol work itself: it
// owns the Zorn state machine, a backoff timer that spaces out retries on the
// host's executor, and the record of the host's network reports. Its own work
// is the retry policy and the order of the host's callbacks.
//
// Not thread-safe: the host delivers the manager's calls, executor tasks,
// HTTP delegate calls and network reports one at a time. The host interfaces
// are borrowed and must outlive the manager. Whatever the host still holds
// for a destroyed manager (a scheduled retry, the network listener, an HTTP
// delegate) does nothing when it runs. Host callbacks are called without any
// lock held and never when empty. From inside any of them the host may call
// any operation, or destroy the manager; its newest call wins. A native
// host's log hook, metrics delegate or network delegate may raise: the error
// comes back out of the call that led there once what follows the line or
// report is done, and no retry, answer or callback is lost to it.
#ifndef ORVO_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
#define ORVO_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/clock.h"
#include "client/base/task_executor.h"
#include "client/base/timer.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/liveness.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "invalidations/zorn.h"
#include "invalidations/zorn_auth_data.h"
#include "invalidations/zorn_implementation.h"

namespace orvo {
namespace invalidations {

class PushNotificationManager {
 public:
  using ConnectionCallback =
      std::function<void(kesta::ds::Status, const ZornAuthData&)>;
  using NotificationCallback =
      std::function<void(const std::string& topic, int64_t change_log)>;
  using StatusCallback = std::function<void(kesta::ds::Status)>;

  PushNotificationManager(const PushNotificationManagerOptions& options,
                          NetworkDelegate* network_delegate,
                          MetricsDelegate* metrics_delegate,
                          TaskExecutor* task_executor,
                          HttpClient* http_client);

  // Drives `channel` instead of the one the options select; for tests and
  // embedders that bring their own channel.
  // REQUIRES: channel is not null.
  PushNotificationManager(const PushNotificationManagerOptions& options,
                          std::unique_ptr<internal::ZornImplementation> channel,
                          NetworkDelegate* network_delegate,
                          MetricsDelegate* metrics_delegate,
                          TaskExecutor* task_executor,
                          HttpClient* http_client);

  ~PushNotificationManager();

  PushNotificationManager(const PushNotificationManager&) = delete;
  PushNotificationManager& operator=(const PushNotificationManager&) = delete;

  // Connects with `auth_data` when the channel can reuse it, else registers
  // first. `max_retries` bounds the failures of registration, connection
  // and acknowledgement in a row: since a connection last proved healthy
  // (see ConnectionHealth) or ended answered without proving it
  // (ConnectionHealth::answered); -1 means no limit. Refusals of the
  // credentials, the server's drains and such answered ends do not count
  // against it. The retry after an answered end waits no longer than the
  // hold that would have proved that connection. A proof, however late (an
  // acknowledgement that returns after its connection ended), brings the
  // retry or reconnect already waiting forward to the start delay.
  // `on_connection_callback` gets every connection status with the
  // credentials in use before the manager acts on it; `notification_callback`
  // gets each acknowledged change; `failure_callback` the status the manager
  // gives up on. Giving up starts the count over and keeps the delay: a
  // Start or Restart made after it, with no connection proved healthy
  // since, is one more paced attempt, made from the executor once the
  // delay, grown by it, has passed since the failure.
  // REQUIRES: called once; the first two callbacks are not empty.
  void Start(const ZornAuthData& auth_data, int64_t max_retries,
             ConnectionCallback on_connection_callback,
             NotificationCallback notification_callback,
             StatusCallback failure_callback);

  // Registers again from scratch, ending a live connection first or waiting
  // for the registration or purge in flight; retries pending before it are
  // dropped, a purge still waiting is answered CANCELLED. Keeps the retry
  // count and the backoff delay; paced after a give-up (see Start).
  // REQUIRES: Start was called.
  void Restart();

  // Topic requests: the callback gets SUCCESS, AUTH_ERROR or CANCELLED;
  // every other outcome is retried with backoff, without a limit. A request
  // that a Restart or a purge drops before it went out gets CANCELLED and
  // leaves the backoff delay as it was.
  // REQUIRES: the tokens (and the id) are not empty.
  void SubscribeToMyKesta(const std::string& access_token,
                          const std::string& subscriber_token,
                          StatusCallback callback);
  void SubscribeToTeamKesta(const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& team_kesta_id,
                            StatusCallback callback);
  void UnsubscribeFromTeamKesta(const std::string& access_token,
                                const std::string& subscriber_token,
                                const std::string& team_kesta_id,
                                StatusCallback callback);

  // Deletes the registration on the service, ending a live connection first;
  // nothing reconnects afterwards until the next Start or Restart. Retried
  // with its own count against `max_retries`. The callback is called once:
  // CANCELLED when a later Start, Restart or purge takes its place before it
  // ran or while its retry waits; a purge that completes after such a call
  // gets SUCCESS or AUTH_ERROR as it came, any other outcome as CANCELLED,
  // and leaves the backoff delay and the later purge's count alone.
  void PurgeAuthData(const ZornAuthData& auth_data, int64_t max_retries,
                     StatusCallback callback);

 private:
  // The connection loop's next step, waiting on the executor.
  struct AwaitedStep {
    // Of the wait: every task posted for it carries it.
    uint64_t id = 0;
    uint64_t generation = 0;
    // Due `delay_ms` after `posted`, by the soonest task the executor took
    // for it.
    Stopwatch posted;
    int64_t delay_ms = 0;
    // Empty once it ran, or when none waits.
    std::function<void()> step;
  };

  // A purge whose retry waits for the executor or the network.
  struct WaitingPurge {
    bool waiting = false;
    uint64_t generation = 0;
    StatusCallback callback;
  };

  // A host call that steers the connection anew (Start, Restart, a purge):
  // begins a generation and runs `operation` in it; a purge whose retry it
  // overtakes is answered CANCELLED only then, so that what the host does
  // from inside that answer comes after this call.
  void Steer(const std::function<void(uint64_t generation)>& operation);
  void Purge(const ZornAuthData& auth_data, int64_t max_retries,
             StatusCallback callback);
  // The steps below do nothing once `generation` is no longer current.
  // The first step of a Start or a Restart: at once, or after a give-up
  // with nothing proved since, as a paced retry from the executor.
  void Begin(const ZornAuthData& auth_data, uint64_t generation);
  void Initialize(const ZornAuthData& auth_data, uint64_t generation);
  void Connect(const ZornAuthData& auth_data, uint64_t generation);
  // `registered_from`: the auth data the registration started from.
  void OnInitialize(kesta::ds::Status status, const ZornAuthData& auth_data,
                    const ZornAuthData& registered_from);
  // `answered`: for the end of a connection the service answered (see
  // Zorn::Pacing), the hold that would have proved it.
  void HandleConnectStatus(const ZornAuthData& auth_data,
                           kesta::ds::Status status,
                           const std::function<void()>& on_success,
                           std::optional<int64_t> answered = std::nullopt);
  // The retry policy of registrations, connections and acknowledgements.
  // Their SUCCESS proves nothing of the service, and a refusal is paced by
  // Reregister: only evidence of a healthy connection resets the count and
  // the delay. The end of a connection the service `answered` is no failure
  // in a row: it starts the count over, and its retry waits for the
  // backoff delay as any other, but no longer than that hold, however long
  // the failures before it left the delay.
  void HandleLoopStatus(uint64_t generation, kesta::ds::Status status,
                        const std::function<void()>& on_failure,
                        std::function<void()> on_retry,
                        const std::function<void()>& on_success,
                        std::optional<int64_t> answered = std::nullopt);
  // How the connection made with `auth_data` in `generation` is paced.
  Zorn::Pacing PacingOf(const ZornAuthData& auth_data, uint64_t generation);
  // The reconnect after a drain before the connection proved healthy;
  // paced as the retry after an error end.
  void PaceReconnect(uint64_t generation, std::function<void()> reconnect);
  // A connection made with `auth_data` proved healthy, however late: its
  // credentials earn one immediate re-registration, the count and delay
  // start over, and the loop's step already waiting goes out no later than
  // the start delay from now. A post the host's executor fails (it raises)
  // leaves the step due as it was, for a later proof to bring forward.
  void ProvedHealthy(const ZornAuthData& auth_data);
  // What to post for `step` of the connection loop in `generation`, to run
  // after `delay_ms`: every wait of the loop goes through here, so that a
  // proof can bring it forward. It takes the place of any step still
  // waiting (an older generation's, which would do nothing); a step of a
  // generation no longer current is posted as it is.
  std::function<void()> AwaitStep(uint64_t generation, int64_t delay_ms,
                                  std::function<void()> step);
  // Runs the waiting step if it is still wait `id`'s: of the tasks posted
  // for one wait, the first due runs it and the rest find nothing.
  void RunAwaited(uint64_t id);
  void ResetRetries();
  // The manager gives up: the count starts over, the delay stays, and the
  // next Start or Restart is paced.
  void GiveUp();
  // One topic request through Zorn; `retry` repeats the public call.
  void SendTopicRequest(Zorn::SubscriptionType type, const std::string& topic,
                        const std::string& access_token,
                        const std::string& subscriber_token,
                        StatusCallback callback, std::function<void()> retry);
  // A team space's topic request; its retry repeats the public call.
  void SendTeamKestaRequest(Zorn::SubscriptionType type,
                            const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& team_kesta_id,
                            StatusCallback callback);
  // Gives up: calls the host's failure callback, if it gave one.
  void Fail(kesta::ds::Status status, uint64_t generation);
  // Registers from scratch after the service refused `refused`: at once for
  // credentials the host saved or that proved healthy, else after the
  // backoff delay.
  void Reregister(const ZornAuthData& refused, uint64_t generation);
  // `f` as a retry in `generation`: it does nothing once this manager is
  // gone or a newer generation began.
  std::function<void()> Retry(uint64_t generation,
                              std::function<void()> f) const;

  Zorn zorn_;
  BackoffTimer backoff_timer_;
  ConnectionCallback on_connection_callback_;
  NotificationCallback notification_callback_;
  StatusCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* const metrics_delegate_;
  TaskExecutor* const task_executor_;
  int64_t max_retries_ = 0;
  int64_t retries_ = 0;
  int64_t purge_retries_ = 0;
  // Zorn told that the connection whose end it reports next had answered,
  // and the hold that would have proved it; the retry after that end takes
  // it.
  std::optional<int64_t> end_answered_;
  AwaitedStep awaited_;
  uint64_t last_wait_id_ = 0;
  // Given up, and no connection proved healthy since; when.
  bool gave_up_ = false;
  Stopwatch gave_up_at_;
  // Credentials that were good until the service refused them, whose
  // refusal may mean they expired: those the host gave to Start, or those of
  // the last connection that proved healthy. Empty once used.
  ZornAuthData vouched_auth_data_;
  // The connection's life as the host last steered it. Start, Restart,
  // PurgeAuthData, giving up, and every failure the manager reacts to begin
  // a new generation; retries, channel events and steps of an older one are
  // moot. Every call into the host (a log line, an assertion's report, a
  // callback) is a door through which it may begin one, so each step carries
  // the generation it was made in and checks it before it acts; a host call
  // begins its generation before anything it does reaches the host.
  uint64_t generation_ = 0;
  WaitingPurge waiting_purge_;
  // Invalidated first thing in the destructor.
  internal::Liveness liveness_;
};

}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
