#include "invalidations/network_change_notifier.h"

#include <utility>

namespace orvo {

NetworkChangeNotifier::~NetworkChangeNotifier() {
  observers_.clear();
  run_when_online_.clear();
}

void NetworkChangeNotifier::OnNetworkChanged(bool online) {
  state_ = online ? kOnline : kOffline;
  const std::weak_ptr<char> alive = alive_;
  if (online) {
    // Taken out first: a callback may queue more work, which finds the
    // state online and runs at once instead of joining this list.
    std::vector<std::function<void()>> ready;
    ready.swap(run_when_online_);
    for (auto& callback : ready) {
      callback();
      if (alive.expired()) return;
    }
  }
  std::vector<std::function<void(bool)>> told;
  told.swap(observers_);
  for (auto& observer : told) {
    observer(online);
    if (alive.expired()) return;
  }
  // Observers added while these were told go first from now on.
  for (auto& observer : told) observers_.push_back(std::move(observer));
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
