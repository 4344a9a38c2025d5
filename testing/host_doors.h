// Host objects that act from inside every log line, trace event, failed
// assertion or recorded HTTP error they receive, as a host may: any call into
// the host is a door back in, and a native host's hook may raise there. Each
// keeps what it receives as its base does, then runs its door. Not
// thread-safe.
#ifndef ORVO_TESTING_HOST_DOORS_H_
#define ORVO_TESTING_HOST_DOORS_H_

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/base/location.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_network_delegate.h"

namespace orvo {
namespace testing {

// Runs `door` with the text of every line, once it has kept the line.
class LineDoor : public CapturingInstrumentationProvider {
 public:
  explicit LineDoor(std::function<void(const std::string& line)> door)
      : door_(std::move(door)) {}

  void Log(LogLevel log_level, std::unique_ptr<char[]> line) override {
    const std::string text = line.get();
    CapturingInstrumentationProvider::Log(log_level, std::move(line));
    door_(text);
  }

 private:
  const std::function<void(const std::string&)> door_;
};

// Runs `door` with every trace event, once it has kept the event.
class TraceDoor : public CapturingInstrumentationProvider {
 public:
  explicit TraceDoor(std::function<void(const TraceEvent& event)> door)
      : door_(std::move(door)) {}

  void RecordTraceEvent(const TraceEvent& event) override {
    CapturingInstrumentationProvider::RecordTraceEvent(event);
    door_(event);
  }

 private:
  const std::function<void(const TraceEvent&)> door_;
};

// Runs `door` after every failed assertion it counts.
class AssertionDoor : public CountingMetricsDelegate {
 public:
  explicit AssertionDoor(std::function<void()> door) : door_(std::move(door)) {}

  void RecordAssertion(const Location& location) override {
    CountingMetricsDelegate::RecordAssertion(location);
    door_();
  }

 private:
  const std::function<void()> door_;
};

// Runs `door` after every HTTP error it records.
class HttpErrorDoor : public FakeNetworkDelegate {
 public:
  explicit HttpErrorDoor(std::function<void()> door) : door_(std::move(door)) {}

  void RecordVentorHttpError(ZornImplementationType type,
                             int http_code) override {
    FakeNetworkDelegate::RecordVentorHttpError(type, http_code);
    door_();
  }

 private:
  const std::function<void()> door_;
};

// What a native host's hook raises.
class HostError : public std::runtime_error {
 public:
  HostError() : std::runtime_error("host error") {}
};

// A door of a LineDoor that raises from inside every line that holds
// `marker`.
inline std::function<void(const std::string&)> RaiseInside(
    std::string marker) {
  return [marker = std::move(marker)](const std::string& line) {
    if (line.find(marker) != std::string::npos) throw HostError();
  };
}

// A door of a LineDoor that runs `hook` once, from inside the first line
// that holds `text`.
inline std::function<void(const std::string&)> OnceInside(
    std::string text, std::function<void()> hook) {
  auto pending = std::make_shared<std::function<void()>>(std::move(hook));
  return [text = std::move(text), pending](const std::string& line) {
    if (!*pending || line.find(text) == std::string::npos) return;
    std::function<void()> hook = std::move(*pending);
    *pending = nullptr;
    hook();
  };
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_HOST_DOORS_H_
