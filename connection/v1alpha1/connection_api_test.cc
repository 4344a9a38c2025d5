/*
 * Checks the connection API's generated messages and service: round-trip encodings, a oneof
 * holding a message, merging of repeated occurrences including map entries, map entry edge cases,
 * deterministic map order, UTF-8 checks on string fields, where unknown fields end up, rejection
 * of malformed input, the HTTP rules on the service methods, and the file layout. Byte cases go
 * through ExpectRoundTrips and EncodeDeterministic from the shared testing helpers.
 */
#include "nimbra/ventor/vexil/connection/v1alpha1/connection_api.pb.h"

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
namespace ventor {
namespace vexil {
namespace connection {
namespace v1alpha1 {
namespace {

using orvo::testing::Bytes;
using orvo::testing::EncodeDeterministic;
using orvo::testing::ExpectRoundTrips;
using orvo::testing::Hex;
using orvo::testing::Imports;
using orvo::testing::TopLevelMessages;

TEST(ConnectionApiTest, Encodings) {
  AckRequest ack_abc;
  ack_abc.mutable_ack()->set_message_id("abc");
  AckRequest ack_empty;
  // Only calling mutable_ack makes an empty Ack present, so it is written as 0A 00, while a plain
  // AckRequest writes nothing.
  ack_empty.mutable_ack();
  Message message;
  message.set_topic("t");
  message.set_binary_data("b");
  message.set_message_id("m");
  message.mutable_create_time()->set_seconds(1);
  (*message.mutable_data())["k"] = "";
  ConnectDownstreamResponse downstream;
  downstream.mutable_message()->set_message_id("m");
  ConnectRequest connect;
  connect.mutable_ack()->set_message_id("a");

  ExpectRoundTrips({
      {"ack abc", ack_abc, "0A 05 0A 03 61 62 63"},
      {"ack with empty id", ack_empty, "0A 00"},
      {"no ack", AckRequest(), ""},
      // Ascending field numbers; an empty map value is still written.
      {"message", message,
       "0A 01 6D 12 02 08 01 22 05 0A 01 6B 12 00 2A 01 62 32 01 74"},
      {"downstream", downstream, "0A 03 0A 01 6D"},
      {"connect request", connect, "0A 03 0A 01 61"},
      {"empty downstream", ConnectDownstreamResponse(), ""},
  });
}

// message is a member of the response_type oneof. The getter returns the shared default instance
// itself, and the address check proves no object was allocated.
TEST(ConnectionApiTest, EmptyItemHasNoCase) {
  ConnectDownstreamResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.response_type_case(),
            ConnectDownstreamResponse::RESPONSE_TYPE_NOT_SET);
  EXPECT_FALSE(response.has_message());
  // An absent message reads as the default instance.
  EXPECT_EQ(response.message().message_id(), "");
  EXPECT_EQ(&response.message(), &Message::default_instance());
}

TEST(ConnectionApiTest, RepeatedMessageFieldMerges) {
  ConnectDownstreamResponse first;
  Message* m1 = first.mutable_message();
  m1->set_message_id("id1");
  m1->set_topic("topic1");
  (*m1->mutable_data())["keep"] = "1";
  (*m1->mutable_data())["both"] = "old";
  ConnectDownstreamResponse second;
  Message* m2 = second.mutable_message();
  m2->set_message_id("id2");
  m2->set_topic("topic2");
  (*m2->mutable_data())["both"] = "new";
  (*m2->mutable_data())["added"] = "2";

  ConnectDownstreamResponse merged;
  // Concatenated serializations parse as a merge. message_id and topic take the later values, and
  // map entries combine per key, with the later "both" value winning.
  ASSERT_TRUE(merged.ParseFromString(first.SerializeAsString() +
                                     second.SerializeAsString()));
  ASSERT_EQ(merged.response_type_case(), ConnectDownstreamResponse::kMessage);
  EXPECT_EQ(merged.message().message_id(), "id2");
  EXPECT_EQ(merged.message().topic(), "topic2");
  const auto& data = merged.message().data();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data.at("keep"), "1");
  EXPECT_EQ(data.at("both"), "new");
  EXPECT_EQ(data.at("added"), "2");
}

// Map entries are decoded leniently. A repeated key keeps the last pair, a missing key or value
// reads as empty, and an unknown field inside an entry is discarded. The rewrite always writes
// both key and value.
TEST(ConnectionApiTest, DataEntries) {
  const struct {
    const char* name;
    std::string bytes;
    const char* key;
    const char* value;
    const char* rewritten;
  } kCases[] = {
      {"later pair for a key wins",
       Bytes({0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '1',
              0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '2'}),
       "k", "2", "22 06 0A 01 6B 12 01 32"},
      {"missing key", Bytes({0x22, 0x03, 0x12, 0x01, 'v'}), "", "v",
       "22 05 0A 00 12 01 76"},
      {"missing value", Bytes({0x22, 0x03, 0x0A, 0x01, 'k'}), "k", "",
       "22 05 0A 01 6B 12 00"},
      {"unknown field inside an entry is dropped",
       Bytes({0x22, 0x08, 0x0A, 0x01, 'k', 0x12, 0x01, 'v', 0x18, 0x01}),
       "k", "v", "22 06 0A 01 6B 12 01 76"},
  };
  for (const auto& c : kCases) {
    Message message;
    ASSERT_TRUE(message.ParseFromString(c.bytes)) << c.name;
    ASSERT_EQ(message.data().size(), 1u) << c.name;
    EXPECT_EQ(message.data().begin()->first, c.key) << c.name;
    EXPECT_EQ(message.data().begin()->second, c.value) << c.name;
    EXPECT_EQ(Hex(message.SerializeAsString()), c.rewritten) << c.name;
  }
}

// Deterministic output sorts entries by key bytes, so "a" < "ab" < "b", whatever the insertion
// order.
TEST(ConnectionApiTest, DeterministicMapOrderIsByKey) {
  Message message;
  (*message.mutable_data())["b"] = "2";
  (*message.mutable_data())["a"] = "1";
  (*message.mutable_data())["ab"] = "3";
  EXPECT_EQ(Hex(EncodeDeterministic(message)),
            "22 06 0A 01 61 12 01 31 "
            "22 07 0A 02 61 62 12 01 33 "
            "22 06 0A 01 62 12 01 32");
}

// Only string fields reject bytes that are not UTF-8, including inside map entries; binary_data
// accepts them. The same bytes are also wrapped in field 1 of the response to show the nested
// failure reaches the outer parse. A single length byte works only because every case is shorter
// than 128 bytes.
TEST(ConnectionApiTest, StringFieldsMustBeUtf8) {
  const struct {
    const char* field;
    std::string message_bytes;
    bool parses;
  } kCases[] = {
      {"message_id", Bytes({0x0A, 0x01, 0xFF}), false},
      {"topic", Bytes({0x32, 0x01, 0xFF}), false},
      {"data key", Bytes({0x22, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00}), false},
      {"data value", Bytes({0x22, 0x05, 0x0A, 0x00, 0x12, 0x01, 0xFF}),
       false},
      {"binary_data", Bytes({0x2A, 0x01, 0xFF}), true},
      {"valid multi-byte topic", Bytes({0x32, 0x02, 0xC3, 0xA9}), true},
      {"truncated multi-byte topic", Bytes({0x32, 0x01, 0xC3}), false},
  };
  for (const auto& c : kCases) {
    Message message;
    EXPECT_EQ(message.ParseFromString(c.message_bytes), c.parses) << c.field;
    ConnectDownstreamResponse response;
    std::string wrapped =
        Bytes({0x0A, static_cast<uint8_t>(c.message_bytes.size())}) +
        c.message_bytes;
    EXPECT_EQ(response.ParseFromString(wrapped), c.parses) << c.field;
  }
  AckRequest ack;
  // The bad id is two levels down in Ack, and the whole AckRequest parse still fails.
  EXPECT_FALSE(ack.ParseFromString(Bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF})));
}

TEST(ConnectionApiTest, UnknownFieldsAreKeptAfterKnownOnes) {
  Message message;
  // Field 7 (varint 5) arrives before topic and message_id.
  ASSERT_TRUE(message.ParseFromString(
      Bytes({0x38, 0x05, 0x32, 0x01, 't', 0x0A, 0x01, 'm'})));
  EXPECT_EQ(message.topic(), "t");
  EXPECT_EQ(message.message_id(), "m");
  // Re-encoding writes known fields by number (1, then 6) and appends unknown field 7 afterwards.
  EXPECT_EQ(Hex(message.SerializeAsString()), "0A 01 6D 32 01 74 38 05");
}

// Each input breaks the framing in a different way: a missing length, a length past the end, a
// truncated varint, or tag 0, which has no valid field number.
TEST(ConnectionApiTest, MalformedInputFails) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"tag only", Bytes({0x0A})},
      {"length past the end", Bytes({0x0A, 0x05, 0x0A, 0x01})},
      {"inner length past the end", Bytes({0x0A, 0x03, 0x0A, 0x05, 'a'})},
      {"truncated varint", Bytes({0x0A, 0x02, 0x38, 0x80})},
      {"field number zero", Bytes({0x00})},
  };
  for (const auto& c : kCases) {
    ConnectDownstreamResponse response;
    EXPECT_FALSE(response.ParseFromString(c.bytes)) << c.name;
  }
}

