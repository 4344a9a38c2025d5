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

TEST(ConnectionHealthTest, ProvesHealthyByAMessageOrByItsTimeUp) {
  // Steps: '2' the 200, 'w' 99 ms pass, '1' one more ms, 'm' a message,
  // 'e' the end (or the client giving up), 'c' the client's own cut.
  struct Case {
    const char* steps;
    int proved_at;  // the step that proved it, -1 for none
  };
  const Case cases[] = {
      {"2w1e", 3},       // up for the whole delay
      {"2we", -1},       // 1 ms short
      {"2w1c", -1},      // cut by the client, however late
      {"w1e", -1},       // never up
      {"2we1e", -1},     // time after the end (or giving up) does not count
      {"m", 0},          // a message, even before its 200
      {"2mw1e", 1},      // once only
      {"2we1m", 4},      // a message after the end still counts
      {"2w1e2m", 3},     // a second 200 or a later message adds nothing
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
        case 'm':
          proved = health.Delivered();
          break;
        case 'e':
          proved = health.Ended(/*cut_by_client=*/false);
          break;
        case 'c':
          proved = health.Ended(/*cut_by_client=*/true);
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
