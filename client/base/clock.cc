#include "client/base/clock.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orvo {
namespace {

using kesta::ds::Status;

std::atomic<ClockSource*> g_source{nullptr};

int64_t SystemSteadyNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t SystemWallTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int64_t SteadyNanos() {
  ClockSource* source = g_source.load(std::memory_order_acquire);
  return source ? source->SteadyNanos() : SystemSteadyNanos();
}

int64_t WallTicks() {
  ClockSource* source = g_source.load(std::memory_order_acquire);
  return source ? source->WallTicks() : SystemWallTicks();
}

uint32_t GetThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// The calling thread's id once asked for; 0 before.
thread_local uint32_t t_thread_id = 0;

void ForgetCurrentThreadId() { t_thread_id = 0; }

// A process made by fork runs on a copy of the forking thread, with its
// cached id but under a new one, so the child forgets it; ids are cached only
// once that is arranged. Constant-initialized, so a call from another file's
// load-time code reads false and does not cache.
std::atomic<bool> g_forgotten_in_child{false};

// Arranged at load time: on the first call, a fork on another thread could
// copy the process while the arranging is under way, and the child would wait
// for it for ever.
[[maybe_unused]] const bool g_forget_in_child_arranged = [] {
  bool arranged = pthread_atfork(nullptr, nullptr, &ForgetCurrentThreadId) == 0;
  g_forgotten_in_child.store(arranged, std::memory_order_release);
  return arranged;
}();

}  // namespace

void Stopwatch::Reset() { nanos_ = SteadyNanos(); }

Stopwatch SteadyNow() { return Stopwatch(SteadyNanos()); }
int64_t MicrosSince(Stopwatch start) {
  return (SteadyNanos() - start.nanos()) / 1000;
}
int64_t MillisSince(Stopwatch start) {
  return (SteadyNanos() - start.nanos()) / 1000000;
}
int64_t NowMicros() { return SteadyNanos() / 1000; }
int64_t NowMillis() { return SteadyNanos() / 1000000; }
int64_t NowSeconds() { return SteadyNanos() / 1000000000; }

int64_t WallNowMicros() { return WallTicks() / 10; }
int64_t WallNowMillis() { return WallTicks() / 10000; }
int64_t WallNowSeconds() { return WallTicks() / 10000000; }

uint32_t CurrentThreadId() {
  // Cached: the id of a thread never changes while it lives.
  if (!g_forgotten_in_child.load(std::memory_order_acquire)) {
    return GetThreadId();
  }
  if (t_thread_id == 0) t_thread_id = GetThreadId();
  return t_thread_id;
}

Status StatusFromErrno(int error_number) {
  switch (error_number) {
    case 0: return kesta::ds::SUCCESS;
    case EPERM: return kesta::ds::PERMISSION_DENIED;
    case ENOENT: return kesta::ds::UNAVAILABLE_RESOURCE;
    case EIO: return kesta::ds::FILE_IO_ERROR;
    case EACCES: return kesta::ds::AUTH_ERROR;
    case EEXIST: return kesta::ds::FILE_EXISTS;
    case ENOTDIR: return kesta::ds::FILE_IS_NOT_A_DIRECTORY;
    case EINVAL: return kesta::ds::INVALID_ARGUMENT;
    case EMFILE: return kesta::ds::TOO_MANY_OPEN_FILES;
    case ENOSPC: return kesta::ds::DISK_FULL;
    case EROFS: return kesta::ds::CANT_WRITE_ON_READ_ONLY_MODE;
    case ECANCELED: return kesta::ds::CANCELLED;
    case ENODATA: return kesta::ds::MISSING_ATTRIBUTE;
    case ENOTSUP: return kesta::ds::UNSUPPORTED;
    default: return kesta::ds::GENERIC_ERROR;
  }
}

Status LocalTime(int64_t seconds, struct tm* out) {
  if (out == nullptr) return kesta::ds::INVALID_ARGUMENT;
  time_t t = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(t) != seconds) return StatusFromErrno(EOVERFLOW);
  errno = 0;
  if (localtime_r(&t, out) == nullptr) {
    return StatusFromErrno(errno != 0 ? errno : EINVAL);
  }
  return kesta::ds::SUCCESS;
}

void SetClockSourceForTesting(ClockSource* source) {
  g_source.store(source, std::memory_order_release);
}

}  // namespace orvo
