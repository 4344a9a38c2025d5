/*
 * Pins the generated Field selector enum so that any change to its numbers, declaration order or
 * names fails a test. InSelectorRanges holds the accepted numbers as inclusive ranges. It serves
 * as the reference for both the enum's IsValid function and descriptor lookup. The other tests
 * check declaration order, the grouped person attributes, and how many lowered names match a field
 * of Item or Capabilities.
 */
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/item.pb.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace kesta {
namespace ds {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;

// The range sizes add up to the expected value count: 14 + 1 + 4 + 12 + 22 + 130 + 4 = 187. Any
// added, dropped or renumbered value therefore breaks one of the checks below.
bool InSelectorRanges(int n) {
  const struct {
    int first;
    int last;
  } kRanges[] = {{1, 14},  {16, 16},   {18, 21},    {24, 35},
                 {38, 59}, {61, 190}, {1002, 1005}};
  for (const auto& r : kRanges) {
    if (n >= r.first && n <= r.last) return true;
  }
  return false;
}

TEST(FieldSelectorTest, ValidityIsExactlyTheDeclaredNumbers) {
  const EnumDescriptor* d = Field_descriptor();
  EXPECT_EQ(d->value_count(), 187);
  // Covers every gap and both outer edges of the ranges. ASSERT stops at the first mismatch, so
  // one bad number yields one failure rather than hundreds.
  for (int n = -3; n <= 1100; ++n) {
    ASSERT_EQ(Field_IsValid(n), InSelectorRanges(n)) << n;
    ASSERT_EQ(d->FindValueByNumber(n) != nullptr, InSelectorRanges(n)) << n;
  }
  // The sweep cannot reach the int extremes, so they are checked here together with the edge
  // number of each gap.
  for (int n : {INT_MIN, -1, 0, 15, 17, 22, 23, 36, 37, 60, 191, 1001, 1006,
                INT_MAX}) {
    EXPECT_FALSE(Field_IsValid(n)) << n;
  }
  // No aliases, no options, and 1001 stays reserved.
  EXPECT_FALSE(d->options().has_allow_alias());
  for (int i = 0; i < d->value_count(); ++i) {
    EXPECT_EQ(d->value(i)->options().ByteSizeLong(), 0u) << d->value(i)->name();
  }
  EXPECT_TRUE(d->IsReservedNumber(1001));
  EXPECT_EQ(d->reserved_range_count(), 1);
  EXPECT_EQ(d->reserved_name_count(), 0);
}

// The index is the position in declaration order. For example, OWNERS__ID sits at index 14, right
// after OWNERS (number 14), yet carries number 164, so code that assumes index + 1 equals number
// would pick the wrong value.
TEST(FieldSelectorTest, DeclarationOrderIsNotNumberOrder) {
  const EnumDescriptor* d = Field_descriptor();
  const struct {
    int index;
    const char* name;
    int number;
  } kCases[] = {
      {0, "PARENTS", 1},
      {13, "OWNERS", 14},
      {14, "OWNERS__ID", 164},
      {18, "LAST_MODIFYING_USER", 16},
      {22, "LAST_MODIFYING_USER__EMAIL_ADDRESS", 179},
      {26, "ID", 21},
      {80, "PERMISSION_SUMMARY_VISIBILITY_TYPE", 162},
      {157, "NAME", 139},
      {182, "QUICK_ACCESS", 1002},
      {185, "KESTA_PRIORITY", 1005},
      {186, "RESTRICTIONS", 122},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(d->value(c.index)->name(), c.name) << c.index;
    EXPECT_EQ(d->value(c.index)->number(), c.number) << c.index;
  }
  EXPECT_EQ(Field_Name(OWNERS__ID), "OWNERS__ID");
  EXPECT_EQ(d->FindValueByName("ANCESTOR_HAS_OWN_PERMISSIONS")->index(),
            d->FindValueByName("HAS_OWN_PERMISSIONS")->index() + 1);
  EXPECT_EQ(d->FindValueByNumber(188)->name(), "ANCESTOR_HAS_OWN_PERMISSIONS");
}

TEST(FieldSelectorTest, PersonAttributesFollowTheirPerson) {
  const EnumDescriptor* d = Field_descriptor();
  const char* const kAttributes[] = {"__ID", "__DISPLAY_NAME",
                                     "__PICTURE__URL", "__EMAIL_ADDRESS"};
  int attributes = 0;
  for (const char* person : {"OWNERS", "LAST_MODIFYING_USER", "SHARING_USER",
                             "TRASHING_USER", "CREATOR"}) {
    // Each person's four attributes must fill the four indexes directly after it, in kAttributes
    // order. Five people times four gives the 20 attribute values whose numbers all fall in 164 to
    // 183.
    const int at = d->FindValueByName(person)->index();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(d->value(at + 1 + i)->name(),
                std::string(person) + kAttributes[i]);
      EXPECT_GE(d->value(at + 1 + i)->number(), 164);
      EXPECT_LE(d->value(at + 1 + i)->number(), 183);
    }
  }
  for (int i = 0; i < d->value_count(); ++i) {
    // Expecting exactly 20 names with a double underscore shows that no value outside these five
    // groups uses that separator.
    if (d->value(i)->name().find("__") != std::string::npos) ++attributes;
  }
  EXPECT_EQ(attributes, 20);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

// Most selector names are field names written in upper case; counting the
// matches catches a misspelt value or field on either side.
TEST(FieldSelectorTest, NamesMatchTheFieldsTheySelect) {
  const EnumDescriptor* d = Field_descriptor();
  const Descriptor* item = Item::descriptor();
  const Descriptor* capabilities = Capabilities::descriptor();
  int item_fields = 0;
  int capability_fields = 0;
  // Item is tried first, so a name matching a field in both messages counts only toward
  // item_fields. Of the 187 values, 101 + 32 = 133 must match, and the rest match neither.
  for (int i = 0; i < d->value_count(); ++i) {
    const std::string name = Lower(d->value(i)->name());
    if (item->FindFieldByName(name) != nullptr) {
      ++item_fields;
    } else if (capabilities->FindFieldByName(name) != nullptr) {
      ++capability_fields;
    }
  }
  EXPECT_EQ(item_fields, 101);
  EXPECT_EQ(capability_fields, 32);
}

}  // namespace
}  // namespace ds
}  // namespace kesta
