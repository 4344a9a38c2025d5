// Every base schema file must be in the generated pool at load, with its
// imports in order and its options readable as known extensions.
#include <string>
#include <vector>

#include "apps/framework/data/caching_annotations.pb.h"
#include "gtest/gtest.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "storage/quillon/annotations/proto/semantic_annotations.pb.h"
#include "testing/schema.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using orvo::testing::TopLevelMessages;
using Names = std::vector<std::string>;

// Every lookup goes to the process-wide generated pool, so the tests see the same descriptors that
// the linked generated code registered; FindFileByName returns null for a path the pool lacks,
// which the ASSERTs below turn into a failure.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// Only enums at file scope are listed, not enums nested in messages, and they come back in
// declaration order, so the vector comparisons also check the order they were written in the
// schema.
Names TopLevelEnums(const FileDescriptor* file) {
  Names out;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    out.push_back(file->enum_type(i)->name());
  }
  return out;
}

// Only extensions declared at file scope are listed, in declaration order, and the expected lists
// must match that order exactly.
Names Extensions(const FileDescriptor* file) {
  Names out;
  for (int i = 0; i < file->extension_count(); ++i) {
    out.push_back(file->extension(i)->name());
  }
  return out;
}

// The pool keys files by their exact import path, so this string must match the path used when the
// file was compiled.
const char kKvarn[] = "java/com/nimbra/apps/kvarn/kvarn.proto";
const char kDescriptor[] = "google/protobuf/descriptor.proto";
// The trailing slash lets a bare file name be appended to form a full pool path.
const char kDs[] = "apps/kesta/dataservice/proto/";

// Expected shape of one dataservice schema file; every Names member is compared as a whole vector,
// so both the entries and their order must match.
struct FileCase {
  std::string name;
  std::string package;
  Names dependencies;
  Names messages;
  Names enums;
  std::string js_namespace;  // empty: the option is not set
};

std::vector<FileCase> DataserviceFiles() {
  // A std::string copy is needed because adding a literal to the raw kDs array would add two
  // pointers and not compile; with ds on the left each + builds a string.
  const std::string ds = kDs;
  return {
      {"apps/kesta/common/data/request_descriptor.proto",
       "apps.kesta.common.data",
       {kKvarn, "logs/proto/logs_annotations/logs_annotations.proto"},
       {"RequestDescriptor"},
       {},
       "apps.kesta.common.data"},
      {ds + "dataservice_request_descriptor.proto",
       "kesta.ds",
       {"apps/kesta/common/data/request_descriptor.proto", kKvarn},
       {"DataserviceRequestDescriptor"},
       {},
       "kesta.ds"},
      {ds + "date.proto", "kesta.ds", {kKvarn}, {"Date"}, {}, "kesta.ds"},
      {ds + "formatting.proto",
       "kesta.ds",
       {kKvarn},
       {"FormattedText"},
       {},
       "kesta.ds"},
      {ds + "delta_type.proto",
       "kesta.ds",
       {kKvarn},
       {},
       {"DeltaType"},
       "kesta.ds"},
      {ds + "permission.proto",
       "kesta.ds",
       {ds + "dataservice_request_descriptor.proto", ds + "delta_type.proto",
        ds + "status.proto", kKvarn},
       {"ListPermissionsRequest", "ListPermissionsWithOptions",
        "ListPermissionsResponse", "ListPermissionsResponseInternal",
        "ListPermissionsDeltaResponse", "DeletePermissionRequest",
        "InsertPermissionRequest", "MutatePermissionResponse",
        "PermissionSummary", "Permission", "PermissionList",
        "DeltaPermission"},
       {"Role"},
       "kesta.ds"},
      {ds + "action_item.proto",
       "kesta.ds",
       {kKvarn},
       {"ActionItem"},
       {},
       "kesta.ds"},
      {ds + "promotion.proto",
       "kesta.ds",
       {kKvarn},
       {"PromotionItem"},
       {},
       "kesta.ds"},
      {ds + "suggest.proto",
       "kesta.ds",
       {kKvarn},
       {"QuerySuggestions", "NLPResponse", "SpellResponse", "SpellResult",
        "SpellFragment"},
       {},
       "kesta.ds"},
      {ds + "item_suggest.proto",
       "kesta.ds",
       {ds + "formatting.proto", ds + "permission.proto", kKvarn},
       {"Action", "Justification", "DocumentRellinAction",
        "DocumentShareAction", "DocumentViewAction", "EmailViewAction",
        "CalendarEventAction", "DocumentWorkspaceAction",
        "DocumentTopicAction", "PopularDocumentAction",
        "CollaboratorActivityAction", "FormResponseAction",
        "PredictionSessionId", "SessionId", "EventIdMessage",
        "CreateUserFeedbackRequest", "CreateUserFeedbackResponse",
        "UserFeedback", "FeedbackItem"},
       {},
       "kesta.ds"},
  };
}

