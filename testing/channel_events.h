// Helpers for the push channel suites. ChannelEvents records what a channel
// reports through the callbacks of its connection and operations, as short
// texts that a test compares in order: "connected SUCCESS",
// "notify m1 t {"k":"v"}", "drain", "error CANCELLED". ChannelTest is the
// fixture the suites derive theirs from. Not thread-safe.
#ifndef ORVO_TESTING_CHANNEL_EVENTS_H_
#define ORVO_TESTING_CHANNEL_EVENTS_H_

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/location.h"
#include "client/base/instrumentation.h"
#include "client/common/http_delegate.h"
#include "gtest/gtest.h"
#include "invalidations/zorn_implementation.h"
#include "json/value.h"
#include "json/writer.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_delegate.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace testing {

class ChannelEvents {
 public:
  using Channel = invalidations::internal::ZornImplementation;

  // A one-line JSON text, "null" for a null value.
  static std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  Channel::StatusCallback OnConnected() {
    return [this](kesta::ds::Status status) {
      events_.push_back("connected " + kesta::ds::Status_Name(status));
    };
  }
  Channel::NotificationCallback OnNotification() {
    return [this](const std::string& id, const std::string& topic,
                  const Json::Value& data) {
      events_.push_back("notify " + id + " " + topic + " " + JsonText(data));
    };
  }
  Channel::DrainCallback OnDrain() {
    return [this] { events_.push_back("drain"); };
  }
  Channel::StatusCallback OnError() {
    return [this](kesta::ds::Status status) {
      events_.push_back("error " + kesta::ds::Status_Name(status));
    };
  }
  // For Ack and PurgeAuthData: "done <status>".
  Channel::StatusCallback OnDone() {
    return [this](kesta::ds::Status status) {
      events_.push_back("done " + kesta::ds::Status_Name(status));
    };
  }

  // Opens a connection on `channel` with all four callbacks recording here;
  // returns its cancel flag.
  std::shared_ptr<std::atomic<bool>> Connect(
      Channel& channel, const invalidations::ZornAuthData& auth_data) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    channel.Connect(auth_data, cancel, OnConnected(), OnNotification(),
                    OnDrain(), OnError());
    return cancel;
  }

  const std::vector<std::string>& events() const { return events_; }
  void Clear() { events_.clear(); }

 private:
  std::vector<std::string> events_;
};

// One delivery to `delegate` made of `chunks`, in order.
inline void Deliver(HttpDelegate& delegate,
                    const std::vector<std::string>& chunks) {
  ChunkedBuffer buffer;
  for (const std::string& chunk : chunks) {
    buffer.push_back(Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
  }
  delegate.OnResponseDataChunkReceived(std::move(buffer));
}

// Deliveries, each a list of chunks.
using Deliveries = std::vector<std::vector<std::string>>;

// Calls `run` with `stream` delivered whole; then, at every place, cut into
// two deliveries and into two chunks of one delivery; last, one byte a
// delivery.
inline void ForEverySplit(const std::string& stream,
                          const std::function<void(const Deliveries&)>& run) {
  run({{stream}});
  for (size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    run({{stream.substr(0, split)}, {stream.substr(split)}});
    run({{stream.substr(0, split), stream.substr(split)}});
  }
  Deliveries bytes;
  for (char c : stream) bytes.push_back({std::string(1, c)});
  run(bytes);
}

// The texts of the lines logged at `level`, in order.
inline std::vector<std::string> MessagesAt(
    const CapturingInstrumentationProvider& provider, LogLevel level) {
  std::vector<std::string> out;
  const auto messages = provider.messages();
  const auto lines = provider.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].level == level) out.push_back(messages[i]);
  }
  return out;
}

// The fixture of a channel suite: captured log lines from level kFine on, a
// fake clock and network, counted assertions and a recording HTTP client. The
// suite's SetUp makes `channel_` after this SetUp.
class ChannelTest : public CapturingInstrumentationTest {
 protected:
  void SetUp() override { Instrumentation::SetDefaultLevel(LogLevel::kFine); }

  // Opens a downstream request with `auth_data`, answers it with 200 and
  // forgets the events and lines so far; returns the request's index.
  size_t OpenDownstream(const invalidations::ZornAuthData& auth_data) {
    cancel_ = events_.Connect(*channel_, auth_data);
    size_t i = http_.size() - 1;
    http_.Code(i, 200);
    events_.Clear();
    provider_->Clear();
    return i;
  }

  void Deliver(size_t i, const std::vector<std::string>& chunks) {
    testing::Deliver(http_.delegate(i), chunks);
  }
  // Delivers `input` to request `i` in pieces of 1 to `most` bytes that
  // `random` picks.
  void DeliverInRandomPieces(size_t i, const std::string& input,
                             std::mt19937& random, size_t most) {
    size_t at = 0;
    while (at < input.size()) {
      size_t take = 1 + random() % most;
      Deliver(i, {input.substr(at, take)});
      at += take;
    }
  }
  std::vector<std::string> Lines(LogLevel level) {
    return MessagesAt(*provider_, level);
  }

  FakeClock clock_;
  FakeNetworkDelegate network_;
  CountingMetricsDelegate metrics_;
  RecordingHttpClient http_;
  ChannelEvents events_;
  std::unique_ptr<ChannelEvents::Channel> channel_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_CHANNEL_EVENTS_H_
