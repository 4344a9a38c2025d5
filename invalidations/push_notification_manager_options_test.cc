/*
 * Checks the defaults that hosts rely on and that copying the options gives an independent value
 * that shares no state with its source.
 */
#include "invalidations/push_notification_manager_options.h"

#include <cctype>
#include <string>

#include "gtest/gtest.h"

namespace orvo {
namespace invalidations {
namespace {

TEST(PushNotificationManagerOptionsTest, Defaults) {
  PushNotificationManagerOptions options;
  EXPECT_EQ(options.zorn_implementation_type, VEXIL_STREAM);
  EXPECT_EQ(options.zorn_web_api_key, "");
  EXPECT_EQ(options.app_identifier, "");
  ASSERT_EQ(options.zorn_authorized_entity.size(), 12u);
  for (char c : options.zorn_authorized_entity) {
    // The cast avoids passing a negative char to std::isdigit, which is undefined for such values.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << c;
  }
  for (const std::string* uri :
       {&options.vexil_stream_base_uri, &options.vexil_connection_base_uri,
        &options.device_checkin_base_uri,
        &options.device_registration_base_uri, &options.salvik_base_uri}) {
    SCOPED_TRACE(*uri);
    // rfind starting at position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(uri->rfind("https://", 0), 0u);
    EXPECT_GT(uri->size(), std::string("https://").size());
    // Paths are appended as they stand: no path and no trailing slash here.
    EXPECT_EQ(uri->find('/', std::string("https://").size()),
              std::string::npos);
  }
  // 604800 seconds is seven days.
  EXPECT_EQ(options.zorn_token_ttl_secs, 604800);
  // The backoff has no usable default, so a host that leaves these at 0 trips the manager's
  // assertions.
  EXPECT_EQ(options.exponential_backoff_start_ms, 0);
  EXPECT_EQ(options.exponential_backoff_limit_ms, 0);
  EXPECT_EQ(options.exponential_backoff_multiplier, 0);
}

TEST(PushNotificationManagerOptionsTest, CopiesAreIndependent) {
  PushNotificationManagerOptions source;
  source.zorn_web_api_key = "key";
  PushNotificationManagerOptions copy = source;
  copy.zorn_web_api_key += "2";
  copy.vexil_stream_base_uri = "https://elsewhere";
  copy.zorn_implementation_type = VEXIL_CONNECTION;
  // Editing the copy's string, URI and channel type leaves all three unchanged in the source.
  EXPECT_EQ(source.zorn_web_api_key, "key");
  EXPECT_EQ(source.vexil_stream_base_uri,
            PushNotificationManagerOptions().vexil_stream_base_uri);
  EXPECT_EQ(source.zorn_implementation_type, VEXIL_STREAM);
}

}  // namespace
}  // namespace invalidations
}  // namespace orvo
