// Shape of the category metadata schema as the descriptor pool sees it, the
// required fields, and the three oneofs.
#include "apps/kesta/dataservice/proto/enterprise_metadata.pb.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace kesta {
namespace ds {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using orvo::testing::Bytes;
using orvo::testing::Hex;

constexpr char kFileName[] = "apps/kesta/dataservice/proto/enterprise_metadata.proto";

const FileDescriptor* File() {
  return DescriptorPool::generated_pool()->FindFileByName(kFileName);
}

// Prepends the package, so nested types are named with dots: "Attribute.SelectionOptions" finds
// kesta.ds.Attribute.SelectionOptions. A miss records a failure but still returns null, so callers
// that dereference the result depend on the name being right.
const Descriptor* Type(const std::string& name) {
  const Descriptor* d =
      DescriptorPool::generated_pool()->FindMessageTypeByName("kesta.ds." + name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Builds a fresh, empty record of the type d describes from its generated prototype. The caller
// owns it, which lets the tests handle every message type alike through reflection.
std::unique_ptr<Message> NewOf(const Descriptor* d) {
  return std::unique_ptr<Message>(
      MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Every message type of the file, nested ones included, parents first.
std::vector<const Descriptor*> AllTypes() {
  return orvo::testing::AllMessages(File());
}

// Gives field numbers in declaration (index) order, unsorted, because that order is what the
// ordering tests compare.
std::vector<int> FieldNumbers(const Descriptor* d) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

// Gives the numbers of one oneof's members in the order they are declared inside it, which can
// differ from their order among all fields.
std::vector<int> MemberNumbers(const OneofDescriptor* o) {
  std::vector<int> out;
  for (int i = 0; i < o->field_count(); ++i) out.push_back(o->field(i)->number());
  return out;
}

TEST(EnterpriseMetadataFileTest, RegisteredWithImportsInOrderAndOptions) {
  const FileDescriptor* f = File();
  // ASSERT stops the test when the file is not in the pool, because every later check dereferences
  // f.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "kesta.ds");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  const std::vector<std::string> kImports = {
      "apps/kesta/dataservice/proto/dataservice_request_descriptor.proto",
      "apps/kesta/dataservice/proto/date.proto",
      "apps/kesta/dataservice/proto/delta_type.proto",
      "apps/kesta/dataservice/proto/item.proto",
      "apps/kesta/dataservice/proto/permission.proto",
      "apps/kesta/dataservice/proto/status.proto",
      "java/com/nimbra/apps/kvarn/kvarn.proto",
  };
  // Compared as vectors, so the order of the imports matters as well as which ones are present.
  EXPECT_EQ(orvo::testing::Imports(f), kImports);
  // The file option is an extension from the kvarn import; reading it needs the kvarn.pb.h
  // include, which links that extension in.
  EXPECT_EQ(f->options().GetExtension(kvarn::js_namespace), "kesta.ds");
  EXPECT_FALSE(f->options().has_cc_enable_arenas());
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  // Ties the generated C++ class to the descriptor found by name, so the generated code and the
  // pool lookup describe the same schema.
  EXPECT_EQ(AttributeSpec::descriptor()->file(), f);
}

TEST(EnterpriseMetadataFileTest, TopLevelDeclarationOrder) {
  const std::vector<std::string> kOrder = {
      "AppliedCategoriesRequest", "ChangeCategoryLinksRequest",
      "ChangeCategoryLinksResponse", "CategoryMetadataRequest",
      "AppliedCategoriesResponse", "CategoryMetadataResponse",
      "CategoryMetadataDeltaResponse", "UpdateCategoryMetadataRequest",
      "UpdateCategoryMetadataResponse", "AppliedCategory", "CategoryMetadata",
      "AttributeValue", "UserScopedAttributeValue", "SimpleAttributeValue",
      "PerUserAttributeValue", "CategoryMetadataDelta",
      "CategoryAttributeValueDelta", "PublishedCategoriesRequest",
      "PublishedCategoriesDeltaResponse", "PublishedCategoriesResponse",
      "PublishedCategoryRequest", "PublishedCategoryResponse", "DisplayHints",
      "PublishedCategory", "Attribute", "DeltaCategoryMetadata",
      "CategoryQuerySpec", "CategorySpec", "AttributeSpec", "BooleanSpec",
      "TextSpec", "TextListSpec", "SelectionSpec", "SelectionListSpec",
      "IntegerSpec", "IntegerListSpec", "CategoryUserSpec",
      "CategoryUserListSpec", "CategoryDateSpec", "IsAttributeSetSpec",
  };
  EXPECT_EQ(orvo::testing::TopLevelMessages(File()), kOrder);
  // The 40 top-level names plus the 16 nested messages named in the next test (1 + 13 + 1 + 1)
  // make the 56 that AllTypes returns. So those 16 are every nested message in the file.
  EXPECT_EQ(AllTypes().size(), 56u);
}

TEST(EnterpriseMetadataFileTest, NestedDeclarationOrder) {
  // Each row names an outer type by its dotted path under the package, and gives the exact nested
  // message and enum names in declaration order. An empty list asserts there are none. Only the
  // listed outers are checked; the Operator enums of the other spec types are counted in the enum
  // test instead.
  const struct {
    const char* outer;
    std::vector<std::string> nested;
    std::vector<std::string> enums;
  } kCases[] = {
      {"PublishedCategory", {"Capabilities"}, {}},
      {"Attribute",
       {"Capabilities", "BooleanOptions", "SelectionOptions",
        "SelectionListOptions", "TextOptions", "TextListOptions",
        "LongTextOptions", "IntegerOptions", "IntegerListOptions",
        "UserScopedOptions", "UserOptions", "UserListOptions", "DateOptions"},
       {}},
      {"Attribute.SelectionOptions", {"Choice"}, {}},
      {"Attribute.SelectionOptions.Choice", {"Capabilities"}, {}},
      {"Attribute.DateOptions", {}, {"DateFormat"}},
      {"AttributeValue", {}, {"ValueType"}},
      {"SimpleAttributeValue", {}, {"ValueType"}},
      {"TextSpec", {}, {"Operator"}},
  };
  for (const auto& c : kCases) {
    const Descriptor* d = Type(c.outer);
    std::vector<std::string> nested, enums;
    for (int i = 0; i < d->nested_type_count(); ++i) nested.push_back(d->nested_type(i)->name());
    for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i)->name());
    EXPECT_EQ(nested, c.nested) << c.outer;
    EXPECT_EQ(enums, c.enums) << c.outer;
  }
}

// Only these messages declare fields out of number order; every other one of
// the 56 declares them ascending.
TEST(EnterpriseMetadataFileTest, FieldDeclarationOrder) {
  // Each row is the whole field number sequence in declaration order, so it also fixes how many
  // fields the type has.
  const struct {
    const char* type;
    std::vector<int> numbers;
  } kOutOfOrder[] = {
      {"AttributeValue", {4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 13, 14, 1, 2, 3}},
      {"PublishedCategory", {1, 2, 14, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"Attribute", {1, 2, 3, 4, 5, 6, 7, 13, 19, 12, 11, 10, 15, 14, 9, 8, 18, 17, 16}},
      {"AttributeSpec", {1, 2, 15, 3, 14, 11, 12, 9, 8, 7, 6, 5, 4, 10}},
  };
  std::set<std::string> listed;
  for (const auto& c : kOutOfOrder) {
    EXPECT_EQ(FieldNumbers(Type(c.type)), c.numbers) << c.type;
    // Stored with the package prefix so it matches full_name() in the sweep below.
    listed.insert(std::string("kesta.ds.") + c.type);
  }
  // Every other type, nested ones included, must list its numbers in ascending order. Types with
  // zero or one field pass trivially.
  for (const Descriptor* d : AllTypes()) {
    if (listed.count(d->full_name())) continue;
    std::vector<int> numbers = FieldNumbers(d);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->full_name();
  }
  // index() is the declaration position. In the AttributeValue row, position 14 holds number 1, so
  // name is field 1 even though it is declared fifteenth. Likewise latest_name is
  // PublishedCategory's third entry, number 14.
  EXPECT_EQ(Type("AttributeValue")->FindFieldByName("name")->index(), 14);
  EXPECT_EQ(Type("PublishedCategory")->FindFieldByName("latest_name")->index(), 2);
}

TEST(EnterpriseMetadataFileTest, TheThreeOneofsAndTheirMemberOrder) {
  // The members are field numbers in oneof declaration order. For Attribute they match that type's
  // row above from the eighth entry on, after the plain fields 1 to 7.
  const struct {
    const char* type;
    const char* oneof;
    std::vector<int> members;
  } kOneofs[] = {
      {"Attribute", "type_options", {13, 19, 12, 11, 10, 15, 14, 9, 8, 18, 17, 16}},
      {"Attribute.UserScopedOptions", "attribute_options", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"AttributeSpec", "query_spec", {3, 14, 11, 12, 9, 8, 7, 6, 5, 4, 10}},
  };
  std::set<std::string> expected, found;
  for (const auto& c : kOneofs) {
    const Descriptor* d = Type(c.type);
    // ASSERT rather than EXPECT, because oneof_decl(0) below would be out of range on a type with
    // no oneof.
    ASSERT_EQ(d->oneof_decl_count(), 1) << c.type;
    EXPECT_EQ(d->oneof_decl(0)->name(), c.oneof);
    EXPECT_EQ(MemberNumbers(d->oneof_decl(0)), c.members) << c.type;
    expected.insert(d->oneof_decl(0)->full_name());
  }
  // Collects the oneofs of every type in the file. Equality with the three expected names means no
  // other type declares a oneof.
  for (const Descriptor* d : AllTypes()) {
    for (int i = 0; i < d->oneof_decl_count(); ++i) found.insert(d->oneof_decl(i)->full_name());
  }
  EXPECT_EQ(found, expected);
}

// A missing nested declaration would silently bind the field to an outer type
// of the same name (the item schema has a top-level Capabilities, for one).
TEST(EnterpriseMetadataFileTest, FieldsBindToTheIntendedTypes) {
  const struct {
    const char* type;
    const char* field;
    const char* bound_to;
  } kCases[] = {
      {"PublishedCategory", "capabilities", "kesta.ds.PublishedCategory.Capabilities"},
      {"Attribute", "capabilities", "kesta.ds.Attribute.Capabilities"},
      {"Attribute.SelectionOptions.Choice", "capabilities",
       "kesta.ds.Attribute.SelectionOptions.Choice.Capabilities"},
      {"Attribute.SelectionOptions.Choice", "display_hints", "kesta.ds.DisplayHints"},
      {"Attribute.SelectionOptions", "choices", "kesta.ds.Attribute.SelectionOptions.Choice"},
      {"Attribute", "value_type", "kesta.ds.AttributeValue.ValueType"},
      {"Attribute.UserScopedOptions", "subtype", "kesta.ds.AttributeValue.ValueType"},
      {"UserScopedAttributeValue", "value_type", "kesta.ds.AttributeValue.ValueType"},
      {"SimpleAttributeValue", "value_type", "kesta.ds.SimpleAttributeValue.ValueType"},
      {"Attribute.DateOptions", "date_format", "kesta.ds.Attribute.DateOptions.DateFormat"},
      {"Attribute.DateOptions", "min_value", "kesta.ds.Date"},
      {"CategoryDateSpec", "values", "kesta.ds.Date"},
      {"AttributeSpec", "date_spec", "kesta.ds.CategoryDateSpec"},
      {"AttributeSpec", "user_spec", "kesta.ds.CategoryUserSpec"},
      {"AttributeSpec", "user", "kesta.ds.Permission"},
      {"DeltaCategoryMetadata", "type", "kesta.ds.DeltaType"},
      {"ChangeCategoryLinksResponse", "team_kesta", "kesta.ds.Item"},
      {"ChangeCategoryLinksRequest", "unlink_categories", "kesta.ds.LinkedCategory"},
      {"CategoryMetadataDeltaResponse", "category_metadata", "kesta.ds.DeltaCategoryMetadata"},
      {"PublishedCategoryResponse", "status", "kesta.ds.Status"},
  };
  for (const auto& c : kCases) {
    const FieldDescriptor* f = Type(c.type)->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.type << "." << c.field;
    // Message fields report their message, enum fields their enum, and anything else the word
    // "scalar". A row that expects a type therefore fails if the field has become scalar.
    std::string bound = f->message_type()  ? f->message_type()->full_name()
                        : f->enum_type()   ? f->enum_type()->full_name()
                                           : std::string("scalar");
    EXPECT_EQ(bound, c.bound_to) << c.type << "." << c.field;
  }
  // Each member of a oneof of Attribute or UserScopedOptions carries the
  // Attribute option kind of its own name.
  for (const char* type : {"Attribute", "Attribute.UserScopedOptions"}) {
    const OneofDescriptor* o = Type(type)->oneof_decl(0);
    for (int i = 0; i < o->field_count(); ++i) {
      // Each member's type must be nested directly in Attribute, so UserScopedOptions reuses
      // Attribute's option kinds rather than nesting its own.
      const Descriptor* kind = o->field(i)->message_type();
      EXPECT_EQ(kind->containing_type(), Type("Attribute")) << o->field(i)->name();
      std::string snake;
      // Converts CamelCase to snake case: an underscore goes before each capital except the first,
      // and the capital is lowered. "UserScopedOptions" becomes "user_scoped_options"; lowercase
      // letters and digits pass unchanged.
      for (char ch : kind->name()) {
        if (isupper(ch)) {
          if (!snake.empty()) snake += '_';
          snake += static_cast<char>(tolower(ch));
        } else {
          snake += ch;
        }
      }
      // A member whose field name disagrees with the name of its type fails here.
      EXPECT_EQ(snake, o->field(i)->name());
    }
  }
}

TEST(EnterpriseMetadataFileTest, EnumValidityAndDeclarationOrder) {
  // last is the highest number. value_count equal to last + 1, together with the validity sweep
  // below, means the numbers are exactly 0 to last, each used once.
  const struct {
    const EnumDescriptor* type;
    bool (*is_valid)(int);
    int last;
  } kEnums[] = {
      {AttributeValue_ValueType_descriptor(), AttributeValue_ValueType_IsValid, 12},
      {SimpleAttributeValue_ValueType_descriptor(), SimpleAttributeValue_ValueType_IsValid, 8},
      {Attribute_DateOptions_DateFormat_descriptor(), Attribute_DateOptions_DateFormat_IsValid, 4},
      {BooleanSpec_Operator_descriptor(), BooleanSpec_Operator_IsValid, 1},
      {TextSpec_Operator_descriptor(), TextSpec_Operator_IsValid, 3},
      {TextListSpec_Operator_descriptor(), TextListSpec_Operator_IsValid, 1},
      {SelectionSpec_Operator_descriptor(), SelectionSpec_Operator_IsValid, 1},
      {SelectionListSpec_Operator_descriptor(), SelectionListSpec_Operator_IsValid, 1},
      {IntegerSpec_Operator_descriptor(), IntegerSpec_Operator_IsValid, 3},
      {IntegerListSpec_Operator_descriptor(), IntegerListSpec_Operator_IsValid, 1},
      {CategoryUserSpec_Operator_descriptor(), CategoryUserSpec_Operator_IsValid, 1},
      {CategoryUserListSpec_Operator_descriptor(), CategoryUserListSpec_Operator_IsValid, 1},
      {CategoryDateSpec_Operator_descriptor(), CategoryDateSpec_Operator_IsValid, 3},
  };
  int enums_in_file = 0;
  for (const Descriptor* d : AllTypes()) enums_in_file += d->enum_type_count();
  // Thirteen enums across all messages, matching the thirteen rows, since the file declares no
  // top-level enum.
  EXPECT_EQ(enums_in_file, 13);
  for (const auto& e : kEnums) {
    EXPECT_EQ(e.type->file(), File());
    EXPECT_EQ(e.type->value_count(), e.last + 1) << e.type->full_name();
    // value(0) is the first declared value, not the lowest-numbered one; this requires the two to
    // coincide at 0.
    EXPECT_EQ(e.type->value(0)->number(), 0) << e.type->full_name();
    // Runs from -1 to last + 1, so both outside neighbours are checked. For TextSpec.Operator with
    // last 3, -1 and 4 are invalid and 0 to 3 are valid. INT32_MIN then probes the far negative
    // end.
    for (int n = -1; n <= e.last + 1; ++n) {
      EXPECT_EQ(e.is_valid(n), n >= 0 && n <= e.last) << e.type->full_name() << " " << n;
    }
    EXPECT_FALSE(e.is_valid(INT32_MIN));
  }
  // Declaration order differs from numbering: DATE is declared third but numbered 12, and USER is
  // declared last but numbered 10. Code must never treat position as the number.
  const std::vector<std::string> kValueTypes = {
      "UNKNOWN_VALUE_TYPE", "BOOLEAN", "DATE",      "INTEGER_LIST",   "INTEGER",
      "TEXT_LIST",          "TEXT",    "LONG_TEXT", "SELECTION_LIST", "SELECTION",
      "USER_SCOPED",        "USER_LIST", "USER"};
  std::vector<std::string> names;
  const EnumDescriptor* vt = AttributeValue_ValueType_descriptor();
  for (int i = 0; i < vt->value_count(); ++i) names.push_back(vt->value(i)->name());
  EXPECT_EQ(names, kValueTypes);
  EXPECT_EQ(vt->FindValueByName("DATE")->number(), 12);
  EXPECT_EQ(vt->FindValueByName("USER")->number(), 10);
  EXPECT_EQ(TextSpec::STARTS_WITH, 3);
  EXPECT_EQ(IntegerSpec::LESS_THAN, 3);
  EXPECT_EQ(TextListSpec::INCLUDES, 1);
}

TEST(EnterpriseMetadataFileTest, LabelsOptionsAndReservedNumbers) {
  // Full names are gathered across every type, so the sets below pin the complete file-wide lists
  // rather than per-type counts.
  std::set<std::string> required, deprecated, reserved;
  for (const Descriptor* d : AllTypes()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_required()) required.insert(f->full_name());
      if (f->options().deprecated()) deprecated.insert(f->full_name());
    }
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // Descriptor reserved ranges have an exclusive end, so "2-3" means number 2 alone.
      reserved.insert(d->full_name() + ":" + std::to_string(d->reserved_range(i)->start) +
                      "-" + std::to_string(d->reserved_range(i)->end));
    }
    EXPECT_EQ(d->reserved_name_count(), 0) << d->full_name();
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
  }
  EXPECT_EQ(required, (std::set<std::string>{
                          "kesta.ds.AppliedCategoriesResponse.status",
                          "kesta.ds.CategoryMetadataResponse.status",
                          "kesta.ds.UpdateCategoryMetadataResponse.status",
                          "kesta.ds.PublishedCategoriesResponse.status",
                          "kesta.ds.PublishedCategoryResponse.status",
                          "kesta.ds.DeltaCategoryMetadata.type",
                      }));
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            "kesta.ds.AttributeValue.name",
                            "kesta.ds.Attribute.DateOptions.date_format",
                        }));
  // Three single-number ranges, not one range 1-3 with a hole.
  EXPECT_EQ(reserved, (std::set<std::string>{
                          "kesta.ds.UpdateCategoryMetadataResponse:2-3",
                          "kesta.ds.PublishedCategoriesRequest:1-2",
                          "kesta.ds.PublishedCategoriesRequest:2-3",
                          "kesta.ds.PublishedCategoriesRequest:4-5",
                      }));
  // 13 is a gap in AttributeSpec's numbering (see its row above) that is neither used nor
  // reserved. A new field could take it without meeting a reserved-number rejection.
  EXPECT_EQ(Type("AttributeSpec")->FindFieldByNumber(13), nullptr);
  EXPECT_FALSE(Type("AttributeSpec")->IsReservedNumber(13));
}

