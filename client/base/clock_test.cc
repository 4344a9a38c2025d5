#include "client/base/clock.h"

#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace orvo {
namespace {

using kesta::ds::Status;

TEST(ClockTest, SteadyTimeNeverGoesBack) {
  int64_t last = SteadyNow().nanos();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = SteadyNow().nanos();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(ClockTest, WallTimeIsMillisSinceEpoch) {
  // 2020-01-01 and 2100-01-01: any sane system clock lies between.
  int64_t now = WallNowMillis();
  EXPECT_GT(now, int64_t{1577836800000});
  EXPECT_LT(now, int64_t{4102444800000});
  EXPECT_NEAR(static_cast<double>(WallNowSeconds()), now / 1000.0, 2.0);
}

TEST(ClockTest, ElapsedTimeTruncates) {
  testing::FakeClock clock;
  Stopwatch start = SteadyNow();
  clock.AdvanceNanos(999999);
  EXPECT_EQ(MillisSince(start), 0);
  EXPECT_EQ(MicrosSince(start), 999);
  clock.AdvanceNanos(1000000);
  EXPECT_EQ(MillisSince(start), 1);
  start.Reset();
  EXPECT_EQ(MillisSince(start), 0);
}

TEST(ClockTest, WallUnitsFromTicks) {
  testing::FakeClock clock;
  clock.SetWallMillis(1000);  // 1970-01-01T00:00:01Z
  EXPECT_EQ(WallNowMillis(), 1000);
  EXPECT_EQ(WallNowMicros(), 1000000);
  EXPECT_EQ(WallNowSeconds(), 1);
}

TEST(ClockTest, StopwatchValue) {
  Stopwatch zero;
  EXPECT_EQ(zero.nanos(), 0);
  Stopwatch point(-2500);
  EXPECT_EQ(point.micros(), -2);
  EXPECT_EQ((-point).nanos(), 2500);
}

TEST(ClockTest, ThreadIds) {
  uint32_t mine = CurrentThreadId();
  EXPECT_EQ(mine, CurrentThreadId());
  EXPECT_EQ(mine, static_cast<uint32_t>(getpid()));  // the test's main thread
  uint32_t other = 0;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "orvo-clock-test");
    other = CurrentThreadId();
  });
  worker.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

// The id the calling thread has in a child forked from it (the child's only
// thread, whose id is the child's pid), after the parent read its own.
uint32_t IdInForkedChild(pid_t* child) {
  CurrentThreadId();
  int fds[2];
  if (pipe(fds) != 0) return 0;
  *child = fork();
  if (*child == 0) {
    uint32_t id = CurrentThreadId();
    _exit(write(fds[1], &id, sizeof(id)) == sizeof(id) ? 0 : 1);
  }
  close(fds[1]);
  uint32_t id = 0;
  if (*child < 0 || read(fds[0], &id, sizeof(id)) != sizeof(id)) id = 0;
  close(fds[0]);
  if (*child > 0) waitpid(*child, nullptr, 0);
  return id;
}

TEST(ClockTest, ThreadIdInAForkedChildIsTheChilds) {
  pid_t child = -1;
  uint32_t from_main = IdInForkedChild(&child);
  EXPECT_EQ(from_main, static_cast<uint32_t>(child));
  // Forked from a thread other than the main one.
  uint32_t from_worker = 0;
  std::thread worker([&] { from_worker = IdInForkedChild(&child); });
  worker.join();
  EXPECT_EQ(from_worker, static_cast<uint32_t>(child));
}

// A fork on one thread while another makes the process's first call: the
// child must still be able to ask for its id. The probe runs each trial in a
// fresh process and bounds each child's wait.
TEST(ClockTest, ForkDuringTheFirstCallLeavesTheChildSound) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow a fork while other threads run: the
  // probe's children end with its own reports, whatever the clock does.
  GTEST_SKIP() << "fork of a threaded process under ThreadSanitizer";
#endif
  std::string command = std::string("'") + ORVO_CLOCK_FORK_PROBE + "' 30 2>&1";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string report;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), probe)) > 0) {
    report.append(chunk, n);
  }
  int status = pclose(probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

TEST(ClockTest, ErrnoMapping) {
  const struct {
    int error_number;
    Status status;
  } kCases[] = {
      {0, kesta::ds::SUCCESS},
      {EPERM, kesta::ds::PERMISSION_DENIED},
      {ENOENT, kesta::ds::UNAVAILABLE_RESOURCE},
      {EIO, kesta::ds::FILE_IO_ERROR},
      {EACCES, kesta::ds::AUTH_ERROR},
      {EEXIST, kesta::ds::FILE_EXISTS},
      {ENOTDIR, kesta::ds::FILE_IS_NOT_A_DIRECTORY},
      {EINVAL, kesta::ds::INVALID_ARGUMENT},
      {EMFILE, kesta::ds::TOO_MANY_OPEN_FILES},
      {ENOSPC, kesta::ds::DISK_FULL},
      {EROFS, kesta::ds::CANT_WRITE_ON_READ_ONLY_MODE},
      {ECANCELED, kesta::ds::CANCELLED},
      {ENODATA, kesta::ds::MISSING_ATTRIBUTE},
      {ENOTSUP, kesta::ds::UNSUPPORTED},
      {EOVERFLOW, kesta::ds::GENERIC_ERROR},
      {-1, kesta::ds::GENERIC_ERROR},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(StatusFromErrno(c.error_number), c.status) << c.error_number;
  }
}

TEST(ClockTest, LocalTime) {
  struct tm out = {};
  ASSERT_EQ(LocalTime(86400 * 365, &out), kesta::ds::SUCCESS);
  EXPECT_GE(out.tm_year, 70);
  EXPECT_LE(out.tm_year, 71);
  // Out of the calendar's range: the conversion fails with EOVERFLOW, which
  // has no status of its own.
  EXPECT_EQ(LocalTime(INT64_MAX, &out), kesta::ds::GENERIC_ERROR);
  EXPECT_EQ(LocalTime(0, nullptr), kesta::ds::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace orvo
