// Forks a child on one thread while another makes the process's first
// CurrentThreadId call, and checks that the child can still ask for its own
// id. A process has only one first call, so each trial runs in a process of
// its own, and forks a different time into that call.
//
// Usage: clock_fork_probe <trials>. Stops at the first unsound child; exit
// status 0 when every child read its own id.
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/base/clock.h"

namespace {

// Longer than a sound child needs under any sanitizer and load; a child that
// is still waiting then never returns.
constexpr unsigned kHangSeconds = 5;

enum Outcome { kSound = 0, kWrongId = 1, kHung = 2, kTrialFailed = 3 };

// Spins of the forking thread after the first call began, spread over a
// few microseconds: the span in which that call sets up what a child needs
// (a static's guard, for one, which a child copied inside it waits on for
// ever) moves with the load, so the trials fork all across it.
constexpr long kSpinSpan = 4000;

long SpinOfTrial(int trial) { return trial * 1237L % kSpinSpan; }

Outcome RunTrial(long spin) {
  std::atomic<bool> calling{false};
  std::thread first_call([&] {
    calling.store(true);
    orvo::CurrentThreadId();
  });
  while (!calling.load()) {
  }
  for (volatile long i = 0; i < spin; ++i) {
  }
  pid_t child = fork();
  if (child == 0) {
    alarm(kHangSeconds);
    _exit(orvo::CurrentThreadId() == static_cast<uint32_t>(getpid())
              ? kSound
              : kWrongId);
  }
  int status = 0;
  bool waited = child > 0 && waitpid(child, &status, 0) == child;
  first_call.join();
  if (!waited) return kTrialFailed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return kHung;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kWrongId) return kWrongId;
  return WIFEXITED(status) && WEXITSTATUS(status) == kSound ? kSound
                                                           : kTrialFailed;
}

// Measured: the race shows far more often in the first child of a fresh
// process than in the process itself or in later children, so each trial
// runs in such a child.
int RunTrialInChild(long spin) {
  pid_t trial = fork();
  if (trial == 0) {
    alarm(4 * kHangSeconds);
    _exit(RunTrial(spin));
  }
  int status = 0;
  if (trial < 0 || waitpid(trial, &status, 0) != trial) return kTrialFailed;
  return WIFEXITED(status) ? WEXITSTATUS(status) : kTrialFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--trial") == 0) {
    return RunTrialInChild(std::atol(argv[2]));
  }
  int trials = argc == 2 ? std::atoi(argv[1]) : 0;
  if (trials <= 0) {
    std::fprintf(stderr, "usage: %s <trials>\n", argv[0]);
    return 2;
  }
  for (int i = 0; i < trials; ++i) {
    char trial_flag[] = "--trial";
    std::string spin = std::to_string(SpinOfTrial(i));
    char* trial_argv[] = {argv[0], trial_flag, &spin[0], nullptr};
    pid_t trial;
    int status = 0;
    if (posix_spawn(&trial, "/proc/self/exe", nullptr, nullptr, trial_argv,
                    environ) != 0 ||
        waitpid(trial, &status, 0) != trial) {
      std::printf("trial %d: could not start or wait\n", i + 1);
      return 1;
    }
    int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : kTrialFailed;
    if (outcome == kSound) continue;
    static const char* const kWhat[] = {
        "", "the child read a wrong id",
        "the child still waited after its deadline", "the trial failed"};
    std::printf("trial %d of %d: %s\n", i + 1, trials,
                kWhat[outcome < kTrialFailed ? outcome : kTrialFailed]);
    return 1;
  }
  std::printf("%d children sound\n", trials);
  return 0;
}
