// Memory the stream channel's downstream reader holds while it decodes the
// largest legal frames, made of nested arrays (the costliest JSON per byte):
// the peak of live heap bytes above what the open connection held before the
// frame arrived. A binary of its own, as it counts every allocation.
#include <algorithm>
#include <string>

#include "benchmark/benchmark.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/vexil_stream.h"
#include "testing/fake_network_delegate.h"
#include "testing/heap_counter.h"
#include "testing/reader_benchmark.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

// A frame of at most 10000 bytes, length line included, whose data holds
// nested arrays of small numbers.
std::string NestedArrayFrame() {
  const std::string head =
      R"([[1,[{"message_id":"m1","from":"/t","data":{"version":"1","n":[)";
  const std::string tail = "]}}]]]";
  const std::string item = "[[0,1],[2,3]]";
  std::string json = head + item;
  while (json.size() + 1 + item.size() + tail.size() + 6 <= 10000) {
    json += "," + item;
  }
  json += tail;
  return std::to_string(json.size()) + "\n" + json;
}

void BM_StreamPeakMemoryPerFrame(benchmark::State& state) {
  testing::OpenChannel open(
      [](NetworkDelegate* network, MetricsDelegate* metrics, HttpClient* http) {
        return CreateVexilStream("123456789012", "https://s", 604800, network,
                                 metrics, http);
      },
      [] {
        ZornAuthData auth_data;
        auth_data.token.set_value("token");
        return auth_data;
      }());
  const std::string frame = NestedArrayFrame();
  const bool byte_at_a_time = state.range(0) != 0;
  int64_t worst = 0;
  for (auto _ : state) {
    ChunkedBuffer delivery;
    if (byte_at_a_time) {
      for (const char& c : frame) delivery.push_back(Buffer(&c, 1));
    } else {
      delivery.push_back(Buffer(frame.data(), frame.size()));
    }
    const int64_t before = testing::LiveHeapBytes();
    testing::ResetPeakHeapBytes();
    open.reader.OnResponseDataChunkReceived(std::move(delivery));
    worst = std::max(worst, testing::PeakHeapBytes() - before);
  }
  if (open.notifications == 0) state.SkipWithError("nothing was delivered");
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["peak_bytes"] = static_cast<double>(worst);
}

BENCHMARK(BM_StreamPeakMemoryPerFrame)->Arg(0)->Arg(1)->Iterations(200);

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

BENCHMARK_MAIN();
