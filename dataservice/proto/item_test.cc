/*
 * Checks the generated descriptors and runtime behaviour of the kesta.ds item schema: its
 * registration, declared types, field labels and types, enum validity ranges, wire encoding and
 * decoding, required-field checks, defaults, shortcut nesting, merging and arena use. Descriptor
 * tests look types up in the generated pool through File and FieldNamed. Wire tests build messages
 * in code and compare their bytes with expected byte strings through the orvo testing helpers. No
 * test shares state with another; each builds its own messages, so they can run in any order.
 */
#include "apps/kesta/dataservice/proto/item.pb.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/framework/data/caching_annotations.pb.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "testing/round_trip.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace kesta {
namespace ds {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using orvo::testing::AllMessages;
using orvo::testing::Build;
using orvo::testing::Bytes;
using orvo::testing::Decode;
using orvo::testing::ExpectAllDecoded;
using orvo::testing::ExpectBuiltRoundTrips;
using orvo::testing::ExpectFieldTypes;
using orvo::testing::Hex;
using orvo::testing::Imports;
using orvo::testing::MinusOneVarint;
using orvo::testing::TopLevelMessages;
using Names = std::vector<std::string>;

// Must equal the name the generated code registers the schema under; otherwise File returns null
// and the first test stops at its ASSERT.
constexpr char kPath[] = "apps/kesta/dataservice/proto/item.proto";

// The generated pool holds this file because item.pb.h is linked into the test; a path that
// differs yields null.
const FileDescriptor* File() {
  return DescriptorPool::generated_pool()->FindFileByName(kPath);
}

// Prefixes the package, so callers pass "Message.field": "Item.shortcut_details" is looked up as
// "kesta.ds.Item.shortcut_details". A name that does not exist yields null.
const FieldDescriptor* FieldNamed(const std::string& full_name) {
  return DescriptorPool::generated_pool()->FindFieldByName("kesta.ds." +
                                                           full_name);
}

// The partial form serializes even when required fields are missing, which the initialization
// tests need so they can encode deliberately incomplete items.
std::string Encode(const Message& m) { return m.SerializePartialAsString(); }

TEST(ItemFileTest, RegisteredWithImportsAndDeclarationsInOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "kesta.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The helpers return names in declaration order and EXPECT_EQ compares whole vectors, so a
  // reordering fails as surely as an addition.
  EXPECT_EQ(Imports(file), Names({
                         "apps/kesta/dataservice/proto/action_item.proto",
                         "apps/kesta/dataservice/proto/approval.proto",
                         "apps/kesta/dataservice/proto/item_suggest.proto",
                         "apps/kesta/dataservice/proto/permission.proto",
                         "apps/framework/data/caching_annotations.proto",
                         "java/com/nimbra/apps/kvarn/kvarn.proto",
                     }));
  EXPECT_EQ(TopLevelMessages(file),
            Names({"Item", "ExportLink", "LocalOnlyProperty", "Property",
                   "Image", "TeamKestaRootData", "LinkedCategory",
                   "OfflineData", "SpaceSpec", "Capabilities", "Restrictions",
                   "RestrictionsOverride", "CanShareAs", "TemplateData",
                   "QuickAccess", "PeoplePredict", "Video",
                   "ContentRestriction", "ApprovalSummary",
                   "ShortcutDetails"}));
  Names enums;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    enums.push_back(file->enum_type(i)->name());
  }
  EXPECT_EQ(enums, Names({"Field", "PartialState", "RecencyReason",
                          "OrvoItemOrigin", "PairedDocType"}));
  Names nested_enums;
  // A nested_type_count of zero for every message shows that nothing is nested, so the enums
  // gathered here are the only inner declarations.
  for (const Descriptor* d : AllMessages(File())) {
    EXPECT_EQ(d->nested_type_count(), 0) << d->full_name();
    for (int i = 0; i < d->enum_type_count(); ++i) {
      nested_enums.push_back(d->enum_type(i)->full_name());
    }
  }
  EXPECT_EQ(nested_enums, Names({"kesta.ds.SpaceSpec.Space",
                                 "kesta.ds.TemplateData.GalleryState",
                                 "kesta.ds.ShortcutDetails.TargetLookupStatus"}));
  // The js_namespace option checked next is an extension defined in an imported file, not one
  // declared here.
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->options().GetExtension(kvarn::js_namespace), "kesta.ds");
  // The arena test below relies on this option being absent to show that arena support exists
  // anyway.
  EXPECT_FALSE(file->options().has_cc_enable_arenas());
}

