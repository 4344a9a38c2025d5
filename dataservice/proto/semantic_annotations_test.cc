/*
 * Pins the generated code of the semantic and retention annotation protos: field and enum shapes,
 * exact wire bytes, how unlisted enum numbers become unknown fields, defaults, arenas, and how the
 * option extensions round-trip on the descriptor option messages. The orvo::testing helpers render
 * descriptors, bytes and unknown fields as strings, so each expectation is a literal line list or
 * hex text. Numbers lists an enum's numbers in declaration order. VarintField builds raw option
 * bytes that the typed setters could not produce.
 */
#include "storage/quillon/annotations/proto/semantic_annotations.pb.h"

#include <set>
#include <string>
#include <vector>

#include "apps/framework/data/caching_annotations.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "gtest/gtest.h"
#include "storage/quillon/annotations/proto/retention_annotations.pb.h"
#include "testing/field_shape.h"
#include "testing/wire_cases.h"

namespace quillon {
namespace {

using orvo::testing::DecodeCheck;
using orvo::testing::EncodeCase;
using orvo::testing::EnumRows;
using orvo::testing::FieldShapes;
using orvo::testing::FromHex;
using orvo::testing::Hex;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

// Keeps declaration order and any duplicates rather than sorting, so a comparison with it also
// pins the order in which the rows are declared.
std::vector<int> Numbers(const google::protobuf::EnumDescriptor* e) {
  std::vector<int> out;
  for (int i = 0; i < e->value_count(); ++i) {
    out.push_back(e->value(i)->number());
  }
  return out;
}

// A varint field of an option message, written by hand so that the value
// need not be a valid enum row.
std::string VarintField(int number, uint64_t value) {
  // A varint32 tag takes at most 5 bytes and a varint64 value at most 10, so 20 bytes cannot
  // overflow.
  uint8_t buf[20];
  // The key is the field number shifted left by three with wire type 0 (varint) in the low bits;
  // the cast happens before the shift so that the shift is done on an unsigned value.
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
      static_cast<uint32_t>(number) << 3, buf);
  // Written as a 64-bit varint so that any value, including ones no enum declares, reaches the
  // parser unchanged.
  end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value,
                                                                      end);
  return std::string(buf, end);
}

// FieldShapes lists fields in declaration order, not number order, with their explicit defaults
// after "=".
TEST(SemanticAnnotationsTest, MessageShapes) {
  EXPECT_EQ(FieldShapes(RetentionSpec::descriptor()),
            (Lines{"1 optional .quillon.RetentionTag desired_retention "
                   "=RT_DEFAULT",
                   "2 optional string context =\"*\""}));
  // Field 14 is declared before 11, 13 and 12, so this list also pins that declaration order; the
  // Encodings test shows that the wire ignores it.
  EXPECT_EQ(FieldShapes(Qualifier::descriptor()),
            (Lines{"1 optional bool is_public =false",
                   "2 optional bool is_nimbra =false",
                   "3 optional bool other_user =false",
                   "4 optional bool is_partner =false",
                   "5 optional bool is_publisher =false",
                   "6 optional bool has_explicit_consent =false",
                   "7 optional bool is_encrypted =false",
                   "8 optional int32 related_field",
                   "9 optional bool non_user_location =false",
                   "10 optional bool limited_access =false",
                   "14 optional bool auto_tombstone =false",
                   "11 optional bool auto_delete_within_wipeout =false",
                   "13 optional bool auto_delete_within_180_days =false",
                   "12 optional bool is_access_target =false"}));
  EXPECT_EQ(FieldShapes(LocationQualifier::descriptor()),
            (Lines{"1 optional bool non_user_location =false",
                   "2 optional bool precise_location =false"}));
  // Both detail messages carry the identical single repeated field, so one expected list serves
  // for both descriptors.
  for (auto* d : {FieldDetails::descriptor(), MessageDetails::descriptor()}) {
    EXPECT_EQ(FieldShapes(d),
              (Lines{"1 repeated .quillon.SemanticType semantic_type"}));
  }
  EXPECT_EQ(EnumRows(RetentionTag_descriptor()),
            (Lines{"RT_DEFAULT=0", "RT_OBSOLETE=1", "RT_WEEK=10",
                   "RT_MONTH=20", "RT_5_WEEKS=21", "RT_QUARTER=30",
                   "RT_HALF_A_YEAR=40", "RT_YEAR=50", "RT_16_MONTHS=58",
                   "RT_YEAR_AND_A_HALF=60", "RT_2_YEARS=70", "RT_3_YEARS=80",
                   "RT_ARCHIVAL=1000"}));
  EXPECT_EQ(EnumRows(DataFormat_descriptor()),
            (Lines{"DF_NONE=0", "DF_HTTPHEADER=1", "DF_COOKIE=2", "DF_URL=3",
                   "DF_CGI_ARGS=4", "DF_HOST_ORDER=5", "DF_BYTE_SWAPPED=6",
                   "DF_LOGGING_ELEMENT_TYPE_ID=7"}));
}

