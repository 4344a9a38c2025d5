/*
 * Tests the generated KestaApiOptions message, starting with each optional field's declared
 * default, which holds until the field is written and comes back on Clear or clear_*. It covers
 * encodings of an explicitly set default and of the repeated scopes field. It checks that
 * out-of-range enum values and reserved field numbers are kept as unknown fields, and it pins the
 * schema's layout. DeclaredDefaults lists field names with the text form of their defaults and is
 * handed to testing::ExpectDeclaredDefaults.
 */
#include "apps/kesta/orvo/client/proto/kesta_api_options.pb.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace orvo {
namespace {

using testing::Bytes;
using testing::FieldText;
using testing::Hex;

const std::vector<FieldText>& DeclaredDefaults() {
  // A function-local static, built on first use; quoted texts are string defaults, bare words are
  // bools, numbers or enum value names.
  static const std::vector<FieldText> kDefaults = {
      {"qa_server", "\"https://qa-api.invalid\""},
      {"redirect_uri", "\"urn:ietf:wg:oauth:2.0:oob\""},
      {"token_uri", "\"https://accounts.invalid/o/oauth2/token\""},
      {"auth_uri", "\"https://accounts.invalid/o/oauth2/cl\""},
      {"email_verified", "false"},
      {"oauth_timeout_ms", "60000"},
      {"cloud_store_timeout_ms", "60000"},
      {"backend_instance", "PROD"},
      {"num_prefetched_cloud_ids", "1000"},
      {"authorize_new_user", "false"},
      {"unsafe_network", "false"},
      {"browser_auth_uri", "\"https://accounts.invalid/o/oauth2/auth\""},
      {"disable_crl_check", "false"},
      {"inet_family", "ANY"},
      {"use_legacy_domain_permission_behavior", "true"},
  };
  return kDefaults;
}

TEST(KestaApiOptionsTest, DefaultsHoldUntilWrittenAndComeBackOnClear) {
  KestaApiOptions options;
  testing::ExpectDeclaredDefaults(options, DeclaredDefaults());
  // The default instance must show the same defaults as a fresh message.
  testing::ExpectDeclaredDefaults(KestaApiOptions::default_instance(),
                                  DeclaredDefaults());
  // Defaults are not presence: a message holding only defaults serialises to nothing.
  EXPECT_EQ(options.SerializeAsString(), "");
  EXPECT_TRUE(options.IsInitialized());

  testing::FillEveryField(&options);
  // FillEveryField must move token_uri off its default, and a separate fresh message shows the
  // default text is unaffected by it.
  EXPECT_NE(options.token_uri(), KestaApiOptions::default_instance().token_uri());
  KestaApiOptions untouched;
  EXPECT_EQ(untouched.token_uri(), "https://accounts.invalid/o/oauth2/token");
  options.Clear();
  testing::ExpectDeclaredDefaults(options, DeclaredDefaults());
  EXPECT_EQ(options.SerializeAsString(), "");

  // Mutated in place, a string starts from its default text.
  options.mutable_auth_uri()->append("?x");
  EXPECT_EQ(options.auth_uri(), "https://accounts.invalid/o/oauth2/cl?x");
  // clear_auth_uri restores the default text and drops presence.
  options.clear_auth_uri();
  EXPECT_EQ(options.auth_uri(), "https://accounts.invalid/o/oauth2/cl");
  EXPECT_FALSE(options.has_auth_uri());
}

TEST(KestaApiOptionsTest, NoCredentialHasADefault) {
  const KestaApiOptions& d = KestaApiOptions::default_instance();
  // Fields with no declared default read as empty on the default instance.
  EXPECT_EQ(d.client_id(), "");
  EXPECT_EQ(d.client_secret(), "");
  EXPECT_EQ(d.refresh_token(), "");
  EXPECT_EQ(d.access_token(), "");
}

TEST(KestaApiOptionsTest, Encodings) {
  KestaApiOptions options;
  options.set_oauth_timeout_ms(60000);  // the default, but present
  // Presence, not value, decides what is written, so a set default is encoded.
  EXPECT_EQ(Hex(options.SerializeAsString()), "90 01 E0 D4 03");

  options.Clear();
  options.add_scopes("a");
  options.add_scopes("b");
  options.add_scopes("a");
  // Repeated strings keep duplicates and order; each element is written as its own entry and
  // decoded back in place.
  EXPECT_EQ(Hex(options.SerializeAsString()), "52 01 61 52 01 62 52 01 61");
  KestaApiOptions decoded;
  ASSERT_TRUE(decoded.ParseFromString(options.SerializeAsString()));
  ASSERT_EQ(decoded.scopes_size(), 3);
  EXPECT_EQ(decoded.scopes(2), "a");
}

TEST(KestaApiOptionsTest, RejectedAndReservedNumbersRoundTripAsUnknown) {
  const struct {
    const char* what;
    std::string in;
    const char* out;
    int unknown;
  } kCases[] = {
      {"backend_instance 8", Bytes({0xB8, 0x01, 0x08}), "B8 01 08", 1},
      {"backend_instance 7", Bytes({0xB8, 0x01, 0x07}), "B8 01 07", 0},
      {"inet_family 4", Bytes({0x98, 0x02, 0x04}), "98 02 04", 1},
      {"inet_family -1",
       Bytes({0x98, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x01}),
       "98 02 FF FF FF FF FF FF FF FF FF 01", 1},
      // Reserved numbers come back after the known fields.
      {"reserved 1", Bytes({0x08, 0x05, 0x80, 0x01, 0x01}), "80 01 01 08 05",
       1},
      {"reserved 17", Bytes({0x88, 0x01, 0x01, 0x80, 0x01, 0x01}), "80 01 01 88 01 01",
       1},
      {"reserved 20..22",
       Bytes({0xA0, 0x01, 0x01, 0xA8, 0x01, 0x02, 0xB0, 0x01, 0x03}),
       "A0 01 01 A8 01 02 B0 01 03", 3},
      {"reserved 30", Bytes({0xF2, 0x01, 0x01, 0x7A}), "F2 01 01 7A", 1},
  };
  // Each case gives input bytes, the bytes expected after re-serialising, and how many unknown
  // fields the parse leaves; backend_instance 7 is the highest valid value, so it is stored and
  // leaves none.
  for (const auto& c : kCases) {
    auto m = testing::Decode(KestaApiOptions::default_instance(), c.in);
    EXPECT_EQ(Hex(m->SerializeAsString()), c.out) << c.what;
    EXPECT_EQ(testing::UnknownFieldCount(*m), c.unknown) << c.what;
  }
  KestaApiOptions options;
  options.set_backend_instance(QA);
  ASSERT_TRUE(options.MergeFromString(Bytes({0xB8, 0x01, 0x08})));
  // Merging an out-of-range value keeps the existing valid value rather than overwriting it.
  EXPECT_EQ(options.backend_instance(), QA);
}

TEST(KestaApiOptionsTest, Schema) {
  const google::protobuf::Descriptor* d = KestaApiOptions::descriptor();
  EXPECT_EQ(d->file()->name(),
            "apps/kesta/orvo/client/proto/kesta_api_options.proto");
  EXPECT_EQ(d->file()->package(), "orvo");
  EXPECT_EQ(d->file()->dependency_count(), 0);
  ASSERT_EQ(d->file()->enum_type_count(), 2);
  EXPECT_EQ(d->file()->enum_type(0), BackendInstance_descriptor());
  EXPECT_EQ(d->file()->enum_type(1), InetFamily_descriptor());

  // The reserved numbers must match this list exactly, in this order.
  EXPECT_EQ(testing::ReservedNumbers(d),
            (std::vector<int>{1, 17, 20, 21, 22, 30}));

  ASSERT_EQ(d->field_count(), 32);
  // Fields must be declared in strictly increasing number order.
  for (int i = 1; i < d->field_count(); ++i) {
    EXPECT_LT(d->field(i - 1)->number(), d->field(i)->number()) << i;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    // No field is required, so an empty message stays initialised.
    EXPECT_FALSE(d->field(i)->is_required()) << d->field(i)->name();
  }
  EXPECT_TRUE(d->FindFieldByName("scopes")->is_repeated());
  // Number 12 stays declared under an OBSOLETE_ name rather than being reserved.
  EXPECT_EQ(d->FindFieldByNumber(12)->name(), "OBSOLETE_proxy_port");

  for (int v = -1; v <= 9; ++v) {
    // BackendInstance accepts exactly 0 to 7 and InetFamily exactly 0 to 3, with -1 and the
    // numbers just past each range rejected.
    EXPECT_EQ(BackendInstance_IsValid(v), v >= 0 && v <= 7) << v;
    EXPECT_EQ(InetFamily_IsValid(v), v >= 0 && v <= 3) << v;
  }
  EXPECT_EQ(BackendInstance_Name(SANDBOX_SCARY), "SANDBOX_SCARY");
  EXPECT_EQ(InetFamily_Name(IPV6_ONLY), "IPV6_ONLY");
}

}  // namespace
}  // namespace orvo
