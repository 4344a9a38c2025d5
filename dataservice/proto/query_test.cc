/*
 * Checks the generated descriptors and runtime behaviour of the query proto file against
 * hand-written expectations: file metadata, the order of messages, enums and fields, reserved
 * numbers, deprecations, required fields, declared defaults, enum value sets, wire decoding and
 * encoding, initialization, merging and string defaults. The descriptor tests start from
 * QueryFile() and walk it by reflection, so any message, field or enum value added to, removed
 * from or moved within the proto must also be changed in the matching list here. The wire tests
 * compare parsed and serialized messages with hex text through helpers from testing/wire.h. Each
 * test builds its own messages and needs no order.
 */
#include "apps/kesta/dataservice/proto/query.pb.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "testing/round_trip.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace kesta {
namespace ds {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using orvo::testing::Build;
using orvo::testing::Bytes;
using orvo::testing::FieldText;
using orvo::testing::Hex;

// Reaching the file through one generated message ties every descriptor test to the file that is
// linked into this binary.
const FileDescriptor* QueryFile() {
  return ItemQueryRequest::descriptor()->file();
}

// Pins the file's identity: its path, its package, proto2 syntax, the exact import vector and that
// it has no public or weak imports, services or file-level extensions.
TEST(QueryFileTest, ImportsAndOptions) {
  const FileDescriptor* file = QueryFile();
  EXPECT_EQ(file->name(), "apps/kesta/dataservice/proto/query.proto");
  EXPECT_EQ(file->package(), "kesta.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The vector is compared as a whole, so adding a dependency to the proto fails this test until
  // it is listed here.
  EXPECT_EQ(orvo::testing::Imports(file), (std::vector<std::string>{
      "apps/kesta/dataservice/proto/action_item.proto",
      "apps/kesta/dataservice/proto/dataservice_request_descriptor.proto",
      "apps/kesta/dataservice/proto/delta_type.proto",
      "apps/kesta/dataservice/proto/enterprise_metadata.proto",
      "apps/kesta/dataservice/proto/item.proto",
      "apps/kesta/dataservice/proto/item_suggest.proto",
      "apps/kesta/dataservice/proto/permission.proto",
      "apps/kesta/dataservice/proto/promotion.proto",
      "apps/kesta/dataservice/proto/status.proto",
      "apps/kesta/dataservice/proto/suggest.proto",
      "java/com/nimbra/apps/kvarn/kvarn.proto",
  }));
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->weak_dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // The js_namespace option is an extension defined in the kvarn proto, which is why kvarn.pb.h is
  // included.
  EXPECT_EQ(file->options().GetExtension(kvarn::js_namespace), "kesta.ds");
}

// Top-level message names must match kMessages in declaration order. Every message must declare no
// nested messages, oneofs or extension ranges, and the nested enums and top-level enums must match
// their own ordered lists.
TEST(QueryFileTest, DeclarationOrder) {
  const FileDescriptor* file = QueryFile();
  const std::vector<std::string> kMessages = {
      "ItemQueryResponse", "ItemQueryDeltaResponse", "DeltaItem",
      "PeoplePredictResponse", "ItemQueryResponseInternal", "ItemQueryRequest",
      "QueryOptions", "ItemQueryWithOptions", "ItemQueryPage",
      "FindByIdsRequest", "SortSpec", "GenerateIdsRequest",
      "GenerateIdsResponse", "TitleSpec", "FullTextSpec", "MimeTypeSpec",
      "DateSpec", "ParentSpec", "UserSpec", "SourceSpec", "AncestorSpec",
      "ApprovalSpec", "FolderFeatureSpec", "ActionItemTypeSpec",
      "LocalPropertySpec", "TeamKestaQueryRequest", "TeamKestaQueryWithOptions",
      "TeamKestaFindByIdsRequest", "TeamKestaStatsRequest", "CorpusStats",
      "TeamKestaMovePreflightRequest", "KestaFSQuery",
      "MachineRootQueryRequest", "ArbitrarySyncFolderQueryRequest",
      "ThumbnailRequest"};
  std::vector<std::string> messages;
  std::vector<std::string> nested_enums;
  // The failure message for each check names the descriptor, so a broken check points to the
  // message at fault.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages.push_back(d->name());
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    EXPECT_EQ(d->extension_range_count(), 0) << d->name();
    // Enums are collected in message order and then in declaration order within each message, so
    // the expected list runs ItemQueryRequest, SortSpec, GenerateIdsRequest and so on.
    for (int e = 0; e < d->enum_type_count(); ++e) {
      nested_enums.push_back(d->enum_type(e)->full_name());
    }
  }
  EXPECT_EQ(messages, kMessages);
  EXPECT_EQ(nested_enums,
            (std::vector<std::string>{
                "kesta.ds.ItemQueryRequest.Corpora", "kesta.ds.SortSpec.Type",
                "kesta.ds.SortSpec.Direction", "kesta.ds.GenerateIdsRequest.Type",
                "kesta.ds.TitleSpec.Operator", "kesta.ds.MimeTypeSpec.Operator",
                "kesta.ds.DateSpec.Operator"}));
  std::vector<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    enums.push_back(file->enum_type(i)->name());
  }
  EXPECT_EQ(enums, (std::vector<std::string>{"Visibility", "DataType",
                                             "DataSource", "StoreType"}));
}