TEST(ItemFileTest, ItemOptionsAndReservedNumbers) {
  const Descriptor* item = Item::descriptor();
  EXPECT_TRUE(item->options().GetExtension(kvarn::generate_xid));
  EXPECT_EQ(item->options().GetExtension(af::data::identified_by_field), "id");

  // HasExtension separates an option set to false from an absent one; GetExtension alone would
  // read both as false.
  const FieldDescriptor* shortcut = FieldNamed("Item.shortcut_details");
  ASSERT_TRUE(shortcut->options().HasExtension(af::data::traversable));
  EXPECT_FALSE(shortcut->options().GetExtension(af::data::traversable));
  // The only field that carries it.
  for (const Descriptor* d : AllMessages(File())) {
    for (int i = 0; i < d->field_count(); ++i) {
      // Pointer comparison is enough because the pool hands out a single descriptor per field.
      if (d->field(i) == shortcut) continue;
      EXPECT_FALSE(d->field(i)->options().HasExtension(af::data::traversable))
          << d->field(i)->full_name();
    }
  }

  // Every number up to 137 is either a field or reserved, never both.
  const std::set<int> reserved = {16, 18, 32, 33, 65, 68, 80, 129, 130, 131};
  // The loop runs three numbers past the last field, so 138 to 140 are checked to be neither
  // reserved nor defined.
  for (int n = 1; n <= 140; ++n) {
    const bool is_reserved = reserved.count(n) > 0;
    EXPECT_EQ(item->IsReservedNumber(n), is_reserved) << n;
    EXPECT_EQ(item->FindFieldByNumber(n) != nullptr, !is_reserved && n <= 137)
        << n;
  }
  // 127 follows from the numbers 1 to 137 less the ten reserved ones.
  EXPECT_EQ(item->field_count(), 127);
  EXPECT_EQ(item->reserved_name_count(), 0);
}

// File-wide properties, each with the few fields that break the rule.
TEST(ItemFileTest, LabelsOptionsAndDeclarationOrder) {
  Names required;
  Names deprecated;
  Names with_default;
  Names out_of_number_order;
  Names repeated_numbers;
  // Exceptions are collected across every message and each list is then compared whole. A new
  // required, deprecated or defaulted field anywhere fails the test until it is added to the
  // matching list.
  for (const Descriptor* d : AllMessages(File())) {
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
    EXPECT_FALSE(d->options().deprecated()) << d->full_name();
    // Item is skipped because it holds the reserved numbers checked in the previous test.
    if (d != Item::descriptor()) {
      EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const std::string name = d->name() + "." + f->name();
      // Repeated scalars must not be packed; the wire tests expect one tag per element.
      EXPECT_FALSE(f->is_packed()) << name;
      EXPECT_FALSE(f->is_map()) << name;
      if (f->is_required()) required.push_back(name);
      if (f->options().deprecated()) deprecated.push_back(name);
      if (f->has_default_value()) {
        // default_value_enum is used because the one field with a default is an enum. The value
        // name is appended, so the expected list pins the default as well.
        with_default.push_back(name + "=" + f->default_value_enum()->name());
      }
      // Only neighbouring fields are compared, so a field is listed when its number is lower than
      // the field declared just before it.
      if (i > 0 && f->number() < d->field(i - 1)->number()) {
        out_of_number_order.push_back(name);
      }
      // Repeated strings and messages are excluded, leaving only the repeated numeric fields.
      if (f->is_repeated() &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        repeated_numbers.push_back(name);
      }
    }
  }
  EXPECT_EQ(required, Names({"Item.id", "LocalOnlyProperty.key",
                             "Property.key"}));
  EXPECT_EQ(deprecated,
            Names({"Item.available_offline", "Item.local_only",
                   "Capabilities.can_move_team_kesta_item",
                   "CanShareAs.to_all_users"}));
  EXPECT_EQ(with_default, Names({"Item.partial=FULL"}));
  // ancestor_has_own_permissions (137) sits between 76 and 77.
  EXPECT_EQ(out_of_number_order, Names({"Item.recursive_file_size"}));
  // index() is the declaration position, so this pins the high-numbered field directly after
  // has_own_permissions.
  EXPECT_EQ(FieldNamed("Item.ancestor_has_own_permissions")->index(),
            FieldNamed("Item.has_own_permissions")->index() + 1);
  EXPECT_EQ(repeated_numbers,
            Names({"Item.parent_stable_id", "Item.workspace_stable_id"}));
}

