// Action items and promotion markers.
#include "apps/kesta/dataservice/proto/action_item.pb.h"

#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/promotion.pb.h"
#include "gtest/gtest.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "testing/field_shape.h"
#include "testing/wire_cases.h"

namespace kesta {
namespace ds {
namespace {

using orvo::testing::EnumRows;
using orvo::testing::FieldShapes;
using orvo::testing::FromHex;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

// Each field row gives number, label, type and name, with the enum type fully qualified, and each
// enum row gives name and number in declaration order; PromotionItem's single field is required,
// which the parse checks further down depend on.
TEST(ActionItemTest, Shapes) {
  EXPECT_EQ(FieldShapes(ActionItem::descriptor()),
            (Lines{"1 optional string id",
                   "2 optional .kesta.ds.ActionItem.Type type"}));
  EXPECT_EQ(EnumRows(ActionItem::Type_descriptor()),
            (Lines{"MENTION=0", "SUGGESTION=1", "ASSIGNMENT=2"}));
  EXPECT_EQ(FieldShapes(PromotionItem::descriptor()),
            (Lines{"1 required .kesta.ds.PromotionItem.Type type"}));
  EXPECT_EQ(EnumRows(PromotionItem::Type_descriptor()),
            (Lines{"UNSPECIFIED_PROMOTION_TYPE=0",
                   "ITEMSUGGEST_PRIORITY_HAS_WORKSPACE=1"}));
  // The generate_xid message option is set to true on PromotionItem and not written at all on
  // ActionItem, so HasExtension is the stronger check there.
  EXPECT_TRUE(
      PromotionItem::descriptor()->options().GetExtension(kvarn::generate_xid));
  EXPECT_FALSE(
      ActionItem::descriptor()->options().HasExtension(kvarn::generate_xid));
}

// Bytes come out in field-number order whatever the order of setting: the second case sets type
// first but id (0A, length 1, 'a') is still written before type (10). A type of MENTION, which is
// 0, is written once it has been set.
TEST(ActionItemTest, Encodings) {
  orvo::testing::ExpectEncodings<ActionItem>({
      {"no type: only the id", [](ActionItem* m) { m->set_id("a"); },
       "0A 01 61"},
      {"type zero is present",
       [](ActionItem* m) {
         m->set_type(ActionItem::MENTION);
         m->set_id("a");
       },
       "0A 01 61 10 00"},
  });
  // The empty PromotionItem is expected to encode to no bytes even though its required type is
  // missing.
  orvo::testing::ExpectEncodings<PromotionItem>({
      {"empty and not initialised", [](PromotionItem*) {}, ""},
      {"zero type", [](PromotionItem* m) {
         m->set_type(PromotionItem::UNSPECIFIED_PROMOTION_TYPE);
       },
       "08 00"},
  });
  // An unset type reads as the first declared value, MENTION, without presence, and the message is
  // initialized because ActionItem has no required field.
  ActionItem item;
  EXPECT_EQ(item.type(), ActionItem::MENTION);
  EXPECT_FALSE(item.has_type());
  EXPECT_TRUE(item.IsInitialized());
}

// A number outside the enum leaves the field unset and is kept as an unknown field, which is
// written back after the known fields.
TEST(ActionItemTest, RejectedTypesBecomeUnknownFields) {
  orvo::testing::ExpectDecodings<PromotionItem>({
      {"type 2", "08 02",
       [](const PromotionItem& m) {
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(Unknowns(m), (Lines{"1:2"}));
         EXPECT_FALSE(m.IsInitialized());
       },
       "08 02"},
  });
  // With "10 02 10 03", 2 is stored as ASSIGNMENT and 3 is kept as an unknown, so both records are
  // written back.
  orvo::testing::ExpectDecodings<ActionItem>({
      {"type 3", "10 03 0A 01 61",
       [](const ActionItem& m) {
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(m.id(), "a");
         EXPECT_EQ(Unknowns(m), (Lines{"2:3"}));
       },
       "0A 01 61 10 03"},
      {"last valid value wins", "10 02 10 03",
       [](const ActionItem& m) { EXPECT_EQ(m.type(), ActionItem::ASSIGNMENT); },
       "10 02 10 03"},
  });
  // ParseFromString also checks required fields: "08 02" and the empty input both leave type unset
  // and fail, while "08 01" sets it.
  PromotionItem checked;
  EXPECT_FALSE(checked.ParseFromString(FromHex("08 02")));
  EXPECT_FALSE(checked.ParseFromString(""));
  EXPECT_TRUE(checked.ParseFromString(FromHex("08 01")));
}

// Fields the source has replace the target's, and fields it lacks keep the target's value, so id
// "t" survives.
TEST(ActionItemTest, MergeOverwritesPresentFields) {
  ActionItem target;
  target.set_id("t");
  target.set_type(ActionItem::SUGGESTION);
  ActionItem source;
  source.set_type(ActionItem::ASSIGNMENT);
  target.MergeFrom(source);
  EXPECT_EQ(target.id(), "t");
  EXPECT_EQ(target.type(), ActionItem::ASSIGNMENT);
}

}  // namespace
}  // namespace ds
}  // namespace kesta