// Only the request's `creator` sits out of numeric order.
TEST(QueryFileTest, FieldDeclarationOrder) {
  // Declared field numbers are compared with their sorted copy, so every message except
  // ItemQueryRequest must declare its fields in ascending number.
  const FileDescriptor* file = QueryFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    std::vector<int> numbers;
    for (int f = 0; f < d->field_count(); ++f) {
      numbers.push_back(d->field(f)->number());
    }
    std::vector<int> expected = numbers;
    std::sort(expected.begin(), expected.end());
    // For ItemQueryRequest the expected order is written out: 1 to 15, then 58, then 16 to 19, 24
    // to 27, 30 to 57 and 59. Numbers 20 to 23 are the reserved ones, and 28 and 29 do not appear.
    if (d == ItemQueryRequest::descriptor()) {
      expected.clear();
      for (int n = 1; n <= 15; ++n) expected.push_back(n);
      expected.push_back(58);
      for (int n = 16; n <= 19; ++n) expected.push_back(n);
      for (int n = 24; n <= 27; ++n) expected.push_back(n);
      for (int n = 30; n <= 57; ++n) expected.push_back(n);
      expected.push_back(59);
    }
    EXPECT_EQ(numbers, expected) << d->name();
  }
  // The explicit list holds 15 + 1 + 4 + 4 + 28 + 1 = 53 numbers, and this count confirms it
  // covers every field of the request.
  EXPECT_EQ(ItemQueryRequest::descriptor()->field_count(), 53);
}

// Every message is checked. A message missing from kReserved must have an empty reserved-number
// list, and no message may reserve names.
TEST(QueryFileTest, ReservedNumbers) {
  const std::map<std::string, std::vector<int>> kReserved = {
      {"ItemQueryRequest", {20, 21, 22, 23}},
      {"ItemQueryResponse", {9}},
      {"QueryOptions", {9}},
  };
  const FileDescriptor* file = QueryFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    auto it = kReserved.find(d->name());
    // The lookup falls back to an empty vector, so a new reserved range in any other message needs
    // an entry in kReserved.
    EXPECT_EQ(orvo::testing::ReservedNumbers(d), it == kReserved.end() ? std::vector<int>() : it->second)
        << d->name();
    EXPECT_EQ(d->reserved_name_count(), 0) << d->name();
  }
}

TEST(QueryFileTest, DeprecatedFields) {
  // Full names are compared as a set, so order does not matter, but a new or removed deprecation
  // fails the test.
  EXPECT_EQ(orvo::testing::DeprecatedFields(QueryFile()), (std::set<std::string>{
                            "kesta.ds.ItemQueryRequest.efficient",
                            "kesta.ds.ItemQueryResponse.prediction_session_id",
                            "kesta.ds.PeoplePredictResponse.prediction_session_id"}));
}

// Sets every required field of `message` (none of this file's required
// fields is a message) to its default, which counts as present.
void SetRequiredFields(Message* message) {
  const Descriptor* d = message->GetDescriptor();
  const google::protobuf::Reflection* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!f->is_required()) continue;
    // Only enum, string and int64 required fields are handled. A required field of any other type
    // is reported with ADD_FAILURE, so such a field needs a new case here.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_ENUM:
        // In proto2 an explicit set marks the field present, even when the value equals its
        // default.
        r->SetEnum(message, f, f->default_value_enum());
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(message, f, "");
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(message, f, 0);
        break;
      default:
        ADD_FAILURE() << "unexpected required type: " << f->full_name();
    }
  }
}

// For each message, all required fields are set and the message must be initialized and
// round-trip. Then each required field is cleared alone and the checked parse must fail while the
// partial parse succeeds. The names of the required fields are collected along the way, and they
// must equal kRequired exactly.
TEST(QueryFileTest, EachRequiredFieldMakesACheckedParseFail) {
  google::protobuf::LogSilencer quiet;  // each failed checked parse logs
  const std::set<std::string> kRequired = {
      "ItemQueryResponse.status", "ItemQueryDeltaResponse.status",
      "DeltaItem.type", "PeoplePredictResponse.status", "SortSpec.type",
      "SortSpec.direction", "TitleSpec.operator", "TitleSpec.value",
      "FullTextSpec.value", "MimeTypeSpec.value", "DateSpec.operator",
      "DateSpec.date_millis", "ParentSpec.value", "UserSpec.value",
      "SourceSpec.value", "AncestorSpec.value", "ApprovalSpec.value",
      "FolderFeatureSpec.value"};
  std::set<std::string> required;
  const FileDescriptor* file = QueryFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    // Messages with no required fields still pass through here: complete stays empty and must
    // still serialize and parse.
    std::unique_ptr<Message> complete(prototype->New());
    SetRequiredFields(complete.get());
    EXPECT_TRUE(complete->IsInitialized()) << d->name();
    std::unique_ptr<Message> parsed(prototype->New());
    EXPECT_TRUE(parsed->ParseFromString(complete->SerializeAsString()))
        << d->name();
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* field = d->field(f);
      if (!field->is_required()) continue;
      required.insert(d->name() + "." + field->name());
      // Each lacking copy starts again from the complete message, so only the one cleared field
      // differs and the failure can be blamed on it.
      std::unique_ptr<Message> lacking(complete->New());
      lacking->CopyFrom(*complete);
      lacking->GetReflection()->ClearField(lacking.get(), field);
      EXPECT_FALSE(lacking->IsInitialized()) << field->full_name();
      // Partial serialization skips the initialization check that the lacking message would fail,
      // which lets the incomplete bytes reach the parser.
      EXPECT_FALSE(parsed->ParseFromString(lacking->SerializePartialAsString()))
          << field->full_name();
      // The same parsed object is reused, and each parse call replaces its earlier contents, so
      // the cases do not leak into each other.
      EXPECT_TRUE(
          parsed->ParsePartialFromString(lacking->SerializePartialAsString()))
          << field->full_name();
    }
  }
  // Comparing sets catches both a field that became required and one that stopped being required.
  EXPECT_EQ(required, kRequired);
}