// SCOPED_TRACE labels each failure with the row's path, while a null file fails the ASSERT and
// returns from the whole test, so rows after a missing file go unchecked.
TEST(RegistrationTest, DataserviceFilesAreInThePoolAtLoad) {
  for (const FileCase& c : DataserviceFiles()) {
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = Pool()->FindFileByName(c.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(orvo::testing::Imports(file), c.dependencies);
    // Plain imports are checked above in order; none of them may be public, so no file re-exports
    // another's types to its importers.
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(TopLevelMessages(file), c.messages);
    EXPECT_EQ(TopLevelEnums(file), c.enums);
    // No dataservice file may declare its own extensions or services; only top-level messages and
    // enums are expected.
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->service_count(), 0);

    const google::protobuf::FileOptions& options = file->options();
    EXPECT_EQ(options.GetExtension(kvarn::js_namespace), c.js_namespace);
    // Neither option may be set explicitly here, unlike the annotation files below, which must all
    // set cc_enable_arenas to true.
    EXPECT_FALSE(options.has_optimize_for());
    EXPECT_FALSE(options.has_cc_enable_arenas());
    // Custom options must decode as extensions, not linger as unknown bytes.
    EXPECT_EQ(options.unknown_fields().field_count(), 0);
    // java_multiple_files defaults to false when unset; delta_type.proto is the one row expected
    // to read false, and every other row must set it true.
    const bool is_delta_type = c.name == std::string(kDs) + "delta_type.proto";
    EXPECT_EQ(options.java_multiple_files(), !is_delta_type);
  }
}

// The option is read through the extension identifier from the included logs_annotations header,
// and it must decode as true on this one file.
TEST(RegistrationTest, RequestDescriptorFileIsMarkedForLogging) {
  const FileDescriptor* file =
      Pool()->FindFileByName("apps/kesta/common/data/request_descriptor.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));
}

// Unlike the dataservice rows, these annotation files may declare file-level extensions, and each
// must set cc_enable_arenas.
TEST(RegistrationTest, AnnotationFiles) {
  const std::string quillon = "storage/quillon/annotations/proto/";
  // Local row type; kDescriptor appears among the dependencies because these files extend
  // protobuf's own option messages.
  const struct {
    std::string name;
    std::string package;
    Names dependencies;
    Names messages;
    Names enums;
    Names extensions;
  } kCases[] = {
      {quillon + "retention_annotations.proto",
       "quillon",
       {},
       {"RetentionSpec"},
       {"RetentionTag"},
       {}},
      {quillon + "semantic_annotations.proto",
       "quillon",
       {quillon + "retention_annotations.proto", kDescriptor},
       {"Qualifier", "LocationQualifier", "FieldDetails", "MessageDetails"},
       {"SemanticType", "DataFormat"},
       {"semantic_type", "qualifier", "location_qualifier", "field_details",
        "data_format", "retention", "msg_semantic_type", "msg_qualifier",
        "msg_location_qualifier", "msg_details", "msg_retention",
        "file_vetted_for_quillon_annotations", "file_vetting_status"}},
      {"apps/framework/data/caching_annotations.proto",
       "af.data",
       {kDescriptor, quillon + "semantic_annotations.proto"},
       {},
       {},
       {"identified_by_field", "identified_by_fields",
        "identified_by_marked_contents", "window_scoped",
        "requires_middleware", "time_to_live_sec", "traversable"}},
  };
  // As above, a missing file ends the test at the ASSERT, leaving the later rows and the caching
  // checks unrun.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = Pool()->FindFileByName(c.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(orvo::testing::Imports(file), c.dependencies);
    EXPECT_EQ(TopLevelMessages(file), c.messages);
    EXPECT_EQ(TopLevelEnums(file), c.enums);
    EXPECT_EQ(Extensions(file), c.extensions);
    EXPECT_TRUE(file->options().cc_enable_arenas());
  }
  // The caching file is the only one whose quillon vetting status is checked; it can set that
  // option because it imports semantic_annotations.proto.
  const FileDescriptor* caching =
      Pool()->FindFileByName("apps/framework/data/caching_annotations.proto");
  ASSERT_NE(caching, nullptr);
  EXPECT_FALSE(
      caching->options().GetExtension(quillon::file_vetting_status).empty());
  EXPECT_TRUE(caching->options().java_multiple_files());
}

