// A manually advanced clock for tests of timers, backoff and rate limiting.
// Installs itself as the process's time source for its lifetime; one at a
// time. Not thread-safe to advance while other threads read it.
#ifndef ORVO_TESTING_FAKE_CLOCK_H_
#define ORVO_TESTING_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "client/base/clock.h"

namespace orvo {
namespace testing {

class FakeClock : public ClockSource {
 public:
  // Starts at a steady time of 1 s and a wall time of 2020-01-01T00:00:00Z.
  FakeClock() { SetClockSourceForTesting(this); }
  ~FakeClock() override { SetClockSourceForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t SteadyNanos() override { return steady_nanos_; }
  int64_t WallTicks() override { return wall_ticks_; }

  void AdvanceNanos(int64_t nanos) {
    steady_nanos_ += nanos;
    wall_ticks_ += nanos / 100;
  }
  void AdvanceMillis(int64_t millis) { AdvanceNanos(millis * 1000000); }
  void SetWallMillis(int64_t millis) { wall_ticks_ = millis * 10000; }

 private:
  std::atomic<int64_t> steady_nanos_{1000000000};
  std::atomic<int64_t> wall_ticks_{int64_t{1577836800} * 10000000};
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_FAKE_CLOCK_H_