// Declared defaults of every message of the file that has any; the others
// declare none, which the test checks as well.
const std::map<std::string, std::vector<FieldText>>& DeclaredDefaults() {
  // A function-local static builds the map once and hands out a reference on every call. Values
  // are written as text: enums by name, bools and numbers bare, and strings quoted, as locale
  // shows.
  static const std::map<std::string, std::vector<FieldText>> kDefaults = {
      {"ItemQueryResponse",
       {{"unfenced_results_count", "0"},
        {"has_more_data", "true"},
        {"title_fallback_response", "false"}}},
      {"PeoplePredictResponse", {{"has_more_data", "true"}}},
      {"ItemQueryRequest",
       {{"efficient", "false"},
        {"limit", "50"},
        {"include_unsubscribed", "false"},
        {"corpora", "SUBSCRIBED"},
        {"is_quick_access_request", "false"},
        {"cached_only", "false"},
        {"is_people_predict_request", "false"},
        {"paired_doc", "false"},
        {"is_kesta_priority_request", "false"}}},
      {"QueryOptions",
       {{"page_size", "1000"},
        {"dedupe_partial_results", "true"},
        {"generate_urls", "true"},
        {"skip_localstore", "false"},
        {"generate_derived_fields", "true"},
        {"skip_cloudstore", "false"},
        {"do_not_cache", "false"},
        {"aggregate_responses", "false"},
        {"background", "false"},
        {"locale", "\"en\""}}},
      {"FindByIdsRequest",
       {{"efficient", "false"},
        {"cached_only", "false"},
        {"skip_localstore", "false"}}},
      {"SortSpec", {{"type", "TITLE"}, {"direction", "ASCENDING"}}},
      {"GenerateIdsRequest", {{"type", "FILES"}}},
      {"TitleSpec", {{"invert", "false"}}},
      {"FullTextSpec", {{"invert", "false"}}},
      {"MimeTypeSpec", {{"invert", "false"}, {"operator", "EQUALS"}}},
      {"ParentSpec", {{"invert", "false"}}},
      {"UserSpec", {{"invert", "false"}}},
      {"ActionItemTypeSpec", {{"invert", "false"}}},
      {"LocalPropertySpec", {{"invert", "false"}}},
      {"TeamKestaQueryRequest",
       {{"limit", "20"}, {"skip_localstore", "false"}}},
      {"MachineRootQueryRequest", {{"limit", "20"}}},
      {"ArbitrarySyncFolderQueryRequest", {{"limit", "20"}}},
      {"ThumbnailRequest",
       {{"width", "128"}, {"height", "128"}, {"crop", "true"}}},
  };
  return kDefaults;
}

TEST(QueryFileTest, DefaultsReadWithoutPresenceAndComeBackOnClear) {
  // The whole file and the map go to one helper, so messages absent from the map are checked too.
  orvo::testing::ExpectFileDefaults(QueryFile(), DeclaredDefaults());
}

// Proto2 enum fields with no declared default read as the enum's first declared value while unset.
// Corpora instead reads its declared default, SUBSCRIBED, which is listed in DeclaredDefaults.
TEST(QueryFileTest, UnsetEnumsReadTheirFirstValue) {
  ItemQueryRequest request;
  EXPECT_EQ(request.visibility(), PUBLIC);
  EXPECT_EQ(request.template_gallery_state(), TemplateData::UNAVAILABLE);
  EXPECT_EQ(request.corpora(), ItemQueryRequest::SUBSCRIBED);
  ItemQueryResponse response;
  EXPECT_EQ(response.status(), SUCCESS);
  EXPECT_EQ(response.data_source(), UNKNOWN_DATA_SOURCE);
  EXPECT_EQ(response.results_source(), NONE);
  EXPECT_EQ(DeltaItem().type(), INSERT);
  EXPECT_EQ(GenerateIdsResponse().status(), SUCCESS);
  // The generated accessor is operator_ because operator is a C++ keyword.
  EXPECT_EQ(TitleSpec().operator_(), TitleSpec::CONTAINS);
  EXPECT_EQ(DateSpec().operator_(), DateSpec::LESS_EQUALS);
  EXPECT_EQ(ActionItemTypeSpec().value(), ActionItem::MENTION);
}

