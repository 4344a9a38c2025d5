/*
 * Tests the generated NullableCachedCorpusType wrapper and its CachedCorpusType enum. Presence of
 * its single value field tells unset apart from FENCE_ONLY, and out-of-range numbers are kept as
 * unknown fields and written back. The file descriptor is pinned to one enum of four values
 * numbered 0 to 3 and one message.
 */
#include "apps/kesta/orvo/client/proto/cache_type.pb.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace orvo {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(CachedCorpusTypeTest, PresenceTellsAbsentFromTheZeroValue) {
  NullableCachedCorpusType message;
  // Unset, value() reads the enum's zero value and nothing is serialised.
  EXPECT_EQ(message.value(), FENCE_ONLY);
  EXPECT_FALSE(message.has_value());
  EXPECT_EQ(message.SerializeAsString(), "");

  // Setting the zero value explicitly still marks presence, so it is written out.
  message.set_value(FENCE_ONLY);
  EXPECT_TRUE(message.has_value());
  EXPECT_EQ(Hex(message.SerializeAsString()), "08 00");
  message.set_value(FULL);
  EXPECT_EQ(Hex(message.SerializeAsString()), "08 03");

  message.set_value(LINKED_ITEMS);
  // Clear drops presence as well as the value.
  message.Clear();
  EXPECT_EQ(message.value(), FENCE_ONLY);
  EXPECT_FALSE(message.has_value());
}

TEST(CachedCorpusTypeTest, ValuesOutsideTheEnumStayUnknown) {
  for (int v = -1; v <= 5; ++v) {
    EXPECT_EQ(CachedCorpusType_IsValid(v), v >= 0 && v <= 3) << v;
  }
  NullableCachedCorpusType message;
  // An out-of-range value parses without error but leaves the field unset and is kept as one
  // unknown field.
  ASSERT_TRUE(message.ParseFromString(Bytes({0x08, 0x04})));
  EXPECT_FALSE(message.has_value());
  EXPECT_EQ(message.value(), FENCE_ONLY);
  EXPECT_EQ(testing::UnknownFieldCount(message), 1);
  EXPECT_EQ(Hex(message.SerializeAsString()), "08 04");

  // A later valid value is stored; the rejected one is still carried.
  ASSERT_TRUE(message.MergeFromString(Bytes({0x08, 0x02})));
  EXPECT_EQ(message.value(), LINKED_ITEMS);
  // Known fields serialise before unknown ones, so the stored value comes first though it was
  // merged last.
  EXPECT_EQ(Hex(message.SerializeAsString()), "08 02 08 04");
}

TEST(CachedCorpusTypeTest, FileLayout) {
  const google::protobuf::FileDescriptor* file =
      NullableCachedCorpusType::descriptor()->file();
  EXPECT_EQ(file->name(), "apps/kesta/orvo/client/proto/cache_type.proto");
  EXPECT_EQ(file->package(), "orvo");
  EXPECT_EQ(file->dependency_count(), 0);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0), CachedCorpusType_descriptor());
  ASSERT_EQ(file->message_type_count(), 1);
  const char* kNames[] = {"FENCE_ONLY", "LINKED_FOLDERS", "LINKED_ITEMS",
                          "FULL"};
  ASSERT_EQ(CachedCorpusType_descriptor()->value_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CachedCorpusType_descriptor()->value(i)->name(), kNames[i]);
    EXPECT_EQ(CachedCorpusType_descriptor()->value(i)->number(), i);
  }
}

}  // namespace
}  // namespace orvo