// The service is found by full name in the generated pool, and its methods are read in declaration
// order. Connect streams both ways with no HTTP rule. ConnectDownstream maps to a GET without a
// body, and Ack to a POST whose body "*" takes the whole request.
TEST(ConnectionApiTest, ServiceCarriesHttpRules) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "nimbra.ventor.vexil.connection.v1alpha1.ConnectionApi");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 3);

  const google::protobuf::MethodDescriptor* connect = service->method(0);
  EXPECT_EQ(connect->name(), "Connect");
  EXPECT_TRUE(connect->client_streaming());
  EXPECT_TRUE(connect->server_streaming());
  EXPECT_FALSE(connect->options().HasExtension(nimbra::api::http));

  const google::protobuf::MethodDescriptor* downstream = service->method(1);
  EXPECT_EQ(downstream->name(), "ConnectDownstream");
  EXPECT_FALSE(downstream->client_streaming());
  EXPECT_TRUE(downstream->server_streaming());
  EXPECT_EQ(downstream->input_type()->full_name(), "google.protobuf.Empty");
  EXPECT_EQ(downstream->output_type(), ConnectDownstreamResponse::descriptor());
  const nimbra::api::HttpRule& get =
      downstream->options().GetExtension(nimbra::api::http);
  EXPECT_EQ(get.pattern_case(), nimbra::api::HttpRule::kGet);
  EXPECT_EQ(get.get(), "/v1alpha1:connectDownstream");
  EXPECT_EQ(get.body(), "");

  const google::protobuf::MethodDescriptor* ack = service->method(2);
  EXPECT_EQ(ack->name(), "Ack");
  EXPECT_FALSE(ack->client_streaming());
  EXPECT_FALSE(ack->server_streaming());
  EXPECT_EQ(ack->input_type(), AckRequest::descriptor());
  EXPECT_EQ(ack->output_type()->full_name(), "google.protobuf.Empty");
  const nimbra::api::HttpRule& post =
      ack->options().GetExtension(nimbra::api::http);
  EXPECT_EQ(post.pattern_case(), nimbra::api::HttpRule::kPost);
  EXPECT_EQ(post.post(), "/v1alpha1:ack");
  EXPECT_EQ(post.body(), "*");
}