// For each enum, every value from -2 to 16 is probed, and _IsValid must be true exactly for the
// listed values. Gaps are therefore pinned; for example, SortSpec.Type has no 8 and no 0.
TEST(QueryFileTest, EnumValueSets) {
  const struct {
    const char* name;
    // std::function lets one table hold both nested-enum static functions and top-level free
    // functions.
    std::function<bool(int)> is_valid;
    std::set<int> values;
  } kCases[] = {
      {"SortSpec.Type", SortSpec::Type_IsValid,
       {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}},
      {"SortSpec.Direction", SortSpec::Direction_IsValid, {1, 2}},
      {"TitleSpec.Operator", TitleSpec::Operator_IsValid, {1, 2}},
      {"MimeTypeSpec.Operator", MimeTypeSpec::Operator_IsValid, {0, 1}},
      {"DateSpec.Operator", DateSpec::Operator_IsValid, {1, 2, 3, 4, 5}},
      {"ItemQueryRequest.Corpora", ItemQueryRequest::Corpora_IsValid,
       {0, 1, 2, 3, 4}},
      {"GenerateIdsRequest.Type", GenerateIdsRequest::Type_IsValid, {0, 1, 2}},
      {"Visibility", Visibility_IsValid, {1, 2, 3, 4, 5}},
      {"DataType", DataType_IsValid, {1, 2, 3, 4, 5, 6, 7}},
      {"DataSource", DataSource_IsValid, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"StoreType", StoreType_IsValid, {0, 1, 2}},
  };
  for (const auto& c : kCases) {
    // The range covers every listed value (the largest is 13), plus negatives and a few numbers
    // past each enum's end. Values above 16 are not probed.
    for (int v = -2; v <= 16; ++v) {
      EXPECT_EQ(c.is_valid(v), c.values.count(v) == 1) << c.name << " " << v;
    }
  }
  // The Name lookups are checked for one value of each kind: a nested enum, the other nested enum
  // and a top-level enum.
  EXPECT_EQ(ItemQueryRequest::Corpora_Name(ItemQueryRequest::UNSUBSCRIBED),
            "UNSUBSCRIBED");
  EXPECT_EQ(SortSpec::Type_Name(SortSpec::LAST_VIEWED_BY_ME_OR_CREATED),
            "LAST_VIEWED_BY_ME_OR_CREATED");
  EXPECT_EQ(DataSource_Name(DURMONT_FORKLIFT_DATA), "DURMONT_FORKLIFT_DATA");
}

