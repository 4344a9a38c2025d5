/*
 * Pins down RequestDescriptor and DataserviceRequestDescriptor: which numbers each enum accepts,
 * the declaration order of enums, values and fields, the exact wire bytes, and what happens to
 * enum numbers the parser refuses. Ranges and Numbers build number sets that ExpectValidSet
 * compares against each generated IsValid function and descriptor. The encoding and decoding tests
 * run hex strings through the shared ExpectEncodings and ExpectDecodings helpers. Each encoding
 * row has a label, a setter and the expected bytes. Each decoding row has input bytes, a check on
 * the parsed message and the bytes expected when that message is serialized again.
 */
#include "apps/kesta/common/data/request_descriptor.pb.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/dataservice_request_descriptor.pb.h"
#include "gtest/gtest.h"
#include "testing/field_shape.h"
#include "testing/wire_cases.h"

namespace kesta {
namespace ds {
namespace {

using apps::kesta::common::data::RequestDescriptor;
using orvo::testing::EnumRows;
using orvo::testing::FieldShapes;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

// "0, 101 to 104, 201" style lists, as ranges.
std::set<int> Ranges(std::initializer_list<std::pair<int, int>> ranges) {
  // Both ends are inclusive, so {101, 104} adds 101, 102, 103 and 104; a pair whose first is above
  // its second adds nothing, and overlaps collapse because the result is a set.
  std::set<int> out;
  for (const auto& r : ranges) {
    for (int i = r.first; i <= r.second; ++i) out.insert(i);
  }
  return out;
}

// Numbers shared by aliased values collapse to one entry here.
std::set<int> Numbers(const google::protobuf::EnumDescriptor* e) {
  std::set<int> out;
  for (int i = 0; i < e->value_count(); ++i) out.insert(e->value(i)->number());
  return out;
}

// Every number the parser accepts is a row and the other way round, probed
// well past the highest row.
void ExpectValidSet(const google::protobuf::EnumDescriptor* e,
                    bool (*is_valid)(int), const std::set<int>& rows,
                    size_t count) {
  SCOPED_TRACE(e->full_name());
  // Together these three checks forbid aliases and typos: a shared number would make value_count
  // exceed Numbers(e), and a mistyped range would make rows.size() miss the hand-written count.
  EXPECT_EQ(static_cast<size_t>(e->value_count()), count);
  EXPECT_EQ(rows.size(), count);
  EXPECT_EQ(Numbers(e), rows);
  // ASSERT stops at the first disagreeing number, so a wrong range yields one failure instead of
  // thousands; the window covers every row below 2100 with margin on both sides.
  for (int n = -2; n <= 2100; ++n) {
    ASSERT_EQ(is_valid(n), rows.count(n) == 1) << n;
  }
  // 50000 lies outside the probe window, so it is checked on its own, and 50001 confirms that
  // nothing just above it is accepted.
  EXPECT_EQ(is_valid(50000), rows.count(50000) == 1);
  EXPECT_FALSE(is_valid(50001));
}

TEST(RequestDescriptorTest, ValidNumbers) {
  // 149 is the sum of the range sizes, for example 29 from {101, 129} and 17 from {1400, 1416}.
  ExpectValidSet(RequestDescriptor::Reason_descriptor(),
                 RequestDescriptor::Reason_IsValid,
                 Ranges({{0, 0},       {11, 11},     {101, 129},   {201, 206},
                         {301, 308},   {401, 403},   {501, 513},   {600, 603},
                         {700, 706},   {801, 807},   {901, 915},   {920, 921},
                         {930, 939},   {1001, 1003}, {1100, 1101}, {1200, 1207},
                         {1300, 1301}, {1350, 1355}, {1400, 1416},
                         {1450, 1454}}),
                 149);
  ExpectValidSet(RequestDescriptor::OriginatorApp_descriptor(),
                 RequestDescriptor::OriginatorApp_IsValid,
                 Ranges({{0, 0},       {101, 104},   {201, 208},   {301, 311},
                         {401, 404},   {406, 410},   {501, 501},   {601, 628},
                         {630, 630},   {635, 637},   {640, 646},   {650, 657},
                         {700, 700},   {800, 800},   {901, 910},   {1201, 1201},
                         {1400, 1403}, {1500, 1500}, {1600, 1601},
                         {1700, 1700}, {1800, 1800}, {1900, 1900},
                         {2000, 2000}, {50000, 50000}}),
                 106);
  ExpectValidSet(RequestDescriptor::UserType_descriptor(),
                 RequestDescriptor::UserType_IsValid,
                 Ranges({{0, 7}, {101, 101}}), 9);
  ExpectValidSet(RequestDescriptor::SyncType_descriptor(),
                 RequestDescriptor::SyncType_IsValid,
                 Ranges({{0, 2}, {101, 101}}), 4);
  ExpectValidSet(RequestDescriptor::BooleanValue_descriptor(),
                 RequestDescriptor::BooleanValue_IsValid, Ranges({{0, 3}}), 4);
}

TEST(RequestDescriptorTest, EnumDeclarationOrder) {
  const google::protobuf::Descriptor* d = RequestDescriptor::descriptor();
  ASSERT_EQ(d->enum_type_count(), 5);
  Lines names;
  for (int i = 0; i < d->enum_type_count(); ++i) {
    names.push_back(d->enum_type(i)->name());
  }
  EXPECT_EQ(names, (Lines{"Reason", "OriginatorApp", "UserType", "SyncType",
                          "BooleanValue"}));

  // Spots where declaration order leaves number order.
  const google::protobuf::EnumDescriptor* reason =
      RequestDescriptor::Reason_descriptor();
  // Each entry pins one NAME=number row at a declaration index where the numbers jump, for example
  // index 66 holds 11 although only 0 is lower.
  const struct {
    int index;
    const char* row;
  } kReasonRows[] = {
      {0, "UNKNOWN_REASON=0"},
      {1, "VIEW_MY_KESTA=101"},
      {15, "VIEW_OTHER=119"},
      {24, "VIEW_METADATA=112"},
      {29, "LOCATE_OBJECT=116"},
      {32, "CREATE_SHORTCUT=1415"},
      {66, "TEAM_KESTA_PROTECTIONS_DIALOG=11"},
      {90, "LIST_FILES_FOR_CONTENT_GC=1414"},
      {117, "LIST_UNSUBSCRIBED_CHILDREN=937"},
      {119, "USER_ADDED=939"},
      {120, "MIXED_REASON=1001"},
      {147, "GET_MY_KESTA_ROOT=1413"},
      {148, "COMPANION_CONTEXT=1412"},
  };
  const Lines rows = EnumRows(reason);
  for (const auto& r : kReasonRows) {
    EXPECT_EQ(rows.at(r.index), r.row) << r.index;
  }
  // Index 118 has no named row above, so only its number is checked: 938, between 937 at index 117
  // and 939 at index 119.
  EXPECT_EQ(reason->value(118)->number(), 938);

  const google::protobuf::EnumDescriptor* app =
      RequestDescriptor::OriginatorApp_descriptor();
  // These generic rows only need to appear somewhere in the enum, not at a fixed index.
  for (const char* generic :
       {"UNKNOWN_ORIGINATOR_APP=0", "THIRD_PARTY_APP=901",
        "MIXED_ORIGINATOR_APP=1201", "LOAD_TEST=1700",
        "MIGRATING_ORIGINATOR_APP=1900", "ALL_ORIGINATOR_APPS=50000"}) {
    const Lines app_rows = EnumRows(app);
    EXPECT_NE(std::find(app_rows.begin(), app_rows.end(), generic),
              app_rows.end())
        << generic;
  }
  // Proto2 uses the first declared value as a field's default when none is given, so the first
  // row's number must be 0.
  EXPECT_EQ(app->value(0)->number(), 0);

  // PROD=1 comes after PREMIUM=6, so this list fixes declaration order rather than numeric order.
  EXPECT_EQ(EnumRows(RequestDescriptor::UserType_descriptor()),
            (Lines{"UNKNOWN_USER_TYPE=0", "CORP=2", "CONSUMER=3", "BASIC=4",
                   "EDUCATION=5", "PREMIUM=6", "PROD=1", "ANONYMOUS=7",
                   "MIXED_USER_TYPE=101"}));
  EXPECT_EQ(EnumRows(RequestDescriptor::SyncType_descriptor()),
            (Lines{"UNKNOWN_SYNC_TYPE=0", "SYNCHRONOUS=1", "ASYNCHRONOUS=2",
                   "MIXED_SYNC_TYPE=101"}));
  EXPECT_EQ(EnumRows(RequestDescriptor::BooleanValue_descriptor()),
            (Lines{"UNKNOWN_VALUE=0", "TRUE_VALUE=1", "FALSE_VALUE=2",
                   "MIXED_VALUE=3"}));
}

TEST(RequestDescriptorTest, MessageShapes) {
  const std::string rd = ".apps.kesta.common.data.RequestDescriptor.";
  // Fields are listed in declaration order: 8, 9 and 10 come before the deprecated bools 5, 6 and
  // 7.
  EXPECT_EQ(FieldShapes(RequestDescriptor::descriptor()),
            (Lines{
                "1 optional " + rd + "Reason reason =UNKNOWN_REASON",
                "2 optional " + rd + "OriginatorApp originator_app "
                    "=UNKNOWN_ORIGINATOR_APP",
                "3 optional " + rd + "UserType user_type =UNKNOWN_USER_TYPE",
                "4 optional " + rd + "SyncType sync_type =UNKNOWN_SYNC_TYPE",
                "8 optional " + rd + "BooleanValue open_kesta_enum "
                    "=UNKNOWN_VALUE",
                "9 optional " + rd + "BooleanValue mutation_precondition_enum "
                    "=UNKNOWN_VALUE",
                "10 optional " + rd + "BooleanValue error_recovery_enum "
                    "=UNKNOWN_VALUE",
                "5 optional bool open_kesta =false deprecated",
                "6 optional bool mutation_precondition =false deprecated",
                "7 optional bool error_recovery =false deprecated",
                "11 optional string feature_rollout_label",
                "12 optional " + rd + "BooleanValue "
                    "user_in_domainless_customer =UNKNOWN_VALUE",
            }));
  // The dataservice enum fields declare no default, so the checks below rely on proto2 taking the
  // first declared value, UNKNOWN_REASON and UNKNOWN_SYNC_TYPE.
  EXPECT_EQ(FieldShapes(DataserviceRequestDescriptor::descriptor()),
            (Lines{"1 optional " + rd + "Reason reason",
                   "2 optional bool open_kesta =false",
                   "3 optional " + rd + "SyncType sync_type",
                   "4 optional bool error_recovery =false"}));
  EXPECT_EQ(DataserviceRequestDescriptor().reason(),
            RequestDescriptor::UNKNOWN_REASON);
  EXPECT_EQ(DataserviceRequestDescriptor().sync_type(),
            RequestDescriptor::UNKNOWN_SYNC_TYPE);
}

TEST(RequestDescriptorTest, Encodings) {
  // Each tag byte is the field number shifted left by three, with the wire type in the low bits,
  // so 08 is field 1 as a varint and 10 is field 2.
  orvo::testing::ExpectEncodings<DataserviceRequestDescriptor>({
      {"empty", [](DataserviceRequestDescriptor*) {}, ""},
      {"reason and open",
       [](DataserviceRequestDescriptor* m) {
         // VIEW_FOLDER fits in one varint byte, 0x66, which is 102.
         m->set_reason(RequestDescriptor::VIEW_FOLDER);
         m->set_open_kesta(true);
       },
       "08 66 10 01"},
      {"false is present", [](DataserviceRequestDescriptor* m) {
         // Setting a proto2 optional to false still marks it present, so 10 00 is written rather
         // than nothing.
         m->set_open_kesta(false);
       },
       "10 00"},
      {"two-byte reason",
       [](DataserviceRequestDescriptor* m) {
         // 0xAE 0x0B is a two-byte varint: 0x2E plus 0x0B times 128 gives 46 + 1408 = 1454, the
         // top of the highest Reason range.
         m->set_reason(RequestDescriptor::POLL_FOR_CHANGES_APP_STARTUP);
       },
       "08 AE 0B"},
      {"every field",
       [](DataserviceRequestDescriptor* m) {
         // The setters run in reverse field order, yet the bytes come out by field number: reason
         // 0x0B = 11, open_kesta 1, sync_type 0x65 = 101, error_recovery 1.
         m->set_error_recovery(true);
         m->set_sync_type(RequestDescriptor::MIXED_SYNC_TYPE);
         m->set_open_kesta(true);
         m->set_reason(RequestDescriptor::TEAM_KESTA_PROTECTIONS_DIALOG);
       },
       "08 0B 10 01 18 65 20 01"},
  });
  orvo::testing::ExpectEncodings<RequestDescriptor>({
      {"empty", [](RequestDescriptor*) {}, ""},
      {"field 5 before field 8 whatever the declaration",
       [](RequestDescriptor* m) {
         // Field 5, tag 28, lands between field 1 and field 8, tag 40, although field 8 is
         // declared first.
         m->set_reason(RequestDescriptor::VIEW_MY_KESTA);
         m->set_open_kesta_enum(RequestDescriptor::TRUE_VALUE);
         // The plain bool's accessors are deprecated; reflection reaches it.
         m->GetReflection()->SetBool(
             m, m->GetDescriptor()->FindFieldByName("open_kesta"), true);
       },
       "08 65 28 01 40 01"},
      {"label bytes are not checked as text",
       [](RequestDescriptor* m) {
         // 5A is field 11 length-delimited, then length 01 and the lone byte C3; field 2 is 0x50 +
         // 0x06*128 + 0x03*16384 = 80 + 768 + 49152 = 50000, and 60 03 is field 12 set to 3.
         m->set_feature_rollout_label("\xC3");
         m->set_user_in_domainless_customer(RequestDescriptor::MIXED_VALUE);
         m->set_originator_app(RequestDescriptor::ALL_ORIGINATOR_APPS);
       },
       "10 D0 86 03 5A 01 C3 60 03"},
  });
}

TEST(RequestDescriptorTest, RejectedNumbersBecomeUnknownFields) {
  // Builds a checker for a number the parser refused: both enum fields stay unset and read their
  // defaults, and the raw value is kept as one unknown entry written field:value.
  auto rejected = [](const char* unknown) {
    return [unknown](const DataserviceRequestDescriptor& m) {
      EXPECT_FALSE(m.has_reason());
      EXPECT_FALSE(m.has_sync_type());
      EXPECT_EQ(m.reason(), RequestDescriptor::UNKNOWN_REASON);
      EXPECT_EQ(Unknowns(m), (Lines{unknown}));
    };
  };
  // Each rejected number sits just outside an accepted range: 130 is one past 129, 12 lies between
  // 11 and 101, 1455 is one past 1454, and -1 arrives as a ten-byte sign-extended varint; each row
  // re-serializes to the same bytes because the unknown field is written back.
  orvo::testing::ExpectDecodings<DataserviceRequestDescriptor>({
      {"reason 130", "08 82 01", rejected("1:130"), "08 82 01"},
      {"reason 12", "08 0C", rejected("1:12"), "08 0C"},
      {"reason 1455", "08 AF 0B", rejected("1:1455"), "08 AF 0B"},
      {"reason -1", "08 FF FF FF FF FF FF FF FF FF 01", rejected("1:-1"),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"sync type 3", "18 03", rejected("3:3"), "18 03"},
      {"reason 938 is a row", "08 AA 07",
       [](const DataserviceRequestDescriptor& m) {
         // 0xAA 0x07 is 42 + 7*128 = 938, the row at index 118, so it parses as a known value.
         EXPECT_TRUE(m.has_reason());
         EXPECT_EQ(m.reason(), 938);
       },
       "08 AA 07"},
      {"rejected value keeps the earlier one", "08 0B 08 0C",
       [](const DataserviceRequestDescriptor& m) {
         // The second value, 12, is refused and goes to unknowns, so the earlier 11 stays set.
         EXPECT_EQ(m.reason(), RequestDescriptor::TEAM_KESTA_PROTECTIONS_DIALOG);
         EXPECT_EQ(Unknowns(m), (Lines{"1:12"}));
       },
       "08 0B 08 0C"},
      {"wrong wire type", "0A 01 00 10 01",
       [](const DataserviceRequestDescriptor& m) {
         // 0A is field 1 with wire type 2, which does not fit an enum, so 0A 01 00 is kept as
         // unknown; on re-serialization known fields come first, which moves 10 01 ahead of it.
         EXPECT_FALSE(m.has_reason());
         EXPECT_TRUE(m.open_kesta());
       },
       "10 01 0A 01 00"},
  });

  auto common = [](const char* unknown) {
    return [unknown](const RequestDescriptor& m) {
      EXPECT_EQ(Unknowns(m), (Lines{unknown}));
    };
  };
  // 405 and 629 are gaps inside the OriginatorApp ranges, 1202 is one past 1201, and user type 8
  // and boolean value 4 are one past their last rows.
  orvo::testing::ExpectDecodings<RequestDescriptor>({
      {"originator 405", "10 95 03", common("2:405"), "10 95 03"},
      {"originator 629", "10 F5 04", common("2:629"), "10 F5 04"},
      {"originator 1202", "10 B2 09", common("2:1202"), "10 B2 09"},
      {"user type 8", "18 08", common("3:8"), "18 08"},
      {"boolean value 4", "40 04", common("8:4"), "40 04"},
      {"accepted rows", "10 B1 09 18 65 20 65",
       [](const RequestDescriptor& m) {
         // 10 B1 09 is 49 + 9*128 = 1201 and 65 is 101, all accepted rows, so nothing is kept as
         // unknown.
         EXPECT_EQ(m.originator_app(), RequestDescriptor::MIXED_ORIGINATOR_APP);
         EXPECT_EQ(m.user_type(), RequestDescriptor::MIXED_USER_TYPE);
         EXPECT_EQ(m.sync_type(), RequestDescriptor::MIXED_SYNC_TYPE);
         EXPECT_TRUE(Unknowns(m).empty());
       },
       "10 B1 09 18 65 20 65"},
  });
}

TEST(RequestDescriptorTest, MergeOverwritesOnlyPresentFields) {
  DataserviceRequestDescriptor target;
  target.set_reason(RequestDescriptor::VIEW_TRASH);
  target.set_open_kesta(true);
  DataserviceRequestDescriptor source;
  source.set_open_kesta(false);
  // 08 82 01 is reason 130, which is refused, so source gains an unknown field but no reason.
  ASSERT_TRUE(source.MergeFromString(orvo::testing::FromHex("08 82 01")));
  target.MergeFrom(source);
  // MergeFrom copies only fields present in source: reason is absent there, so VIEW_TRASH
  // survives, while open_kesta was explicitly set to false and so overwrites true; the unknown
  // entry is carried across.
  EXPECT_EQ(target.reason(), RequestDescriptor::VIEW_TRASH);
  EXPECT_TRUE(target.has_open_kesta());
  EXPECT_FALSE(target.open_kesta());
  EXPECT_EQ(Unknowns(target), (Lines{"1:130"}));
  // Clear drops the unknown fields as well, so an empty string is serialized.
  target.Clear();
  EXPECT_EQ(target.SerializeAsString(), "");
}

}  // namespace
}  // namespace ds
}  // namespace kesta
