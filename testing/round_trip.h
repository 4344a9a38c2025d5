// Byte-exact round trips of schema messages of any type, so that one table
// can mix message types. Header-only; include from tests only.
#ifndef ORVO_TESTING_ROUND_TRIP_H_
#define ORVO_TESTING_ROUND_TRIP_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace orvo {
namespace testing {

// Makes a new T and lets `fill` set it up; lets one table mix message types.
using MessageBuilder =
    std::function<std::unique_ptr<google::protobuf::Message>()>;

template <typename T, typename F>
MessageBuilder Build(F fill) {
  return [fill] {
    std::unique_ptr<T> m(new T);
    fill(m.get());
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// The ten-byte varint of -1: how a negative int32, int64 or enum travels.
inline std::string MinusOneVarint() {
  return Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
}

// Full name of a field's message or enum type; empty for other scalars.
inline std::string TypeName(const google::protobuf::FieldDescriptor* field) {
  if (field->enum_type() != nullptr) return field->enum_type()->full_name();
  if (field->message_type() != nullptr) {
    return field->message_type()->full_name();
  }
  return "";
}

// Partial calls throughout: serialising a message that misses a required
// field through the checked calls aborts the process.
inline std::string EncodeDeterministic(
    const google::protobuf::Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializePartialToCodedStream(&coded);
  }
  return out;
}

// `built` serialises to exactly `bytes`, and those bytes parse back into an
// equal message that serialises to the same bytes again.
inline void ExpectRoundTrip(const google::protobuf::Message& built,
                            const std::string& bytes, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(Hex(built.SerializePartialAsString()), Hex(bytes));
  std::unique_ptr<google::protobuf::Message> back = Decode(built, bytes);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(built, *back))
      << back->DebugString();
  EXPECT_EQ(back->IsInitialized(), built.IsInitialized());
  EXPECT_EQ(Hex(back->SerializePartialAsString()), Hex(bytes));
}

// `in` parses into a message of the prototype's type whose ShortDebugString
// (known fields, then unknown ones) is `fields` and which serialises to `out`.
inline void ExpectDecoded(const google::protobuf::Message& prototype,
                          const std::string& in, const std::string& fields,
                          const std::string& out) {
  SCOPED_TRACE(prototype.GetTypeName() + " from " + Hex(in));
  std::unique_ptr<google::protobuf::Message> m = Decode(prototype, in);
  EXPECT_EQ(m->ShortDebugString(), fields);
  EXPECT_EQ(Hex(m->SerializePartialAsString()), Hex(out));
}

// A message made by `build` and the bytes it must encode to.
struct BuiltCase {
  const char* what;
  MessageBuilder build;
  std::string bytes;
};

inline void ExpectBuiltRoundTrips(const std::vector<BuiltCase>& cases) {
  for (const BuiltCase& c : cases) ExpectRoundTrip(*c.build(), c.bytes, c.what);
}

// Bytes and what ExpectDecoded must find in them.
struct DecodedCase {
  const google::protobuf::Message& prototype;
  std::string in;
  const char* fields;  // ShortDebugString: known, then unknown fields
  std::string out;
};

inline void ExpectAllDecoded(const std::vector<DecodedCase>& cases) {
  for (const DecodedCase& c : cases) {
    ExpectDecoded(c.prototype, c.in, c.fields, c.out);
  }
}

// A field of the generated pool, named without its package, and the full name
// of the message or enum type it must resolve to.
struct FieldType {
  const char* field;
  const char* type;
};

inline void ExpectFieldTypes(const std::string& package,
                             const std::vector<FieldType>& cases) {
  for (const FieldType& c : cases) {
    const google::protobuf::FieldDescriptor* f =
        google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(
            package + "." + c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(TypeName(f), c.type) << c.field;
  }
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_ROUND_TRIP_H_