// Decoding, then encoding again: rejected enum values, reserved and unknown
// numbers and packed lists.
TEST(QueryWireTest, DecodeThenEncode) {
  // Each case names a prototype, the input bytes and the expected hex of the message re-encoded
  // after parsing, plus further expectations that ExpectDecodeThenEncode checks. The cases cover
  // enum numbers the schema rejects, reserved and unknown field numbers, repeated values sent
  // packed or unpacked, and repeats of one field.
  const orvo::testing::DecodeCase kCases[] = {
      {"sort type 8", SortSpec::default_instance(),
       Bytes({0x08, 0x08, 0x10, 0x01}), "10 01 08 08", 1, {"type", "TITLE"},
       false},
      {"sort type 0", SortSpec::default_instance(), Bytes({0x08, 0x00}),
       "08 00", 1, {"type", "TITLE"}, false},
      {"sort type 14", SortSpec::default_instance(), Bytes({0x08, 0x0E}),
       "08 0E", 1, {"type", "TITLE"}, false},
      {"sort type 13", SortSpec::default_instance(), Bytes({0x08, 0x0D}),
       "08 0D", 0, {"type", "LAST_VIEWED_BY_ME_OR_CREATED"}, true},
      {"sort direction 0", SortSpec::default_instance(), Bytes({0x10, 0x00}),
       "10 00", 1, {"direction", "ASCENDING"}, false},
      {"sort direction 3", SortSpec::default_instance(), Bytes({0x10, 0x03}),
       "10 03", 1, {"direction", "ASCENDING"}, false},
      {"title operator 2", TitleSpec::default_instance(), Bytes({0x08, 0x02}),
       "08 02", 0, {"operator", "EQUALS"}, true},
      {"title operator 0", TitleSpec::default_instance(), Bytes({0x08, 0x00}),
       "08 00", 1, {"operator", "CONTAINS"}, false},
      {"mime operator 0", MimeTypeSpec::default_instance(),
       Bytes({0x18, 0x00}), "18 00", 0, {"operator", "EQUALS"}, true},
      {"mime operator 2", MimeTypeSpec::default_instance(),
       Bytes({0x18, 0x02}), "18 02", 1, {"operator", "EQUALS"}, false},
      {"action item type 3", ActionItemTypeSpec::default_instance(),
       Bytes({0x08, 0x03}), "08 03", 1, {"value", "MENTION"}, false},
      {"date operator -1", DateSpec::default_instance(),
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x01}),
       "08 FF FF FF FF FF FF FF FF FF 01", 1, {"operator", "LESS_EQUALS"},
       false},
      {"visibility 0", ItemQueryRequest::default_instance(),
       Bytes({0xD0, 0x02, 0x00}), "D0 02 00", 1, {"visibility", "PUBLIC"},
       false},
      {"visibility 6 after limit", ItemQueryRequest::default_instance(),
       Bytes({0xD0, 0x02, 0x06, 0x80, 0x02, 0x05}), "80 02 05 D0 02 06", 1,
       {"visibility", "PUBLIC"}, false},
      {"corpora 0", ItemQueryRequest::default_instance(),
       Bytes({0xE8, 0x02, 0x00}), "E8 02 00", 0, {"corpora", "NONE"}, true},
      {"corpora 5 over ALL", ItemQueryRequest::default_instance(),
       Bytes({0xE8, 0x02, 0x03, 0xE8, 0x02, 0x05}), "E8 02 03 E8 02 05", 1,
       {"corpora", "ALL"}, true},
      {"gallery state 4", ItemQueryRequest::default_instance(),
       Bytes({0xC8, 0x02, 0x04}), "C8 02 04", 1,
       {"template_gallery_state", "UNAVAILABLE"}, false},
      {"packed fields 2 15 3", ItemQueryRequest::default_instance(),
       Bytes({0x0A, 0x03, 0x02, 0x0F, 0x03}), "08 02 08 03 08 0F", 1,
       {"limit", "50"}, false},
      {"unpacked fields 2 15 3", ItemQueryRequest::default_instance(),
       Bytes({0x08, 0x02, 0x08, 0x0F, 0x08, 0x03}), "08 02 08 03 08 0F", 1,
       {"limit", "50"}, false},
      {"field 1005 kept, 1001 not", FindByIdsRequest::default_instance(),
       Bytes({0x0A, 0x04, 0xED, 0x07, 0xE9, 0x07}), "08 ED 07 08 E9 07", 1,
       {"efficient", "false"}, false},
      {"reserved 21 and free 28", ItemQueryRequest::default_instance(),
       Bytes({0xA8, 0x01, 0x07, 0xE2, 0x01, 0x01, 0x78, 0x48, 0x01}),
       "48 01 A8 01 07 E2 01 01 78", 2, {"trashed", "true"}, true},
      {"above 59", ItemQueryRequest::default_instance(),
       Bytes({0xE0, 0x03, 0x01}), "E0 03 01", 1, {"limit", "50"}, false},
      {"packed team kesta stable ids", ItemQueryRequest::default_instance(),
       Bytes({0xAA, 0x03, 0x02, 0x05, 0x07}), "A8 03 05 A8 03 07", 0,
       {"limit", "50"}, false},
      {"status 0", ItemQueryResponse::default_instance(), Bytes({0x08, 0x00}),
       "08 00", 1, {"status", "SUCCESS"}, false},
      {"status 222", ItemQueryResponse::default_instance(),
       Bytes({0x08, 0xDE, 0x01}), "08 DE 01", 1, {"status", "SUCCESS"}, false},
      {"data source 10", ItemQueryResponse::default_instance(),
       Bytes({0x60, 0x0A}), "60 0A", 1, {"data_source", "UNKNOWN_DATA_SOURCE"},
       false},
      {"predict data source 10", PeoplePredictResponse::default_instance(),
       Bytes({0x48, 0x0A}), "48 0A", 1, {"data_source", "UNKNOWN_DATA_SOURCE"},
       false},
      {"results source 3", ItemQueryResponse::default_instance(),
       Bytes({0x68, 0x03}), "68 03", 1, {"results_source", "NONE"}, false},
      {"results source 0", ItemQueryResponse::default_instance(),
       Bytes({0x68, 0x00}), "68 00", 0, {"results_source", "NONE"}, true},
      {"reserved 9 after promotion item", ItemQueryResponse::default_instance(),
       Bytes({0x4A, 0x01, 0x78, 0x82, 0x01, 0x00}), "82 01 00 4A 01 78", 1,
       {"has_more_data", "true"}, false},
      {"packed queried stable ids", ItemQueryResponse::default_instance(),
       Bytes({0x72, 0x03, 0x05, 0x07, 0x09}), "70 05 70 07 70 09", 0,
       {"has_more_data", "true"}, false},
      {"delta type 0", DeltaItem::default_instance(), Bytes({0x08, 0x00}),
       "08 00", 1, {"type", "INSERT"}, false},
      {"delta type 5", DeltaItem::default_instance(), Bytes({0x08, 0x05}),
       "08 05", 1, {"type", "INSERT"}, false},
      {"query options reserved 9", QueryOptions::default_instance(),
       Bytes({0x48, 0x01, 0x08, 0x05}), "08 05 48 01", 1, {"page_size", "5"},
       true},
      {"packed find fields with 15", FindByIdsRequest::default_instance(),
       Bytes({0x0A, 0x03, 0x01, 0x0F, 0x02}), "08 01 08 02 08 0F", 1,
       {"efficient", "false"}, false},
      {"packed find stable ids", FindByIdsRequest::default_instance(),
       Bytes({0x32, 0x02, 0x03, 0x04}), "30 03 30 04", 0,
       {"efficient", "false"}, false},
      {"generate type 3", GenerateIdsRequest::default_instance(),
       Bytes({0x18, 0x03}), "18 03", 1, {"type", "FILES"}, false},
      {"generate status 0", GenerateIdsResponse::default_instance(),
       Bytes({0x10, 0x00}), "10 00", 1, {"status", "SUCCESS"}, false},
      {"generate status 222", GenerateIdsResponse::default_instance(),
       Bytes({0x10, 0xDE, 0x01}), "10 DE 01", 1, {"status", "SUCCESS"}, false},
      {"team kesta field 15", TeamKestaQueryRequest::default_instance(),
       Bytes({0x08, 0x0F, 0x18, 0x01}), "18 01 08 0F", 1, {"limit", "1"}, true},
      {"machine root packed 1 2", MachineRootQueryRequest::default_instance(),
       Bytes({0x0A, 0x02, 0x01, 0x02}), "08 01 08 02", 0, {"limit", "20"},
       false},
      {"machine root packed 1 15 2",
       MachineRootQueryRequest::default_instance(),
       Bytes({0x0A, 0x03, 0x01, 0x0F, 0x02}), "08 01 08 02 08 0F", 1,
       {"limit", "20"}, false},
      {"sync folder mixed forms",
       ArbitrarySyncFolderQueryRequest::default_instance(),
       Bytes({0x08, 0x03, 0x0A, 0x02, 0x00, 0x04}), "08 03 08 04 08 00", 1,
       {"limit", "20"}, false},
  };
  // The helper receives each whole case, so a failure report depends on how it labels the case
  // name.
  for (const auto& c : kCases) orvo::testing::ExpectDecodeThenEncode(c);
}

