// Host objects that act from inside every log line or failed assertion they
// receive, as a host may: any call into the host is a door back in. Each
// keeps what it receives as its base does, then runs its door. Not
// thread-safe.
#ifndef ORVO_TESTING_HOST_DOORS_H_
#define ORVO_TESTING_HOST_DOORS_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "client/base/location.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/counting_metrics_delegate.h"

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
