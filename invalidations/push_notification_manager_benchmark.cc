// Notifications per second through the manager and Zorn, with a channel that
// acknowledges before returning: the cost the push client adds between the
// host's HTTP client and its notification callback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "invalidations/push_notification_manager.h"
#include "json/value.h"
#include "testing/fake_network_delegate.h"
#include "testing/manual_executor.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace invalidations {
namespace {

using kesta::ds::Status;

// Keeps only what the benchmark needs: the open connection's callbacks.
class SynchronousChannel : public internal::ZornImplementation {
 public:
  // Any saved data with a non-empty token counts as reusable, so a Start given the benchmark's
  // token can connect without a registration step.
  bool CanReuseAuthData(const ZornAuthData& auth_data) override {
    return !auth_data.token.value().empty();
  }
  void Initialize(const ZornAuthData& auth_data,
                  InitializeCallback callback) override {
    callback(kesta::ds::SUCCESS, auth_data);
  }
  void Connect(const ZornAuthData& auth_data,
               std::shared_ptr<std::atomic<bool>> cancel,
               StatusCallback on_connected,
               NotificationCallback on_notification, DrainCallback on_drain,
               StatusCallback on_error, CutCallback on_cut) override {
    // Kept so that Push can deliver later; Push must come only after Connect, since until then
    // this std::function is empty.
    on_notification_ = std::move(on_notification);
    // Reported before returning, so the connection is already up by the time Start returns and the
    // timed loop starts.
    on_connected(kesta::ds::SUCCESS);
  }
  void Ack(const ZornAuthData& auth_data, const std::string& message_id,
           StatusCallback callback) override {
    // Completing the ack inside the call lets each Push reach the host's notification callback
    // before Push returns, with no executor step in between.
    callback(kesta::ds::SUCCESS);
  }
  void PurgeAuthData(const ZornAuthData& auth_data,
                     StatusCallback callback) override {
    callback(kesta::ds::SUCCESS);
  }

  void Push(const std::string& message_id, const std::string& topic,
            const Json::Value& data) {
    on_notification_(message_id, topic, data);
  }

 private:
  NotificationCallback on_notification_;
};

// Each iteration times one notification's path from the channel through the manager to the host
// callback.
void BM_NotificationsThroughManager(benchmark::State& state) {
  orvo::testing::FakeNetworkDelegate network;
  MetricsDelegate metrics;
  orvo::testing::ManualExecutor executor;
  orvo::testing::RecordingHttpClient http;
  PushNotificationManagerOptions options;
  // The manager asserts that these three values are set; none of them is used here, because
  // nothing in the loop fails or retries.
  options.exponential_backoff_start_ms = 100;
  options.exponential_backoff_limit_ms = 60000;
  options.exponential_backoff_multiplier = 2;
  auto owned = std::make_unique<SynchronousChannel>();
  SynchronousChannel* channel = owned.get();
  PushNotificationManager manager(options, std::move(owned), &network,
                                  &metrics, &executor, &http);

  ZornAuthData auth_data;
  auth_data.token.set_value("registration-token");
  auth_data.token.set_creation_time_ms(1600000000000);
  int64_t delivered = 0;
  int64_t last_change_log = 0;
  // -1 is passed as max_retries; the connection and failure callbacks do nothing, and only the
  // notification callback does work that the result depends on.
  manager.Start(
      auth_data, -1, [](Status, const ZornAuthData&) {},
      [&](const std::string& topic, int64_t change_log) {
        ++delivered;
        last_change_log = change_log;
      },
      [](Status) {});

  Json::Value data(Json::objectValue);
  data["version"] = "123456789";
  const std::string message_id = "0:1600000000000000%abcdef";
  const std::string topic = "/topics/Kesta-1234567890";
  for (auto _ : state) {
    channel->Push(message_id, topic, data);
  }
  benchmark::DoNotOptimize(last_change_log);
  // Because every ack completes synchronously, each iteration should add exactly one delivery; a
  // mismatch would mean the timing counted pushes that never reached the host.
  if (delivered != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("a notification was not delivered");
  }
  // Reporting the deliveries makes the output show notifications per second.
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_NotificationsThroughManager);

}  // namespace
}  // namespace invalidations
}  // namespace orvo

BENCHMARK_MAIN();