// Every type starts empty, declares no default, serialises to nothing, and
// reads its enums as the first declared value; the only non-zero ones are
// Status and DeltaType.
TEST(EnterpriseMetadataFileTest, FreshRecordsAndDefaults) {
  for (const Descriptor* d : AllTypes()) {
    std::unique_ptr<Message> m = NewOf(d);
    orvo::testing::ExpectDeclaredDefaults(*m, {});
    // Partial serialisation skips the required-field check, which an empty record of a type with
    // required fields would not pass.
    EXPECT_EQ(m->SerializePartialAsString(), "") << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Only singular enum fields have one default value to read, so repeated enums are skipped.
      if (f->type() != FieldDescriptor::TYPE_ENUM || f->is_repeated()) continue;
      const Reflection* r = m->GetReflection();
      // An unset proto2 enum reads as its first declared value, whatever number that value has.
      EXPECT_EQ(r->GetEnum(*m, f), f->enum_type()->value(0)) << f->full_name();
      const bool one = f->enum_type()->full_name() == "kesta.ds.Status" ||
                       f->enum_type()->full_name() == "kesta.ds.DeltaType";
      // So an unset status or change type reads 1 through GetEnumValue even though nothing was
      // written.
      EXPECT_EQ(r->GetEnumValue(*m, f), one ? 1 : 0) << f->full_name();
    }
  }
  CategoryMetadataDeltaResponse delta;
  EXPECT_EQ(delta.status(), SUCCESS);
  // The getter returns SUCCESS while has_status() is false. Code must test presence, not compare
  // against SUCCESS, to learn whether a status actually arrived.
  EXPECT_FALSE(delta.has_status());
  EXPECT_EQ(DeltaCategoryMetadata().type(), INSERT);
  EXPECT_EQ(AttributeValue().value_type(), AttributeValue::UNKNOWN_VALUE_TYPE);
  // An unset submessage getter returns the shared default instance. Comparing addresses shows that
  // reading the field created no member.
  EXPECT_EQ(&ChangeCategoryLinksResponse().team_kesta(), &Item::default_instance());
  EXPECT_EQ(&AppliedCategoriesRequest().request_descriptor(),
            &DataserviceRequestDescriptor::default_instance());
  EXPECT_EQ(&Attribute::default_instance().user_scoped_options(),
            &Attribute_UserScopedOptions::default_instance());
}

