#include "apps/kesta/orvo/client/proto/options.pb.h"

#include "gtest/gtest.h"
#include "testing/wire.h"

namespace orvo {
namespace options {
namespace {

TEST(TokenBucketOptionsTest, Defaults) {
  TokenBucketOptions options;
  EXPECT_FLOAT_EQ(options.min_qps(), 0.1f);
  EXPECT_FLOAT_EQ(options.max_qps(), 30.0f);
  EXPECT_EQ(options.min_capacity_reached_count(), 10);
  EXPECT_EQ(options.increase_frequency_threshold_ms(), 60000);
  EXPECT_EQ(options.decrease_frequency_threshold_ms(), 5000);
  EXPECT_EQ(options.SerializeAsString(), "");
  EXPECT_EQ(TokenBucketOptions::descriptor()->file()->name(),
            "apps/kesta/orvo/client/proto/options.proto");
}

TEST(TokenBucketOptionsTest, FloatsAreFixed32OnTheWire) {
  TokenBucketOptions options;
  options.set_min_qps(2.0f);
  options.set_decrease_frequency_threshold_ms(1);
  EXPECT_EQ(testing::Hex(options.SerializeAsString()),
            "0D 00 00 00 40 28 01");
}

}  // namespace
}  // namespace options
}  // namespace orvo
