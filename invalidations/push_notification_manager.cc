#include "invalidations/push_notification_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "client/base/assertion.h"
#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/say_then.h"

namespace orvo {
namespace invalidations {
namespace {

using kesta::ds::Status;

// Proxies cut quiet requests after tens of seconds (most after 30 to 100 s);
// while the path's time is unknown, a connection held this long since its
// request proves healthy even when the backoff's limit is longer.
constexpr int64_t kHeldAtMostMs = 10000;

// What to post for a retry that waits `delay_ms`; empty: the retry itself.
using Await = std::function<std::function<void()>(
    int64_t delay_ms, std::function<void()> retry)>;

// The dispatching half of the retry policy: success, give up, wait for the
// network, or retry after the backoff delay, stepped no longer than
// `at_most_ms`.
void HandleStatus(
    BackoffTimer* backoff_timer,
    NetworkChangeNotifier* network_change_notifier, Status status,
    const std::function<void()>& on_failure, std::function<void()> on_retry,
    const std::function<void()>& on_success,
    int64_t at_most_ms = std::numeric_limits<int64_t>::max(),
    const Await& await = nullptr) {
  const Location& here = ORVO_HERE;
  const auto retry = [&] {
    backoff_timer->BackoffAtMost(at_most_ms);
    backoff_timer->Schedule(
        here, await ? await(backoff_timer->current_ms(), std::move(on_retry))
                    : std::move(on_retry));
  };
  switch (status) {
    case kesta::ds::SUCCESS:
      backoff_timer->Reset();
      on_success();
      return;
    case kesta::ds::AUTH_ERROR:
    case kesta::ds::CANCELLED:
      backoff_timer->Reset();
      on_failure();
      return;
    case kesta::ds::UNAVAILABLE_WHILE_OFFLINE:
      if (!network_change_notifier->IsOnline()) {
        backoff_timer->Reset();
        network_change_notifier->RunWhenOnline(std::move(on_retry));
        return;
      }
      retry();
      return;
    default:
      SayThen(ORVO_SAY(kError, "Zorn failed with error %s, schedule retry",
                       kesta::ds::Status_Name(status).c_str()),
              retry);
      return;
  }
}

// The counting half: statuses other than SUCCESS, AUTH_ERROR, CANCELLED and
// UNAVAILABLE_WHILE_OFFLINE count against `max_retries` (-1: no limit).
// `give_up` runs when they are exhausted, before the line that says so.
void HandleStatus(BackoffTimer* backoff_timer,
                  NetworkChangeNotifier* network_change_notifier,
                  Status status, const int64_t* max_retries, int64_t* retries,
                  const std::function<void()>& give_up,
                  const std::function<void()>& on_failure,
                  std::function<void()> on_retry,
                  const std::function<void()>& on_success,
                  const Await& await = nullptr) {
  switch (status) {
    case kesta::ds::SUCCESS:
    case kesta::ds::AUTH_ERROR:
    case kesta::ds::CANCELLED:
      *retries = 0;
      break;
    case kesta::ds::UNAVAILABLE_WHILE_OFFLINE:
      break;
    default:
      if (*max_retries == -1 || *retries < *max_retries) {
        ++*retries;
        break;
      }
      // Before the line: a Restart or a purge the host makes from inside it
      // starts from a clean count, and finds the delay as giving up left it.
      *retries = 0;
      give_up();
      SayThen(ORVO_SAY(kError,
                       "Zorn failed with error %s and exceeded maximum number "
                       "of retries (%lld), stop",
                       kesta::ds::Status_Name(status).c_str(),
                       static_cast<long long>(*max_retries)),
              on_failure);
      return;
  }
  HandleStatus(backoff_timer, network_change_notifier, status, on_failure,
               std::move(on_retry), on_success,
               std::numeric_limits<int64_t>::max(), await);
}

}  // namespace

PushNotificationManager::PushNotificationManager(
    const PushNotificationManagerOptions& options,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    TaskExecutor* task_executor, HttpClient* http_client)
    : PushNotificationManager(options, nullptr, network_delegate,
                              metrics_delegate, task_executor, http_client) {}

PushNotificationManager::PushNotificationManager(
    const PushNotificationManagerOptions& options,
    std::unique_ptr<internal::ZornImplementation> channel,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    TaskExecutor* task_executor, HttpClient* http_client)
    : zorn_(options.zorn_implementation_type, options.zorn_web_api_key,
            options.app_identifier, options.zorn_authorized_entity,
            options.vexil_stream_base_uri, options.vexil_connection_base_uri,
            options.device_checkin_base_uri,
            options.device_registration_base_uri, options.zorn_token_ttl_secs,
            options.salvik_base_uri, network_delegate, metrics_delegate,
            task_executor, http_client, std::move(channel)),
      backoff_timer_(options.exponential_backoff_start_ms,
                     options.exponential_backoff_limit_ms,
                     options.exponential_backoff_multiplier, task_executor),
      metrics_delegate_(metrics_delegate),
      task_executor_(task_executor) {
  ORVO_ASSERT(!options.zorn_authorized_entity.empty(), metrics_delegate_);
  ORVO_ASSERT(!options.vexil_stream_base_uri.empty(), metrics_delegate_);
  ORVO_ASSERT(options.exponential_backoff_start_ms, metrics_delegate_);
  ORVO_ASSERT(options.exponential_backoff_limit_ms, metrics_delegate_);
  ORVO_ASSERT(options.exponential_backoff_multiplier, metrics_delegate_);
  network_change_notifier_.OnNetworkChanged(network_delegate->IsOnline());
  // The host keeps this listener for ever: it must go quiet with us.
  network_delegate->ListenForNetworkStatusChange(
      liveness_.Bind([this](bool online) {
        // Before the retries that waited for the network run on the new one.
        zorn_.NetworkChanged();
        network_change_notifier_.OnNetworkChanged(online);
      }));
}

PushNotificationManager::~PushNotificationManager() {
  liveness_.Invalidate();
}

std::function<void()> PushNotificationManager::Retry(
    uint64_t generation, std::function<void()> f) const {
  return liveness_.Bind([this, generation, f = std::move(f)] {
    if (generation == generation_) f();
  });
}

void PushNotificationManager::Fail(Status status, uint64_t generation) {
  if (generation != generation_) return;
  // Given up: nothing scheduled before this may reconnect, and a Restart
  // starts with the full allowance, paced.
  ++generation_;
  GiveUp();
  // Host callbacks run from a copy: the host may destroy this manager, and
  // the stored callback with it, from inside.
  if (StatusCallback callback = failure_callback_) callback(status);
}

void PushNotificationManager::Reregister(const ZornAuthData& refused,
                                         uint64_t generation) {
  std::function<void()> reregister =
      Retry(generation,
            [this, generation] { Initialize(ZornAuthData(), generation); });
  if (refused != ZornAuthData() && refused == vouched_auth_data_) {
    // Good until now: they may just have expired. At once, but from the
    // executor: a host whose requests complete before they return would
    // otherwise recurse through every refused connection.
    vouched_auth_data_ = ZornAuthData();
    PostTask(task_executor_, 0, ORVO_HERE,
             AwaitStep(generation, 0, std::move(reregister)));
    return;
  }
  // Fresh credentials refused before they proved anything: the service
  // refuses this client (a deny rule, a path no proxy routes). Paced, and
  // never counted: the client does not give up on refusals.
  backoff_timer_.Backoff();
  backoff_timer_.Schedule(ORVO_HERE,
                          AwaitStep(generation, backoff_timer_.current_ms(),
                                    std::move(reregister)));
}

void PushNotificationManager::HandleLoopStatus(
    uint64_t generation, Status status,
    const std::function<void()>& on_failure, std::function<void()> on_retry,
    const std::function<void()>& on_success, std::optional<int64_t> answered) {
  switch (status) {
    case kesta::ds::SUCCESS:
      on_success();
      return;
    case kesta::ds::AUTH_ERROR:
    case kesta::ds::CANCELLED:
      on_failure();
      return;
    default:
      break;
  }
  const Await await = [this, generation](int64_t delay_ms,
                                         std::function<void()> retry) {
    return AwaitStep(generation, delay_ms, std::move(retry));
  };
  if (answered) {
    // The path may have hidden the proof: an answer of the service's
    // breaks the row of failures, and is never a reason to wait longer
    // than the hold that would have proved it.
    retries_ = 0;
    HandleStatus(&backoff_timer_, &network_change_notifier_, status,
                 on_failure, std::move(on_retry), on_success, *answered,
                 await);
    return;
  }
  HandleStatus(&backoff_timer_, &network_change_notifier_, status,
               &max_retries_, &retries_, [this] { GiveUp(); }, on_failure,
               std::move(on_retry), on_success, await);
}

Zorn::Pacing PushNotificationManager::PacingOf(const ZornAuthData& auth_data,
                                               uint64_t generation) {
  Zorn::Pacing pacing;
  // Until the path's quick exchanges tell how long it takes: held as long
  // as the fully grown delay would keep the next attempt back, a quiet
  // connection proves healthy however late its 200 came; no longer than
  // proxies hold quiet requests, and never less than the time open after a
  // 200.
  const int64_t start = backoff_timer_.start_ms();
  pacing.healthy_after_ms = start;
  pacing.held_ms = std::max(start, std::min(backoff_timer_.limit_ms(),
                                            kHeldAtMostMs));
  pacing.proved_healthy = [this, auth_data] { ProvedHealthy(auth_data); };
  pacing.answered = [this](int64_t proving_hold_ms) {
    end_answered_ = proving_hold_ms;
  };
  pacing.after_backoff = [this, generation](std::function<void()> reconnect) {
    PaceReconnect(generation, std::move(reconnect));
  };
  return pacing;
}

void PushNotificationManager::PaceReconnect(uint64_t generation,
                                            std::function<void()> reconnect) {
  // Nothing failed, so nothing counts and the host hears nothing, but the
  // next connection waits like any retry: after one the service answered,
  // as after its error end (see HandleLoopStatus).
  if (const std::optional<int64_t> answered =
          std::exchange(end_answered_, std::nullopt)) {
    retries_ = 0;
    backoff_timer_.BackoffAtMost(*answered);
  } else {
    backoff_timer_.Backoff();
  }
  backoff_timer_.Schedule(
      ORVO_HERE, AwaitStep(generation, backoff_timer_.current_ms(),
                           Retry(generation, std::move(reconnect))));
}

void PushNotificationManager::ProvedHealthy(const ZornAuthData& auth_data) {
  vouched_auth_data_ = auth_data;
  ResetRetries();
  // The proof may come after its connection ended (an acknowledgement
  // returning after a drain or a cut), when the end already set the next
  // step waiting for the delay failures grew: the service is answering,
  // so that step goes no later than the start delay from now. A posted
  // task cannot be withdrawn: one more is posted for the same wait, and
  // whichever comes due first runs the step.
  const int64_t start = backoff_timer_.start_ms();
  if (!awaited_.step || awaited_.generation != generation_ ||
      awaited_.delay_ms - MillisSince(awaited_.posted) <= start) {
    return;
  }
  const uint64_t id = awaited_.id;
  const std::weak_ptr<void> alive = liveness_.Weak();
  PostTask(task_executor_, start, ORVO_HERE,
           liveness_.Bind([this, id] { RunAwaited(id); }));
  // The wait is due sooner only once the post took the task: a host whose
  // executor raised leaves it as it was, for a later proof to bring
  // forward. From inside the post the host may have dropped the manager,
  // or run or replaced the wait.
  if (alive.expired() || awaited_.id != id) return;
  awaited_.posted = SteadyNow();
  awaited_.delay_ms = start;
}

std::function<void()> PushNotificationManager::AwaitStep(
    uint64_t generation, int64_t delay_ms, std::function<void()> step) {
  // Moot already: it must not take the place of a newer generation's step.
  if (generation != generation_) return step;
  awaited_ = {++last_wait_id_, generation, SteadyNow(), delay_ms,
              std::move(step)};
  return liveness_.Bind([this, id = awaited_.id] { RunAwaited(id); });
}

void PushNotificationManager::RunAwaited(uint64_t id) {
  if (id != awaited_.id || !awaited_.step) return;
  // Cleared first: the step may set the next one waiting.
  std::function<void()> step = std::move(awaited_.step);
  awaited_ = AwaitedStep();
  step();
}

void PushNotificationManager::ResetRetries() {
  retries_ = 0;
  backoff_timer_.Reset();
  gave_up_ = false;
}

void PushNotificationManager::GiveUp() {
  retries_ = 0;
  gave_up_ = true;
  gave_up_at_ = SteadyNow();
}

void PushNotificationManager::Begin(const ZornAuthData& auth_data,
                                    uint64_t generation) {
  if (!gave_up_) {
    Initialize(auth_data, generation);
    return;
  }
  // Nothing worked since the manager gave up: this attempt is one more
  // retry, after a delay that goes on growing, counted from the failure. A
  // host that answers every failure with a Restart would otherwise loop at
  // the pace of its round trips, or nest inside the failure callback.
  backoff_timer_.Backoff();
  const int64_t wait = std::max<int64_t>(
      backoff_timer_.current_ms() - MillisSince(gave_up_at_), 0);
  PostTask(task_executor_, wait, ORVO_HERE,
           AwaitStep(generation, wait,
                     Retry(generation, [this, auth_data, generation] {
                       Initialize(auth_data, generation);
                     })));
}

void PushNotificationManager::Start(const ZornAuthData& auth_data,
                                    int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    StatusCallback failure_callback) {
  Steer([&](uint64_t generation) {
    // The assertions judge the callbacks as they were before this call (the
    // captures keep their names, so the reports quote the conditions), but
    // report only once its limit and callbacks are in force: a Restart or a
    // purge the host makes from inside a report comes after this Start and
    // runs with them, and a Start made there replaces them.
    const auto report = [metrics_delegate = metrics_delegate_,
                         on_connection_callback_ =
                             static_cast<bool>(on_connection_callback_),
                         notification_callback_ =
                             static_cast<bool>(notification_callback_),
                         on_connection_callback =
                             static_cast<bool>(on_connection_callback),
                         notification_callback =
                             static_cast<bool>(notification_callback)] {
      ORVO_ASSERT(!on_connection_callback_, metrics_delegate);
      ORVO_ASSERT(!notification_callback_, metrics_delegate);
      ORVO_ASSERT(on_connection_callback, metrics_delegate);
      ORVO_ASSERT(notification_callback, metrics_delegate);
    };
    max_retries_ = max_retries;
    vouched_auth_data_ = auth_data;
    on_connection_callback_ = std::move(on_connection_callback);
    notification_callback_ = std::move(notification_callback);
    failure_callback_ = std::move(failure_callback);
    SayThen(report, [&] {
      // A host call made from inside a report is the newer one.
      if (generation != generation_) return;
      Begin(auth_data, generation);
    });
  });
}

void PushNotificationManager::Restart() {
  Steer([this](uint64_t generation) {
    SayThen(
        [this] {
          ORVO_ASSERT(on_connection_callback_, metrics_delegate_);
          ORVO_ASSERT(notification_callback_, metrics_delegate_);
        },
        [&] { Begin(ZornAuthData(), generation); });
  });
}

void PushNotificationManager::Steer(
    const std::function<void(uint64_t generation)>& operation) {
  // Retries and channel events of older generations are moot from here on.
  const uint64_t generation = ++generation_;
  WaitingPurge overtaken = std::move(waiting_purge_);
  waiting_purge_ = WaitingPurge();
  const std::weak_ptr<void> alive = liveness_.Weak();
  // What the operation raises on its way back does not cost the answer.
  SayThen([&] { operation(generation); }, [&] {
    if (alive.expired() || !overtaken.waiting || !overtaken.callback) return;
    overtaken.callback(kesta::ds::CANCELLED);
  });
}

void PushNotificationManager::Initialize(const ZornAuthData& auth_data,
                                         uint64_t generation) {
  if (generation != generation_) return;
  if (zorn_.CanReuseAuthData(auth_data)) {
    SayThen(ORVO_SAY(kInfo, "Reusing Zorn auth_data"),
            [&] { Connect(auth_data, generation); });
    return;
  }
  zorn_.Initialize(auth_data, [this, generation, auth_data](
                                  Status status,
                                  const ZornAuthData& new_auth_data) {
    // A registration the host has since replaced (or purged) leads nowhere.
    if (generation != generation_) return;
    OnInitialize(status, new_auth_data, auth_data);
  });
}

void PushNotificationManager::OnInitialize(
    Status status, const ZornAuthData& auth_data,
    const ZornAuthData& registered_from) {
  // Whatever follows a failure replaces every step still pending.
  if (status != kesta::ds::SUCCESS) ++generation_;
  const uint64_t generation = generation_;
  HandleLoopStatus(
      generation, status,
      [this, status, &auth_data, &registered_from, generation] {
        // Credentials the service refused: register from scratch.
        if (status == kesta::ds::AUTH_ERROR && auth_data != ZornAuthData()) {
          Reregister(registered_from, generation);
        } else {
          Fail(status, generation);
        }
      },
      Retry(generation,
            [this, auth_data, generation] {
              ORVO_ASSERT(!zorn_.CanReuseAuthData(auth_data),
                          metrics_delegate_);
              Initialize(auth_data, generation);
            }),
      [this, &auth_data, &registered_from, generation] {
        // The host's saved credentials, given only a new token, stay theirs.
        if (registered_from != ZornAuthData() &&
            registered_from == vouched_auth_data_) {
          vouched_auth_data_ = auth_data;
        }
        SayThen(ORVO_SAY(kInfo,
                         "Successfully initialized PushNotificationManager."),
                [&] { Connect(auth_data, generation); });
      });
}

void PushNotificationManager::Connect(const ZornAuthData& auth_data,
                                      uint64_t generation) {
  if (generation != generation_) return;
  zorn_.Connect(
      auth_data,
      [this, auth_data, generation](Status status) {
        // Told just before this status, for it alone.
        const std::optional<int64_t> answered =
            std::exchange(end_answered_, std::nullopt);
        const std::weak_ptr<void> alive = liveness_.Weak();
        // The host hears every status Zorn reports (it keeps quiet about the
        // ends it causes itself), with the credentials in use, before the
        // manager acts on it: on SUCCESS it stores them for next Start. A
        // native host's callback may raise: the manager acts all the same.
        SayThen(
            [&] {
              if (ConnectionCallback callback = on_connection_callback_) {
                callback(status, auth_data);
              }
            },
            [&] {
              // The manager acts once per generation: after a failed
              // acknowledgement of this connection it already did, and the
              // host may have moved on from inside its callback.
              if (alive.expired() || generation != generation_) return;
              // The service answered: whatever the yardstick of health
              // misjudged costs at most its hold, never a final stop.
              HandleConnectStatus(auth_data, status, [] {}, answered);
            });
      },
      [this, auth_data, generation](Status status, const std::string& topic,
                                    int64_t change_log) {
        const auto notify = [this, &topic, change_log] {
          if (NotificationCallback callback = notification_callback_) {
            callback(topic, change_log);
          }
        };
        if (generation != generation_) {
          // Acknowledged all the same: the host must not lose the change.
          if (status == kesta::ds::SUCCESS) notify();
          return;
        }
        // The retries start over only where the connection proved healthy,
        // which Zorn judged before this: an acknowledgement that succeeds
        // after the reader ended its connection (a message of death) is
        // the host's change, not evidence. A reference to `notify` fits
        // std::function's own buffer, where `notify` would not: no
        // allocation per change.
        HandleConnectStatus(auth_data, status, [&notify] { notify(); });
      },
      PacingOf(auth_data, generation));
}

void PushNotificationManager::HandleConnectStatus(
    const ZornAuthData& auth_data, Status status,
    const std::function<void()>& on_success, std::optional<int64_t> answered) {
  if (status != kesta::ds::SUCCESS) ++generation_;
  const uint64_t generation = generation_;
  HandleLoopStatus(
      generation, status,
      [this, status, &auth_data, generation] {
        if (status == kesta::ds::AUTH_ERROR) {
          Reregister(auth_data, generation);
        } else {
          Fail(status, generation);
        }
      },
      Retry(generation,
            [this, auth_data, generation] { Connect(auth_data, generation); }),
      on_success, answered);
}

void PushNotificationManager::SendTopicRequest(
    Zorn::SubscriptionType type, const std::string& topic,
    const std::string& access_token, const std::string& subscriber_token,
    StatusCallback callback, std::function<void()> retry) {
  auto completion = [this, callback, retry](Status status) {
    const std::function<void()> done = [&callback, status] {
      if (callback) callback(status);
    };
    HandleStatus(&backoff_timer_, &network_change_notifier_, status, done,
                 liveness_.Bind(retry), done);
  };
  // A request Zorn dropped before it went out tells nothing of the service:
  // it must not reset the delay that a Restart or a purge keeps.
  auto dropped = [callback](Status status) {
    if (callback) callback(status);
  };
  if (type == Zorn::SubscriptionType::SUBSCRIBE) {
    zorn_.Subscribe(access_token, subscriber_token, topic, completion,
                    dropped);
  } else {
    zorn_.Unsubscribe(access_token, subscriber_token, topic, completion,
                      dropped);
  }
}

void PushNotificationManager::SubscribeToMyKesta(
    const std::string& access_token, const std::string& subscriber_token,
    StatusCallback callback) {
  // The request is made however the reports end.
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, !access_token.empty(), metrics_delegate_);
        ORVO_ASSERT_AS_(function, !subscriber_token.empty(),
                        metrics_delegate_);
      },
      [&] {
        SendTopicRequest(Zorn::SubscriptionType::SUBSCRIBE, "Kesta",
                         access_token, subscriber_token, callback,
                         [this, access_token, subscriber_token, callback] {
                           SubscribeToMyKesta(access_token, subscriber_token,
                                              callback);
                         });
      });
}