// The five responses whose status is required.
std::vector<const Descriptor*> RequiredStatusResponses() {
  // These are the responses whose status the file-wide required list names.
  // CategoryMetadataDeltaResponse and ChangeCategoryLinksResponse also carry a status, but there
  // it is optional.
  return {AppliedCategoriesResponse::descriptor(), CategoryMetadataResponse::descriptor(),
          UpdateCategoryMetadataResponse::descriptor(),
          PublishedCategoriesResponse::descriptor(), PublishedCategoryResponse::descriptor()};
}

TEST(RequiredStatusTest, ResponsesNeedTheirStatus) {
  const struct {
    const char* what;
    // parses is also the expected value of has-status and of IsInitialized after the partial
    // parse.
    std::string bytes;
    bool parses;         // checked parse
    std::string out;     // written back after a partial parse
  } kCases[] = {
      {"no field at all", "", false, ""},
      {"error message only", Bytes({0x1A, 0x01, 'e'}), false, "1A 01 65"},
      {"status SUCCESS", Bytes({0x08, 0x01}), true, "08 01"},
      {"status 221", Bytes({0x08, 0xDD, 0x01}), true, "08 DD 01"},
      {"status 0 stays unknown", Bytes({0x08, 0x00}), false, "08 00"},
      {"status 222 stays unknown, written after the known fields",
       Bytes({0x08, 0xDE, 0x01, 0x1A, 0x01, 'e'}), false, "1A 01 65 08 DE 01"},
      {"negative status stays unknown",
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false,
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"a valid status after an unknown one",
       Bytes({0x08, 0x00, 0x08, 0x03}), true, "08 03 08 00"},
  };
  // In each bytes row, 08 is the tag of field 1 as a varint. For example DD 01 decodes as 0x5D +
  // 1·128 = 93 + 128 = 221.
  for (const Descriptor* d : RequiredStatusResponses()) {
    const FieldDescriptor* status = d->FindFieldByName("status");
    for (const auto& c : kCases) {
      std::unique_ptr<Message> m = NewOf(d);
      // The checked parse fails exactly when no valid status was read, because status is required.
      EXPECT_EQ(m->ParseFromString(c.bytes), c.parses) << d->name() << ": " << c.what;
      // The partial parse ignores required fields, so it must succeed on every row. It is an
      // ASSERT because the checks after it read what was parsed.
      ASSERT_TRUE(m->ParsePartialFromString(c.bytes)) << d->name() << ": " << c.what;
      // A proto2 parse keeps an out-of-range enum such as 0, 222 or a negative value in the
      // unknown fields, so status stays absent. That value is written back after the known fields,
      // which reorders the bytes in two rows.
      EXPECT_EQ(m->GetReflection()->HasField(*m, status), c.parses) << d->name() << ": " << c.what;
      EXPECT_EQ(m->IsInitialized(), c.parses) << d->name() << ": " << c.what;
      EXPECT_EQ(Hex(m->SerializePartialAsString()), c.out) << d->name() << ": " << c.what;
    }
    // Clearing drops the status again, which then reads SUCCESS.
    std::unique_ptr<Message> m = NewOf(d);
    // Setting a valid status through reflection marks it present and satisfies the required check.
    m->GetReflection()->SetEnumValue(m.get(), status, GENERIC_ERROR);
    EXPECT_TRUE(m->IsInitialized()) << d->name();
    // Clear drops presence as well as the value.
    m->Clear();
    EXPECT_FALSE(m->GetReflection()->HasField(*m, status)) << d->name();
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, status), SUCCESS) << d->name();
    EXPECT_FALSE(m->IsInitialized()) << d->name();
  }
}

