#include "invalidations/connection_health.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

constexpr int64_t kHealthyAfterMs = 100;
constexpr int64_t kHeldMs = 1000;
constexpr int64_t kUnknown = -1;

TEST(ConnectionHealthTest, ProvesHealthyByAnAcknowledgedMessageOrThePeersTime) {
  // The request goes out before the first step. Steps: '2' the 200 reaches
  // the client, 'w' 99 ms pass, 'h' 999 ms pass, '1' one more ms, 'a' a
  // message's acknowledgement succeeds, 'f' one fails, 'c' the client's
  // reader ends the request itself, 'e' the end (or the client giving up).
  // The path's time is what its slowest recent quick exchange took, or
  // unknown.
  struct Case {
    const char* steps;
    int proved_at;  // the step that proved it, -1 for none
    // Ended unproven, yet the service answered: its 200, no cut, no failed
    // acknowledgement, held the start delay since its request.
    bool answered = false;
    int64_t path_ms = kUnknown;
    // For an answered one, the hold since its request that would have
    // proved it.
    int64_t proving_hold_ms = 0;
  };
  const Case cases[] = {
      {"2w1e", 3},      // open for the start delay after its 200
      {"2we", -1},      // 1 ms short
      {"w2w1e", 4},     // the 200 late, then open for the delay
      {"2w21e", 4},     // a second 200 starts nothing over
      // The 200 and the end together, after round trips (a far path, a
      // handshake, a host that hands the whole reply over at once): the
      // time since the request is the path's as much as the peer's.
      {"w2e", -1},
      {"w12e", -1, true, kUnknown, kHeldMs},
      {"w1w12e", -1, true, kUnknown, kHeldMs},
      // ... unless the request was held for the hold, as a buffering proxy
      // holds a quiet request before its 200 and its cut: with no path
      // known, the hold the caller gives.
      {"h12e", 3},
      {"h2e", -1, true, kUnknown, kHeldMs},
      {"2h1e", 3},
      // With a path known, four times its time, never less than the start
      // delay. A fast path: the start delay.
      {"w12e", 3, false, 10},
      {"w2e", -1, false, 10},
      {"w1w12e", 5, false, 50},
      {"w1w2e", -1, true, 50, 200},
      // A slow path: longer than the hold the caller gives.
      {"h12e", -1, true, 300, 1200},
      {"h1w1w12e", 7, false, 300},
      {"h1w1w2e", -1, true, 300, 1200},
      {"2w1e", 3, false, 300},  // open after its 200 still proves
      {"h1e", -1},      // never a 200: a refusal, a gateway's timeout
      {"h1ce", -1},
      {"2w1ce", -1},    // ended by its own reader, however late
      {"2cw1e", -1},
      {"2ch1e", -1},
      {"2ch1e", -1, false, 10},
      {"2caw1e", -1},   // and nothing proves it from then on
      {"2we1e", -1},    // time after the end (or giving up) does not count
      {"2a", 1},        // an acknowledged message, at any time
      {"2aw1e", 1},     // once only
      {"2w1e2a", 3},    // a second 200 or a later message adds nothing
      {"2wea", 3},      // acknowledged after the end: late, still evidence
      {"w12eaa", 4, true, kUnknown, kHeldMs},
      {"2weaa", 3},     // once only
      {"2wcea", -1},    // not after its reader's cut
      {"2wfea", -1},    // nor after a failed acknowledgement
      {"2wefa", -1},
      {"2fw1e", -1},    // a failed acknowledgement ends what it can prove
      {"2fh1e", -1},
      {"2fh1e", -1, false, 10},
      {"2fa", -1},
      {"2w1fe", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.steps << ", path " << c.path_ms);
    testing::FakeClock clock;
    PathTime path;
    if (c.path_ms != kUnknown) path.Measured(c.path_ms);
    ConnectionHealth health(kHealthyAfterMs, kHeldMs);
    int proved_at = -1;
    const std::string steps = c.steps;
    for (size_t i = 0; i < steps.size(); ++i) {
      bool proved = false;
      switch (steps[i]) {
        case '2':
          health.Up();
          break;
        case 'w':
          clock.AdvanceMillis(kHealthyAfterMs - 1);
          break;
        case 'h':
          clock.AdvanceMillis(kHeldMs - 1);
          break;
        case '1':
          clock.AdvanceMillis(1);
          break;
        case 'a':
          proved = health.Acknowledged();
          break;
        case 'f':
          health.Failed();
          break;
        case 'c':
          health.Cut();
          break;
        case 'e':
          proved = health.Ended(path);
          EXPECT_EQ(health.answered(), c.answered);
          if (c.answered) {
            EXPECT_EQ(health.proving_hold_ms(), c.proving_hold_ms);
          }
          break;
      }
      if (proved) {
        EXPECT_EQ(proved_at, -1) << "proved twice";
        proved_at = static_cast<int>(i);
      }
    }
    EXPECT_EQ(proved_at, c.proved_at);
    EXPECT_EQ(health.proved(), c.proved_at >= 0);
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
