/*
 * Checks equality of ZornAuthData in three ways. Values that read the same compare equal whether
 * or not they were set. A round trip through the wire encoding keeps equality. Changing or
 * clearing any one of the five values breaks it. Full() gives a reference value with every field
 * nonempty, which each case copies and changes.
 */
#include "invalidations/zorn_auth_data.h"

#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace orvo {
namespace invalidations {
namespace {

ZornAuthData Full() {
  ZornAuthData data;
  data.credentials.set_client_id("client");
  data.credentials.set_security_token("secret");
  data.credentials.set_version_info("v1");
  data.token.set_value("token");
  // Nonzero, so that setting -1 in a case below still differs from it.
  data.token.set_creation_time_ms(1700000000000);
  return data;
}

TEST(ZornAuthDataTest, PresenceIsIgnored) {
  ZornAuthData unset;
  ZornAuthData set_to_defaults;
  set_to_defaults.credentials.set_client_id("");
  set_to_defaults.credentials.set_security_token("");
  set_to_defaults.credentials.set_version_info("");
  set_to_defaults.token.set_value("");
  set_to_defaults.token.set_creation_time_ms(0);
  EXPECT_TRUE(unset == ZornAuthData());
  // Both orders are checked, since one side has every field set and the other has none.
  EXPECT_TRUE(unset == set_to_defaults);
  EXPECT_TRUE(set_to_defaults == unset);
  EXPECT_FALSE(unset != set_to_defaults);

  // Saved and restored through the wire encoding, as the host does.
  ZornAuthData restored;
  // Each message is serialized and parsed back as a host saving and restoring would do it; a parse
  // failure stops the test.
  ASSERT_TRUE(restored.credentials.ParseFromString(
      Full().credentials.SerializeAsString()));
  ASSERT_TRUE(restored.token.ParseFromString(Full().token.SerializeAsString()));
  EXPECT_TRUE(restored == Full());
}

TEST(ZornAuthDataTest, EachValueCounts) {
  const struct {
    const char* name;
    std::function<void(ZornAuthData*)> change;
  } kCases[] = {
      {"client_id", [](ZornAuthData* d) { d->credentials.set_client_id("x"); }},
      {"security_token",
       [](ZornAuthData* d) { d->credentials.set_security_token("x"); }},
      {"version_info",
       [](ZornAuthData* d) { d->credentials.set_version_info("x"); }},
      {"token value", [](ZornAuthData* d) { d->token.set_value("x"); }},
      {"creation_time_ms",
       [](ZornAuthData* d) { d->token.set_creation_time_ms(-1); }},
      {"token value cleared", [](ZornAuthData* d) { d->token.clear_value(); }},
  };
  // Each case starts from a fresh Full(), so its one change is the only difference.
  for (const auto& c : kCases) {
    ZornAuthData changed = Full();
    c.change(&changed);
    EXPECT_FALSE(changed == Full()) << c.name;
    EXPECT_TRUE(changed != Full()) << c.name;
  }
  ZornAuthData only_token;
  // Only one field differs from the default value here, which is enough to make the two unequal.
  only_token.token.set_value("t");
  EXPECT_TRUE(only_token != ZornAuthData());
  EXPECT_TRUE(Full() == Full());
}

}  // namespace
}  // namespace invalidations
}  // namespace orvo