TEST(RequiredStatusTest, ElementsAreNotExaminedButChangeEntriesAre) {
  AppliedCategoriesResponse applied;
  applied.add_applied_category();
  EXPECT_FALSE(applied.IsInitialized());
  applied.set_status(SUCCESS);
  // Passes even with the empty element present, because AppliedCategory declares no required field
  // in the file-wide list.
  EXPECT_TRUE(applied.IsInitialized());

  PublishedCategoriesResponse published;
  published.add_published_category()->add_attributes();
  EXPECT_FALSE(published.IsInitialized());
  published.set_status(SUCCESS);
  // The same holds for the nested PublishedCategory and Attribute, which have no required fields
  // either.
  EXPECT_TRUE(published.IsInitialized());

  // Status optional here, but each entry's type is required.
  CategoryMetadataDeltaResponse delta;
  EXPECT_TRUE(delta.IsInitialized());
  delta.add_category_metadata()->set_type(DELETE);
  // This middle entry has category_metadata but no type, so it is the one missing a required
  // field.
  delta.add_category_metadata()->mutable_category_metadata();
  delta.add_category_metadata()->set_type(UPDATE);
  EXPECT_FALSE(delta.IsInitialized());
  delta.set_status(SUCCESS);
  // Setting the optional top-level status does not help; the nested entry's missing type still
  // fails the check.
  EXPECT_FALSE(delta.IsInitialized());
  // The partial serialisation writes the entry without its type, and a checked parse of those
  // bytes rejects it the same way.
  EXPECT_FALSE(CategoryMetadataDeltaResponse().ParseFromString(delta.SerializePartialAsString()));
  // Index 1 is the entry without a type; giving it one completes all three entries.
  delta.mutable_category_metadata(1)->set_type(MOVE);
  EXPECT_TRUE(delta.IsInitialized());

  ChangeCategoryLinksResponse links;
  links.set_status(GENERIC_ERROR);
  EXPECT_TRUE(links.IsInitialized());
  links.mutable_team_kesta();
  // Just touching team_kesta makes it present, and the empty Item then fails the check. Setting id
  // satisfies it, so Item's own required fields are examined once the field exists.
  EXPECT_FALSE(links.IsInitialized());
  links.mutable_team_kesta()->set_id("t");
  EXPECT_TRUE(links.IsInitialized());

  DeltaCategoryMetadata entry;
  // A lone change entry is incomplete until its type is set, even though type() already reads
  // INSERT while unset.
  EXPECT_FALSE(entry.IsInitialized());
  entry.set_type(INSERT);
  EXPECT_TRUE(entry.IsInitialized());
}

