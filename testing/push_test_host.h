// The host side of a push client test: a fake clock, captured log lines,
// counted assertions, a network the test switches, a manual executor and a
// recording HTTP client, declared in the order they must be built. Suites
// derive their fixture from it. Not thread-safe.
#ifndef ORVO_TESTING_PUSH_TEST_HOST_H_
#define ORVO_TESTING_PUSH_TEST_HOST_H_

#include <memory>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "invalidations/zorn_auth_data.h"
#include "json/value.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_delegate.h"
#include "testing/manual_executor.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace testing {

// Credentials with only a token, as the stream channel keeps them.
inline invalidations::ZornAuthData TokenAuthData(const std::string& token) {
  invalidations::ZornAuthData auth_data;
  auth_data.token.set_value(token);
  auth_data.token.set_creation_time_ms(1234);
  return auth_data;
}

// A message's data with only its "version" member.
inline Json::Value VersionData(const Json::Value& version) {
  Json::Value data(Json::objectValue);
  data["version"] = version;
  return data;
}

class PushTestHost {
 protected:
  // The backoff timer's line for each retry it schedules is on in every
  // push suite, a door like any other: a site keeps the level it was built
  // with, whichever test first reaches it.
  PushTestHost() {
    Instrumentation::AddLevelPattern("timer", LogLevel::kFine);
  }

  // Whether a line with exactly this text (prefix removed) was logged.
  bool Logged(const std::string& text) const { return log_->Logged(text); }

  // The conditions of the failed assertions, in order.
  std::vector<std::string> AssertionTexts() const {
    static const std::string kPrefix = "Assertion failed: ";
    std::vector<std::string> out;
    for (const std::string& message : log_->messages()) {
      if (message.compare(0, kPrefix.size(), kPrefix) == 0) {
        out.push_back(message.substr(kPrefix.size()));
      }
    }
    return out;
  }

  FakeClock clock_;
  ScopedCapturingInstrumentation instrumentation_;
  std::shared_ptr<CapturingInstrumentationProvider>& log_ =
      instrumentation_.provider();
  CountingMetricsDelegate metrics_;
  FakeNetworkDelegate network_;
  ManualExecutor executor_;
  RecordingHttpClient http_;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_PUSH_TEST_HOST_H_
