// Forks a child on one thread while another makes the process's first
// CurrentThreadId call, and checks that the child can still ask for its own
// id. A process has only one first call, so each trial runs in a process of
// its own.
//
// Usage: clock_fork_probe <trials>. Stops at the first unsound child; exit
// status 0 when every child read its own id.
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/base/clock.h"

namespace {

// Longer than a sound child needs under any sanitizer and load; a child that
// is still waiting then never returns.
constexpr unsigned kHangSeconds = 5;

enum Outcome { kSound = 0, kWrongId = 1, kHung = 2, kTrialFailed = 3 };

std::atomic<bool> g_go{false};

// Runs inside fork, before the process is copied: the first call starts
// while the fork is under way.
void StartFirstCall() { g_go.store(true); }

Outcome RunTrial() {
  if (pthread_atfork(&StartFirstCall, nullptr, nullptr) != 0) {
    return kTrialFailed;
  }
  std::atomic<bool> spinning{false};
  std::thread first_call([&] {
    spinning.store(true);
    while (!g_go.load()) {
    }
    orvo::CurrentThreadId();
  });
  while (!spinning.load()) {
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
int RunTrialInChild() {
  pid_t trial = fork();
  if (trial == 0) {
    alarm(4 * kHangSeconds);
    _exit(RunTrial());
  }
  int status = 0;
  if (trial < 0 || waitpid(trial, &status, 0) != trial) return kTrialFailed;
  return WIFEXITED(status) ? WEXITSTATUS(status) : kTrialFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--trial") == 0) {
    return RunTrialInChild();
  }
  int trials = argc == 2 ? std::atoi(argv[1]) : 0;
  if (trials <= 0) {
    std::fprintf(stderr, "usage: %s <trials>\n", argv[0]);
    return 2;
  }
  for (int i = 0; i < trials; ++i) {
    char trial_flag[] = "--trial";
    char* trial_argv[] = {argv[0], trial_flag, nullptr};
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