// Sets `member` on a fresh record through reflection.
std::unique_ptr<Message> WithMember(const FieldDescriptor* member) {
  // containing_type() gives the record type that holds the member.
  std::unique_ptr<Message> m = NewOf(member->containing_type());
  // MutableMessage creates an empty submessage, which sets the oneof case even though the member
  // holds no data.
  m->GetReflection()->MutableMessage(m.get(), member);
  return m;
}

// Dispatches on the dynamic type to read the generated case value, where 0 means nothing is set.
// Anything that is neither Attribute nor UserScopedOptions is cast to AttributeSpec, so callers
// must pass only these three types.
int GeneratedCase(const Message& m) {
  if (auto* a = dynamic_cast<const Attribute*>(&m)) return a->type_options_case();
  if (auto* u = dynamic_cast<const Attribute_UserScopedOptions*>(&m)) {
    return u->attribute_options_case();
  }
  return static_cast<const AttributeSpec&>(m).query_spec_case();
}

// Takes the first oneof of each of the three types; each has exactly one, as the oneof test
// asserts.
std::vector<const OneofDescriptor*> TheOneofs() {
  return {Attribute::descriptor()->oneof_decl(0),
          Attribute_UserScopedOptions::descriptor()->oneof_decl(0),
          AttributeSpec::descriptor()->oneof_decl(0)};
}

