// The stream channel's downstream reader: frames of 100 B, 1 KB and 10 KB,
// delivered whole and one byte at a time, against the cost of delivery
// alone and of parsing the same JSON texts.
#include <string>

#include "benchmark/benchmark.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/json.h"
#include "invalidations/vexil_stream.h"
#include "testing/fake_network_delegate.h"
#include "testing/reader_benchmark.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

// A data message whose frame, length line included, takes `total` bytes.
std::string FrameJson(size_t total) {
  // Builds a data message and pads it with a run of 'x' so the frame, length line included, comes
  // near `total` bytes.
  const std::string head =
      R"([[42,[{"message_id":"m1","from":"/t/u1","data":{"c":"123","p":")";
  const std::string tail = "\"}}]]]";
  std::string json = head + tail;
  size_t line = std::to_string(total).size() + 1;
  // The padding is inserted right after `head`, inside the "p" string value, so the JSON stays
  // valid however long it grows.
  json.insert(head.size(), std::string(total - line - json.size(), 'x'));
  return json;
}

std::unique_ptr<ZornImplementation> MakeStream(NetworkDelegate* network,
                                               MetricsDelegate* metrics,
                                               HttpClient* http) {
  // The channel borrows the three pointers, so the caller must keep them alive as long as the
  // returned channel.
  return CreateVexilStream("123456789012", "https://s", 604800, network,
                           metrics, http);
}

ZornAuthData TokenOnly() {
  ZornAuthData auth_data;
  auth_data.token.set_value("token");
  return auth_data;
}

std::string Frame(size_t total) {
  std::string json = FrameJson(total);
  return std::to_string(json.size()) + "\n" + json;
}

// range(0) is the frame size; a nonzero range(1) selects byte-at-a-time delivery over one whole
// delivery.
void BM_StreamReader(benchmark::State& state) {
  testing::OpenChannel open(&MakeStream, TokenOnly());
  testing::DeliverFrames(state, open.reader,
                         Frame(static_cast<size_t>(state.range(0))),
                         state.range(1) != 0);
  // A reader that rejected every frame would time only its error path, so such a run is marked as
  // failed.
  if (open.notifications == 0) state.SkipWithError("nothing was delivered");
}

// The same frames go to a delegate that does nothing with them, giving the delivery cost to set
// against BM_StreamReader.
void BM_StreamDeliveryOnly(benchmark::State& state) {
  testing::NullHttpDelegate delegate;
  testing::DeliverFrames(state, delegate,
                         Frame(static_cast<size_t>(state.range(0))),
                         state.range(1) != 0);
}

void BM_StreamJsonParseOnly(benchmark::State& state) {
  const std::string json = FrameJson(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Json::Value value;
    benchmark::DoNotOptimize(ParseJson(json, &value));
  }
  // Throughput is counted against the requested frame size, to line up with the reader benchmarks.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(state.range(0)));
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StreamReader)->Apply(testing::FrameArgs);
BENCHMARK(BM_StreamDeliveryOnly)->Apply(testing::FrameArgs);
// Parsing has no delivery mode, so only the three sizes are passed.
BENCHMARK(BM_StreamJsonParseOnly)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

BENCHMARK_MAIN();
