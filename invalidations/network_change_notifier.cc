#include "invalidations/network_change_notifier.h"

#include <exception>
#include <utility>

#include "client/base/say_then.h"

namespace orvo {

NetworkChangeNotifier::~NetworkChangeNotifier() {
  observers_.clear();
  run_when_online_.clear();
}

void NetworkChangeNotifier::OnNetworkChanged(bool online) {
  state_ = online ? kOnline : kOffline;
  const std::weak_ptr<char> alive = alive_;
  // Callbacks call the host, whose error may come back through one: it is
  // raised again once every other has run.
  std::exception_ptr error;
  if (online) {
    // Taken out first: a callback may queue more work, which finds the
    // state online and runs at once instead of joining this list.
    std::vector<std::function<void()>> ready;
    ready.swap(run_when_online_);
    for (auto& callback : ready) {
      Keep(callback, &error);
      if (alive.expired()) break;
    }
  }
  if (!alive.expired()) {
    std::vector<std::function<void(bool)>> told;
    told.swap(observers_);
    for (auto& observer : told) {
      Keep([&] { observer(online); }, &error);
      if (alive.expired()) break;
    }
    // Observers added while these were told go first from now on.
    if (!alive.expired()) {
      for (auto& observer : told) observers_.push_back(std::move(observer));
    }
  }
  if (error) std::rethrow_exception(error);
}

void NetworkChangeNotifier::RunWhenOnline(std::function<void()> callback) {
  if (IsOnline()) {
    callback();
    return;
  }
  run_when_online_.push_back(std::move(callback));
}

void NetworkChangeNotifier::AddObserver(std::function<void(bool)> callback) {
  observers_.push_back(std::move(callback));
}

void NetworkChangeNotifier::Clear() {
  observers_.clear();
  run_when_online_.clear();
}

}  // namespace orvo
