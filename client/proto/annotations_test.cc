/*
 * Checks that the option extensions declared by the kvarn and logs_proto annotation files are
 * registered in the generated descriptor pool. It also checks that an enum-typed extension turns a
 * number outside its enum into an unknown field, and that declared defaults and required fields
 * behave as the generated code promises. FindExtension finds the containing options message by
 * full name and then the extension by number, so each lookup goes through the pool alone.
 */
#include <string>

#include "gtest/gtest.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "testing/wire.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using orvo::testing::Bytes;

// Looks up by number, so the caller checks the found extension's full name separately; an unknown
// containing name is passed on as a null descriptor rather than caught here.
const FieldDescriptor* FindExtension(const std::string& containing,
                                     int number) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  return pool->FindExtensionByNumber(pool->FindMessageTypeByName(containing),
                                     number);
}

TEST(AnnotationsTest, ExtensionsAreRegisteredAtLoad) {
  // Looked up by name only: nothing in this test touches the generated
  // classes' symbols before the pool is asked.
  const struct {
    const char* containing;
    int number;
    const char* full_name;
  } kCases[] = {
      {"google.protobuf.FieldOptions", 17702, "kvarn.ignore"},
      {"google.protobuf.FieldOptions", 17703, "kvarn.jstype"},
      {"google.protobuf.MessageOptions", 17702, "kvarn.namespace_only"},
      {"google.protobuf.MessageOptions", 17701, "kvarn.message_id"},
      {"google.protobuf.FileOptions", 17701, "kvarn.response_proto"},
      {"google.protobuf.MessageOptions", 78050980, "kvarn.generate_xid"},
      {"google.protobuf.FileOptions", 129271686,
       "kvarn.use_broken_proto2_semantics"},
      {"google.protobuf.FieldOptions", 21713708, "logs_proto.id_type"},
      {"google.protobuf.MessageOptions", 21713708, "logs_proto.msg_id_type"},
      {"google.protobuf.FileOptions", 21596320,
       "logs_proto.file_not_used_for_logging_except_enums"},
      {"google.protobuf.MessageOptions", 21467048, "logs_proto.msg_details"},
  };
  for (const auto& c : kCases) {
    const FieldDescriptor* ext = FindExtension(c.containing, c.number);
    // ASSERT stops this case at a missing extension, because the next line dereferences the
    // descriptor.
    ASSERT_NE(ext, nullptr) << c.full_name;
    EXPECT_EQ(ext->full_name(), c.full_name);
  }
  // Extension numbers are scoped to the message they extend, so one number looked up on two
  // options messages must not give the same descriptor.
  EXPECT_NE(FindExtension("google.protobuf.FieldOptions", 21596320),
            FindExtension("google.protobuf.MessageOptions", 21596320));
}

TEST(AnnotationsTest, EnumExtensionChecksValidity) {
  google::protobuf::FieldOptions options;
  // jstype = 100 (INTEGER)
  ASSERT_TRUE(options.ParseFromString(Bytes({0xB8, 0xD2, 0x08, 0x64})));
  EXPECT_EQ(options.GetExtension(kvarn::jstype), kvarn::INTEGER);
  // jstype = 3 is no value: kept aside as an unknown field.
  ASSERT_TRUE(options.ParseFromString(Bytes({0xB8, 0xD2, 0x08, 0x03})));
  EXPECT_FALSE(options.HasExtension(kvarn::jstype));
  // With the extension unset, GetExtension falls back to its default INT52, and serialising writes
  // the kept unknown field back byte for byte.
  EXPECT_EQ(options.GetExtension(kvarn::jstype), kvarn::INT52);
  EXPECT_EQ(options.SerializeAsString(), Bytes({0xB8, 0xD2, 0x08, 0x03}));
}

TEST(AnnotationsTest, Defaults) {
  google::protobuf::FileOptions file;
  // A fresh options message reads each extension's declared default without any of them being
  // present.
  EXPECT_TRUE(file.GetExtension(kvarn::use_broken_proto2_semantics));
  EXPECT_FALSE(file.GetExtension(kvarn::response_proto));
  google::protobuf::FieldOptions field;
  EXPECT_EQ(field.GetExtension(logs_proto::id_type), logs_proto::LOGSID_NONE);
  // Pins the size of IdentifierType: adding or removing a value breaks this count.
  EXPECT_EQ(logs_proto::IdentifierType_descriptor()->value_count(), 45);
  // Validity is checked per number, not by range: 100 is a value while 3 is not.
  EXPECT_TRUE(kvarn::JsType_IsValid(100));
  EXPECT_FALSE(kvarn::JsType_IsValid(3));
}

TEST(AnnotationsTest, MessageDetailsTypeNeedsBothFields) {
  logs_proto::MessageDetails::Type type;
  type.set_source_type("s");
  // IsInitialized is false with only source_type set and turns true once log_type is set too.
  EXPECT_FALSE(type.IsInitialized());
  type.set_log_type("l");
  EXPECT_TRUE(type.IsInitialized());
}

}  // namespace
