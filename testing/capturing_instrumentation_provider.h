// An instrumentation provider that keeps everything it receives, for tests of
// logging and tracing. Thread-safe: calls may arrive from several threads.
#ifndef ORVO_TESTING_CAPTURING_INSTRUMENTATION_PROVIDER_H_
#define ORVO_TESTING_CAPTURING_INSTRUMENTATION_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/instrumentation_provider.h"
#include "client/base/location.h"
#include "gtest/gtest.h"

namespace orvo {
namespace testing {

class CapturingInstrumentationProvider : public InstrumentationProvider {
 public:
  struct LogLine {
    LogLevel level;
    std::string text;
  };
  struct FieldEventCall {
    bool begin;  // BeginFieldEvent, else EndFieldEvent.
    FieldEvent event;
    bool cancelled;
    uint64_t id;
  };

  // Creates a provider and installs it as the global one. The returned
  // pointer is its only owner: dropping it sends lines to standard error.
  static std::shared_ptr<CapturingInstrumentationProvider> Install() {
    auto provider = std::make_shared<CapturingInstrumentationProvider>();
    Instrumentation::Initialize(provider);
    return provider;
  }

  void RecordTraceEvent(const TraceEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_events_.push_back(event);
  }
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    field_events_.push_back({true, event, false, id});
  }
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    field_events_.push_back({false, event, cancelled, id});
  }
  void Log(LogLevel log_level, std::unique_ptr<char[]> line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({log_level, line.get()});
  }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The texts of lines logged with a location, without their
  // "[thread] file:line:function " prefix.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const LogLine& line : lines()) {
      size_t end = line.text.find("] ");
      end = end == std::string::npos ? 0 : line.text.find(' ', end + 2);
      end = end == std::string::npos ? line.text.size() : end + 1;
      texts.push_back(line.text.substr(end));
    }
    return texts;
  }
  // Whether a line with exactly this text (prefix removed) was logged.
  bool Logged(const std::string& text) const {
    for (const std::string& message : messages()) {
      if (message == text) return true;
    }
    return false;
  }
  std::vector<TraceEvent> trace_events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_events_;
  }
  std::vector<FieldEventCall> field_events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field_events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    trace_events_.clear();
    field_events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<TraceEvent> trace_events_;
  std::vector<FieldEventCall> field_events_;
};

// For the scope of a test: a fresh global instrumentation (default level
// kInfo, no patterns) reporting to a new capturing provider. Leaves a fresh
// instance without a provider behind.
class ScopedCapturingInstrumentation {
 public:
  ScopedCapturingInstrumentation() {
    Instrumentation::Cleanup();
    provider_ = CapturingInstrumentationProvider::Install();
  }
  ~ScopedCapturingInstrumentation() {
    Instrumentation::Cleanup();
    Instrumentation::Initialize(nullptr);
  }
  ScopedCapturingInstrumentation(const ScopedCapturingInstrumentation&) =
      delete;
  ScopedCapturingInstrumentation& operator=(
      const ScopedCapturingInstrumentation&) = delete;

  // The only owner of the provider: a test may drop or replace it.
  std::shared_ptr<CapturingInstrumentationProvider>& provider() {
    return provider_;
  }

 private:
  std::shared_ptr<CapturingInstrumentationProvider> provider_;
};

// A fixture whose tests each log to a fresh capturing provider.
class CapturingInstrumentationTest : public ::testing::Test {
 protected:
  ScopedCapturingInstrumentation instrumentation_;
  std::shared_ptr<CapturingInstrumentationProvider>& provider_ =
      instrumentation_.provider();
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_CAPTURING_INSTRUMENTATION_PROVIDER_H_
