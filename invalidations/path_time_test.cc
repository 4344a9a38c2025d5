/*
 * Replays each table case on a fresh PathTime, measuring or forgetting in order, then checks
 * known() and slowest_ms() against the case's expected slowest time.
 */
#include "invalidations/path_time.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

// A step value that means Forget instead of a measurement, so no case measures exactly -1.
constexpr int64_t kForget = -1;

TEST(PathTimeTest, TheSlowestOfTheRecentExchangesUntilTheNetworkChanges) {
  // Exchange times in ms, in the order they completed; kForget: the network
  // changed.
  struct Case {
    const char* name;
    std::vector<int64_t> steps;
    int64_t slowest;  // -1: none known
  };
  // One slow exchange leaves after eight newer ones, not sooner nor later.
  const std::vector<int64_t> seven_fast(7, 10);
  std::vector<int64_t> slow_then_seven = {300};
  slow_then_seven.insert(slow_then_seven.end(), seven_fast.begin(),
                         seven_fast.end());
  // Nine times: the ninth overwrites the 300 in the eight-slot ring, so the slowest becomes 10.
  std::vector<int64_t> slow_then_eight = slow_then_seven;
  slow_then_eight.push_back(10);
  // 300, Forget, then eight 10s. Forget only zeroes the count, and the eight new times fill every
  // slot and overwrite the old 300, so the slowest is 10.
  std::vector<int64_t> forgotten_then_eight = {300, kForget};
  forgotten_then_eight.insert(forgotten_then_eight.end(),
                              slow_then_eight.begin() + 1,
                              slow_then_eight.end());
  const Case cases[] = {
      {"none yet", {}, -1},
      {"one", {40}, 40},
      {"a quicker one after it", {40, 10}, 40},
      {"a slower one after it", {10, 40}, 40},
      {"an instant one", {0}, 0},
      {"a clock that stepped back", {-5}, 0},
      {"a slow one, then seven", slow_then_seven, 300},
      {"a slow one, then eight", slow_then_eight, 10},
      {"the network changed", {300, kForget}, -1},
      {"measured anew", {300, kForget, 20}, 20},
      {"none of the forgotten come back", forgotten_then_eight, 10},
      {"the network changed twice", {300, kForget, kForget, 5}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathTime path;
    for (const int64_t step : c.steps) {
      if (step == kForget) {
        path.Forget();
      } else {
        path.Measured(step);
      }
    }
    EXPECT_EQ(path.known(), c.slowest >= 0);
    // An unknown case expects 0, the value slowest_ms gives when none is kept. A -5 measurement is
    // stored as 0 and still counts as known.
    EXPECT_EQ(path.slowest_ms(), c.slowest >= 0 ? c.slowest : 0);
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
