/*
 * Checks the dataservice Status enum and the ExtendedStatus message: numbering that is dense from
 * 1 to 221, names at chosen numbers, a declaration order that differs from numeric order, which
 * values are deprecated, and the file's options and imports. ExtendedStatus tests cover its
 * encodings, its default status, unknown enum numbers and malformed input. NameOf turns a number
 * into a value name, with an empty string meaning no value.
 */
#include "apps/kesta/dataservice/proto/status.pb.h"

#include <string>

#include "gtest/gtest.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "testing/wire.h"

namespace kesta {
namespace ds {
namespace {

using orvo::testing::Bytes;
using orvo::testing::Hex;

// Relies on real value names never being empty, which holds because protobuf names are
// identifiers.
std::string NameOf(int value) {
  const google::protobuf::EnumValueDescriptor* v =
      Status_descriptor()->FindValueByNumber(value);
  return v ? v->name() : std::string();
}

// A valid value at every number from 1 to 221, together with exactly 221 values, means no number
// is used twice.
TEST(StatusTest, EveryNumberFromOneTo221IsAValue) {
  EXPECT_FALSE(Status_IsValid(0));
  EXPECT_FALSE(Status_IsValid(-1));
  EXPECT_FALSE(Status_IsValid(222));
  for (int i = 1; i <= 221; ++i) {
    ASSERT_TRUE(Status_IsValid(i)) << i;
    ASSERT_FALSE(NameOf(i).empty()) << i;
  }
  EXPECT_EQ(Status_descriptor()->value_count(), 221);
}

TEST(StatusTest, NamesByNumber) {
  EXPECT_EQ(NameOf(10), "TEMPORARILY_UNAVAILABLE");
  EXPECT_EQ(NameOf(193), "INVALID_NIMBRA_DOCUMENT");
  EXPECT_EQ(NameOf(221), "DO_NOT_PROMPT");
  EXPECT_EQ(NameOf(127), "SQLITE_CANTOPEN_ERROR");
  EXPECT_EQ(NameOf(77), "PROTO_DESERIALZIATION_ERROR");
  EXPECT_EQ(NameOf(0), "");
  EXPECT_EQ(NameOf(222), "");
  EXPECT_EQ(NameOf(-5), "");
}

// Index and number part ways: index 75 holds number 76, but index 76 holds 190. Declaration order
// is not numeric order, so code must look values up by number.
TEST(StatusTest, DeclarationOrder) {
  const google::protobuf::EnumDescriptor* d = Status_descriptor();
  const struct {
    int index;
    const char* name;
    int number;
  } kCases[] = {
      {0, "SUCCESS", 1},
      {75, "SQLITE_TRANSACTION_NOT_STARTED", 76},
      {76, "SQLITE_FULL_ERROR", 190},
      {79, "SQLITE_READONLY_ERROR", 126},
      {86, "SQLITE_CANTOPEN_ERROR", 127},
      {220, "DO_NOT_PROMPT", 221},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(d->value(c.index)->name(), c.name) << c.index;
    EXPECT_EQ(d->value(c.index)->number(), c.number) << c.index;
  }
}

// Only the values numbered 194 to 197 carry the deprecated option. allow_alias is not even set.
TEST(StatusTest, OnlyTheFourCantopenValuesAreDeprecated) {
  const google::protobuf::EnumDescriptor* d = Status_descriptor();
  for (int i = 0; i < d->value_count(); ++i) {
    int n = d->value(i)->number();
    EXPECT_EQ(d->value(i)->options().deprecated(), n >= 194 && n <= 197) << n;
  }
  EXPECT_FALSE(d->options().has_allow_alias());
}

TEST(StatusTest, FileOptionsThroughTheDescriptor) {
  const google::protobuf::FileDescriptor* file = Status_descriptor()->file();
  EXPECT_EQ(file->name(), "apps/kesta/dataservice/proto/status.proto");
  EXPECT_EQ(file->package(), "kesta.ds");
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(),
            "java/com/nimbra/apps/kvarn/kvarn.proto");
  EXPECT_EQ(file->dependency(1)->name(),
            "logs/proto/logs_annotations/logs_annotations.proto");
  // The js_namespace extension comes from the imported kvarn schema and is read off the file
  // options.
  EXPECT_EQ(file->options().GetExtension(kvarn::js_namespace), "kesta.ds");
  EXPECT_TRUE(file->options().java_multiple_files());
}

// Each case is built, compared with its expected bytes, then parsed back and re-encoded to the
// same bytes. 404 is 0x194, which becomes the varint 94 03. -1 as int32 is sign-extended to 64
// bits, so it takes ten bytes. Fields set to 0 or "" are still written: reason as 1A 00 and
// system_error_code as 30 00.
TEST(ExtendedStatusTest, Encodings) {
  const struct {
    const char* what;
    void (*fill)(ExtendedStatus*);
    std::string bytes;
  } kCases[] = {
      {"nothing set", [](ExtendedStatus*) {}, ""},
      {"status SUCCESS", [](ExtendedStatus* s) { s->set_status(SUCCESS); },
       Bytes({0x08, 0x01})},
      {"http 404",
       [](ExtendedStatus* s) {
         s->set_status(SUCCESS);
         s->set_http_code(404);
       },
       Bytes({0x08, 0x01, 0x10, 0x94, 0x03})},
      {"negative int32 takes ten bytes",
       [](ExtendedStatus* s) {
         s->set_status(SUCCESS);
         s->set_http_code(-1);
       },
       Bytes({0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0x01})},
      {"defaults still written when set",
       [](ExtendedStatus* s) {
         s->set_system_error_code(0);
         s->set_reason("");
       },
       Bytes({0x1A, 0x00, 0x30, 0x00})},
      {"field order is by number",
       [](ExtendedStatus* s) {
         s->set_message("m");
         s->set_sqlite_extended_error_code(2);
         s->set_status(AUTH_ERROR);
       },
       Bytes({0x08, 0x04, 0x22, 0x01, 'm', 0x28, 0x02})},
  };
  for (const auto& c : kCases) {
    ExtendedStatus s;
    c.fill(&s);
    // Hex on both sides makes a failure print readable bytes.
    EXPECT_EQ(Hex(s.SerializeAsString()), Hex(c.bytes)) << c.what;
    ExtendedStatus back;
    ASSERT_TRUE(back.ParseFromString(c.bytes)) << c.what;
    EXPECT_EQ(back.SerializeAsString(), c.bytes) << c.what;
  }
}

// GENERIC_ERROR is not the first declared value (SUCCESS is, at index 0), so the status field must
// declare it as an explicit default.
TEST(ExtendedStatusTest, UnsetStatusReadsGenericError) {
  ExtendedStatus s;
  EXPECT_EQ(s.status(), GENERIC_ERROR);
  EXPECT_FALSE(s.has_status());
  s.set_status(SUCCESS);
  s.Clear();
  EXPECT_EQ(s.status(), GENERIC_ERROR);
  EXPECT_FALSE(s.has_status());
}

// AC 02 decodes to 0x2C + 2*128 = 300, beyond the highest value 221. The number is kept as an
// unknown field, not as a status, and it is written after every known field.
TEST(ExtendedStatusTest, UnknownStatusNumberIsKeptAsUnknownField) {
  ExtendedStatus s;
  ASSERT_TRUE(s.ParseFromString(Bytes({0x08, 0xAC, 0x02})));
  EXPECT_FALSE(s.has_status());
  EXPECT_EQ(s.status(), GENERIC_ERROR);
  EXPECT_EQ(Hex(s.SerializeAsString()), "08 AC 02");

  // Written back after the known fields.
  ASSERT_TRUE(s.ParseFromString(Bytes({0x08, 0xAC, 0x02, 0x10, 0x05})));
  EXPECT_EQ(s.http_code(), 5);
  EXPECT_EQ(Hex(s.SerializeAsString()), "10 05 08 AC 02");
}

// Both 3 and 10 are valid numbers, and the later one replaces the earlier.
TEST(ExtendedStatusTest, LaterValidNumberWins) {
  ExtendedStatus s;
  ASSERT_TRUE(s.ParseFromString(Bytes({0x08, 0x03, 0x08, 0x0A})));
  EXPECT_EQ(s.status(), TEMPORARILY_UNAVAILABLE);
}

// A length of 5 with one byte left, and a tag with no value, both fail. Bytes that are not UTF-8
// in reason parse and come back unchanged.
TEST(ExtendedStatusTest, MalformedInputFailsAndTextIsNotValidated) {
  ExtendedStatus s;
  EXPECT_FALSE(s.ParseFromString(Bytes({0x1A, 0x05, 'a'})));
  EXPECT_FALSE(s.ParseFromString(Bytes({0x10})));
  ASSERT_TRUE(s.ParseFromString(Bytes({0x1A, 0x02, 0xFF, 0xFE})));
  EXPECT_EQ(s.reason(), Bytes({0xFF, 0xFE}));
}

}  // namespace
}  // namespace ds
}  // namespace kesta
