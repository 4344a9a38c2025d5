// The contract between the Zorn push state machine and the one channel it
// drives (the stream or the connection protocol).
//
// Every callback handed to a channel is called exactly once, except that a
// connection's on_connected and on_notification may not be called at all and
// on_notification is called once per pushed message. A channel may call a
// callback before the call that received it returns. Channels take no lock:
// calls and callbacks reach the state machine one at a time.
#ifndef ORVO_INVALIDATIONS_ZORN_IMPLEMENTATION_H_
#define ORVO_INVALIDATIONS_ZORN_IMPLEMENTATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "invalidations/zorn_auth_data.h"
#include "json/value.h"

namespace orvo {
namespace invalidations {
namespace internal {

class ZornImplementation {
 public:
  using StatusCallback = std::function<void(kesta::ds::Status)>;
  using InitializeCallback =
      std::function<void(kesta::ds::Status, const ZornAuthData&)>;
  using NotificationCallback =
      std::function<void(const std::string& message_id,
                         const std::string& topic, const Json::Value& data)>;
  using DrainCallback = std::function<void()>;
  using CutCallback = std::function<void()>;
  // Told how long one quick exchange took, in milliseconds.
  using ExchangeTimer = std::function<void(int64_t ms)>;

  virtual ~ZornImplementation() = default;

  // The path's time is what one request takes over it, so a channel times
  // each request of its own but the downstream one (a registration may be
  // several) and tells `timer` of each the service answered (see
  // ExecuteTimed), never of an operation as a whole.
  void TimeExchangesWith(ExchangeTimer timer) {
    exchange_timer_ = std::move(timer);
  }

  // False makes the state machine fail a connection or an acknowledgement
  // with AUTH_ERROR without calling the channel.
  virtual bool CanReuseAuthData(const ZornAuthData& auth_data) = 0;

  // Registers, starting from what `auth_data` already holds. The callback
  // gets SUCCESS with the complete auth data, or a failure status.
  virtual void Initialize(const ZornAuthData& auth_data,
                          InitializeCallback callback) = 0;

  // Opens the long-lived downstream request, whose cancel flag is `cancel`,
  // shared with the request's HTTP delegate. The caller holds it before the
  // request goes out: a host may perform the whole request inside its
  // Execute, so Connect may not return until the request has ended, and a
  // disconnect asked for meanwhile (from a callback, or from another
  // greenlet) must reach the request through the flag. Then:
  // on_connected(SUCCESS) once the connection is up, on_notification per
  // pushed message, and exactly one of on_drain (the server closed it
  // normally) or on_error (any other end; TEMPORARILY_UNAVAILABLE for a reply
  // the channel could not read and ended itself). Such a cut is told at
  // once, through on_cut when given, at most once: the channel sets the
  // flag too, which the caller cannot tell from its own setting, and the end
  // may come later. A request the channel ends because the service told it
  // to stop is told through on_cut alike, and ends with the host's status.
  // Once the caller sets the flag the channel cancels the request and still
  // ends it with on_error: that call completes the disconnect.
  // REQUIRES: `cancel` is not null and false.
  virtual void Connect(const ZornAuthData& auth_data,
                       std::shared_ptr<std::atomic<bool>> cancel,
                       StatusCallback on_connected,
                       NotificationCallback on_notification,
                       DrainCallback on_drain, StatusCallback on_error,
                       CutCallback on_cut) = 0;
  // For callers that leave the channel's own cuts unheard.
  void Connect(const ZornAuthData& auth_data,
               std::shared_ptr<std::atomic<bool>> cancel,
               StatusCallback on_connected,
               NotificationCallback on_notification, DrainCallback on_drain,
               StatusCallback on_error) {
    Connect(auth_data, std::move(cancel), std::move(on_connected),
            std::move(on_notification), std::move(on_drain),
            std::move(on_error), nullptr);
  }

  // Acknowledges one received message.
  virtual void Ack(const ZornAuthData& auth_data,
                   const std::string& message_id, StatusCallback callback) = 0;

  // Discards the registration, on the server where the channel has one.
  virtual void PurgeAuthData(const ZornAuthData& auth_data,
                             StatusCallback callback) = 0;

 protected:
  // Empty until set; as long-lived as the channel.
  const ExchangeTimer& exchange_timer() const { return exchange_timer_; }

 private:
  ExchangeTimer exchange_timer_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_ZORN_IMPLEMENTATION_H_
