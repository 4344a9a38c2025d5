// Flattening a response that arrived in 1 KB pieces: the target buffer must
// reallocate a logarithmic number of times, not once per piece.
#include <string>

#include "benchmark/benchmark.h"
#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"

namespace orvo {
namespace {

// Each iteration moves kPiece * kPieces = 1,048,576 bytes, the 1 MB in the benchmark names.
constexpr int kPiece = 1024;
constexpr int kPieces = 1024;

void BM_BufferAppend1MBIn1KBPieces(benchmark::State& state) {
  std::string piece(kPiece, 'x');
  int64_t reallocations = 0;
  for (auto _ : state) {
    Buffer b;
    // Reset per iteration, so the counter reports one fill of an empty buffer rather than a sum
    // over all iterations.
    reallocations = 0;
    for (int i = 0; i < kPieces; ++i) {
      int64_t before = b.capacity();
      b.Append(piece.data(), kPiece);
      // A changed capacity is counted as one reallocation.
      if (b.capacity() != before) ++reallocations;
    }
    // Keeps the appends from being optimized away.
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["reallocations"] = reallocations;
  state.SetBytesProcessed(state.iterations() * kPiece * kPieces);
}
BENCHMARK(BM_BufferAppend1MBIn1KBPieces);

// Measures 1024 separate chunk allocations plus one AppendTo into an empty buffer.
void BM_ChunkedBufferPushAndFlatten1MB(benchmark::State& state) {
  std::string piece(kPiece, 'x');
  for (auto _ : state) {
    ChunkedBuffer chunks;
    for (int i = 0; i < kPieces; ++i) {
      chunks.push_back(Buffer(piece.data(), kPiece));
    }
    Buffer flat;
    chunks.AppendTo(flat);
    benchmark::DoNotOptimize(flat.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece * kPieces);
}
BENCHMARK(BM_ChunkedBufferPushAndFlatten1MB);

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
