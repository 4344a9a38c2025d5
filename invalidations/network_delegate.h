// How the host tells the push client about the network: whether the machine
// is online, every failed HTTP response of the push services, and
// connectivity changes. Implemented and owned by the host, which keeps it
// alive longer than every push object that borrows it.
#ifndef ORVO_INVALIDATIONS_NETWORK_DELEGATE_H_
#define ORVO_INVALIDATIONS_NETWORK_DELEGATE_H_

#include <functional>

#include "apps/kesta/orvo/client/proto/invalidations.pb.h"

namespace orvo {
namespace invalidations {

class NetworkDelegate {
 public:
  NetworkDelegate() = default;
  virtual ~NetworkDelegate();

  NetworkDelegate(const NetworkDelegate&) = delete;
  NetworkDelegate& operator=(const NetworkDelegate&) = delete;

  // True when the host believes the machine is online.
  virtual bool IsOnline() = 0;

  // Told of every HTTP code other than 200 that the push client maps to a
  // status (downstream, acknowledgement and topic replies).
  virtual void RecordVentorHttpError(
      ZornImplementationType zorn_implementation_type, int http_code) = 0;

  // Notifies every time there is a newtork status change.  Important: Must
  // run the callback once when called to notify of initial connectivity
  // state (in addition to every time connectivity changes).
  virtual void ListenForNetworkStatusChange(
      const std::function<void(bool)>& callback) = 0;
};

}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_NETWORK_DELEGATE_H_