std::string EmptyMemberOnTheWire(const FieldDescriptor* member) {
  std::unique_ptr<Message> m = WithMember(member);
  // An empty member still serialises as its tag and a zero length, because the oneof tracks
  // presence. The "attribute text then date" row below shows one as 9A 01 00.
  return m->SerializePartialAsString();
}

TEST(OneofTest, CaseIsTheFieldNumberAndTheLastMemberOnTheWireWins) {
  for (const OneofDescriptor* o : TheOneofs()) {
    std::string all;
    for (int i = 0; i < o->field_count(); ++i) {
      const FieldDescriptor* member = o->field(i);
      std::unique_ptr<Message> m = WithMember(member);
      // The generated case value is the member's field number, not its position in the oneof.
      EXPECT_EQ(GeneratedCase(*m), member->number()) << member->full_name();
      EXPECT_EQ(m->GetReflection()->GetOneofFieldDescriptor(*m, o), member);
      all += EmptyMemberOnTheWire(member);
    }
    // Every member in declaration order, then the first one once more.
    const FieldDescriptor* first = o->field(0);
    const FieldDescriptor* last = o->field(o->field_count() - 1);
    std::unique_ptr<Message> m = NewOf(o->containing_type());
    // all holds every member once, in declaration order. The parse keeps only the last one, so the
    // record then serialises exactly as that member alone.
    ASSERT_TRUE(m->ParseFromString(all)) << o->full_name();
    EXPECT_EQ(GeneratedCase(*m), last->number()) << o->full_name();
    EXPECT_EQ(m->SerializeAsString(), EmptyMemberOnTheWire(last)) << o->full_name();
    // Appending the first member again switches the case back. The rule is last on the wire, not
    // highest number or declaration position.
    ASSERT_TRUE(m->ParseFromString(all + EmptyMemberOnTheWire(first)));
    EXPECT_EQ(GeneratedCase(*m), first->number()) << o->full_name();

    m->GetReflection()->ClearOneof(m.get(), o);
    EXPECT_EQ(GeneratedCase(*m), 0);
    m->GetReflection()->MutableMessage(m.get(), last);
    // Clear resets the oneof case too, leaving nothing to serialise.
    m->Clear();
    EXPECT_EQ(GeneratedCase(*m), 0) << o->full_name();
    EXPECT_EQ(m->SerializeAsString(), "");
  }
}