void PushNotificationManager::SubscribeToTeamKesta(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_kesta_id, StatusCallback callback) {
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, !access_token.empty(), metrics_delegate_);
        ORVO_ASSERT_AS_(function, !subscriber_token.empty(),
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, !team_kesta_id.empty(), metrics_delegate_);
      },
      [&] {
        SendTeamKestaRequest(Zorn::SubscriptionType::SUBSCRIBE, access_token,
                             subscriber_token, team_kesta_id,
                             std::move(callback));
      });
}

void PushNotificationManager::UnsubscribeFromTeamKesta(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_kesta_id, StatusCallback callback) {
  SayThen(
      [&, function = __func__] {
        ORVO_ASSERT_AS_(function, !access_token.empty(), metrics_delegate_);
        ORVO_ASSERT_AS_(function, !subscriber_token.empty(),
                        metrics_delegate_);
        ORVO_ASSERT_AS_(function, !team_kesta_id.empty(), metrics_delegate_);
      },
      [&] {
        SendTeamKestaRequest(Zorn::SubscriptionType::UNSUBSCRIBE, access_token,
                             subscriber_token, team_kesta_id,
                             std::move(callback));
      });
}

void PushNotificationManager::SendTeamKestaRequest(
    Zorn::SubscriptionType type, const std::string& access_token,
    const std::string& subscriber_token, const std::string& team_kesta_id,
    StatusCallback callback) {
  SendTopicRequest(
      type, "team-kesta-" + team_kesta_id, access_token, subscriber_token,
      callback,
      [this, type, access_token, subscriber_token, team_kesta_id, callback] {
        if (type == Zorn::SubscriptionType::SUBSCRIBE) {
          SubscribeToTeamKesta(access_token, subscriber_token, team_kesta_id,
                               callback);
        } else {
          UnsubscribeFromTeamKesta(access_token, subscriber_token,
                                   team_kesta_id, callback);
        }
      });
}