// Each field must reach the intended type: a nested type, an outer type of
// the same name, or a type of an imported file.
TEST(ItemFileTest, FieldsResolveToTheIntendedTypes) {
  // Each pair is a field under kesta.ds and the full name of the message or enum it must resolve
  // to. A field that binds to another type of the same short name fails here.
  ExpectFieldTypes("kesta.ds", {
      {"Item.user_role", "kesta.ds.Role"},
      {"Item.partial", "kesta.ds.PartialState"},
      {"Item.recency_date_reason", "kesta.ds.RecencyReason"},
      {"Item.orvo_item_origin", "kesta.ds.OrvoItemOrigin"},
      {"Item.paired_doc_type", "kesta.ds.PairedDocType"},
      {"Item.owner", "kesta.ds.Permission"},
      {"Item.trashing_user", "kesta.ds.Permission"},
      {"Item.permission_summary", "kesta.ds.PermissionSummary"},
      {"Item.action_item", "kesta.ds.ActionItem"},
      {"Item.action", "kesta.ds.Action"},
      {"Item.property", "kesta.ds.LocalOnlyProperty"},
      {"Item.properties", "kesta.ds.Property"},
      {"Item.capabilities", "kesta.ds.Capabilities"},
      {"Item.restrictions", "kesta.ds.Restrictions"},
      {"Item.restrictions_override", "kesta.ds.RestrictionsOverride"},
      {"Item.approval_summaries", "kesta.ds.ApprovalSummary"},
      {"Item.shortcut_details", "kesta.ds.ShortcutDetails"},
      {"Capabilities.can_share_as", "kesta.ds.CanShareAs"},
      {"TeamKestaRootData.linked_categories", "kesta.ds.LinkedCategory"},
      {"SpaceSpec.space", "kesta.ds.SpaceSpec.Space"},
      {"TemplateData.gallery_state", "kesta.ds.TemplateData.GalleryState"},
      {"PeoplePredict.person", "kesta.ds.Permission"},
      {"ContentRestriction.restricting_user", "kesta.ds.Permission"},
      {"ApprovalSummary.status", "kesta.ds.Approval.Status"},
      {"ShortcutDetails.target_lookup_status",
       "kesta.ds.ShortcutDetails.TargetLookupStatus"},
      {"ShortcutDetails.target_item", "kesta.ds.Item"},
  });

  // Scalars whose width or kind differs from their neighbours'.
  const struct {
    const char* field;
    FieldDescriptor::Type type;
  } kScalars[] = {
      {"Video.duration_millis", FieldDescriptor::TYPE_INT32},
      {"Image.date_millis", FieldDescriptor::TYPE_INT64},
      {"Item.total_user_count", FieldDescriptor::TYPE_INT32},
      {"QuickAccess.score", FieldDescriptor::TYPE_DOUBLE},
      {"LocalOnlyProperty.binary_value", FieldDescriptor::TYPE_BYTES},
      {"RestrictionsOverride.domain_users_only", FieldDescriptor::TYPE_STRING},
      {"Restrictions.domain_users_only", FieldDescriptor::TYPE_BOOL},
  };
  // type() distinguishes wire types, not just C++ types, so int32 against sint32, or int64 against
  // fixed64, would also be caught. The two domain_users_only fields share a name but differ, one
  // bool and one string.
  for (const auto& c : kScalars) {
    EXPECT_EQ(FieldNamed(c.field)->type(), c.type) << c.field;
  }
}

TEST(ItemEnumsTest, ValiditySets) {
  const struct {
    const char* name;
    bool (*is_valid)(int);
    // first and last bound the range of numbers the enum accepts.
    int first;
    int last;
  } kCases[] = {
      {"PartialState", PartialState_IsValid, 1, 4},
      {"RecencyReason", RecencyReason_IsValid, 0, 4},
      {"OrvoItemOrigin", OrvoItemOrigin_IsValid, 0, 8},
      {"PairedDocType", PairedDocType_IsValid, 0, 3},
      {"SpaceSpec.Space", SpaceSpec_Space_IsValid, 0, 4},
      {"TemplateData.GalleryState", TemplateData_GalleryState_IsValid, 1, 3},
      {"ShortcutDetails.TargetLookupStatus",
       ShortcutDetails_TargetLookupStatus_IsValid, 0, 4},
  };
  for (const auto& c : kCases) {
    // Probes both integer extremes and the values around each bound: a range ending at 4 is
    // checked at 5, one ending at 8 at 9.
    for (int v : {INT_MIN, -1, 0, 1, 2, 3, 4, 5, 8, 9, INT_MAX}) {
      EXPECT_EQ(c.is_valid(v), v >= c.first && v <= c.last)
          << c.name << " " << v;
    }
    const google::protobuf::EnumDescriptor* e =
        DescriptorPool::generated_pool()->FindEnumTypeByName(
            std::string("kesta.ds.") + c.name);
    ASSERT_NE(e, nullptr) << c.name;
    // A count of last − first + 1 matches one value per number in the range, e.g. nine for
    // OrvoItemOrigin's 0 to 8.
    EXPECT_EQ(e->value_count(), c.last - c.first + 1) << c.name;
    // value(0) is the first declared value, which proto2 also returns for an unset field without a
    // declared default.
    EXPECT_EQ(e->value(0)->number(), c.first) << c.name;
  }
}

