// Table runners for schema wire tests: a message built in code must encode to
// exactly the given bytes and decode back to itself; given bytes must decode
// to a message that passes a check and encodes to the expected bytes.
// Header-only; include from tests only.
#ifndef ORVO_TESTING_WIRE_CASES_H_
#define ORVO_TESTING_WIRE_CASES_H_

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "google/protobuf/message.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "testing/round_trip.h"
#include "testing/wire.h"

namespace orvo {
namespace testing {

// "08 E8 0F" -> the three bytes; spaces are ignored.
inline std::string FromHex(const std::string& hex) {
  auto nibble = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                       : (c | 0x20) - 'a' + 10;
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out += static_cast<char>(high << 4 | nibble(c));
      high = -1;
    }
  }
  return out;
}

template <typename M>
struct EncodeCase {
  const char* name;
  std::function<void(M*)> build;
  const char* hex;  // what `build` must encode to
};

template <typename M>
void ExpectEncodings(const std::vector<EncodeCase<M>>& cases) {
  for (const EncodeCase<M>& c : cases) {
    M built;
    c.build(&built);
    ExpectRoundTrip(built, FromHex(c.hex), c.name);
  }
}

// A message of any type, so that one table can mix them, and the bytes (hex)
// it must encode to.
struct MessageHex {
  const char* name;
  const google::protobuf::Message& message;
  std::string hex;
};

inline void ExpectRoundTrips(const std::vector<MessageHex>& cases) {
  for (const MessageHex& c : cases) {
    ExpectRoundTrip(c.message, FromHex(c.hex), c.name);
  }
}

template <typename M>
struct DecodeCheck {
  const char* name;
  const char* input;                 // hex
  std::function<void(const M&)> check;
  const char* reencoded;             // hex; what the decoded message writes
};

template <typename M>
void ExpectDecodings(const std::vector<DecodeCheck<M>>& cases) {
  for (const DecodeCheck<M>& c : cases) {
    SCOPED_TRACE(c.name);
    M decoded;
    ASSERT_TRUE(decoded.ParsePartialFromString(FromHex(c.input)));
    c.check(decoded);
    EXPECT_EQ(Hex(decoded.SerializePartialAsString()), c.reencoded);
  }
}

// The unknown fields a message kept, as "number:value" for varints and
// "number:type" otherwise, in the order read.
template <typename M>
std::vector<std::string> Unknowns(const M& message) {
  std::vector<std::string> out;
  const google::protobuf::UnknownFieldSet& set =
      message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < set.field_count(); ++i) {
    const google::protobuf::UnknownField& f = set.field(i);
    std::string text = std::to_string(f.number()) + ":";
    if (f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      text += std::to_string(static_cast<int64_t>(f.varint()));
    } else {
      text += "type" + std::to_string(f.type());
    }
    out.push_back(text);
  }
  return out;
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_WIRE_CASES_H_
