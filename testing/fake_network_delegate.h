// A network delegate that a test controls: it answers IsOnline from a flag,
// keeps every recorded HTTP error and the listener callbacks, and can report
// a connectivity change to them. Not thread-safe.
#ifndef ORVO_TESTING_FAKE_NETWORK_DELEGATE_H_
#define ORVO_TESTING_FAKE_NETWORK_DELEGATE_H_

#include <functional>
#include <utility>
#include <vector>

#include "apps/kesta/orvo/client/proto/invalidations.pb.h"
#include "invalidations/network_delegate.h"

namespace orvo {
namespace testing {

class FakeNetworkDelegate : public invalidations::NetworkDelegate {
 public:
  struct HttpError {
    ZornImplementationType type;
    int http_code;
    bool operator==(const HttpError& other) const {
      return type == other.type && http_code == other.http_code;
    }
  };

  bool IsOnline() override {
    ++is_online_calls_;
    return online_;
  }
  void RecordVentorHttpError(ZornImplementationType type,
                             int http_code) override {
    http_errors_.push_back({type, http_code});
  }
  // Like a host: keeps the callback and tells it the current state at once.
  void ListenForNetworkStatusChange(
      const std::function<void(bool)>& callback) override {
    listeners_.push_back(callback);
    callback(online_);
  }

  // Sets the state and tells every listener, as the host does on a change.
  void SetOnline(bool online) {
    online_ = online;
    for (auto& listener : listeners_) listener(online);
  }

  const std::vector<HttpError>& http_errors() const { return http_errors_; }
  void ClearHttpErrors() { http_errors_.clear(); }
  int is_online_calls() const { return is_online_calls_; }
  size_t listener_count() const { return listeners_.size(); }

 private:
  bool online_ = true;
  int is_online_calls_ = 0;
  std::vector<HttpError> http_errors_;
  std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_FAKE_NETWORK_DELEGATE_H_