TEST(ItemWireTest, BuiltMessagesEncodeAndParseBack) {
  // Each row holds a label, a message made by Build and the exact expected bytes. Fields go on the
  // wire in number order, not in the order the setters ran, as several rows show.
  ExpectBuiltRoundTrips({
      {"item with only its id",
       Build<Item>([](Item* i) { i->set_id("a"); }), Bytes({0x0A, 0x01, 'a'})},
      {"137 is written after 136 although declared near 76",
       Build<Item>([](Item* i) {
         // Tags give the numbers: E8 04 is 616 = 77 << 3, C2 08 is 1090 = 136 << 3 | 2, and C8 08
         // is 1096 = 137 << 3. So recursive_file_size (77) and customer_id (136) are written
         // before field 137.
         i->set_ancestor_has_own_permissions(true);
         i->set_customer_id("c");
         i->set_recursive_file_size(1);
         i->set_id("a");
       }),
       Bytes({0x0A, 0x01, 'a', 0xE8, 0x04, 0x01, 0xC2, 0x08, 0x01, 'c', 0xC8,
              0x08, 0x01})},
      {"repeated int64 fields are written unpacked",
       Build<Item>([](Item* i) {
         i->set_id("a");
         // Each element gets its own tag. 300 takes the two-byte varint AC 02: its low seven bits,
         // 0x2C, are written with the continuation bit set, followed by the remaining 0x02.
         // workspace_stable_id is added first but written last because its number is higher.
         i->add_workspace_stable_id(3);
         i->add_parent_stable_id(1);
         i->add_parent_stable_id(300);
       }),
       Bytes({0x0A, 0x01, 'a', 0xC8, 0x05, 0x01, 0xC8, 0x05, 0xAC, 0x02, 0xC8,
              0x07, 0x03})},
      {"enums with non-zero defaults once set",
       Build<Item>([](Item* i) {
         i->set_id("a");
         // FULL and OWNER are the values these fields read when unset, yet once set they have
         // presence and are written.
         i->set_partial(FULL);
         i->set_user_role(OWNER);
       }),
       Bytes({0x0A, 0x01, 'a', 0xC8, 0x01, 0x01, 0xA0, 0x03, 0x01})},
      {"a shortcut's target item",
       Build<Item>([](Item* i) {
         i->set_id("s");
         // The target is a whole Item inside ShortcutDetails, so there are two length prefixes: 05
         // for the shortcut record and 03 for the target.
         i->mutable_shortcut_details()->mutable_target_item()->set_id("t");
       }),
       Bytes({0x0A, 0x01, 's', 0xA2, 0x08, 0x05, 0x2A, 0x03, 0x0A, 0x01,
              't'})},
      {"local property with an empty key",
       Build<LocalOnlyProperty>(
           [](LocalOnlyProperty* p) { p->set_key(""); }),
       Bytes({0x0A, 0x00})},
      {"binary value keeps every byte",
       Build<LocalOnlyProperty>([](LocalOnlyProperty* p) {
         p->set_key("k");
         p->set_binary_value(Bytes({0x00, 0xFF, 0x80}));
         // A bool explicitly set to false is still written, as 10 00.
         p->set_bool_value(false);
       }),
       Bytes({0x0A, 0x01, 'k', 0x10, 0x00, 0x2A, 0x03, 0x00, 0xFF, 0x80})},
      {"property without key holds fields 2 and 3 only",
       Build<Property>([](Property* p) {
         // Property's required key stays unset; the partial encoding still succeeds, and value (2)
         // precedes visibility (3).
         p->set_visibility("v");
         p->set_value("x");
       }),
       Bytes({0x12, 0x01, 'x', 0x1A, 0x01, 'v'})},
      {"score 0.0 takes nine bytes",
       Build<QuickAccess>([](QuickAccess* q) { q->set_score(0.0); }),
       Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"score -0.0 keeps its sign bit",
       Build<QuickAccess>([](QuickAccess* q) { q->set_score(-0.0); }),
       Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {"empty person", Build<PeoplePredict>([](PeoplePredict* p) {
         // mutable_person alone marks the submessage present, so it is written as an empty
         // length-delimited field.
         p->mutable_person();
       }),
       Bytes({0x0A, 0x00})},
      {"negative 32-bit duration takes ten bytes",
       Build<Video>([](Video* v) { v->set_duration_millis(-1); }),
       Bytes({0x18}) + MinusOneVarint()},
      {"two empty linked categories",
       Build<TeamKestaRootData>([](TeamKestaRootData* t) {
         // Each empty element is written; tag 0x42 is 66 = 8 << 3 | 2.
         t->add_linked_categories();
         t->add_linked_categories();
       }),
       Bytes({0x42, 0x00, 0x42, 0x00})},
      {"template categories in list order, the empty one included",
       Build<TemplateData>([](TemplateData* t) {
         t->add_category("a");
         // The empty string keeps its place as a zero-length entry rather than being dropped.
         t->add_category("");
         t->add_category("b");
       }),
       Bytes({0x12, 0x01, 'a', 0x12, 0x00, 0x12, 0x01, 'b'})},
      {"gallery state PENDING",
       Build<TemplateData>([](TemplateData* t) {
         // PENDING goes out as 3, the top of GalleryState's valid range of 1 to 3.
         t->set_gallery_state(TemplateData::PENDING);
       }),
       Bytes({0x18, 0x03})},
      {"empty restricting user",
       Build<ContentRestriction>(
           [](ContentRestriction* c) { c->mutable_restricting_user(); }),
       Bytes({0x1A, 0x00})},
      {"approval summary status DECLINED",
       Build<ApprovalSummary>([](ApprovalSummary* a) {
         a->set_status(Approval::DECLINED);
       }),
       Bytes({0x10, 0x04})},
      {"shortcut without target",
       Build<ShortcutDetails>([](ShortcutDetails* s) {
         s->set_target_lookup_status(ShortcutDetails::NOT_FOUND);
         // A −1 in this field is written as the ten-byte form of −1. Field 2 precedes field 4
         // although the setters ran the other way round.
         s->set_target_stable_id(-1);
       }),
       Bytes({0x10}) + MinusOneVarint() + Bytes({0x20, 0x02})},
      {"last capability takes a two-byte tag",
       Build<Capabilities>(
           [](Capabilities* c) { c->set_can_share_child_folders(true); }),
       Bytes({0xD8, 0x02, 0x01})},
      {"deprecated capability set to false",
       Build<Capabilities>([](Capabilities* c) {
         // The field is set through reflection and its descriptor rather than a generated setter;
         // because presence is set, false is written under tag 88 01, i.e. 136 = 17 << 3.
         c->GetReflection()->SetBool(
             c, FieldNamed("Capabilities.can_move_team_kesta_item"), false);
       }),
       Bytes({0x88, 0x01, 0x00})},
      {"can_share_as between fields 6 and 20",
       Build<Capabilities>([](Capabilities* c) {
         c->set_can_untrash(true);
         // Tag 9A 01 is 154 = 19 << 3 | 2, so can_share_as is field 19; inside it, 20 01 is reader
         // as field 4.
         c->mutable_can_share_as()->set_reader(true);
         c->set_can_edit(true);
       }),
       Bytes({0x30, 0x01, 0x9A, 0x01, 0x02, 0x20, 0x01, 0xA8, 0x01, 0x01})},
      {"empty can_share_as",
       Build<Capabilities>(
           [](Capabilities* c) { c->mutable_can_share_as(); }),
       Bytes({0x9A, 0x01, 0x00})},
      {"restrictions all false",
       Build<Restrictions>([](Restrictions* r) {
         // Tags 08 to 20 are fields 1 to 4 in order. The setters ran in another order: the decode
         // test maps field 1 to copy_requires_writer_permission, which is set last here.
         r->set_team_members_only(false);
         r->set_domain_users_only(false);
         r->set_disallow_kesta_file_stream(false);
         r->set_copy_requires_writer_permission(false);
       }),
       Bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00})},
      {"domain users override is text",
       Build<RestrictionsOverride>(
           [](RestrictionsOverride* r) { r->set_domain_users_only(""); }),
       Bytes({0x0A, 0x00})},
      {"empty records write nothing",
       Build<OfflineData>([](OfflineData*) {}), ""},
  });
}