TEST(QueryWireTest, DecodedFieldListsKeepWireOrder) {
  ItemQueryRequest request;
  // Of the three packed values named in the bytes' case name (2, 15, 3), the request keeps only 2
  // and 3, in the order they were read.
  ASSERT_TRUE(request.ParseFromString(Bytes({0x0A, 0x03, 0x02, 0x0F, 0x03})));
  ASSERT_EQ(request.field_size(), 2);
  EXPECT_EQ(request.field(0), 2);
  EXPECT_EQ(request.field(1), 3);
  TeamKestaQueryRequest team;
  // The team request keeps no list entry from these bytes, yet the checked parse still succeeds.
  ASSERT_TRUE(team.ParseFromString(Bytes({0x08, 0x0F})));
  EXPECT_EQ(team.field_size(), 0);
}

// Encodings of messages built through the generated setters.
TEST(QueryWireTest, Encode) {
  SortSpec sort;
  sort.set_type(SortSpec::TITLE);
  sort.set_direction(SortSpec::ASCENDING);
  MimeTypeSpec mime;
  mime.set_value("a");
  mime.set_invert(true);
  // The copy is taken before the operator is set, so mime keeps operator unset and its encoding
  // omits it. The check after the table shows that mime still reads EQUALS.
  MimeTypeSpec mime_with_operator = mime;
  mime_with_operator.set_operator_(MimeTypeSpec::EQUALS);
  UserSpec user;
  // Explicitly setting false gives the field presence, so the false value is written, unlike an
  // untouched default.
  user.set_invert(false);
  TitleSpec title;
  title.set_invert(false);
  ActionItemTypeSpec action;
  action.set_invert(false);
  ItemQueryRequest limit;
  limit.set_limit(50);
  ItemQueryRequest tail;
  // mutable_categories alone creates an empty sub-message. This case expects it to be written,
  // together with creator, the field declared out of numeric order.
  tail.mutable_categories();
  tail.mutable_creator()->set_value("b");
  tail.add_approval()->set_value("a");
  tail.set_limit(1);
  ItemQueryResponse ok;
  ok.set_status(SUCCESS);
  ItemQueryResponse promoted;
  // A promotion item with nothing set leaves the response uninitialized (see InitializationCheck),
  // which is one reason the loop below uses partial serialization.
  promoted.add_promotion_item();
  promoted.set_continuation_token("t");
  TeamKestaQueryRequest team;
  team.set_limit(20);
  MachineRootQueryRequest machine;
  machine.set_limit(20);
  ArbitrarySyncFolderQueryRequest sync;
  sync.set_limit(20);
  ThumbnailRequest no_crop;
  no_crop.set_crop(false);
  ThumbnailRequest wide;
  wide.set_width(128);
  ThumbnailRequest all;
  // The setters run in an order unrelated to the expected hex, so this case checks that the
  // encoding does not follow the order of the set calls.
  all.set_crop(true);
  all.set_height(2);
  all.set_width(1);
  all.set_stable_id(3);
  all.set_item_id("i");
  const struct {
    const char* what;
    const Message& message;
    const char* hex;
  } kCases[] = {
      {"sort", sort, "08 04 10 01"},
      {"mime with operator", mime_with_operator, "0A 01 61 10 01 18 00"},
      {"mime without operator", mime, "0A 01 61 10 01"},
      {"user invert false", user, "10 00"},
      {"title invert false", title, "18 00"},
      {"action item invert false", action, "18 00"},
      {"request limit 50", limit, "80 02 32"},
      {"request tail", tail, "80 02 01 CA 03 03 0A 01 61 D2 03 03 0A 01 62 DA 03 00"},
      {"response status", ok, "08 01"},
      {"response promotion", promoted, "7A 01 74 82 01 00"},
      {"team kesta limit 20", team, "18 14"},
      {"machine root limit 20", machine, "18 14"},
      {"sync folder limit 20", sync, "20 14"},
      {"thumbnail no crop", no_crop, "28 00"},
      {"thumbnail width 128", wide, "18 80 01"},
      {"thumbnail all", all, "0A 01 69 10 03 18 01 20 02 28 01"},
  };
  for (const auto& c : kCases) {
    // SerializePartialAsString lets the uninitialized cases be encoded without the initialization
    // check.
    EXPECT_EQ(Hex(c.message.SerializePartialAsString()), c.hex) << c.what;
  }
  EXPECT_EQ(mime.operator_(), MimeTypeSpec::EQUALS);
}

