// Links the schema library the way the Python module does and names no
// generated class: every schema file must register at load by itself.
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace {

// One quoted import path per schema file under proto/, written at configure
// time.
const std::vector<std::string>& SchemaFiles() {
  static const std::vector<std::string> kFiles = {
#include "client/proto/schema_files.inc"
  };
  return kFiles;
}

TEST(SchemaRegistryTest, EverySchemaFileIsInTheGeneratedPool) {
  ASSERT_FALSE(SchemaFiles().empty());
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& name : SchemaFiles()) {
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->dependency_count(); ++i) {
      EXPECT_NE(file->dependency(i), nullptr) << name;
    }
  }
}

}  // namespace
