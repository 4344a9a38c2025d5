// A scriptable push channel for the suites of the Zorn state machine. It
// records every call; the test completes each recorded operation later, or
// from a script that runs inside the call before it returns (the contract
// allows both). It holds the test to the channel's side of the contract:
// completing an operation twice, or using a connection after its end, fails
// the test. Calls are kept by shared pointer, so a test may keep one past the
// fake's life (the state machine owns and destroys its channel). Each
// Initialize, Ack and PurgeAuthData plays one request of the channel's: one
// that completes with SUCCESS tells the channel's exchange timer how long it
// took since the call, on the process's clock.
// Not thread-safe, like the state machine it serves.
#ifndef ORVO_TESTING_FAKE_ZORN_IMPLEMENTATION_H_
#define ORVO_TESTING_FAKE_ZORN_IMPLEMENTATION_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "gtest/gtest.h"
#include "invalidations/zorn_implementation.h"

namespace orvo {
namespace testing {

class FakeZornImplementation
    : public invalidations::internal::ZornImplementation {
 public:
  using ZornAuthData = invalidations::ZornAuthData;
  using Status = kesta::ds::Status;

  // One request of the channel's, timed from its call (the state machine's
  // timer forgets the call once the state machine is gone).
  class Timed {
   public:
    explicit Timed(ExchangeTimer timer)
        : timer_(std::move(timer)), sent_(SteadyNow()) {}
    void Answered(Status status) const {
      if (status == kesta::ds::SUCCESS && timer_) timer_(MillisSince(sent_));
    }

   private:
    const ExchangeTimer timer_;
    const Stopwatch sent_;
  };

  class InitializeCall : public std::enable_shared_from_this<InitializeCall> {
   public:
    InitializeCall(const ZornAuthData& auth_data, InitializeCallback callback,
                   ExchangeTimer timer)
        : auth_data_(auth_data),
          callback_(std::move(callback)),
          timed_(std::move(timer)) {}
    const ZornAuthData& auth_data() const { return auth_data_; }
    bool done() const { return done_; }

    void Complete(Status status, const ZornAuthData& result) {
      if (done_) {
        ADD_FAILURE() << "Initialize completed twice";
        return;
      }
      done_ = true;
      auto keep = shared_from_this();
      InitializeCallback callback = std::move(callback_);
      timed_.Answered(status);
      callback(status, result);
    }

   private:
    const ZornAuthData auth_data_;
    InitializeCallback callback_;
    const Timed timed_;
    bool done_ = false;
  };

  // An Ack (with its message id) or a PurgeAuthData (message id empty).
  class StatusCall : public std::enable_shared_from_this<StatusCall> {
   public:
    StatusCall(const char* operation, const ZornAuthData& auth_data,
               const std::string& message_id, StatusCallback callback,
               ExchangeTimer timer)
        : operation_(operation),
          auth_data_(auth_data),
          message_id_(message_id),
          callback_(std::move(callback)),
          timed_(std::move(timer)) {}
    const ZornAuthData& auth_data() const { return auth_data_; }
    const std::string& message_id() const { return message_id_; }
    bool done() const { return done_; }

    void Complete(Status status) {
      if (done_) {
        ADD_FAILURE() << operation_ << " " << message_id_
                      << " completed twice";
        return;
      }
      done_ = true;
      auto keep = shared_from_this();
      StatusCallback callback = std::move(callback_);
      timed_.Answered(status);
      callback(status);
    }

   private:
    const char* const operation_;
    const ZornAuthData auth_data_;
    const std::string message_id_;
    StatusCallback callback_;
    const Timed timed_;
    bool done_ = false;
  };

  // One open downstream connection, driven by the test as the server and
  // the host's HTTP client would drive it.
  class ConnectCall : public std::enable_shared_from_this<ConnectCall> {
   public:
    ConnectCall(const ZornAuthData& auth_data,
                std::shared_ptr<std::atomic<bool>> cancel,
                StatusCallback on_connected,
                NotificationCallback on_notification, DrainCallback on_drain,
                StatusCallback on_error, CutCallback on_cut)
        : auth_data_(auth_data),
          cancel_flag_(std::move(cancel)),
          on_connected_(std::move(on_connected)),
          on_notification_(std::move(on_notification)),
          on_drain_(std::move(on_drain)),
          on_error_(std::move(on_error)),
          on_cut_(std::move(on_cut)) {}
    const ZornAuthData& auth_data() const { return auth_data_; }
    const std::shared_ptr<std::atomic<bool>>& cancel_flag() const {
      return cancel_flag_;
    }
    // True once the state machine asked for the connection to end.
    bool cancelled() const { return cancel_flag_->load(); }
    bool ended() const { return ended_; }
    // on_connected was called.
    bool connected() const { return connected_called_; }

    void Connected(Status status = kesta::ds::SUCCESS) {
      if (!Usable("Connected")) return;
      if (connected_called_) {
        ADD_FAILURE() << "on_connected called twice";
        return;
      }
      connected_called_ = true;
      auto keep = shared_from_this();
      StatusCallback callback = std::move(on_connected_);
      callback(status);
    }

    void Notify(const std::string& message_id, const std::string& topic,
                const Json::Value& data) {
      if (!Usable("Notify")) return;
      auto keep = shared_from_this();
      NotificationCallback callback = on_notification_;
      callback(message_id, topic, data);
    }

    // The channel's reader ends the request for a reply it cannot read: it
    // sets the flag and tells the state machine; the end follows as Error.
    void Cut() {
      if (!Usable("Cut")) return;
      if (cut_) {
        ADD_FAILURE() << "cut twice";
        return;
      }
      cut_ = true;
      cancel_flag_->exchange(true);
      auto keep = shared_from_this();
      CutCallback callback = on_cut_;
      if (callback) callback();
    }
    bool cut() const { return cut_; }

    void Drain() {
      if (!Usable("Drain")) return;
      auto keep = shared_from_this();
      DrainCallback callback = std::move(on_drain_);
      End();
      callback();
    }

    void Error(Status status) {
      if (!Usable("Error")) return;
      auto keep = shared_from_this();
      StatusCallback callback = std::move(on_error_);
      End();
      callback(status);
    }

   private:
    bool Usable(const char* what) {
      if (ended_) ADD_FAILURE() << what << " on a connection that has ended";
      return !ended_;
    }
    // Drops the state machine's callbacks, as a finished request would.
    void End() {
      ended_ = true;
      on_connected_ = nullptr;
      on_notification_ = nullptr;
      on_drain_ = nullptr;
      on_error_ = nullptr;
      on_cut_ = nullptr;
    }

    const ZornAuthData auth_data_;
    const std::shared_ptr<std::atomic<bool>> cancel_flag_;
    StatusCallback on_connected_;
    NotificationCallback on_notification_;
    DrainCallback on_drain_;
    StatusCallback on_error_;
    CutCallback on_cut_;
    bool connected_called_ = false;
    bool cut_ = false;
    bool ended_ = false;
  };

  FakeZornImplementation() = default;
  FakeZornImplementation(const FakeZornImplementation&) = delete;
  FakeZornImplementation& operator=(const FakeZornImplementation&) = delete;

  // CanReuseAuthData answers per credential, as a real channel does: empty
  // credentials (no token value) never, a token the service revoked never,
  // any other token yes.
  void Revoke(const std::string& token_value) {
    revoked_.insert(token_value);
  }

  // Scripts run inside the call, after it is recorded, before it returns.
  // A script may destroy the state machine, and this fake with it.
  void set_initialize_script(std::function<void(InitializeCall&)> script) {
    initialize_script_ = std::move(script);
  }
  void set_connect_script(std::function<void(ConnectCall&)> script) {
    connect_script_ = std::move(script);
  }
  void set_ack_script(std::function<void(StatusCall&)> script) {
    ack_script_ = std::move(script);
  }
  void set_purge_script(std::function<void(StatusCall&)> script) {
    purge_script_ = std::move(script);
  }

  // Every call in order: "CanReuseAuthData", "Initialize", "Connect",
  // "Ack <message id>", "PurgeAuthData".
  const std::vector<std::string>& calls() const { return calls_; }
  // The auth data of each CanReuseAuthData, in order.
  const std::vector<ZornAuthData>& reuse_queries() const {
    return reuse_queries_;
  }
  const std::deque<std::shared_ptr<InitializeCall>>& initialize_calls() const {
    return initialize_calls_;
  }
  const std::deque<std::shared_ptr<ConnectCall>>& connect_calls() const {
    return connect_calls_;
  }
  const std::deque<std::shared_ptr<StatusCall>>& ack_calls() const {
    return ack_calls_;
  }
  const std::deque<std::shared_ptr<StatusCall>>& purge_calls() const {
    return purge_calls_;
  }

  // Ends, with on_error(status), every open connection whose cancel flag is
  // set: what the host's HTTP client does once it sees the flag.
  void EndCancelledConnections(Status status = kesta::ds::CANCELLED) {
    const std::deque<std::shared_ptr<ConnectCall>> open = connect_calls_;
    for (const auto& call : open) {
      if (call->cancelled() && !call->ended()) call->Error(status);
    }
  }

  bool CanReuseAuthData(const ZornAuthData& auth_data) override {
    calls_.push_back("CanReuseAuthData");
    reuse_queries_.push_back(auth_data);
    const std::string& token = auth_data.token.value();
    return !token.empty() && revoked_.count(token) == 0;
  }

  void Initialize(const ZornAuthData& auth_data,
                  InitializeCallback callback) override {
    calls_.push_back("Initialize");
    auto call = std::make_shared<InitializeCall>(
        auth_data, std::move(callback), exchange_timer());
    initialize_calls_.push_back(call);
    if (initialize_script_) Run(initialize_script_, *call);
  }

  using ZornImplementation::Connect;
  void Connect(const ZornAuthData& auth_data,
               std::shared_ptr<std::atomic<bool>> cancel,
               StatusCallback on_connected,
               NotificationCallback on_notification, DrainCallback on_drain,
               StatusCallback on_error, CutCallback on_cut) override {
    calls_.push_back("Connect");
    if (!cancel || cancel->load()) {
      ADD_FAILURE() << "Connect needs a cancel flag, not yet set";
      if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    }
    auto call = std::make_shared<ConnectCall>(
        auth_data, std::move(cancel), std::move(on_connected),
        std::move(on_notification), std::move(on_drain), std::move(on_error),
        std::move(on_cut));
    connect_calls_.push_back(call);
    if (connect_script_) Run(connect_script_, *call);
  }

  void Ack(const ZornAuthData& auth_data, const std::string& message_id,
           StatusCallback callback) override {
    calls_.push_back("Ack " + message_id);
    auto call = std::make_shared<StatusCall>(
        "Ack", auth_data, message_id, std::move(callback), exchange_timer());
    ack_calls_.push_back(call);
    if (ack_script_) Run(ack_script_, *call);
  }

  void PurgeAuthData(const ZornAuthData& auth_data,
                     StatusCallback callback) override {
    calls_.push_back("PurgeAuthData");
    auto call = std::make_shared<StatusCall>("PurgeAuthData", auth_data, "",
                                             std::move(callback),
                                             exchange_timer());
    purge_calls_.push_back(call);
    if (purge_script_) Run(purge_script_, *call);
  }

 private:
  // From a copy: the script may destroy this fake, and the original with it.
  template <typename Call>
  static void Run(std::function<void(Call&)> script, Call& call) {
    script(call);
  }

  std::set<std::string> revoked_;
  std::function<void(InitializeCall&)> initialize_script_;
  std::function<void(ConnectCall&)> connect_script_;
  std::function<void(StatusCall&)> ack_script_;
  std::function<void(StatusCall&)> purge_script_;
  std::vector<std::string> calls_;
  std::vector<ZornAuthData> reuse_queries_;
  std::deque<std::shared_ptr<InitializeCall>> initialize_calls_;
  std::deque<std::shared_ptr<ConnectCall>> connect_calls_;
  std::deque<std::shared_ptr<StatusCall>> ack_calls_;
  std::deque<std::shared_ptr<StatusCall>> purge_calls_;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_FAKE_ZORN_IMPLEMENTATION_H_