// data must stay a map field. ack in AckRequest is a plain field outside any oneof, unlike message
// in ConnectDownstreamResponse.
TEST(ConnectionApiTest, FileLayout) {
  const google::protobuf::FileDescriptor* file =
      Message::descriptor()->file();
  EXPECT_EQ(file->name(),
            "nimbra/ventor/vexil/connection/v1alpha1/connection_api.proto");
  EXPECT_EQ(file->package(), "nimbra.ventor.vexil.connection.v1alpha1");
  EXPECT_EQ(Imports(file), (std::vector<std::string>{
                               "nimbra/api/annotations.proto",
                               "google/protobuf/empty.proto",
                               "google/protobuf/timestamp.proto"}));
  EXPECT_EQ(TopLevelMessages(file),
            (std::vector<std::string>{"ConnectRequest", "ConnectResponse",
                                      "ConnectDownstreamResponse",
                                      "AckRequest", "Ack", "Message"}));
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_TRUE(Message::descriptor()->FindFieldByName("data")->is_map());
  EXPECT_EQ(
      AckRequest::descriptor()->FindFieldByName("ack")->containing_oneof(),
      nullptr);
}

}  // namespace
}  // namespace v1alpha1
}  // namespace connection
}  // namespace vexil
}  // namespace ventor
}  // namespace nimbra
