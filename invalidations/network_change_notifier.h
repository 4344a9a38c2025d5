// The push manager's record of what the host last said about the network.
// It holds back work that must wait until the network is online again and
// tells observers of every report. No report yet counts as online.
//
// Not thread-safe: the host reports from any thread but never while another
// call into the same push manager runs. Callbacks run synchronously inside
// the call that releases them.
#ifndef ORVO_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
#define ORVO_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvo {

class NetworkChangeNotifier {
 public:
  NetworkChangeNotifier() = default;
  // Destroys the waiting callbacks without running them.
  ~NetworkChangeNotifier();

  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;

  // Records the report. An online report runs every waiting callback, in
  // the order they were added; every report, changed or not, reaches every
  // observer.
  void OnNetworkChanged(bool online);

  // True unless the last report was offline.
  bool IsOnline() const { return state_ != kOffline; }

  // Runs `callback` now unless the last report was offline; otherwise keeps
  // it until the next online report.
  // REQUIRES: callback is not empty.
  void RunWhenOnline(std::function<void()> callback);

  // REQUIRES: callback is not empty.
  void AddObserver(std::function<void(bool)> callback);

  // Drops every waiting callback and observer without calling it.
  void Clear();

 private:
  enum State : int32_t { kNoReport = 0, kOffline = 1, kOnline = 2 };

  State state_ = kNoReport;
  // Expires with the notifier: a callback may destroy it (a host that drops
  // the push manager from inside one), and the loop that called it stops.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  std::vector<std::function<void()>> run_when_online_;
  std::vector<std::function<void(bool)>> observers_;
};

}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