// Each case builds a message through a lambda. IsInitialized must equal the flag, and a checked
// parse of the message's partial serialization must succeed exactly when the flag is true.
TEST(QueryFileTest, InitializationCheck) {
  // Sets both of SortSpec's required fields. Cases that need a valid sort start from this and add
  // one change.
  const auto full_sort = [](SortSpec* s) {
    s->set_type(SortSpec::RECENT);
    s->set_direction(SortSpec::DESCENDING);
  };
  const struct {
    const char* what;
    orvo::testing::MessageBuilder build;
    bool initialized;
  } kCases[] = {
      {"empty sort", Build<SortSpec>([](SortSpec*) {}), false},
      {"sort without direction",
       Build<SortSpec>([](SortSpec* s) { s->set_type(SortSpec::TITLE); }),
       false},
      {"full sort", Build<SortSpec>(full_sort), true},
      {"sort, property without key",
       Build<SortSpec>([&](SortSpec* s) {
         full_sort(s);
         // A property_first holding only a value leaves the sort uninitialized. The next case
         // shows that setting key is what satisfies it.
         s->mutable_property_first()->set_bool_value(true);
       }),
       false},
      {"sort, property with key",
       Build<SortSpec>([&](SortSpec* s) {
         full_sort(s);
         s->mutable_property_first()->set_key("k");
       }),
       true},
      {"title with empty value",
       Build<TitleSpec>([](TitleSpec* t) {
         t->set_operator_(TitleSpec::CONTAINS);
         // An empty string still counts as set, so an empty title value passes once the operator
         // is also present.
         t->set_value("");
       }),
       true},
      {"title value only",
       Build<TitleSpec>([](TitleSpec* t) { t->set_value("x"); }), false},
      {"date operator only",
       Build<DateSpec>([](DateSpec* d) { d->set_operator_(DateSpec::EQUALS); }),
       false},
      {"date millis only",
       Build<DateSpec>([](DateSpec* d) { d->set_date_millis(5); }), false},
      {"empty action item type", Build<ActionItemTypeSpec>([](auto*) {}), true},
      {"empty local property", Build<LocalPropertySpec>([](auto*) {}), true},
      {"local property without key",
       Build<LocalPropertySpec>([](LocalPropertySpec* l) {
         // The property sub-message's key must be present whether the property sits in a
         // LocalPropertySpec or, as below, in a sort or a request.
         l->mutable_property()->set_int64_value(1);
       }),
       false},
      {"empty request", Build<ItemQueryRequest>([](auto*) {}), true},
      {"request, title without operator",
       Build<ItemQueryRequest>(
           [](ItemQueryRequest* r) { r->add_title()->set_value("x"); }),
       false},
      {"request, sort without direction",
       Build<ItemQueryRequest>([](ItemQueryRequest* r) {
         r->mutable_sort()->set_type(SortSpec::TITLE);
       }),
       false},
      {"request, creator without value",
       Build<ItemQueryRequest>(
           [](ItemQueryRequest* r) { r->mutable_creator(); }),
       false},
      {"request, local property without key",
       Build<ItemQueryRequest>([](ItemQueryRequest* r) {
         r->add_local_property()->mutable_property();
       }),
       false},
      {"request, second descendant without value",
       Build<ItemQueryRequest>([](ItemQueryRequest* r) {
         r->add_descendant()->set_value("a");
         // Every element of a repeated message field is checked, so one empty descendant makes the
         // whole request uninitialized even though the first one is valid.
         r->add_descendant();
       }),
       false},
      {"request, approval without value",
       Build<ItemQueryRequest>([](ItemQueryRequest* r) { r->add_approval(); }),
       false},
      {"request, only never-required parts",
       Build<ItemQueryRequest>([](ItemQueryRequest* r) {
         // None of these parts reaches a required field, so the request stays initialized even
         // though they are added empty.
         r->mutable_categories()->add_category_spec();
         r->add_spaces();
         r->add_action_item_type();
         r->mutable_request_descriptor();
       }),
       true},
      {"empty response", Build<ItemQueryResponse>([](auto*) {}), false},
      {"response with status",
       Build<ItemQueryResponse>([](ItemQueryResponse* r) {
         r->set_status(SUCCESS);
         // Creating the session-id sub-messages empty does not affect initialization. Only status
         // is needed here.
         r->mutable_session_id();
         r->mutable_prediction_session_id();
       }),
       true},
      {"response, item without id",
       Build<ItemQueryResponse>([](ItemQueryResponse* r) {
         r->set_status(SUCCESS);
         r->add_item();
       }),
       false},
      {"response, promotion without type",
       Build<ItemQueryResponse>([](ItemQueryResponse* r) {
         r->set_status(SUCCESS);
         r->add_promotion_item();
       }),
       false},
      {"delta entry without type",
       Build<ItemQueryDeltaResponse>([](ItemQueryDeltaResponse* r) {
         r->set_status(SUCCESS);
         r->add_delta_item();
       }),
       false},
      {"delta entry MOVE",
       Build<ItemQueryDeltaResponse>([](ItemQueryDeltaResponse* r) {
         r->set_status(SUCCESS);
         // The delta item's required type is satisfied by any valid value, and MOVE is used here.
         r->add_delta_item()->set_type(MOVE);
       }),
       true},
      {"delta entry, item without id",
       Build<ItemQueryDeltaResponse>([](ItemQueryDeltaResponse* r) {
         r->set_status(SUCCESS);
         DeltaItem* d = r->add_delta_item();
         d->set_type(MOVE);
         // An item inside a delta entry carries its own required id, so an empty item breaks the
         // response two levels down.
         d->mutable_item();
       }),
       false},
      {"people predict with people",
       Build<PeoplePredictResponse>([](PeoplePredictResponse* r) {
         r->set_status(SUCCESS);
         r->add_predicted_people();
       }),
       true},
      {"people predict, item without id",
       Build<PeoplePredictResponse>([](PeoplePredictResponse* r) {
         r->set_status(SUCCESS);
         r->add_item();
       }),
       false},
      {"internal without response",
       Build<ItemQueryResponseInternal>([](auto*) {}), true},
      {"internal, response without status",
       Build<ItemQueryResponseInternal>(
           [](ItemQueryResponseInternal* r) { r->mutable_response(); }),
       false},
      {"with options, no request",
       Build<ItemQueryWithOptions>(
           [](ItemQueryWithOptions* w) { w->mutable_options(); }),
       true},
      {"with options, bad request",
       Build<ItemQueryWithOptions>([](ItemQueryWithOptions* w) {
         // An empty owner entry inside the wrapped request is enough to make the wrapper
         // uninitialized.
         w->mutable_request()->add_owner();
       }),
       false},
      {"page without response", Build<ItemQueryPage>([](auto*) {}), true},
      {"page, response without status",
       Build<ItemQueryPage>([](ItemQueryPage* p) { p->mutable_response(); }),
       false},
      {"page, response with bad item",
       Build<ItemQueryPage>([](ItemQueryPage* p) {
         p->mutable_response()->set_status(SUCCESS);
         p->mutable_response()->add_item();
       }),
       false},
      {"fs query, property without key",
       Build<KestaFSQuery>([](KestaFSQuery* q) {
         // The stable id plays no part. Only the local property's missing key decides the result,
         // as the following case with just a key shows.
         q->set_item_stable_id(1);
         q->mutable_local_property();
       }),
       false},
      {"fs query, property with key",
       Build<KestaFSQuery>([](KestaFSQuery* q) {
         q->mutable_local_property()->set_key("k");
       }),
       true},
  };
  google::protobuf::LogSilencer quiet;  // each failed checked parse logs
  for (const auto& c : kCases) {
    std::unique_ptr<Message> m = c.build();
    EXPECT_EQ(m->IsInitialized(), c.initialized) << c.what;
    // New() gives an empty message of the same concrete type to parse into.
    std::unique_ptr<Message> parsed(m->New());
    EXPECT_EQ(parsed->ParseFromString(m->SerializePartialAsString()),
              c.initialized)
        << c.what;
  }
}