// Wire input that is not a value of its field: the field stays unset and the
// bytes come back after the known fields.
TEST(ItemWireTest, RejectedValuesAndOtherForms) {
  // Every Item row includes this id, so the decoded item has its required field.
  const std::string id = Bytes({0x0A, 0x01, 'a'});
  // Each row gives a prototype, input bytes, the expected debug text and the bytes written back.
  // Tag A0 03 is field 52, partial, whose range 1 to 4 rejects 0 and 5. C8 01 is field 25,
  // user_role, which rejects 8. CA 05 is field 89, parent_stable_id, in packed form, whose length
  // 03 covers 01 and AC 02. Unknown fields keep their arrival order, so 138 is written before 129.
  // Bools read 2 as true and write it back as 01. The −1 read for an enum prints as 2^64 − 1.
  ExpectAllDecoded({
      {Item::default_instance(), id + Bytes({0xA0, 0x03, 0x00}),
       "id: \"a\" 52: 0", id + Bytes({0xA0, 0x03, 0x00})},
      {Item::default_instance(), Bytes({0xA0, 0x03, 0x05}) + id,
       "id: \"a\" 52: 5", id + Bytes({0xA0, 0x03, 0x05})},
      {Item::default_instance(), id + Bytes({0xC8, 0x01, 0x08}),
       "id: \"a\" 25: 8", id + Bytes({0xC8, 0x01, 0x08})},
      {Item::default_instance(), id + Bytes({0xC8, 0x01}) + MinusOneVarint(),
       "id: \"a\" 25: 18446744073709551615",
       id + Bytes({0xC8, 0x01}) + MinusOneVarint()},
      {Item::default_instance(), id + Bytes({0xC8, 0x01, 0x07}),
       "id: \"a\" user_role: FILE_ORGANIZER", id + Bytes({0xC8, 0x01, 0x07})},
      // Packed, unpacked and both mixed read the same; written unpacked.
      {Item::default_instance(), id + Bytes({0xCA, 0x05, 0x03, 0x01, 0xAC, 0x02}),
       "id: \"a\" parent_stable_id: 1 parent_stable_id: 300",
       id + Bytes({0xC8, 0x05, 0x01, 0xC8, 0x05, 0xAC, 0x02})},
      {Item::default_instance(),
       id + Bytes({0xC8, 0x05, 0x01, 0xCA, 0x05, 0x01, 0x02}),
       "id: \"a\" parent_stable_id: 1 parent_stable_id: 2",
       id + Bytes({0xC8, 0x05, 0x01, 0xC8, 0x05, 0x02})},
      {Item::default_instance(), id + Bytes({0xCA, 0x07, 0x02, 0x04, 0x05}),
       "id: \"a\" workspace_stable_id: 4 workspace_stable_id: 5",
       id + Bytes({0xC8, 0x07, 0x04, 0xC8, 0x07, 0x05})},
      // Reserved and unknown numbers are kept, after every known field.
      {Item::default_instance(), Bytes({0x80, 0x01, 0x05}) + id,
       "id: \"a\" 16: 5", id + Bytes({0x80, 0x01, 0x05})},
      {Item::default_instance(),
       Bytes({0xD0, 0x08, 0x01, 0x8A, 0x08, 0x00, 0xC8, 0x08, 0x01}) + id,
       "id: \"a\" ancestor_has_own_permissions: true 138: 1 129: \"\"",
       id + Bytes({0xC8, 0x08, 0x01, 0xD0, 0x08, 0x01, 0x8A, 0x08, 0x00})},
      {TemplateData::default_instance(), Bytes({0x18, 0x00}), "3: 0",
       Bytes({0x18, 0x00})},
      {TemplateData::default_instance(), Bytes({0x18, 0x02}),
       "gallery_state: AVAILABLE", Bytes({0x18, 0x02})},
      {SpaceSpec::default_instance(), Bytes({0x08, 0x05}), "1: 5",
       Bytes({0x08, 0x05})},
      {SpaceSpec::default_instance(), Bytes({0x08, 0x04}),
       "space: VERDAN_BACKUP", Bytes({0x08, 0x04})},
      // Only the low 32 bits are tested and kept: 2^32 + 1 is KESTA.
      {SpaceSpec::default_instance(),
       Bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}), "space: KESTA",
       Bytes({0x08, 0x01})},
      {ApprovalSummary::default_instance(), Bytes({0x10, 0x05, 0x0A, 0x00}),
       "id: \"\" 2: 5", Bytes({0x0A, 0x00, 0x10, 0x05})},
      {ShortcutDetails::default_instance(), Bytes({0x20, 0x05}), "4: 5",
       Bytes({0x20, 0x05})},
      {Capabilities::default_instance(), Bytes({0x08, 0x02}),
       "can_add_children: true", Bytes({0x08, 0x01})},
      {Restrictions::default_instance(), Bytes({0x08, 0x02}),
       "copy_requires_writer_permission: true", Bytes({0x08, 0x01})},
      {CanShareAs::default_instance(), Bytes({0x08, 0x02}),
       "commenter: true", Bytes({0x08, 0x01})},
      // A field read with another wire type than declared is kept unknown.
      {RestrictionsOverride::default_instance(), Bytes({0x08, 0x01}), "1: 1",
       Bytes({0x08, 0x01})},
      {QuickAccess::default_instance(), Bytes({0x08, 0x05, 0x12, 0x01, 'x'}),
       "explanation_message: \"x\" 1: 5", Bytes({0x12, 0x01, 'x', 0x08, 0x05})},
      {Video::default_instance(), Bytes({0x18}) + MinusOneVarint(),
       "duration_millis: -1", Bytes({0x18}) + MinusOneVarint()},
      {Capabilities::default_instance(), Bytes({0x9A, 0x01, 0x00}),
       "can_share_as { }", Bytes({0x9A, 0x01, 0x00})},
  });
}

