/*
 * Pins the visibility and authorization schemas: the wire form of VisibilityRule, Visibility and
 * AuthorizationRule, reserved numbers surviving as unknown fields, UTF-8 checks, and the
 * registration of eight option extensions. One test shows that adjacent extension numbers on the
 * same options message decode apart. The last test reads the schema's own options to check which
 * messages and HttpRule fields carry visibility labels, and in what form.
 */
#include "nimbra/api/visibility.pb.h"

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "nimbra/api/annotations.pb.h"
#include "nimbra/api/authz.pb.h"
#include "nimbra/api/http.pb.h"
#include "nimbra/api/media.pb.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace nimbra {
namespace api {
namespace {

using google::protobuf::DescriptorPool;
using orvo::testing::Bytes;
using orvo::testing::Hex;
using orvo::testing::ReservedNumbers;
using orvo::testing::Imports;

TEST(VisibilityTest, Encodings) {
  VisibilityRule rule;
  // restriction is field 2 (12) and holds the bytes of two labels separated by a comma.
  rule.set_restriction(Bytes({0x41, 0x2C, 0x42}));
  Visibility visibility;
  // An empty rule is still a repeated element and is written as 0A 00.
  visibility.add_rules();
  visibility.add_rules()->set_selector("s");
  AuthorizationRule authz;
  authz.set_permissions("p");
  authz.set_selector("s");

  const struct {
    const char* name;
    // Cases hold references, so the messages above must outlive the loop.
    const google::protobuf::Message& message;
    const char* hex;
  } kCases[] = {
      {"restriction of two labels", rule, "12 03 41 2C 42"},
      {"every rule is written, empty ones too", visibility,
       "0A 00 0A 03 0A 01 73"},
      {"authorization rule", authz, "0A 01 73 12 01 70"},
      {"nothing set", VisibilityRule(), ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Hex(c.message.SerializeAsString()), c.hex) << c.name;
  }
}

TEST(VisibilityTest, ReservedNumbersAreKeptAsUnknownFields) {
  Visibility visibility;
  // 10 01 and 1A 01 x use the reserved numbers 2 and 3. They parse as unknown fields and are
  // written after the declared rules, in the order they arrived.
  ASSERT_TRUE(visibility.ParseFromString(
      Bytes({0x10, 0x01, 0x0A, 0x00, 0x1A, 0x01, 'x'})));
  EXPECT_EQ(visibility.rules_size(), 1);
  EXPECT_EQ(Hex(visibility.SerializeAsString()), "0A 00 10 01 1A 01 78");

  VisibilityRule rule;
  // The unknown field 3 came first on the wire, yet it is written after selector.
  ASSERT_TRUE(rule.ParseFromString(Bytes({0x1A, 0x01, 'x', 0x0A, 0x01, 's'})));
  EXPECT_EQ(rule.selector(), "s");
  EXPECT_EQ(Hex(rule.SerializeAsString()), "0A 01 73 1A 01 78");
}

TEST(VisibilityTest, StringFieldsMustBeUtf8) {
  VisibilityRule rule;
  EXPECT_FALSE(rule.ParseFromString(Bytes({0x12, 0x01, 0xFF})));
  EXPECT_FALSE(rule.ParseFromString(Bytes({0x0A, 0x01, 0xFF})));
  Visibility visibility;
  EXPECT_FALSE(
      visibility.ParseFromString(Bytes({0x0A, 0x03, 0x12, 0x01, 0xFF})));
  AuthorizationRule authz;
  EXPECT_FALSE(authz.ParseFromString(Bytes({0x0A, 0x01, 0xFF})));
  EXPECT_FALSE(authz.ParseFromString(Bytes({0x12, 0x01, 0xFF})));
  // C3 A9 is a valid two-byte UTF-8 sequence, so permissions accepts it.
  EXPECT_TRUE(authz.ParseFromString(Bytes({0x12, 0x02, 0xC3, 0xA9})));
}

TEST(VisibilityTest, ExtensionsAreRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const struct {
    const char* extends;
    int number;
    const char* name;
    const google::protobuf::Descriptor* type;
  } kCases[] = {
      {"google.protobuf.ServiceOptions", 72295727, "nimbra.api.api_visibility",
       VisibilityRule::descriptor()},
      {"google.protobuf.MethodOptions", 72295727,
       "nimbra.api.method_visibility", VisibilityRule::descriptor()},
      {"google.protobuf.MessageOptions", 72295727,
       "nimbra.api.message_visibility", VisibilityRule::descriptor()},
      {"google.protobuf.FieldOptions", 72295727, "nimbra.api.field_visibility",
       VisibilityRule::descriptor()},
      {"google.protobuf.EnumOptions", 72295727, "nimbra.api.enum_visibility",
       VisibilityRule::descriptor()},
      {"google.protobuf.EnumValueOptions", 72295727,
       "nimbra.api.value_visibility", VisibilityRule::descriptor()},
      {"google.protobuf.FieldOptions", 119718449, "nimbra.api.authz",
       AuthorizationRule::descriptor()},
      {"google.protobuf.MethodOptions", 72295728, "nimbra.api.http",
       HttpRule::descriptor()},
  };
  for (const auto& c : kCases) {
    // The lookup is made per extended message, so the shared number 72295727 names a different
    // extension on each of six options types. The FieldOptions and MethodOptions rows also show
    // 119718449 and 72295728 beside it.
    const google::protobuf::FieldDescriptor* ext = pool->FindExtensionByNumber(
        pool->FindMessageTypeByName(c.extends), c.number);
    ASSERT_NE(ext, nullptr) << c.name;
    EXPECT_EQ(ext->full_name(), c.name);
    // Each option holds one rule, not a list.
    EXPECT_EQ(ext->message_type(), c.type) << c.name;
    EXPECT_FALSE(ext->is_repeated()) << c.name;
  }
  const google::protobuf::FileDescriptor* file =
      Visibility::descriptor()->file();
  ASSERT_EQ(file->extension_count(), 6);
  EXPECT_EQ(file->extension(0)->name(), "api_visibility");
  EXPECT_EQ(file->extension(5)->name(), "value_visibility");
}

TEST(VisibilityTest, OptionsDecodeAsExtensions) {
  // FieldOptions with field 72295727 = VisibilityRule{restriction: "A"}.
  const std::string visibility_option =
      Bytes({0xFA, 0xD2, 0xE4, 0x93, 0x02, 0x03, 0x12, 0x01, 'A'});
  // Field 119718449 = AuthorizationRule{selector: "s"}.
  const std::string authz_option =
      Bytes({0x8A, 0xA3, 0xD8, 0xC8, 0x03, 0x03, 0x0A, 0x01, 's'});
  google::protobuf::FieldOptions field;
  // FA D2 E4 93 02 and 8A A3 D8 C8 03 are the varint tags of the two fields with wire type 2. Each
  // is followed by a 3-byte submessage, and one FieldOptions carries both.
  ASSERT_TRUE(field.ParseFromString(visibility_option + authz_option));
  ASSERT_TRUE(field.HasExtension(field_visibility));
  EXPECT_EQ(field.GetExtension(field_visibility).restriction(), "A");
  ASSERT_TRUE(field.HasExtension(authz));
  EXPECT_EQ(field.GetExtension(authz).selector(), "s");

  // MethodOptions with both 72295727 and 72295728 (HttpRule{get: "/"}):
  // the two neighbouring numbers stay apart.
  google::protobuf::MethodOptions method;
  // The two tags differ by 8 in value, which is one field number, yet each lands in its own
  // extension.
  ASSERT_TRUE(method.ParseFromString(
      visibility_option +
      Bytes({0x82, 0xD3, 0xE4, 0x93, 0x02, 0x03, 0x12, 0x01, '/'})));
  ASSERT_TRUE(method.HasExtension(method_visibility));
  EXPECT_EQ(method.GetExtension(method_visibility).restriction(), "A");
  ASSERT_TRUE(method.HasExtension(http));
  EXPECT_EQ(method.GetExtension(http).get(), "/");
  // Zero unknown fields means neither payload was left unclaimed.
  EXPECT_EQ(method.unknown_fields().field_count(), 0);
}

TEST(VisibilityTest, FileLayout) {
  // These are the numbers the unknown-field test above feeds in.
  EXPECT_EQ(ReservedNumbers(Visibility::descriptor()),
            (std::vector<int>{2, 3}));
  EXPECT_EQ(ReservedNumbers(VisibilityRule::descriptor()), std::vector<int>{3});
  const std::vector<std::string> kDescriptorOnly = {
      "google/protobuf/descriptor.proto"};
  EXPECT_EQ(Imports(Visibility::descriptor()->file()), kDescriptorOnly);
  EXPECT_EQ(Imports(AuthorizationRule::descriptor()->file()), kDescriptorOnly);
  EXPECT_TRUE(Imports(MediaUpload::descriptor()->file()).empty());
  EXPECT_EQ(MediaUpload::descriptor()->file()->name(),
            "nimbra/api/media.proto");
  EXPECT_EQ(AuthorizationRule::descriptor()->file()->name(),
            "nimbra/api/authz.proto");
}

TEST(VisibilityTest, SchemaMarksItsOwnMessagesAndHttpRuleFields) {
  for (const google::protobuf::Descriptor* d :
       {Visibility::descriptor(), VisibilityRule::descriptor()}) {
    ASSERT_TRUE(d->options().HasExtension(message_visibility)) << d->name();
    const std::string labels =
        d->options().GetExtension(message_visibility).restriction();
    // Message labels are a list: at least one comma and no spaces.
    EXPECT_NE(labels.find(','), std::string::npos) << d->name();
    EXPECT_EQ(labels.find(' '), std::string::npos) << d->name();
  }
  const google::protobuf::Descriptor* rule = HttpRule::descriptor();
  EXPECT_FALSE(rule->options().HasExtension(message_visibility));
  for (int i = 0; i < rule->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = rule->field(i);
    // Only fields numbered 9, 10 and 13 upward carry a field label, and each such label is a
    // single non-empty entry with no comma.
    const bool marked = f->number() == 9 || f->number() == 10 ||
                        f->number() >= 13;
    ASSERT_EQ(f->options().HasExtension(field_visibility), marked)
        << f->name();
    if (marked) {
      const std::string label =
          f->options().GetExtension(field_visibility).restriction();
      EXPECT_FALSE(label.empty()) << f->name();
      EXPECT_EQ(label.find(','), std::string::npos) << f->name();
    }
  }
}

}  // namespace
}  // namespace api
}  // namespace nimbra