// Builds the expected SemanticType numbers in declaration order: runs through range, and literal
// lists where numbers are skipped or out of order.
TEST(SemanticAnnotationsTest, SemanticTypeRows) {
  std::vector<int> expected = {0};
  auto range = [&expected](int from, int to) {
    for (int i = from; i <= to; ++i) expected.push_back(i);
  };
  range(999, 1008);
  range(1100, 1100);
  range(1102, 1110);
  // 1202 is declared after 1204, so it is appended last here rather than in numeric order.
  expected.insert(expected.end(), {1200, 1201, 1203, 1204, 1202});
  expected.insert(expected.end(), {1211, 1212});
  range(1220, 1224);
  expected.insert(expected.end(), {1240, 1300, 1301, 1400, 1401, 1500, 1501,
                                   1600, 1601});
  range(1700, 1702);
  range(1800, 1803);
  expected.insert(expected.end(), {1900, 1901, 2000, 2100, 2101, 2300, 2400,
                                   2500});
  range(2600, 2603);
  range(9900, 9905);
  // Guards the construction itself: 1 + 10 + 1 + 9 + 5 + 2 + 5 + 9 + 3 + 4 + 8 + 4 + 6 = 67 rows.
  ASSERT_EQ(expected.size(), 67u);
  const google::protobuf::EnumDescriptor* e = SemanticType_descriptor();
  EXPECT_EQ(Numbers(e), expected);
  EXPECT_EQ(e->value(0)->name(), "ST_NOT_SPECIFIED");

  // Every number from -2 to 10000 must be valid exactly when it is a declared row, so gaps such as
  // 1101 or 1009 must be rejected.
  const std::set<int> valid(expected.begin(), expected.end());
  for (int n = -2; n <= 10000; ++n) {
    ASSERT_EQ(SemanticType_IsValid(n), valid.count(n) == 1) << n;
  }
}

// Each case names a mutation and the exact bytes it must serialize to.
TEST(SemanticAnnotationsTest, Encodings) {
  // 08 is field 1 as a varint, and E8 07 is 1000 (0x68 + 7 * 128), which is RT_ARCHIVAL.
  orvo::testing::ExpectEncodings<RetentionSpec>({
      {"archival", [](RetentionSpec* m) { m->set_desired_retention(RT_ARCHIVAL); },
       "08 E8 07"},
      {"context set to its default is still written",
       [](RetentionSpec* m) { m->set_context("*"); }, "12 01 2A"},
      {"context bytes are not checked as text",
       [](RetentionSpec* m) { m->set_context("\xFF"); }, "12 01 FF"},
  });
  // Wire keys 50, 58, 60, 68 and 70 are fields 10 to 14, so the output is sorted by number even
  // though the setters run in a different order.
  orvo::testing::ExpectEncodings<Qualifier>({
      {"empty", [](Qualifier*) {}, ""},
      {"one flag", [](Qualifier* m) { m->set_is_nimbra(true); }, "10 01"},
      {"written by number, not by declaration",
       [](Qualifier* m) {
         m->set_auto_tombstone(true);
         m->set_is_access_target(true);
         m->set_auto_delete_within_180_days(true);
         m->set_auto_delete_within_wipeout(true);
         m->set_limited_access(true);
       },
       "50 01 58 01 60 01 68 01 70 01"},
  });
  // Repeated enums are written one key per element (08), not as a packed block; CC 08 is 1100 and
  // 94 0A is 1300.
  orvo::testing::ExpectEncodings<FieldDetails>({
      {"elements unpacked",
       [](FieldDetails* m) {
         m->add_semantic_type(static_cast<SemanticType>(1100));
         m->add_semantic_type(static_cast<SemanticType>(1300));
       },
       "08 CC 08 08 94 0A"},
  });
}