TEST(ItemInitializedTest, RequiredFieldsAtAnyDepth) {
  const struct {
    const char* what;
    std::function<void(Item*)> fill;
    bool initialized;
  } kCases[] = {
      {"empty", [](Item*) {}, false},
      {"everything but the id",
       [](Item* i) {
         // Title, parent and capabilities are set but id is not, and the missing id alone decides
         // the result.
         i->set_title("t");
         i->add_parent("p");
         i->mutable_capabilities()->set_can_edit(true);
       },
       false},
      {"only the id", [](Item* i) { i->set_id("a"); }, true},
      {"an empty id counts", [](Item* i) { i->set_id(""); }, true},
      {"a local property without key",
       [](Item* i) {
         i->set_id("a");
         i->add_property()->set_key("k");
         // This second entry sets every value field except key; the first entry having a key does
         // not make up for it.
         LocalOnlyProperty* p = i->add_property();
         p->set_bool_value(true);
         p->set_int64_value(1);
         p->set_string_value("s");
         p->set_binary_value("b");
       },
       false},
      {"a property without key",
       [](Item* i) {
         i->set_id("a");
         i->add_properties()->set_value("v");
       },
       false},
      {"properties with keys",
       [](Item* i) {
         i->set_id("a");
         // An empty key counts as present, just as an empty id does.
         i->add_property()->set_key("");
         i->add_properties()->set_key("k");
       },
       true},
      {"shortcut without target",
       [](Item* i) {
         i->set_id("a");
         // A shortcut record without a target is initialized, since its required fields lie only
         // inside the target Item.
         i->mutable_shortcut_details()->set_target_lookup_status(
             ShortcutDetails::NOT_FOUND);
       },
       true},
      {"shortcut target without id",
       [](Item* i) {
         i->set_id("a");
         // The target is a full Item and so needs its own id.
         i->mutable_shortcut_details()->mutable_target_item()->set_title("t");
       },
       false},
      {"shortcut target with id",
       [](Item* i) {
         i->set_id("a");
         i->mutable_shortcut_details()->mutable_target_item()->set_id("t");
       },
       true},
      {"second-level target without id",
       [](Item* i) {
         i->set_id("a");
         Item* target = i->mutable_shortcut_details()->mutable_target_item();
         target->set_id("t");
         // mutable_target_item creates an empty Item two hops down, and its missing id is found
         // through both levels.
         target->mutable_shortcut_details()->mutable_target_item();
       },
       false},
      {"target's property without key",
       [](Item* i) {
         i->set_id("a");
         Item* target = i->mutable_shortcut_details()->mutable_target_item();
         target->set_id("t");
         // add_properties appends a Property without its required key, reached through the target.
         target->add_properties();
       },
       false},
      {"nothing else is required",
       [](Item* i) {
         i->set_id("a");
         // Empty instances of these records leave the item initialized, so none of them declares a
         // required field.
         i->add_owner();
         i->add_action_item();
         i->add_action();
         i->mutable_permission_summary();
         i->add_people_predict()->mutable_person();
         i->add_approval_summaries();
         i->mutable_team_kesta_root_data()->add_linked_categories();
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Item item;
    c.fill(&item);
    EXPECT_EQ(item.IsInitialized(), c.initialized);
    // Encode writes even incomplete items. The checked parse must therefore fail exactly when the
    // built item was incomplete, while the partial parse always succeeds and the copy reports the
    // same state.
    const std::string bytes = Encode(item);
    Item back;
    EXPECT_EQ(back.ParseFromString(bytes), c.initialized);
    EXPECT_TRUE(back.ParsePartialFromString(bytes));
    EXPECT_EQ(back.IsInitialized(), c.initialized);
    // The shortcut record answers for its target alone.
    if (item.has_shortcut_details()) {
      // Checked whenever the record exists: its own state depends only on whether a present target
      // is initialized.
      EXPECT_EQ(item.shortcut_details().IsInitialized(),
                !item.shortcut_details().has_target_item() ||
                    item.shortcut_details().target_item().IsInitialized());
    }
  }

  // Outside an Item too, setting value fields without key leaves these messages incomplete, and
  // the checked parse rejects their bytes.
  LocalOnlyProperty local;
  local.set_bool_value(true);
  local.set_binary_value("b");
  EXPECT_FALSE(local.IsInitialized());
  EXPECT_FALSE(LocalOnlyProperty().ParseFromString(Encode(local)));
  Property property;
  property.set_visibility("v");
  EXPECT_FALSE(property.IsInitialized());
  EXPECT_FALSE(Property().ParseFromString(Encode(property)));
}

TEST(ItemDefaultsTest, NonZeroEnumDefaultsWithoutPresence) {
  Item fresh;
  Item cleared;
  cleared.set_id("a");
  cleared.set_partial(PARTIAL_OFFLINE);
  cleared.set_user_role(WRITER);
  // Clear resets both value and presence, so the cleared item reads the same as a fresh one and as
  // the default instance.
  cleared.Clear();
  for (const Item* item :
       std::vector<const Item*>{&fresh, &cleared, &Item::default_instance()}) {
    EXPECT_EQ(item->partial(), FULL);
    EXPECT_EQ(item->user_role(), OWNER);
    EXPECT_FALSE(item->has_partial());
    EXPECT_FALSE(item->has_user_role());
    EXPECT_EQ(item->recency_date_reason(), UNKNOWN);
    EXPECT_EQ(item->orvo_item_origin(), ORIGIN_UNKNOWN);
    EXPECT_EQ(item->paired_doc_type(), DOC_TYPE_UNKNOWN);
  }
  cleared.set_id("a");
  // Only the id's three bytes remain: unset enums are not written, whatever value they read.
  EXPECT_EQ(Hex(cleared.SerializeAsString()), "0A 01 61");

  TemplateData data;
  // GalleryState starts at 1, so an unset field reads its first value, UNAVAILABLE, rather than 0.
  EXPECT_EQ(data.gallery_state(), TemplateData::UNAVAILABLE);
  data.set_gallery_state(TemplateData::PENDING);
  data.Clear();
  EXPECT_EQ(data.gallery_state(), TemplateData::UNAVAILABLE);
  EXPECT_FALSE(data.has_gallery_state());
  EXPECT_EQ(TemplateData::default_instance().gallery_state(),
            TemplateData::UNAVAILABLE);
  // After Clear nothing has presence, so the encoding is empty.
  EXPECT_EQ(Encode(data), "");

  // These enums declare no default, so each reads its first declared value.
  EXPECT_EQ(SpaceSpec().space(), SpaceSpec::UNKNOWN);
  EXPECT_EQ(ShortcutDetails().target_lookup_status(), ShortcutDetails::UNKNOWN);
  EXPECT_EQ(ApprovalSummary().status(), Approval::STATUS_UNSPECIFIED);
}

TEST(ItemDefaultsTest, DefaultItemAndShortcutReferToEachOther) {
  const Item& item = Item::default_instance();
  // Default instances point at each other: the default Item's shortcut is the ShortcutDetails
  // default, whose target is the default Item again. The loop is only read, never allocated.
  EXPECT_EQ(&item.shortcut_details(), &ShortcutDetails::default_instance());
  EXPECT_EQ(&item.shortcut_details().target_item(), &item);
  EXPECT_EQ(&item.capabilities().can_share_as(),
            &CanShareAs::default_instance());
  // Reading down the unset chain creates nothing.
  Item fresh;
  // Const accessors hand back default instances, so walking the unset chain sets presence nowhere.
  EXPECT_FALSE(fresh.shortcut_details().target_item().has_shortcut_details());
  EXPECT_FALSE(fresh.has_shortcut_details());
}

// A chain of shortcut targets `hops` deep, the innermost with id `last_id`.
void Chain(Item* item, int hops, const char* last_id) {
  // Sets id "x" on each outer item so that only the innermost can lack one; the pointer then moves
  // down, so 2 hops gives root, target, target.
  for (int i = 0; i < hops; ++i) {
    item->set_id("x");
    item = item->mutable_shortcut_details()->mutable_target_item();
  }
  // With nullptr the innermost item has no id. A second call on the same root walks the existing
  // targets, because mutable_ accessors return what is already there.
  if (last_id != nullptr) item->set_id(last_id);
}

// Follows targets while both the shortcut record and its target are present, so a chain built with
// h hops yields h.
int Depth(const Item& item) {
  int hops = 0;
  for (const Item* i = &item;
       i->has_shortcut_details() && i->shortcut_details().has_target_item();
       i = &i->shortcut_details().target_item()) {
    ++hops;
  }
  return hops;
}

TEST(ItemNestingTest, ShortcutChainsFollowedToTheEnd) {
  Item deep;
  Chain(&deep, 40, nullptr);
  EXPECT_FALSE(deep.IsInitialized());
  Chain(&deep, 40, "end");
  EXPECT_TRUE(deep.IsInitialized());

  // Copy construction and MergeFrom both copy the whole chain, which the depth and byte checks
  // confirm.
  Item copy(deep);
  EXPECT_EQ(Depth(copy), 40);
  Item merged;
  merged.MergeFrom(deep);
  EXPECT_EQ(Encode(merged), Encode(deep));

  // Each hop is two levels of nesting; the runtime's limit is 100.
  Item back;
  // 40 hops are 80 nesting levels, under the limit; 60 hops are 120, over it, so the checked parse
  // below fails.
  ASSERT_TRUE(back.ParseFromString(Encode(deep)));
  EXPECT_EQ(Depth(back), 40);
  Item too_deep;
  Chain(&too_deep, 60, "end");
  EXPECT_FALSE(back.ParseFromString(Encode(too_deep)));
}

TEST(ItemMergeTest, MessagesMergeAndListsAppend) {
  Capabilities target;
  target.mutable_can_share_as()->set_reader(true);
  Capabilities source;
  source.mutable_can_share_as()->set_owner(true);
  // Singular submessages merge field by field, so reader from the target and owner from the source
  // both survive.
  target.MergeFrom(source);
  EXPECT_EQ(target.ShortDebugString(),
            "can_share_as { owner: true reader: true }");

  TeamKestaRootData root;
  root.add_linked_categories()->set_category_name("t");
  TeamKestaRootData two;
  two.add_linked_categories();
  two.add_linked_categories();
  // Repeated messages append, empty ones included: 1 + 2 gives 3, and the original entry stays
  // first.
  root.MergeFrom(two);
  EXPECT_EQ(root.linked_categories_size(), 3);
  EXPECT_EQ(root.linked_categories(0).category_name(), "t");

  Item item;
  item.set_id("a");
  item.add_parent_stable_id(1);
  Item more;
  more.set_id("b");
  more.add_parent_stable_id(2);
  more.set_partial(PARTIAL_ITEM_SUGGEST);
  // Set scalars from the source overwrite (id becomes "b"), its set enum is copied, and repeated
  // scalars append in order.
  item.MergeFrom(more);
  EXPECT_EQ(item.ShortDebugString(),
            "id: \"b\" partial: PARTIAL_ITEM_SUGGEST parent_stable_id: 1 "
            "parent_stable_id: 2");
}

// The file does not opt into arenas, but the generator gives every message
// arena support regardless: a message made on an arena reports that arena.
TEST(ItemMessagesTest, ArenaMessagesBehaveLikeHeapMessages) {
  Item heap;
  std::string bytes;
  {
    google::protobuf::Arena arena;
    // The item lives on the arena and is freed when the arena leaves the block, so the bytes are
    // copied out while it still exists.
    Item* on_arena = google::protobuf::Arena::CreateMessage<Item>(&arena);
    // Both messages get the same content: a 100-character id, one keyed property, and a three-hop
    // chain below the shortcut target.
    for (Item* m : {&heap, on_arena}) {
      m->set_id(std::string(100, 'i'));
      m->add_property()->set_key("k");
      Chain(m->mutable_shortcut_details()->mutable_target_item(), 3, "t");
    }
    EXPECT_EQ(on_arena->GetArena(), &arena);
    // Defaults read the same on the arena as on the heap.
    EXPECT_EQ(on_arena->partial(), FULL);
    EXPECT_TRUE(on_arena->IsInitialized());
    bytes = Encode(*on_arena);
  }
  // Equal bytes show that the arena and heap messages serialize alike.
  EXPECT_EQ(bytes, Encode(heap));
}

TEST(ItemMessagesTest, EveryTypeStartsEmpty) {
  for (const Descriptor* d : AllMessages(File())) {
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    std::unique_ptr<Message> m(prototype->New());
    // A size of zero means a new message has nothing set.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << d->full_name();
    // These three are the types whose fields the labels test found required, so only their empty
    // instances fail the check.
    const bool has_required =
        d == Item::descriptor() || d == LocalOnlyProperty::descriptor() ||
        d == Property::descriptor();
    EXPECT_EQ(m->IsInitialized(), !has_required) << d->full_name();
  }
}

}  // namespace
}  // namespace ds
}  // namespace kesta
