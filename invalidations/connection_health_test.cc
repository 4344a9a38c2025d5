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

TEST(ConnectionHealthTest, ProvesHealthyByAnAcknowledgedMessageOrItsTimeOpen) {
  // The request goes out before the first step. Steps: '2' the 200, 'w' 99
  // ms pass, '1' one more ms, 'a' a message's acknowledgement succeeds, 'f'
  // one fails, 'c' the client's own cut, 'e' the end (or the client giving
  // up).
  struct Case {
    const char* steps;
    int proved_at;  // the step that proved it, -1 for none
  };
  const Case cases[] = {
      {"2w1e", 3},       // open for the whole delay
      {"w12e", 3},       // held before its 200, as behind a buffering proxy
      {"w1e", -1},       // never a 200: a refusal, a gateway's timeout
      {"2we", -1},       // 1 ms short
      {"w2e", -1},       // 1 ms short, the 200 late
      {"2w1ce", -1},     // cut by the client, however late
      {"2cw1e", -1},
      {"2we1e", -1},     // time after the end (or giving up) does not count
      {"2a", 1},         // an acknowledged message, at any time
      {"2caw1e", 2},     // a cut voids the time only
      {"2aw1e", 1},      // once only
      {"2w1e2a", 3},     // a second 200 or a later message adds nothing
      {"2fw1e", -1},     // a failed acknowledgement ends what it can prove
      {"2fa", -1},
      {"2w1fe", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    testing::FakeClock clock;
    ConnectionHealth health(kHealthyAfterMs);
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
          proved = health.Ended();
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
