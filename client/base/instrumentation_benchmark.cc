// Costs of the logging path: a suppressed statement, a typical emitted line
// (formatting and redaction) against a regular-expression search of the
// redaction pattern on the same line, and redaction as the text grows.
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "benchmark/benchmark.h"
#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "client/base/redaction.h"

namespace orvo {
namespace {

class DiscardingProvider : public InstrumentationProvider {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {}
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {}
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {}
  void Log(LogLevel log_level, std::unique_ptr<char[]> line) override {
    benchmark::DoNotOptimize(line.get());
  }
};

void InstallDiscardingProvider() {
  static auto* provider = new std::shared_ptr<InstrumentationProvider>(
      std::make_shared<DiscardingProvider>());
  Instrumentation::Initialize(*provider);
}

// About 140 bytes once the prefix is added; no credential in it.
constexpr char kTypicalFormat[] =
    "Zorn subscription to topic %s finished with %s after %d attempts, "
    "next refresh in %lld ms";

void BM_SuppressedLogStatement(benchmark::State& state) {
  InstallDiscardingProvider();
  int evaluated = 0;
  for (auto _ : state) {
    ORVO_LOG(kFine, "never formatted %d", ++evaluated);
  }
  benchmark::DoNotOptimize(evaluated);
}
BENCHMARK(BM_SuppressedLogStatement);

void BM_FormatAndRedactTypicalLine(benchmark::State& state) {
  InstallDiscardingProvider();
  Location site("SubscribeInternal", "invalidations/zorn.cc", "zorn.cc", 412);
  for (auto _ : state) {
    LogAtLevel(LogLevel::kInfo, &site, kTypicalFormat, "team-kesta-42",
               "SUCCESS", 3, 604800000LL);
  }
}
BENCHMARK(BM_FormatAndRedactTypicalLine);

void BM_RegexSearchTypicalLine(benchmark::State& state) {
  const std::regex pattern(
      "(?:access_token=|refresh_token=|client_secret=|client_id=|"
      "[Aa]uthorization:\\s*[Bb]earer)\\s*(.*?)(?:[&\\s]|$)",
      std::regex::ECMAScript | std::regex::optimize);
  char line[512];
  int length = std::snprintf(line, sizeof(line),
                             "[123456] zorn.cc:412:SubscribeInternal %s",
                             kTypicalFormat);
  std::string text(line, static_cast<size_t>(length));
  std::snprintf(line, sizeof(line), text.c_str(), "team-kesta-42", "SUCCESS",
                3, 604800000LL);
  text = line;
  state.counters["line_bytes"] = static_cast<double>(text.size());
  std::cmatch match;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::regex_search(
        text.c_str(), text.c_str() + text.size(), match, pattern));
  }
}
BENCHMARK(BM_RegexSearchTypicalLine);

// Log text without credentials, repeated to the given size.
void BM_RedactPlainText(benchmark::State& state) {
  const std::string unit =
      "GET https://example.test/v1/perusertopics/E/rel/topics/?client=7&"
      "state=ok Authorization: none, access token absent; ";
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += unit;
  text.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RedactCredentials(text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactPlainText)->RangeMultiplier(32)->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);

// One credential filling the whole text: the shape that overflows a
// backtracking engine's stack. Each round restores the value in place first;
// BM_RestoreLongCredential times that restore alone, and the difference is
// the redaction. Restoring from a second copy would double the working set,
// and the cache misses that adds at large sizes would be charged to the
// redaction. Steps of 4 show where the cost per byte moves between caches.
std::string LongCredential(size_t value_length) {
  return "access_token=" + std::string(value_length, 'k');
}

void RestoreValue(std::string& text, size_t value_length) {
  std::memset(&text[text.size() - value_length], 'k', value_length);
}

void BM_RedactOneLongCredential(benchmark::State& state) {
  const auto value_length = static_cast<size_t>(state.range(0));
  std::string text = LongCredential(value_length);
  for (auto _ : state) {
    RestoreValue(text, value_length);
    RedactCredentials(text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactOneLongCredential)->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_RestoreLongCredential(benchmark::State& state) {
  const auto value_length = static_cast<size_t>(state.range(0));
  std::string text = LongCredential(value_length);
  for (auto _ : state) {
    RestoreValue(text, value_length);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RestoreLongCredential)->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
