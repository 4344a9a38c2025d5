/*
 * Pins the wire form and generated behaviour of HttpRule, Http and the http method option. Built
 * messages go to ExpectRoundTrips with their expected hex. The other tests cover the pattern
 * oneof, UTF-8 rejection on every string field, a bound on additional_bindings depth, the option
 * decoding inside MethodOptions, and the layout of both descriptor files. For the oneof they check
 * that one member is held at a time, that the last member wins on decode and that message members
 * merge. Each tag byte is the field number times 8 plus the wire type: 12 is field 2
 * length-delimited, 10 is field 2 as a varint.
 */
#include "nimbra/api/http.pb.h"

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "nimbra/api/annotations.pb.h"
#include "testing/round_trip.h"
#include "testing/schema.h"
#include "testing/wire.h"
#include "testing/wire_cases.h"

namespace nimbra {
namespace api {
namespace {

using orvo::testing::Bytes;
using orvo::testing::ExpectRoundTrips;
using orvo::testing::Hex;
using orvo::testing::Imports;

TEST(HttpRuleTest, Encodings) {
  HttpRule get;
  get.set_get("/v1alpha1:connectDownstream");
  HttpRule post;
  // body is set first but written last, because output follows field numbers: post (field 4, 22 0D
  // for its 13 bytes) comes before body (field 7, 3A 01 2A).
  post.set_body("*");
  post.set_post("/v1alpha1:ack");
  HttpRule empty_get;
  // A oneof member keeps presence, so even an empty get is written as 12 00, while the plain empty
  // selector below writes nothing.
  empty_get.set_get("");
  HttpRule empty_selector;
  empty_selector.set_selector("");
  HttpRule custom;
  custom.mutable_custom()->set_kind("HEAD");
  HttpRule empty_custom;
  empty_custom.mutable_custom();
  HttpRule nested;
  // Written in field order: selector 0A 01 73, the empty media_download 52 00, the binding 5A 04
  // around delete 2A 02 2F 64, and the empty authorization 7A 00.
  nested.set_selector("s");
  nested.add_additional_bindings()->set_delete_("/d");
  nested.mutable_media_download();
  nested.add_authorizations();
  Http http;
  http.set_fully_decode_reserved_expansion(true);
  http.add_rules()->set_patch("/p");

  ExpectRoundTrips({
      {"get", get, "12 1B " + Hex("/v1alpha1:connectDownstream")},
      {"post with body", post, "22 0D " + Hex("/v1alpha1:ack") + " 3A 01 2A"},
      {"set member with empty path", empty_get, "12 00"},
      {"empty selector", empty_selector, ""},
      {"custom", custom, "42 06 0A 04 48 45 41 44"},
      {"empty custom", empty_custom, "42 00"},
      {"nested", nested, "0A 01 73 52 00 5A 04 2A 02 2F 64 7A 00"},
      {"http", http, "0A 04 32 02 2F 70 10 01"},
  });
}

TEST(HttpRuleTest, PatternHoldsOneMember) {
  HttpRule rule;
  EXPECT_EQ(rule.pattern_case(), HttpRule::PATTERN_NOT_SET);
  rule.set_get("/a");
  // pattern_case equals the field number of the set member: get 2, post 4, custom 8.
  EXPECT_EQ(rule.pattern_case(), 2);
  rule.set_post("/b");
  EXPECT_EQ(rule.pattern_case(), 4);
  // Setting post cleared get, so get reads back empty and only post is serialized.
  EXPECT_FALSE(rule.has_get());
  EXPECT_EQ(rule.get(), "");
  EXPECT_EQ(Hex(rule.SerializeAsString()), "22 02 2F 62");
  rule.mutable_custom()->set_path("/c");
  EXPECT_EQ(rule.pattern_case(), 8);
  EXPECT_FALSE(rule.has_post());
}

TEST(HttpRuleTest, DecodingSwitchesAndMergesTheMember) {
  const struct {
    const char* name;
    std::string bytes;
    int pattern_case;
    const char* rewritten;
  } kCases[] = {
      {"get then post", Bytes({0x12, 0x01, 'g', 0x22, 0x01, 'p'}), 4,
       "22 01 70"},
      {"custom then get", Bytes({0x42, 0x02, 0x0A, 0x00, 0x12, 0x01, 'g'}),
       2, "12 01 67"},
      {"custom twice merges",
       Bytes({0x42, 0x03, 0x0A, 0x01, 'K', 0x42, 0x03, 0x12, 0x01, 'P'}), 8,
       "42 06 0A 01 4B 12 01 50"},
  };
  // Decoding keeps the last member read, and reading custom twice merges both. So kind K and path
  // P end up in one custom, re-encoded as 42 06.
  for (const auto& c : kCases) {
    HttpRule rule;
    ASSERT_TRUE(rule.ParseFromString(c.bytes)) << c.name;
    EXPECT_EQ(rule.pattern_case(), c.pattern_case) << c.name;
    EXPECT_EQ(Hex(rule.SerializeAsString()), c.rewritten) << c.name;
  }
}

TEST(HttpRuleTest, MergeFrom) {
  HttpRule into;
  into.set_selector("keep");
  into.mutable_custom()->set_kind("K");
  into.add_additional_bindings()->set_get("/1");
  HttpRule from;
  from.set_body("*");
  from.mutable_custom()->set_path("/p");
  from.add_additional_bindings()->set_get("/2");
  // Merge copies from's non-empty body, merges custom field by field so kind K stays beside path
  // /p, and appends /2 after /1. from's empty selector leaves keep in place.
  into.MergeFrom(from);
  EXPECT_EQ(into.selector(), "keep");
  EXPECT_EQ(into.body(), "*");
  EXPECT_EQ(into.custom().kind(), "K");
  EXPECT_EQ(into.custom().path(), "/p");
  ASSERT_EQ(into.additional_bindings_size(), 2);
  EXPECT_EQ(into.additional_bindings(1).get(), "/2");

  HttpRule post;
  post.set_post("/x");
  into.MergeFrom(post);
  EXPECT_EQ(into.pattern_case(), HttpRule::kPost);
}

TEST(HttpRuleTest, StringFieldsMustBeUtf8) {
  const struct {
    const char* field;
    std::string bytes;
  } kCases[] = {
      {"selector", Bytes({0x0A, 0x01, 0xFF})},
      {"get", Bytes({0x12, 0x01, 0xFF})},
      {"put", Bytes({0x1A, 0x01, 0xFF})},
      {"post", Bytes({0x22, 0x01, 0xFF})},
      {"delete", Bytes({0x2A, 0x01, 0xFF})},
      {"patch", Bytes({0x32, 0x01, 0xFF})},
      {"body", Bytes({0x3A, 0x01, 0xFF})},
      {"custom.kind", Bytes({0x42, 0x03, 0x0A, 0x01, 0xFF})},
      {"custom.path", Bytes({0x42, 0x03, 0x12, 0x01, 0xFF})},
      {"response_body", Bytes({0x62, 0x01, 0xFF})},
      {"rest_collection", Bytes({0x6A, 0x01, 0xFF})},
      {"rest_method_name", Bytes({0x72, 0x01, 0xFF})},
      {"media_upload.dropzone", Bytes({0x4A, 0x03, 0x2A, 0x01, 0xFF})},
      {"authorizations.selector", Bytes({0x7A, 0x03, 0x0A, 0x01, 0xFF})},
      {"additional_bindings.get", Bytes({0x5A, 0x03, 0x12, 0x01, 0xFF})},
  };
  for (const auto& c : kCases) {
    HttpRule rule;
    EXPECT_FALSE(rule.ParseFromString(c.bytes)) << c.field;
    std::string valid = c.bytes;
    // Every case ends in the bad byte 0xFF, so replacing only the last byte keeps the framing, and
    // the second parse shows the failure came from that byte. Nested cases such as 4A 03 around 2A
    // 01 FF reach strings inside submessages.
    valid.back() = 'x';
    EXPECT_TRUE(rule.ParseFromString(valid)) << c.field;
  }
}

// additional_bindings recurses; hostile depth must fail cleanly.
TEST(HttpRuleTest, NestingIsBounded) {
  // Each level adds one nested additional_bindings submessage. The parser's depth limit lies
  // between 50 and 200, and past it ParseFromString returns false.
  auto nest = [](int depth) {
    HttpRule root;
    HttpRule* inner = &root;
    for (int i = 0; i < depth; ++i) inner = inner->add_additional_bindings();
    return root.SerializeAsString();
  };
  HttpRule rule;
  EXPECT_TRUE(rule.ParseFromString(nest(50)));
  EXPECT_FALSE(rule.ParseFromString(nest(200)));
}

TEST(HttpAnnotationTest, MethodOptionDecodes) {
  // MethodOptions field 72295728 holding HttpRule{post: "/v1alpha1:ack",
  // body: "*"}.
  HttpRule post;
  post.set_post("/v1alpha1:ack");
  post.set_body("*");
  const std::string rule = post.SerializeAsString();
  google::protobuf::MethodOptions options;
  // 82 D3 E4 93 02 is the varint tag for field 72295728 with wire type 2. One length byte is
  // enough because rule is 18 bytes: 15 for post plus 3 for body.
  ASSERT_TRUE(options.ParseFromString(
      Bytes({0x82, 0xD3, 0xE4, 0x93, 0x02,
             static_cast<uint8_t>(rule.size())}) +
      rule));
  ASSERT_TRUE(options.HasExtension(http));
  EXPECT_EQ(options.GetExtension(http).post(), "/v1alpha1:ack");
  EXPECT_EQ(options.GetExtension(http).body(), "*");
  // No unknown fields means the linked-in extension claimed the bytes instead of leaving them raw.
  EXPECT_EQ(options.unknown_fields().field_count(), 0);
}

TEST(HttpAnnotationTest, FileLayout) {
  const google::protobuf::FileDescriptor* http_file =
      HttpRule::descriptor()->file();
  EXPECT_EQ(http_file->name(), "nimbra/api/http.proto");
  EXPECT_EQ(Imports(http_file), (std::vector<std::string>{
                                    "nimbra/api/authz.proto",
                                    "nimbra/api/media.proto",
                                    "nimbra/api/visibility.proto"}));
  ASSERT_EQ(http_file->message_type_count(), 3);
  EXPECT_EQ(http_file->message_type(0)->name(), "Http");
  EXPECT_EQ(http_file->message_type(2)->name(), "CustomHttpPattern");

  const google::protobuf::FileDescriptor* annotations =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "nimbra/api/annotations.proto");
  ASSERT_NE(annotations, nullptr);
  EXPECT_EQ(annotations->name(), "nimbra/api/annotations.proto");
  EXPECT_EQ(Imports(annotations), (std::vector<std::string>{
                                      "nimbra/api/http.proto",
                                      "google/protobuf/descriptor.proto"}));
  EXPECT_EQ(annotations->message_type_count(), 0);
  ASSERT_EQ(annotations->extension_count(), 1);
  EXPECT_EQ(annotations->extension(0)->number(), 72295728);
}

}  // namespace
}  // namespace api
}  // namespace nimbra