// Each case is the input hex, a check on the parsed message and the hex that the message
// serializes back to.
TEST(SemanticAnnotationsTest, RejectedEnumNumbersBecomeUnknownFields) {
  // 2 is not a RetentionTag row, so the field stays unset, reads as its default, and the raw value
  // is kept as unknown field 1.
  orvo::testing::ExpectDecodings<RetentionSpec>({
      {"no tag numbered 2", "08 02",
       [](const RetentionSpec& m) {
         EXPECT_FALSE(m.has_desired_retention());
         EXPECT_EQ(m.desired_retention(), RT_DEFAULT);
         EXPECT_EQ(Unknowns(m), (Lines{"1:2"}));
       },
       "08 02"},
      {"negative", "08 FF FF FF FF FF FF FF FF FF 01",
       [](const RetentionSpec& m) {
         EXPECT_FALSE(m.has_desired_retention());
         EXPECT_EQ(Unknowns(m), (Lines{"1:-1"}));
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"unknown kept after known", "08 02 12 01 61",
       [](const RetentionSpec& m) { EXPECT_EQ(m.context(), "a"); },
       "12 01 61 08 02"},
  });
  // The parser accepts the packed form (0A, length 4) and re-serializes it unpacked.
  orvo::testing::ExpectDecodings<FieldDetails>({
      {"packed input", "0A 04 CC 08 94 0A",
       [](const FieldDetails& m) {
         ASSERT_EQ(m.semantic_type_size(), 2);
         EXPECT_EQ(m.semantic_type(0), 1100);
         EXPECT_EQ(m.semantic_type(1), 1300);
         EXPECT_TRUE(Unknowns(m).empty());
       },
       "08 CC 08 08 94 0A"},
      {"packed with a rejected element", "0A 03 CC 08 05",
       [](const FieldDetails& m) {
         ASSERT_EQ(m.semantic_type_size(), 1);
         EXPECT_EQ(m.semantic_type(0), 1100);
         EXPECT_EQ(Unknowns(m), (Lines{"1:5"}));
       },
       "08 CC 08 08 05"},
      {"unpacked and packed mixed", "08 00 0A 02 E7 07",
       [](const FieldDetails& m) {
         ASSERT_EQ(m.semantic_type_size(), 2);
         EXPECT_EQ(m.semantic_type(1), 999);
       },
       "08 00 08 E7 07"},
  });
}

// The declared default "*" is what the accessor returns when the field is unset, and Clear returns
// to that state instead of leaving an empty string.
TEST(SemanticAnnotationsTest, ContextDefaultsToStarAndClearRestoresIt) {
  RetentionSpec spec;
  EXPECT_EQ(spec.context(), "*");
  EXPECT_FALSE(spec.has_context());
  spec.set_context("inbox");
  spec.set_desired_retention(RT_WEEK);
  spec.Clear();
  EXPECT_EQ(spec.context(), "*");
  EXPECT_FALSE(spec.has_context());
  EXPECT_EQ(spec.desired_retention(), RT_DEFAULT);
  // With both fields unset again, nothing at all is written.
  EXPECT_EQ(spec.SerializeAsString(), "");
}

TEST(SemanticAnnotationsTest, MessagesAreArenaAllocated) {
  google::protobuf::Arena arena;
  // The message is built on the arena, and GetArena must report that same arena.
  auto* spec = google::protobuf::Arena::CreateMessage<RetentionSpec>(&arena);
  EXPECT_EQ(spec->GetArena(), &arena);
}

// The extensions from the caching annotations are linked into this test, so parsing recognises
// their bytes as extensions rather than unknown fields; the zero unknown-field counts prove it.
TEST(SemanticAnnotationsTest, OptionsDecodeAsKnownExtensions) {
  google::protobuf::MessageOptions message_options;
  message_options.SetExtension(af::data::identified_by_field, "id");
  const std::string message_bytes = message_options.SerializeAsString();
  EXPECT_EQ(Hex(message_bytes), "EA E9 A8 E4 03 02 69 64");

  google::protobuf::FieldOptions field_options;
  // Setting false still marks the extension present, so a zero byte is written.
  field_options.SetExtension(af::data::traversable, false);
  const std::string field_bytes = field_options.SerializeAsString();
  EXPECT_EQ(Hex(field_bytes), "F8 EC F0 DF 03 00");

  google::protobuf::MessageOptions message_back;
  ASSERT_TRUE(message_back.ParseFromString(message_bytes));
  EXPECT_TRUE(message_back.HasExtension(af::data::identified_by_field));
  EXPECT_EQ(message_back.GetExtension(af::data::identified_by_field), "id");
  EXPECT_EQ(message_back.unknown_fields().field_count(), 0);

  google::protobuf::FieldOptions field_back;
  ASSERT_TRUE(field_back.ParseFromString(field_bytes));
  EXPECT_TRUE(field_back.HasExtension(af::data::traversable));
  EXPECT_FALSE(field_back.GetExtension(af::data::traversable));
  EXPECT_EQ(field_back.unknown_fields().field_count(), 0);
}

TEST(SemanticAnnotationsTest, EnumOptionRejectsNumbersThatAreNoRow) {
  // The extension's number is read from its identifier so that the hand-built bytes target exactly
  // it.
  const int number = semantic_type.number();
  google::protobuf::FieldOptions options;
  // 1101 lies in a gap of SemanticType, so the parse succeeds but the value lands in unknown
  // fields under the extension's number.
  ASSERT_TRUE(options.ParseFromString(VarintField(number, 1101)));
  EXPECT_FALSE(options.HasExtension(semantic_type));
  EXPECT_EQ(options.GetExtension(semantic_type), ST_NOT_SPECIFIED);
  EXPECT_EQ(Unknowns(options), (Lines{std::to_string(number) + ":1101"}));

  // ParseFromString clears first, so the earlier unknown value is gone; 2600 is a row and becomes
  // the extension's value.
  ASSERT_TRUE(options.ParseFromString(VarintField(number, 2600)));
  EXPECT_TRUE(options.HasExtension(semantic_type));
  EXPECT_EQ(options.GetExtension(semantic_type), 2600);
}

// The two location extensions extend different option messages, so each is round-tripped on its
// own extendee.
TEST(SemanticAnnotationsTest, SharedNumberOnDifferentOptionMessages) {
  google::protobuf::FieldOptions field_options;
  field_options.MutableExtension(location_qualifier)->set_precise_location(true);
  google::protobuf::MessageOptions message_options;
  message_options.MutableExtension(msg_location_qualifier)
      ->set_non_user_location(true);

  google::protobuf::FieldOptions field_back;
  ASSERT_TRUE(field_back.ParseFromString(field_options.SerializeAsString()));
  EXPECT_TRUE(field_back.GetExtension(location_qualifier).precise_location());
  google::protobuf::MessageOptions message_back;
  ASSERT_TRUE(message_back.ParseFromString(message_options.SerializeAsString()));
  EXPECT_TRUE(
      message_back.GetExtension(msg_location_qualifier).non_user_location());
}

TEST(SemanticAnnotationsTest, RepeatedRetentionOption) {
  google::protobuf::FieldOptions options;
  // Each AddExtension appends a new RetentionSpec, and the two keep their order through the round
  // trip.
  options.AddExtension(retention)->set_desired_retention(RT_YEAR);
  options.AddExtension(retention)->set_context("logs");
  google::protobuf::FieldOptions back;
  ASSERT_TRUE(back.ParseFromString(options.SerializeAsString()));
  ASSERT_EQ(back.ExtensionSize(retention), 2);
  EXPECT_EQ(back.GetExtension(retention, 0).desired_retention(), RT_YEAR);
  EXPECT_EQ(back.GetExtension(retention, 1).context(), "logs");
  // The second element never had a retention set, so it reads RT_DEFAULT.
  EXPECT_EQ(back.GetExtension(retention, 1).desired_retention(), RT_DEFAULT);
}

}  // namespace
}  // namespace quillon
