/*
 * Tests the proto2 messages ZornCredentials and ZornToken and the enum ZornImplementationType. The
 * cases cover fixed encodings through ExpectRoundTrips, presence surviving a parse and
 * last-one-wins for repeated occurrences. They also cover unknown or mistyped fields being kept
 * and re-emitted after the declared ones, and malformed input being rejected by both messages. The
 * layout test pins the file name, package, proto2 syntax and the absence of dependencies and
 * services.
 */
#include "apps/kesta/orvo/client/proto/invalidations.pb.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/round_trip.h"
#include "testing/wire.h"
#include "testing/wire_cases.h"

namespace orvo {
namespace {

using testing::Bytes;
using testing::ExpectRoundTrips;
using testing::Hex;

TEST(ZornCredentialsTest, Encodings) {
  ZornCredentials present_empty;
  // Setting each string to empty still marks it present, so each is encoded with zero length
  // rather than left out.
  present_empty.set_version_info("");
  present_empty.set_client_id("");
  present_empty.set_security_token("");
  ZornCredentials credentials;
  // The setters run in a different order from the expected bytes, showing the encoding does not
  // follow call order.
  credentials.set_security_token("t");
  credentials.set_client_id("c");
  credentials.set_version_info("v");
  ZornToken token;
  token.set_creation_time_ms(1);
  token.set_value("abc");
  ZornToken negative_time;
  // A negative time is encoded at full varint width, the longest entry in the table.
  negative_time.set_creation_time_ms(-1);
  ZornToken zero_time;
  zero_time.set_creation_time_ms(0);
  ZornToken not_utf8;
  // Bytes that are not valid UTF-8 are stored and encoded as given, so value carries raw bytes.
  not_utf8.set_value(Bytes({0xFF, 0xC3}));

  // Each entry pairs a label and a message with the hex it is expected to encode to; the two fresh
  // messages must encode to nothing.
  ExpectRoundTrips({
      {"fresh credentials", ZornCredentials(), ""},
      {"fresh token", ZornToken(), ""},
      {"present and empty", present_empty, "0A 00 12 00 1A 00"},
      {"credentials", credentials, "0A 01 63 12 01 74 1A 01 76"},
      {"token", token, "0A 03 61 62 63 10 01"},
      {"negative time", negative_time, "10 FF FF FF FF FF FF FF FF FF 01"},
      {"present zero time", zero_time, "10 00"},
      {"not UTF-8", not_utf8, "0A 02 FF C3"},
  });
}

TEST(ZornCredentialsTest, DecodingKeepsPresence) {
  ZornToken token;
  // An empty input is a valid message with every field absent.
  ASSERT_TRUE(token.ParseFromString(""));
  EXPECT_FALSE(token.has_value());
  EXPECT_FALSE(token.has_creation_time_ms());

  ASSERT_TRUE(token.ParseFromString(Bytes({0x0A, 0x00})));
  EXPECT_TRUE(token.has_value());
  EXPECT_FALSE(token.has_creation_time_ms());

  // Later occurrences replace earlier ones, in any order.
  ASSERT_TRUE(token.ParseFromString(
      Bytes({0x10, 0x05, 0x0A, 0x01, 'a', 0x10, 0x07, 0x0A, 0x01, 'b'})));
  EXPECT_EQ(token.value(), "b");
  EXPECT_EQ(token.creation_time_ms(), 7);
  // Only the last value of each field survives, and re-serialising writes them in field order
  // whatever order they arrived in.
  EXPECT_EQ(Hex(token.SerializeAsString()), "0A 01 62 10 07");

  ZornCredentials credentials;
  ASSERT_TRUE(credentials.ParseFromString(Bytes({0x12, 0x02, 0xFF, 0xFE})));
  // security_token holds arbitrary bytes, and a field not in the input stays absent.
  EXPECT_EQ(credentials.security_token(), Bytes({0xFF, 0xFE}));
  EXPECT_FALSE(credentials.has_client_id());
}

TEST(ZornCredentialsTest, UnrecognisedFieldsAreKeptAfterDeclaredOnes) {
  const struct {
    const char* name;
    std::string bytes;
    bool has_client_id;
    const char* rewritten;
  } kCases[] = {
      {"undeclared field 4", Bytes({0x22, 0x01, 'x', 0x0A, 0x01, 'c'}), true,
       "0A 01 63 22 01 78"},
      {"client_id as a varint", Bytes({0x08, 0x01, 0x12, 0x01, 't'}), false,
       "12 01 74 08 01"},
  };
  for (const auto& c : kCases) {
    ZornCredentials credentials;
    ASSERT_TRUE(credentials.ParseFromString(c.bytes)) << c.name;
    EXPECT_EQ(credentials.has_client_id(), c.has_client_id) << c.name;
    // An undeclared number, or a declared number with the wrong wire type, is kept as unknown and
    // written after the declared fields; in the second case client_id stays unset.
    EXPECT_EQ(Hex(credentials.SerializeAsString()), c.rewritten) << c.name;
  }
  ZornToken token;
  ASSERT_TRUE(token.ParseFromString(Bytes({0x12, 0x01, '5'})));
  // The same holds for ZornToken: a mistyped entry does not set creation_time_ms and comes back
  // unchanged.
  EXPECT_FALSE(token.has_creation_time_ms());
  EXPECT_EQ(Hex(token.SerializeAsString()), "12 01 35");
}

TEST(ZornCredentialsTest, MalformedInputFails) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"truncated tag", Bytes({0x80})},
      {"tag without length", Bytes({0x0A})},
      {"truncated varint", Bytes({0x10, 0xFF})},
      {"length past the end", Bytes({0x0A, 0x05, 'a', 'b'})},
      {"field number zero", Bytes({0x02, 0x00})},
      {"end group without start", Bytes({0x0C})},
  };
  // Each malformed input must fail for both message types, because the faults lie in the wire
  // format rather than in either schema.
  for (const auto& c : kCases) {
    ZornToken token;
    EXPECT_FALSE(token.ParseFromString(c.bytes)) << c.name;
    ZornCredentials credentials;
    EXPECT_FALSE(credentials.ParseFromString(c.bytes)) << c.name;
  }
}

TEST(ZornImplementationTypeTest, Values) {
  EXPECT_TRUE(ZornImplementationType_IsValid(0));
  EXPECT_TRUE(ZornImplementationType_IsValid(1));
  EXPECT_TRUE(ZornImplementationType_IsValid(2));
  // Only 0, 1 and 2 are values; 3 and -1 are rejected.
  EXPECT_FALSE(ZornImplementationType_IsValid(3));
  EXPECT_FALSE(ZornImplementationType_IsValid(-1));
  EXPECT_EQ(ZornImplementationType_Name(UNKNOWN_ZORN_IMPLEMENTATION_TYPE),
            "UNKNOWN_ZORN_IMPLEMENTATION_TYPE");
  EXPECT_EQ(ZornImplementationType_Name(VEXIL_STREAM), "VEXIL_STREAM");
  EXPECT_EQ(ZornImplementationType_Name(VEXIL_CONNECTION), "VEXIL_CONNECTION");
  EXPECT_EQ(VEXIL_STREAM, 1);
  EXPECT_EQ(VEXIL_CONNECTION, 2);
}

TEST(ZornCredentialsTest, FileLayout) {
  const google::protobuf::FileDescriptor* file =
      ZornCredentials::descriptor()->file();
  EXPECT_EQ(file->name(), "apps/kesta/orvo/client/proto/invalidations.proto");
  EXPECT_EQ(file->package(), "orvo");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
}

}  // namespace
}  // namespace orvo
