/*
 * Tests the StreamBody message used for streamed RPC responses and the rpc Status it carries. The
 * tests cover which byte inputs parse into which messages, noops and status, and that a reader can
 * only split a stream at whole fields. They also check field order and unknown fields on
 * reserialization, Status wire encodings, UTF-8 checking of string fields, and the descriptor and
 * arena setup of both files.
 */
#include "nimbra/rpc/stream_body.pb.h"

#include <string>
#include <vector>

#include "google/protobuf/any.pb.h"
#include "gtest/gtest.h"
#include "nimbra/rpc/status.pb.h"
#include "nimbra/ventor/vexil/connection/v1alpha1/connection_api.pb.h"
#include "testing/round_trip.h"
#include "testing/wire.h"
#include "testing/wire_cases.h"

namespace nimbra {
namespace rpc {
namespace {

using orvo::testing::Bytes;
using orvo::testing::ExpectRoundTrips;
using orvo::testing::Hex;

// Each case gives raw wire bytes and the expected parse result. For inputs that parse, it also
// gives the expected messages, noop count and whether a status is present.
TEST(StreamBodyTest, Frames) {
  const struct {
    const char* name;
    std::string bytes;
    bool parses;
    std::vector<std::string> messages;
    int noops;
    bool has_status;
  } kCases[] = {
      {"one message", Bytes({0x0A, 0x03, 'a', 'b', 'c'}), true, {"abc"}, 0,
       false},
      {"empty noop", Bytes({0x7A, 0x00}), true, {}, 1, false},
      {"empty message", Bytes({0x0A, 0x00}), true, {""}, 0, false},
      {"empty status", Bytes({0x12, 0x00}), true, {}, 0, true},
      {"nothing", "", true, {}, 0, false},
      {"noop between two messages",
       Bytes({0x0A, 0x01, '1', 0x7A, 0x01, 'x', 0x0A, 0x01, '2'}), true,
       {"1", "2"}, 1, false},
      {"tag without length", Bytes({0x0A}), false, {}, 0, false},
      {"length past the end", Bytes({0x0A, 0x05, 'a', 'b'}), false, {}, 0,
       false},
      {"status cut short", Bytes({0x12, 0x02, 0x08}), false, {}, 0, false},
  };
  for (const auto& c : kCases) {
    StreamBody body;
    ASSERT_EQ(body.ParseFromString(c.bytes), c.parses) << c.name;
    // After a failed parse the message contents are not checked.
    if (!c.parses) continue;
    EXPECT_EQ(std::vector<std::string>(body.messages().begin(),
                                       body.messages().end()),
              c.messages)
        << c.name;
    EXPECT_EQ(body.noop_size(), c.noops) << c.name;
    EXPECT_EQ(body.has_status(), c.has_status) << c.name;
    // Status accessors return defaults whether or not a status was present, so code 0 and an empty
    // message hold in every parsed case.
    EXPECT_EQ(body.status().code(), 0) << c.name;
    EXPECT_EQ(body.status().message(), "") << c.name;
  }
}

// An empty messages element still decodes as a valid downstream response with no response type
// set.
TEST(StreamBodyTest, EmptyMessageElementIsAnEmptyItem) {
  StreamBody body;
  ASSERT_TRUE(body.ParseFromString(Bytes({0x0A, 0x00})));
  ventor::vexil::connection::v1alpha1::ConnectDownstreamResponse item;
  ASSERT_TRUE(item.ParseFromString(body.messages(0)));
  EXPECT_EQ(item.response_type_case(), item.RESPONSE_TYPE_NOT_SET);
}

// A reader that parses after every added byte finds each field as its own
// frame: no prefix that ends inside a field may parse.
TEST(StreamBodyTest, OnlyWholeFieldsParse) {
  // Four frames, each holding one field. Frame 0 is one tag byte, a two-byte length and 200
  // payload bytes, so 203 bytes.
  StreamBody frames[4];
  frames[0].add_messages(std::string(200, 'm'));  // two-byte length
  frames[1].add_noop("");
  frames[2].mutable_status()->set_code(-3);
  frames[2].mutable_status()->set_message("gone");
  frames[3].add_messages("abc");
  std::string stream;
  // ends holds the cumulative offset where each frame stops, for example 203 for the first.
  std::vector<size_t> ends;
  for (const StreamBody& frame : frames) {
    stream += frame.SerializeAsString();
    ends.push_back(stream.size());
  }
  size_t start = 0;
  size_t next = 0;
  // The window from start grows by one byte at a time, the way a reader re-parses as data arrives.
  for (size_t end = 1; end <= stream.size(); ++end) {
    StreamBody body;
    bool parsed = body.ParseFromString(stream.substr(start, end - start));
    // A parse must succeed exactly at a frame end and fail at every byte inside a field.
    ASSERT_EQ(parsed, end == ends[next]) << "at byte " << end;
    if (parsed) {
      EXPECT_EQ(body.SerializeAsString(), frames[next].SerializeAsString());
      start = end;
      ++next;
    }
  }
  // All four frames were found, each at its own boundary.
  EXPECT_EQ(next, 4u);
}

// Fields are set out of number order but serialize in field-number order: messages, then status,
// then noop.
TEST(StreamBodyTest, EncodingOrderAndUnknownFields) {
  StreamBody body;
  body.add_noop("n");
  body.mutable_status()->set_code(1);
  body.add_messages("m");
  EXPECT_EQ(Hex(body.SerializeAsString()), "0A 01 6D 12 02 08 01 7A 01 6E");

  // Field 3 (varint 7) first on the wire comes back after the known fields.
  StreamBody read;
  // An unknown field that comes first on the wire is kept, but it is written after the known
  // fields.
  ASSERT_TRUE(
      read.ParseFromString(Bytes({0x18, 0x07, 0x7A, 0x00, 0x0A, 0x00})));
  EXPECT_EQ(Hex(read.SerializeAsString()), "0A 00 7A 00 18 07");
}

// A default Status serializes to nothing. A negative int32 code is sign-extended to a 64-bit
// varint, which takes ten bytes.
TEST(RpcStatusTest, Encodings) {
  Status negative;
  negative.set_code(-1);
  Status full;
  full.set_code(5);
  full.set_message("no");
  full.add_details()->set_type_url("t");
  ExpectRoundTrips({
      {"default", Status(), ""},
      {"negative code takes ten bytes", negative,
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"all fields", full, "08 05 12 02 6E 6F 1A 03 0A 01 74"},
  });
}

// String fields are checked for UTF-8 on parse, including the message inside a nested status, so a
// bad byte fails the outer parse too.
TEST(RpcStatusTest, MessageMustBeUtf8) {
  Status status;
  EXPECT_FALSE(status.ParseFromString(Bytes({0x12, 0x01, 0xFF})));
  StreamBody body;
  EXPECT_FALSE(body.ParseFromString(Bytes({0x12, 0x03, 0x12, 0x01, 0xFF})));
  // Bytes fields are not checked.
  EXPECT_TRUE(
      body.ParseFromString(Bytes({0x0A, 0x01, 0xFF, 0x7A, 0x01, 0xFE})));
}

// Checks the generated file names, the single dependency of each file and arena support. A Status
// created on an arena reports that arena.
TEST(RpcStatusTest, FileLayout) {
  const google::protobuf::FileDescriptor* body =
      StreamBody::descriptor()->file();
  EXPECT_EQ(body->name(), "nimbra/rpc/stream_body.proto");
  ASSERT_EQ(body->dependency_count(), 1);
  EXPECT_EQ(body->dependency(0), Status::descriptor()->file());
  EXPECT_EQ(Status::descriptor()->full_name(), "nimbra.rpc.Status");
  EXPECT_EQ(Status::descriptor()->file()->name(), "nimbra/rpc/status.proto");
  EXPECT_EQ(Status::descriptor()->file()->dependency(0)->name(),
            "google/protobuf/any.proto");
  EXPECT_TRUE(Status::descriptor()->file()->options().cc_enable_arenas());
  google::protobuf::Arena arena;
  Status* on_arena = google::protobuf::Arena::CreateMessage<Status>(&arena);
  EXPECT_EQ(on_arena->GetArena(), &arena);
}

}  // namespace
}  // namespace rpc
}  // namespace nimbra
