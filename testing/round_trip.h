// Byte-exact round trips of schema messages of any type, so that one table
// can mix message types. Header-only; include from tests only.
#ifndef ORVO_TESTING_ROUND_TRIP_H_
#define ORVO_TESTING_ROUND_TRIP_H_

#include <memory>
#include <string>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace orvo {
namespace testing {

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

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_ROUND_TRIP_H_