// Exercises MergeFrom: repeated fields are appended after the target's own entries, set singular
// fields overwrite and carry their presence, and unset fields in the source leave the target
// alone.
TEST(QueryFileTest, Merging) {
  ItemQueryResponse target;
  target.add_item()->set_id("t");
  ItemQueryResponse source;
  source.add_item()->set_id("s1");
  source.add_item()->set_id("s2");
  source.set_has_more_data(false);
  target.MergeFrom(source);
  ASSERT_EQ(target.item_size(), 3);
  EXPECT_EQ(target.item(0).id(), "t");
  EXPECT_EQ(target.item(2).id(), "s2");
  // has_more_data is set to false in the source only, and after the merge the target has it with
  // presence and reads false rather than its default of true.
  EXPECT_TRUE(target.has_has_more_data());
  EXPECT_FALSE(target.has_more_data());

  TeamKestaQueryWithOptions with_options;
  TeamKestaQueryWithOptions hidden;
  hidden.mutable_request()->set_hidden(true);
  with_options.MergeFrom(hidden);
  EXPECT_TRUE(with_options.request().hidden());
  // Merging the sub-message copies only hidden, so limit still reads its declared default of 20
  // without presence.
  EXPECT_EQ(with_options.request().limit(), 20);
  EXPECT_FALSE(with_options.request().has_limit());

  ThumbnailRequest thumb;
  thumb.set_width(64);
  ThumbnailRequest tall;
  tall.set_height(256);
  thumb.MergeFrom(tall);
  EXPECT_EQ(thumb.width(), 64);
  EXPECT_EQ(thumb.height(), 256);
  // Neither side set crop, so it reads its declared default of true without presence, while width
  // stays 64 and height comes from the source.
  EXPECT_TRUE(thumb.crop());
  EXPECT_FALSE(thumb.has_crop());
}

// A string field with a declared default must never alter that shared default. Setting, clearing
// and then appending through mutable_locale touches only this one message, while the other
// instance and default_instance still read "en".
TEST(QueryFileTest, SharedStringDefaultStaysIntact) {
  QueryOptions options;
  options.set_locale("de");
  QueryOptions untouched;
  EXPECT_EQ(untouched.locale(), "en");
  options.Clear();
  EXPECT_EQ(options.locale(), "en");
  EXPECT_FALSE(options.has_locale());
  // After Clear, mutable_locale starts from the default text "en", so appending gives "en-GB" and
  // sets presence for this message only.
  options.mutable_locale()->append("-GB");
  EXPECT_EQ(options.locale(), "en-GB");
  EXPECT_EQ(untouched.locale(), "en");
  EXPECT_EQ(QueryOptions::default_instance().locale(), "en");
}

}  // namespace
}  // namespace ds
}  // namespace kesta
