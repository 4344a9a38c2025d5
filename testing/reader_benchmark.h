// Shared pieces of the downstream reader benchmarks: a delegate that drops
// everything (the cost of delivery alone) and a loop that feeds one frame
// repeatedly, whole or one byte per delivery. Building the chunks is the
// host's work and is not timed; releasing them is the reader's and is.
#ifndef ORVO_TESTING_READER_BENCHMARK_H_
#define ORVO_TESTING_READER_BENCHMARK_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "invalidations/zorn_implementation.h"
#include "testing/fake_network_delegate.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace testing {

class NullHttpDelegate : public HttpDelegate {
 public:
  uint64_t OnRequestDataRequested(char*, uint64_t) override { return 0; }
  void OnRequestDataRequestedAsync(char*, uint64_t,
                                   std::function<void(uint64_t)>) override {}
  void OnResponseCodeReceived(int32_t) override {}
  void OnResponseHeaderReceived(std::string, std::string) override {}
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    benchmark::DoNotOptimize(buffer.size());
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    callback();
  }
  void OnResponseComplete(kesta::ds::Status) override {}
  bool IsOnline() override { return true; }
};

// Feeds `frame` to `delegate` over and over: as one delivery, or as one
// delivery per byte. Reports bytes and frames per second.
inline void DeliverFrames(benchmark::State& state, HttpDelegate& delegate,
                          const std::string& frame, bool byte_at_a_time) {
  const size_t per_batch =
      std::max<size_t>(1, (size_t{1} << 16) / frame.size());
  std::vector<ChunkedBuffer> batch;
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t f = 0; f < per_batch; ++f) {
      if (byte_at_a_time) {
        for (const char& c : frame) batch.emplace_back(Buffer(&c, 1));
      } else {
        batch.emplace_back(Buffer(frame.data(), frame.size()));
      }
    }
    state.ResumeTiming();
    for (ChunkedBuffer& delivery : batch) {
      delegate.OnResponseDataChunkReceived(std::move(delivery));
    }
    frames += static_cast<int64_t>(per_batch);
  }
  state.SetBytesProcessed(frames * static_cast<int64_t>(frame.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames),
                         benchmark::Counter::kIsRate);
}

// Opens `channel`'s downstream request through `http`, answers it with 200
// and returns its delegate; each notification counts in `*notifications`.
inline HttpDelegate& OpenCountingConnection(
    invalidations::internal::ZornImplementation& channel,
    const invalidations::ZornAuthData& auth_data, RecordingHttpClient& http,
    int64_t* notifications) {
  channel.Connect(
      auth_data, std::make_shared<std::atomic<bool>>(false),
      [](kesta::ds::Status) {},
      [notifications](const std::string&, const std::string&,
                      const Json::Value& data) {
        benchmark::DoNotOptimize(&data);
        ++*notifications;
      },
      [] {}, [](kesta::ds::Status) {});
  http.Code(http.size() - 1, 200);
  return http.delegate(http.size() - 1);
}

// A channel over fake host interfaces whose downstream request is open and
// answered with 200: `reader` is what a benchmark feeds.
struct OpenChannel {
  using Make =
      std::function<std::unique_ptr<invalidations::internal::ZornImplementation>(
          invalidations::NetworkDelegate*, MetricsDelegate*, HttpClient*)>;

  OpenChannel(const Make& make, const invalidations::ZornAuthData& auth_data)
      : channel(make(&network, &metrics, &http)),
        reader(OpenCountingConnection(*channel, auth_data, http,
                                      &notifications)) {}

  FakeNetworkDelegate network;
  MetricsDelegate metrics;
  RecordingHttpClient http;
  std::unique_ptr<invalidations::internal::ZornImplementation> channel;
  int64_t notifications = 0;
  HttpDelegate& reader;
};

// Arguments of a reader benchmark: frame bytes (100, 1000, 10000), then 1
// for one byte per delivery or 0 for whole frames.
inline void FrameArgs(benchmark::internal::Benchmark* b) {
  for (int size : {100, 1000, 10000}) {
    for (int byte_at_a_time : {0, 1}) b->Args({size, byte_at_a_time});
  }
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_READER_BENCHMARK_H_