// Looks each option up by the option message it extends and its field number, the same key the
// parser uses to decode option bytes, so a wrong number would leave the option undecoded.
TEST(RegistrationTest, OptionExtensionsAreRegisteredByNumber) {
  // Each row: the option message it extends, its number, full name, type,
  // whether repeated, and the declared default if any.
  const struct {
    const char* extendee;
    int number;
    const char* full_name;
    FieldDescriptor::Type type;
    bool repeated;
    bool has_default;
  } kCases[] = {
      {"google.protobuf.FieldOptions", 40075780, "quillon.semantic_type",
       FieldDescriptor::TYPE_ENUM, false, true},
      {"google.protobuf.FieldOptions", 40270992, "quillon.qualifier",
       FieldDescriptor::TYPE_MESSAGE, false, false},
      {"google.protobuf.FieldOptions", 69646961, "quillon.location_qualifier",
       FieldDescriptor::TYPE_MESSAGE, false, false},
      {"google.protobuf.FieldOptions", 40093572, "quillon.field_details",
       FieldDescriptor::TYPE_MESSAGE, false, false},
      {"google.protobuf.FieldOptions", 40221563, "quillon.data_format",
       FieldDescriptor::TYPE_ENUM, false, true},
      {"google.protobuf.FieldOptions", 40223876, "quillon.retention",
       FieldDescriptor::TYPE_MESSAGE, true, false},
      {"google.protobuf.MessageOptions", 41149386, "quillon.msg_semantic_type",
       FieldDescriptor::TYPE_ENUM, false, true},
      {"google.protobuf.MessageOptions", 41551199, "quillon.msg_qualifier",
       FieldDescriptor::TYPE_MESSAGE, false, false},
      {"google.protobuf.MessageOptions", 69646961,
       "quillon.msg_location_qualifier", FieldDescriptor::TYPE_MESSAGE, false,
       false},
      {"google.protobuf.MessageOptions", 41744383, "quillon.msg_details",
       FieldDescriptor::TYPE_MESSAGE, false, false},
      {"google.protobuf.MessageOptions", 41909987, "quillon.msg_retention",
       FieldDescriptor::TYPE_MESSAGE, true, false},
      {"google.protobuf.FileOptions", 43601160,
       "quillon.file_vetted_for_quillon_annotations",
       FieldDescriptor::TYPE_BOOL, false, true},
      {"google.protobuf.FileOptions", 71304954, "quillon.file_vetting_status",
       FieldDescriptor::TYPE_STRING, false, false},
      {"google.protobuf.MessageOptions", 126961309,
       "af.data.identified_by_field", FieldDescriptor::TYPE_STRING, false,
       false},
      {"google.protobuf.MessageOptions", 126938462,
       "af.data.identified_by_fields", FieldDescriptor::TYPE_STRING, false,
       false},
      {"google.protobuf.MessageOptions", 166113596,
       "af.data.identified_by_marked_contents", FieldDescriptor::TYPE_BOOL,
       false, false},
      {"google.protobuf.MessageOptions", 126826999, "af.data.window_scoped",
       FieldDescriptor::TYPE_BOOL, false, false},
      {"google.protobuf.MessageOptions", 126344408,
       "af.data.requires_middleware", FieldDescriptor::TYPE_STRING, false,
       false},
      {"google.protobuf.MessageOptions", 126228498, "af.data.time_to_live_sec",
       FieldDescriptor::TYPE_INT32, false, false},
      {"google.protobuf.FieldOptions", 125798095, "af.data.traversable",
       FieldDescriptor::TYPE_BOOL, false, false},
  };
  // 69646961 appears twice because field numbers only need to be unique per extendee; FieldOptions
  // and MessageOptions each resolve it to a different extension.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.full_name);
    const Descriptor* extendee = Pool()->FindMessageTypeByName(c.extendee);
    ASSERT_NE(extendee, nullptr);
    const FieldDescriptor* ext =
        Pool()->FindExtensionByNumber(extendee, c.number);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), c.full_name);
    EXPECT_EQ(ext->type(), c.type);
    EXPECT_EQ(ext->is_repeated(), c.repeated);
    // No row may be packed, including the two repeated message-typed rows, which protobuf cannot
    // pack in any case.
    EXPECT_FALSE(ext->is_packed());
    // has_default_value reflects an explicit default in the schema; the three enum rows and the
    // vetted bool are the only rows expected to declare one.
    EXPECT_EQ(ext->has_default_value(), c.has_default);
  }
}

}  // namespace
