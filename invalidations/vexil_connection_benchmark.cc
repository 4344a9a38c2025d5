// The connection channel's downstream reader: StreamBody frames of 100 B,
// 1 KB and 10 KB, delivered whole and one byte at a time, against the cost
// of delivery alone and of finding frames by parsing the pending bytes again
// after every byte.
#include <string>

#include "benchmark/benchmark.h"
#include "client/base/clock.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/vexil_connection.h"
#include "nimbra/rpc/stream_body.pb.h"
#include "nimbra/ventor/vexil/connection/v1alpha1/connection_api.pb.h"
#include "testing/fake_network_delegate.h"
#include "testing/reader_benchmark.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

std::string FrameWithPayload(size_t payload) {
  nimbra::ventor::vexil::connection::v1alpha1::ConnectDownstreamResponse
      response;
  auto* message = response.mutable_message();
  message->set_message_id("m1");
  message->set_topic("/t/u1");
  (*message->mutable_data())["c"] = "123";
  (*message->mutable_data())["p"] = std::string(payload, 'x');
  nimbra::rpc::StreamBody frame;
  frame.add_messages(response.SerializeAsString());
  return frame.SerializeAsString();
}

// A frame of exactly `total` bytes.
std::string Frame(size_t total) {
  size_t payload = total / 2;
  for (int i = 0; i < 4; ++i) {
    payload += total - FrameWithPayload(payload).size();
  }
  return FrameWithPayload(payload);
}

void BM_ConnectionReader(benchmark::State& state) {
  testing::FakeNetworkDelegate network;
  MetricsDelegate metrics;
  testing::RecordingHttpClient http;
  auto channel = CreateVexilConnection("key", "app", "123456789012",
                                       "https://c", "https://i", "https://r",
                                       604800, &network, &metrics, &http);
  ZornAuthData auth_data;
  auth_data.credentials.set_client_id("id");
  auth_data.credentials.set_security_token("secret");
  auth_data.credentials.set_version_info("v");
  auth_data.token.set_value("token");
  auth_data.token.set_creation_time_ms(WallNowMillis());
  int64_t notifications = 0;
  HttpDelegate& reader = testing::OpenCountingConnection(
      *channel, auth_data, http, &notifications);
  const std::string frame = Frame(static_cast<size_t>(state.range(0)));
  testing::DeliverFrames(state, reader, frame, state.range(1) != 0);
  if (notifications == 0 || http.Cancelled(0)) {
    state.SkipWithError("frames were not delivered");
  }
}

void BM_ConnectionDeliveryOnly(benchmark::State& state) {
  testing::NullHttpDelegate delegate;
  testing::DeliverFrames(state, delegate,
                         Frame(static_cast<size_t>(state.range(0))),
                         state.range(1) != 0);
}

// Finds frames by parsing everything pending after every byte: a frame of n
// bytes costs n parses of ever longer prefixes.
class ReparsingReader : public testing::NullHttpDelegate {
 public:
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    for (const Buffer& chunk : buffer) {
      for (int64_t i = 0; i < chunk.size(); ++i) {
        pending_ += chunk.data()[i];
        if (frame_.ParseFromString(pending_)) pending_.clear();
      }
    }
  }

 private:
  std::string pending_;
  nimbra::rpc::StreamBody frame_;
};

void BM_ConnectionReparseEveryByte(benchmark::State& state) {
  ReparsingReader reader;
  testing::DeliverFrames(state, reader,
                         Frame(static_cast<size_t>(state.range(0))),
                         state.range(1) != 0);
}

BENCHMARK(BM_ConnectionReader)->Apply(testing::FrameArgs);
BENCHMARK(BM_ConnectionDeliveryOnly)->Apply(testing::FrameArgs);
BENCHMARK(BM_ConnectionReparseEveryByte)->Apply(testing::FrameArgs);

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

BENCHMARK_MAIN();