TEST(OneofTest, RepeatedMemberMergesOnTheWire) {
  const struct {
    const char* what;
    const Message* prototype;
    std::string in;
    std::string out;
  } kCases[] = {
      {"text_options twice, then selection", &Attribute_UserScopedOptions::default_instance(),
       Bytes({0x1A, 0x02, 0x08, 0x05, 0x42, 0x00}), "42 00"},
      {"text_options min then max", &Attribute_UserScopedOptions::default_instance(),
       Bytes({0x1A, 0x02, 0x08, 0x05, 0x1A, 0x02, 0x10, 0x09}), "1A 04 08 05 10 09"},
      {"attribute text_options min then max", &Attribute::default_instance(),
       Bytes({0x42, 0x02, 0x08, 0x01, 0x42, 0x02, 0x10, 0x02}), "42 04 08 01 10 02"},
      {"attribute text then date", &Attribute::default_instance(), Bytes({0x42, 0x02, 0x08, 0x01, 0x9A, 0x01, 0x00}),
       "9A 01 00"},
      {"integer_spec twice", &AttributeSpec::default_instance(),
       Bytes({0x42, 0x02, 0x18, 0x01, 0x42, 0x02, 0x18, 0x02}), "42 04 18 01 18 02"},
      {"boolean then text spec", &AttributeSpec::default_instance(), Bytes({0x1A, 0x00, 0x22, 0x00}), "22 00"},
  };
  // A repeated member merges its contents: text_options holding 08 05 and then 10 09 comes out as
  // one text_options of length 4 holding both. A different member replaces the earlier one, so
  // only the last is written.
  for (const auto& c : kCases) {
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(c.in)) << c.what;
    EXPECT_EQ(Hex(m->SerializeAsString()), c.out) << c.what;
  }
}