void PushNotificationManager::PurgeAuthData(const ZornAuthData& auth_data,
                                            int64_t max_retries,
                                            StatusCallback callback) {
  Steer([&](uint64_t) {
    // The count is this call's own: a purge it overtook leaves none behind.
    purge_retries_ = 0;
    Purge(auth_data, max_retries, std::move(callback));
  });
}

void PushNotificationManager::Purge(const ZornAuthData& auth_data,
                                    int64_t max_retries,
                                    StatusCallback callback) {
  const uint64_t generation = generation_;
  zorn_.PurgeAuthData(auth_data, [this, auth_data, max_retries, callback,
                                  generation](Status status) {
    if (generation != generation_) {
      // A later host call took this one's place: no retry would run, and
      // its outcome is not the later call's to count or to wait for.
      const bool final = status == kesta::ds::SUCCESS ||
                         status == kesta::ds::AUTH_ERROR ||
                         status == kesta::ds::CANCELLED;
      if (callback) callback(final ? status : kesta::ds::CANCELLED);
      return;
    }
    const std::function<void()> done = [this, &callback, status,
                                        generation] {
      // Answered already if a host call made from inside the retry policy's
      // line overtook it.
      if (!waiting_purge_.waiting || waiting_purge_.generation != generation) {
        return;
      }
      waiting_purge_ = WaitingPurge();
      if (callback) callback(status);
    };
    waiting_purge_ = {true, generation, callback};
    HandleStatus(&backoff_timer_, &network_change_notifier_, status,
                 &max_retries, &purge_retries_,
                 [this] { backoff_timer_.Reset(); }, done,
                 liveness_.Bind([this, auth_data, max_retries, generation] {
                   // Answered already if a later host call overtook it.
                   if (!waiting_purge_.waiting ||
                       waiting_purge_.generation != generation) {
                     return;
                   }
                   StatusCallback callback = std::move(waiting_purge_.callback);
                   waiting_purge_ = WaitingPurge();
                   Purge(auth_data, max_retries, std::move(callback));
                 }),
                 done);
  });
}

}  // namespace invalidations
}  // namespace orvo
