// Prints what the built tree carries: the schema files registered at load
// time, and every Status with its number in declaration order.
#include <cstdio>
#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor_database.h"

int main() {
  std::vector<std::string> files;
  // Names come from the generated database, where compiled-in schema files register at load;
  // FindFileByName then builds each one in the generated pool.
  google::protobuf::DescriptorPool::internal_generated_database()
      ->FindAllFileNames(&files);
  std::printf("Schema files registered at load (%zu):\n", files.size());
  for (const std::string& name : files) {
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            name);
    // A name the pool cannot build prints with zero counts instead of dereferencing null; the
    // counts cover top-level declarations only, not nested messages or enums.
    std::printf("  %-70s %3d messages %3d enums %3d extensions\n",
                name.c_str(), file ? file->message_type_count() : 0,
                file ? file->enum_type_count() : 0,
                file ? file->extension_count() : 0);
  }

  const google::protobuf::EnumDescriptor* status =
      kesta::ds::Status_descriptor();
  std::printf("\n%s: %d values in declaration order\n",
              status->full_name().c_str(), status->value_count());
  // Index order is declaration order, so the numbers may appear out of sequence or with gaps.
  for (int i = 0; i < status->value_count(); ++i) {
    std::printf("  %3d %s\n", status->value(i)->number(),
                status->value(i)->name().c_str());
  }
  return 0;
}