TEST(OneofTest, MergeTakesOrMergesTheSourceMember) {
  Attribute_UserScopedOptions text, integer;
  text.mutable_text_options()->set_min_size(1);
  integer.mutable_integer_options()->set_min_value(3);

  Attribute_UserScopedOptions target = text;
  // A source that holds a different member replaces the target's member outright, so the text
  // minimum is lost.
  target.MergeFrom(integer);
  EXPECT_EQ(target.attribute_options_case(), Attribute_UserScopedOptions::kIntegerOptions);
  EXPECT_EQ(Hex(target.SerializeAsString()), "2A 02 10 03");

  target = text;
  Attribute_UserScopedOptions more;
  more.mutable_text_options()->set_max_size(4);
  // The same member on both sides merges field by field, so min 1 and max 4 both survive.
  target.MergeFrom(more);
  EXPECT_EQ(Hex(target.SerializeAsString()), "1A 04 08 01 10 04");

  // An empty source has no member set, so the target keeps its member unchanged.
  target.MergeFrom(Attribute_UserScopedOptions());
  EXPECT_EQ(Hex(target.SerializeAsString()), "1A 04 08 01 10 04");

  AttributeSpec date, user;
  date.mutable_date_spec()->set_operator_(CategoryDateSpec::GREATER_THAN);
  user.mutable_user_spec()->add_values("u");
  AttributeSpec spec = user;
  // The same replacement rule holds for AttributeSpec: user_spec is dropped and date_spec is taken
  // over.
  spec.MergeFrom(date);
  EXPECT_EQ(spec.query_spec_case(), AttributeSpec::kDateSpec);
  EXPECT_FALSE(spec.has_user_spec());
  EXPECT_EQ(spec.date_spec().operator_(), CategoryDateSpec::GREATER_THAN);
  spec.MergeFrom(AttributeSpec());
  EXPECT_EQ(spec.query_spec_case(), AttributeSpec::kDateSpec);

  Attribute a, b;
  a.mutable_integer_options()->set_min_value(1);
  b.mutable_integer_options()->set_max_value(9);
  // Both sides hold integer_options, so min 1 and max 9 end up in one member.
  a.MergeFrom(b);
  EXPECT_EQ(Hex(a.SerializeAsString()), "5A 04 10 01 18 09");

  // Handing over a record replaces the member; handing over none clears it.
  a.set_allocated_text_options(new Attribute_TextOptions);
  EXPECT_EQ(a.type_options_case(), Attribute::kTextOptions);
  // Passing null clears the member and returns the case to not set.
  a.set_allocated_text_options(nullptr);
  EXPECT_EQ(a.type_options_case(), Attribute::TYPE_OPTIONS_NOT_SET);
}

TEST(OneofTest, MemberIsIndependentOfTheValueType) {
  Attribute a;
  a.set_value_type(AttributeValue::DATE);
  a.mutable_text_options()->set_max_size(2);
  Attribute back;
  // Nothing ties the oneof member to value_type: a DATE attribute carrying text_options
  // round-trips and still passes the required check.
  ASSERT_TRUE(back.ParseFromString(a.SerializeAsString()));
  EXPECT_EQ(back.value_type(), AttributeValue::DATE);
  EXPECT_EQ(back.text_options().max_size(), 2);
  EXPECT_TRUE(back.IsInitialized());

  Attribute_UserScopedOptions u;
  u.set_subtype(AttributeValue::TEXT);
  u.mutable_date_options();
  // Likewise, subtype and an unrelated empty date_options are both written, in field number order.
  EXPECT_EQ(Hex(u.SerializeAsString()), "10 02 62 00");
}

}  // namespace
}  // namespace ds
}  // namespace kesta
