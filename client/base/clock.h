// Time sources and thread identity. Steady time is a signed count of
// nanoseconds from an arbitrary origin; wall time counts from 1970-01-01 UTC.
// All functions are thread-safe and keep no state, except the test hook.
#ifndef ORVO_CLIENT_BASE_CLOCK_H_
#define ORVO_CLIENT_BASE_CLOCK_H_

#include <cstdint>
#include <ctime>

#include "apps/kesta/dataservice/proto/status.pb.h"

namespace orvo {

// A steady time point, or the start of a measured interval.
class Stopwatch {
 public:
  Stopwatch() = default;  // At zero, not at "now": use SteadyNow().
  explicit Stopwatch(int64_t nanos) : nanos_(nanos) {}

  // Restarts at the current steady time.
  void Reset();

  int64_t nanos() const { return nanos_; }
  int64_t micros() const { return nanos_ / 1000; }
  Stopwatch operator-() const { return Stopwatch(-nanos_); }

 private:
  int64_t nanos_ = 0;
};

Stopwatch SteadyNow();
int64_t MicrosSince(Stopwatch start);
int64_t MillisSince(Stopwatch start);
int64_t NowMicros();
int64_t NowMillis();
int64_t NowSeconds();

int64_t WallNowMicros();
int64_t WallNowMillis();
int64_t WallNowSeconds();

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

// Fills `out` with the local calendar time of `seconds` since the epoch.
kesta::ds::Status LocalTime(int64_t seconds, struct tm* out);

// The Status for an errno value of a failed platform call.
kesta::ds::Status StatusFromErrno(int error_number);

// Replaces the process's time sources; tests install a fake clock here.
// Pass nullptr to restore the system clocks. Not for production code.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual int64_t SteadyNanos() = 0;
  // 100-nanosecond ticks since 1970-01-01 UTC.
  virtual int64_t WallTicks() = 0;
};
void SetClockSourceForTesting(ClockSource* source);

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_CLOCK_H_
