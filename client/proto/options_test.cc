/*
 * Checks the generated options messages against their schema: the file's layout and declaration
 * order, each message's declared defaults and how presence behaves, wire encoding and decoding of
 * selected fields, initialization checks that follow nested query messages, merging, and the valid
 * enum value sets. Descriptor checks reach the file through OptionsFile, and every default is
 * listed once in DeclaredDefaults for the shared schema helper to compare. Wire cases go through
 * the table-driven ExpectDecodeThenEncode helper from testing/wire.h. The tests share no state;
 * each one builds its own messages.
 */
#include "apps/kesta/orvo/client/proto/options.pb.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace orvo {
namespace options {
namespace {

// Unset fields read their declared defaults but serialize to nothing, because proto2 writes only
// fields that have presence.
TEST(TokenBucketOptionsTest, Defaults) {
  TokenBucketOptions options;
  EXPECT_FLOAT_EQ(options.min_qps(), 0.1f);
  EXPECT_FLOAT_EQ(options.max_qps(), 30.0f);
  EXPECT_EQ(options.min_capacity_reached_count(), 10);
  EXPECT_EQ(options.increase_frequency_threshold_ms(), 60000);
  EXPECT_EQ(options.decrease_frequency_threshold_ms(), 5000);
  EXPECT_EQ(options.SerializeAsString(), "");
  EXPECT_EQ(TokenBucketOptions::descriptor()->file()->name(),
            "apps/kesta/orvo/client/proto/options.proto");
}

// Traced encoding: min_qps is field 1 as fixed32, so its tag is (1<<3)|5 = 0x0D and 2.0f follows
// as little-endian 00 00 00 40. decrease_frequency_threshold_ms is field 5 as a varint, so its tag
// is (5<<3)|0 = 0x28, followed by the value 01.
TEST(TokenBucketOptionsTest, FloatsAreFixed32OnTheWire) {
  TokenBucketOptions options;
  options.set_min_qps(2.0f);
  options.set_decrease_frequency_threshold_ms(1);
  EXPECT_EQ(testing::Hex(options.SerializeAsString()),
            "0D 00 00 00 40 28 01");
}

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using testing::Bytes;
using testing::FieldText;
using testing::Hex;

// Any message declared in the options file would lead to the same FileDescriptor;
// InitializeOptions is used only as the way in.
const FileDescriptor* OptionsFile() {
  return InitializeOptions::descriptor()->file();
}

// Checks the package, proto2 syntax, the import list, and that messages and enums appear in the
// listed declaration order. Generated descriptors are unique in the pool, so comparing pointers is
// enough.
TEST(OptionsFileTest, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = OptionsFile();
  EXPECT_EQ(file->package(), "orvo.options");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(testing::Imports(file),
            (std::vector<std::string>{
                "apps/kesta/orvo/client/proto/cache_type.proto",
                "apps/kesta/orvo/client/proto/kesta_api_options.proto",
                "apps/kesta/dataservice/proto/item.proto",
                "apps/kesta/dataservice/proto/query.proto"}));
  EXPECT_EQ(file->public_dependency_count(), 0);
  const std::vector<const Descriptor*> kMessages = {
      TokenBucketOptions::descriptor(),  ContentCacheOptions::descriptor(),
      BackfillOptions::descriptor(),     ExponentialBackoffOptions::descriptor(),
      TestingOptions::descriptor(),      InitializeOptions::descriptor()};
  // ASSERT rather than EXPECT, so the indexed loop below never reads past the six declared
  // messages.
  ASSERT_EQ(file->message_type_count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(file->message_type(i), kMessages[i]) << i;
  }
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->enum_type(0), LogLevel_descriptor());
  EXPECT_EQ(file->enum_type(1), SchemaGroup_descriptor());
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  // Flat and permissive throughout: no nesting, no oneof, nothing reserved or
  // required, fields declared in numeric order.
  for (const Descriptor* d : kMessages) {
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    EXPECT_EQ(d->reserved_range_count(), 0) << d->name();
    EXPECT_EQ(d->extension_range_count(), 0) << d->name();
    for (int f = 0; f < d->field_count(); ++f) {
      EXPECT_FALSE(d->field(f)->is_required()) << d->field(f)->full_name();
      // A strict less-than between neighbours gives both ascending declaration order and no
      // duplicate numbers.
      if (f > 0) {
        EXPECT_LT(d->field(f - 1)->number(), d->field(f)->number())
            << d->field(f)->full_name();
      }
    }
  }
}

// Numbers 1 to 113 with 14 gaps leave 113 - 14 = 99 fields, which matches the asserted field
// count.
TEST(OptionsFileTest, InitializeOptionsShape) {
  const Descriptor* d = InitializeOptions::descriptor();
  ASSERT_EQ(d->field_count(), 99);
  std::set<int> missing;
  for (int n = 1; n <= 113; ++n) {
    if (d->FindFieldByNumber(n) == nullptr) missing.insert(n);
  }
  EXPECT_EQ(missing, (std::set<int>{7, 14, 18, 20, 21, 24, 25, 26, 32, 35, 38,
                                    39, 62, 66}));
  std::map<std::string, int> kinds;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Builds one key per field: a "repeated " prefix, then "message" for any message type, the
    // enum's full name for enums, and the scalar type name otherwise. The expected counts add up
    // to 99.
    std::string kind = f->is_repeated() ? "repeated " : "";
    kind += f->type() == FieldDescriptor::TYPE_MESSAGE ? "message"
            : f->type() == FieldDescriptor::TYPE_ENUM  ? f->enum_type()->full_name()
                                                       : f->type_name();
    ++kinds[kind];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"bool", 46},
                       {"int64", 18},
                       {"int32", 8},
                       {"uint32", 1},
                       {"float", 1},
                       {"string", 8},
                       {"repeated string", 1},
                       {"repeated kesta.ds.Field", 2},
                       {"orvo.options.LogLevel", 1},
                       {"orvo.options.SchemaGroup", 1},
                       {"message", 12},
                   }));
  // Lists the 12 message-typed fields by number with their types, matching the "message" count
  // above.
  const struct {
    int number;
    const Descriptor* type;
  } kMessageFields[] = {
      {5, ExponentialBackoffOptions::descriptor()},
      {6, ExponentialBackoffOptions::descriptor()},
      {12, ContentCacheOptions::descriptor()},
      {13, ContentCacheOptions::descriptor()},
      {16, KestaApiOptions::descriptor()},
      {19, BackfillOptions::descriptor()},
      {29, kesta::ds::ItemQueryRequest::descriptor()},
      {40, TokenBucketOptions::descriptor()},
      {41, TokenBucketOptions::descriptor()},
      {42, TokenBucketOptions::descriptor()},
      {56, TokenBucketOptions::descriptor()},
      {74, TestingOptions::descriptor()},
  };
  for (const auto& c : kMessageFields) {
    EXPECT_EQ(d->FindFieldByNumber(c.number)->message_type(), c.type)
        << c.number;
  }
  // Deprecation is collected over the whole file, so exactly these three fields in any of its
  // messages may carry the flag.
  EXPECT_EQ(testing::DeprecatedFields(OptionsFile()),
            (std::set<std::string>{
                "orvo.options.BackfillOptions.cached_corpus_type_override",
                "orvo.options.BackfillOptions.always_fetch_dump_stats",
                "orvo.options.InitializeOptions.extra_fs_query_fields"}));
}

// Built once on first call as a function-local static. It is keyed by message name and holds each
// default as schema text: enums by value name, bools as true or false.
const std::map<std::string, std::vector<FieldText>>& DeclaredDefaults() {
  static const std::map<std::string, std::vector<FieldText>> kDefaults = {
      {"TokenBucketOptions",
       {{"min_qps", "0.1"},
        {"max_qps", "30"},
        {"min_capacity_reached_count", "10"},
        {"increase_frequency_threshold_ms", "60000"},
        {"decrease_frequency_threshold_ms", "5000"}}},
      {"ContentCacheOptions",
       {{"capacity_kbytes", "1048576"},
        {"min_duration_msec_between_evictions", "1000"},
        {"primary_folder_count", "11"},
        {"secondary_folder_count", "17"},
        {"get_free_space_interval_msec", "500"},
        {"min_free_space_for_writes_kbytes", "512000"},
        {"min_delay_before_initial_scan_ms", "120000"},
        {"max_written_kbytes_allowed_before_forcing_initial_scan", "51200"},
        {"flag_evictable_files", "false"}}},
      {"BackfillOptions",
       {{"max_initial_cached_items", "10000"},
        {"always_fetch_dump_stats", "false"},
        {"allow_backfill", "true"},
        {"allow_linked_backfill", "true"},
        {"skip_shared_kestas_with_missing_stats", "false"}}},
      {"ExponentialBackoffOptions",
       {{"start_ms", "200"}, {"limit_ms", "3600000"}, {"multiplier", "2"}}},
      {"TestingOptions",
       {{"force_data_deletion_on_startup", "false"},
        {"skip_parent_stable_id_validation", "false"},
        {"skip_db_corruption_recovery", "false"},
        {"skip_orvo_assert", "false"},
        {"ignore_quick_integrity_check_on_corruption", "false"}}},
      {"InitializeOptions",
       {{"skip_sync_on_startup", "false"},
        {"log_level", "LOG_INFO"},
        {"async_local_store", "false"},
        {"async_disk_io", "false"},
        {"event_tracing", "false"},
        {"field_event_recording", "false"},
        {"schema_group", "IOS"},
        {"async_transaction_commits", "false"},
        {"changelog_too_deep_threshold", "2000"},
        {"file_name_uniqueness", "false"},
        {"enable_nimbra_photos", "true"},
        {"enable_file_dance", "false"},
        {"upload_idle_delay_msec", "0"},
        {"enable_resumable_uploads", "false"},
        {"enable_sql_logging", "false"},
        {"changelog_too_deep_for_team_kesta", "1000"},
        {"num_team_kestas_to_backfill", "0"},
        {"create_trash_collapse_threshold_msec", "0"},
        {"force_nonblocking_resync", "false"},
        {"max_concurrent_downloads", "10"},
        {"max_thumbnail_concurrent_downloads", "30"},
        {"collapse_recursive_deletes", "false"},
        {"resumable_upload_minimum_size_bytes", "104857600"},
        {"send_change_notifications_for_queries", "false"},
        {"unsafe_network", "false"},
        {"max_operation_batch_size", "64"},
        {"max_changelog_result_size", "1000"},
        {"reschedule_poll_for_changes_when_online", "false"},
        {"fetch_task_throttle_time_ms", "0"},
        {"max_kbytes_per_push_task_instance", "204800"},
        {"max_query_page_size", "1000"},
        {"enable_do_not_upload_folders", "false"},
        {"disable_crl_check", "false"},
        {"account_update_delay_msec", "0"},
        {"update_app_list", "false"},
        {"app_list_update_delay_msec", "0"},
        {"delete_data_on_schema_downgrade", "false"},
        {"allow_pessimistic_task", "true"},
        {"set_all_properties", "false"},
        {"content_download_http_416_workaround", "false"},
        {"max_parallel_downloads_per_file", "1"},
        {"fetch_content_bytes_before_cancel_multiplier", "1"},
        {"stale_fetch_threshold_msec", "2500"},
        {"max_parallel_push_task_instances", "1"},
        {"use_file_organizer_capabilities", "false"},
        {"backfill_machine_roots", "false"},
        {"delete_data_on_db_open_error", "false"},
        {"extra_fs_query_fields", "false"},
        {"delete_db_on_corruption", "false"},
        {"capability_propagation_page_size", "1000"},
        {"pessimistic_copy", "false"},
        {"compute_do_not_upload_automatically", "false"},
        {"fetch_account_settings_during_initialization", "false"},
        {"min_bytes_saved_to_split_request", "9223372036854775807"},
        {"detect_stable_id_reuse", "false"},
        {"initialization_cloud_queries_max_retry_count", "1"},
        {"resync_when_default_fields_change", "false"},
        {"sqlite_normal_transaction_sync", "false"},
        {"sqlite_autocheckpoint_page_count", "1000"},
        {"enable_periodic_account_settings_fetch", "true"},
        {"use_shared_kestas_api", "false"},
        {"return_shortcut_target_items", "false"},
        {"enable_concurrent_merged_read_optimization", "false"},
        {"open_output_stream_during_flush", "true"},
        {"force_cloud_recreate_order", "false"},
        {"allow_subscription_task", "false"},
        {"resubscribe_retry_interval_msec", "3600000"},
        {"reset_zeroes_largest_change_id", "true"},
        {"notify_shared_kesta_cache_resets", "false"},
        {"reset_file_content_on_revert_flow", "false"},
        {"enable_subfolder_sharing", "false"}}},
  };
  return kDefaults;
}

// The counts guard the table itself: a dropped or added line in DeclaredDefaults fails here before
// the helper compares values.
TEST(OptionsFileTest, DefaultsReadWithoutPresenceAndComeBackOnClear) {
  EXPECT_EQ(DeclaredDefaults().at("InitializeOptions").size(), 71u);
  EXPECT_EQ(DeclaredDefaults().size(), 6u);  // every message declares some
  testing::ExpectFileDefaults(OptionsFile(), DeclaredDefaults());
  // Exact values the text form could round: the float factor and the int64
  // maximum.
  InitializeOptions options;
  EXPECT_EQ(options.fetch_content_bytes_before_cancel_multiplier(), 1.0f);
  // Expected to be exactly 9223372036854775807, the largest int64.
  EXPECT_EQ(options.min_bytes_saved_to_split_request(),
            std::numeric_limits<int64_t>::max());
}

// Reading an unset sub-message returns its default instance, which carries that message's own
// defaults, even two levels down or from another package. Reading never sets presence, so the
// message still serializes empty.
TEST(OptionsFileTest, AbsentSubMessagesReadTheirOwnDefaults) {
  InitializeOptions options;
  EXPECT_EQ(options.exponential_backoff_options().start_ms(), 200);
  EXPECT_EQ(options.fetch_task_exponential_backoff_options().limit_ms(),
            3600000);
  EXPECT_EQ(options.content_cache_options().capacity_kbytes(), 1048576);
  EXPECT_EQ(options.kesta_api_options().num_prefetched_cloud_ids(), 1000);
  EXPECT_EQ(options.corpus_filter().limit(), 50);
  EXPECT_EQ(options.corpus_filter().corpora(),
            kesta::ds::ItemQueryRequest::SUBSCRIBED);
  EXPECT_EQ(options.backfill_options().home_view_query().limit(), 50);
  EXPECT_FLOAT_EQ(options.read_token_bucket_options().max_qps(), 30.0f);
  EXPECT_EQ(options.backfill_options().cached_corpus_type_override(),
            orvo::FENCE_ONLY);
  EXPECT_FALSE(options.has_exponential_backoff_options());
  EXPECT_FALSE(options.has_content_cache_options());
  EXPECT_EQ(options.SerializeAsString(), "");

  // Clear keeps sub-messages but puts their own defaults back.
  options.mutable_content_cache_options()->set_capacity_kbytes(1);
  options.mutable_testing_options()->set_skip_orvo_assert(true);
  // Clear drops presence, so has_ is false again and reads fall back to schema defaults rather
  // than the values set above.
  options.Clear();
  EXPECT_FALSE(options.has_content_cache_options());
  EXPECT_EQ(options.content_cache_options().capacity_kbytes(), 1048576);
  EXPECT_FALSE(options.testing_options().skip_orvo_assert());
}

// Each case decodes the bytes and re-encodes them. In "log level 4", tag 0x18 is field 3 with
// value 4, which is outside LogLevel's 1 to 3. The value is kept as an unknown field, so it is
// written after the known 08 01 and log_level reads LOG_INFO. Value 3 is valid and reads
// LOG_ERROR. In "field 7 after 113", 88 07 decodes to (0x08 + 7*128) >> 3 = 113, and field 7 is a
// gap in the schema, so 7 is re-emitted last. The two "twice merges" cases show repeated
// occurrences of a sub-message merging into a single length-delimited record.
TEST(OptionsWireTest, DecodeThenEncode) {
  const testing::DecodeCase kCases[] = {
      {"log level 4", InitializeOptions::default_instance(),
       Bytes({0x18, 0x04, 0x08, 0x01}), "08 01 18 04", 1,
       {"log_level", "LOG_INFO"}, false},
      {"log level 0", InitializeOptions::default_instance(),
       Bytes({0x18, 0x00}), "18 00", 1, {"log_level", "LOG_INFO"}, false},
      {"log level 3", InitializeOptions::default_instance(),
       Bytes({0x18, 0x03}), "18 03", 0, {"log_level", "LOG_ERROR"}, true},
      {"schema group 3", InitializeOptions::default_instance(),
       Bytes({0x78, 0x03}), "78 03", 1, {"schema_group", "IOS"}, false},
      {"schema group 4", InitializeOptions::default_instance(),
       Bytes({0x78, 0x04}), "78 04", 0, {"schema_group", "FS"}, true},
      {"schema group 0", InitializeOptions::default_instance(),
       Bytes({0x78, 0x00}), "78 00", 0,
       {"schema_group", "UNKNOWN_SCHEMA_GROUP"}, true},
      {"packed default fields around 15", InitializeOptions::default_instance(),
       Bytes({0x12, 0x03, 0x01, 0x0F, 0x02}), "10 01 10 02 10 0F", 1,
       {"log_level", "LOG_INFO"}, false},
      {"mixed team kesta fields", InitializeOptions::default_instance(),
       Bytes({0xB8, 0x05, 0x03, 0xBA, 0x05, 0x02, 0x00, 0x04}),
       "B8 05 03 B8 05 04 B8 05 00", 1, {"log_level", "LOG_INFO"}, false},
      {"field 7 after 113", InitializeOptions::default_instance(),
       Bytes({0x38, 0x01, 0x88, 0x07, 0x05}), "88 07 05 38 01", 1,
       {"changelog_depth_shared_kesta_reset_threshold", "5"}, true},
      {"field 66 as bytes", InitializeOptions::default_instance(),
       Bytes({0x92, 0x04, 0x01, 0x61}), "92 04 01 61", 1,
       {"db_path", "\"\""}, false},
      {"float 0.5", InitializeOptions::default_instance(),
       Bytes({0x95, 0x05, 0x00, 0x00, 0x00, 0x3F}), "95 05 00 00 00 3F", 0,
       {"fetch_content_bytes_before_cancel_multiplier", "0.5"}, true},
      {"backoff twice merges", InitializeOptions::default_instance(),
       Bytes({0x2A, 0x02, 0x08, 0x01, 0x2A, 0x02, 0x10, 0x02}),
       "2A 04 08 01 10 02", 0, {"log_level", "LOG_INFO"}, false},
      {"corpus type 7", BackfillOptions::default_instance(),
       Bytes({0x20, 0x07, 0x28, 0x01}), "28 01 20 07", 1,
       {"cached_corpus_type_override", "FENCE_ONLY"}, false},
      {"corpus type 3", BackfillOptions::default_instance(),
       Bytes({0x20, 0x03}), "20 03", 0,
       {"cached_corpus_type_override", "FULL"}, true},
      {"home view twice merges", BackfillOptions::default_instance(),
       Bytes({0x12, 0x02, 0x48, 0x01, 0x12, 0x03, 0x80, 0x02, 0x07}),
       "12 05 48 01 80 02 07", 0, {"page_size", "0"}, false},
  };
  // After the table runs, the packed case is parsed on its own. Values 1, 15 and 2 arrive packed,
  // but only 1 and 2 end up in default_field, so 15 moved last in the re-encoding above.
  for (const auto& c : kCases) testing::ExpectDecodeThenEncode(c);
  InitializeOptions options;
  ASSERT_TRUE(options.ParseFromString(Bytes({0x12, 0x03, 0x01, 0x0F, 0x02})));
  ASSERT_EQ(options.default_field_size(), 2);
  EXPECT_EQ(options.default_field(0), kesta::ds::Field(1));
  EXPECT_EQ(options.default_field(1), kesta::ds::Field(2));
}

// Proto2 writes any field that was set, even to its default: the five false bools give five tag/00
// pairs. 200 as a varint is 0xC8 (low seven bits plus the continuation bit) followed by 200 >> 7 =
// 1.
TEST(OptionsWireTest, Encode) {
  ExponentialBackoffOptions backoff;
  backoff.set_start_ms(200);
  TestingOptions testing_false;
  testing_false.set_force_data_deletion_on_startup(false);
  testing_false.set_skip_parent_stable_id_validation(false);
  testing_false.set_skip_db_corruption_recovery(false);
  testing_false.set_skip_orvo_assert(false);
  testing_false.set_ignore_quick_integrity_check_on_corruption(false);
  InitializeOptions half;
  half.set_fetch_content_bytes_before_cancel_multiplier(0.5f);
  InitializeOptions lists;
  // default_team_kesta_field is added first but is written last, because serialization follows
  // field number (2 before 87), not the order of calls. Repeated enums are written unpacked, one
  // tag per element.
  lists.add_default_team_kesta_field(kesta::ds::Field(3));
  lists.add_default_field(kesta::ds::Field(2));
  lists.add_default_field(kesta::ds::Field(1));
  const struct {
    const char* what;
    const Message& message;
    const char* hex;
  } kCases[] = {
      {"start 200", backoff, "08 C8 01"},
      {"testing all false", testing_false, "08 00 10 00 18 00 20 00 28 00"},
      {"multiplier 0.5", half, "95 05 00 00 00 3F"},
      {"field lists unpacked", lists, "10 02 10 01 B8 05 03"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Hex(c.message.SerializeAsString()), c.hex) << c.what;
  }
  EXPECT_TRUE(ExponentialBackoffOptions().SerializeAsString().empty());
}

// IsInitialized looks into every nested query message. One element with a missing required field
// makes the whole tree uninitialized, even though the options messages themselves have no required
// fields.
TEST(OptionsFileTest, InitializationCheckFollowsTheQueries) {
  google::protobuf::LogSilencer quiet;  // failed checked parses log
  BackfillOptions backfill;
  backfill.add_backfill_queries();
  backfill.add_backfill_queries()->add_title()->set_value("no operator");
  backfill.add_backfill_queries();
  EXPECT_FALSE(backfill.IsInitialized());
  BackfillOptions parsed;
  // SerializePartialAsString writes despite the missing fields, but ParseFromString checks
  // initialization and rejects the result.
  EXPECT_FALSE(parsed.ParseFromString(backfill.SerializePartialAsString()));
  backfill.Clear();
  EXPECT_TRUE(backfill.IsInitialized());
  // Only touching sort makes it present. It is then empty, and that alone is enough to fail the
  // check.
  backfill.mutable_home_view_query()->mutable_sort();
  EXPECT_FALSE(backfill.IsInitialized());

  InitializeOptions options;
  // Empty but present option sub-messages stay initialized, while the empty creator below does
  // not.
  options.mutable_backfill_options();
  options.mutable_kesta_api_options();
  options.mutable_testing_options();
  EXPECT_TRUE(options.IsInitialized());
  options.mutable_corpus_filter()->mutable_creator();
  EXPECT_FALSE(options.IsInitialized());
  EXPECT_FALSE(options.ParseFromString(options.SerializePartialAsString()));
  options.Clear();
  *options.mutable_backfill_options() = backfill;
  EXPECT_FALSE(options.IsInitialized());
}

// MergeFrom appends repeated elements after the existing ones and merges sub-messages. Fields set
// in the source overwrite, with presence, even when the value is false; fields unset there keep
// the target's defaults.
TEST(OptionsFileTest, MergingBackfill) {
  BackfillOptions target;
  target.add_backfill_queries()->set_id("t");
  BackfillOptions source;
  source.add_backfill_queries()->set_id("s");
  source.mutable_home_view_query()->set_limit(7);
  source.set_allow_backfill(false);
  target.MergeFrom(source);
  ASSERT_EQ(target.backfill_queries_size(), 2);
  EXPECT_EQ(target.backfill_queries(0).id(), "t");
  EXPECT_EQ(target.backfill_queries(1).id(), "s");
  EXPECT_EQ(target.home_view_query().limit(), 7);
  EXPECT_TRUE(target.has_allow_backfill());
  EXPECT_FALSE(target.allow_backfill());
  EXPECT_TRUE(target.allow_linked_backfill());
}

// LogLevel accepts 1 to 3 only; SchemaGroup accepts 0, 1, 2 and 4, with a gap at 3, across the
// probed range -1 to 6.
TEST(OptionsFileTest, EnumValueSets) {
  for (int v = -1; v <= 6; ++v) {
    EXPECT_EQ(LogLevel_IsValid(v), v >= 1 && v <= 3) << v;
    EXPECT_EQ(SchemaGroup_IsValid(v), v == 0 || v == 1 || v == 2 || v == 4)
        << v;
  }
  EXPECT_EQ(LogLevel_Name(LOG_FINE), "LOG_FINE");
  EXPECT_EQ(SchemaGroup_Name(NONE), "NONE");
}

}  // namespace
}  // namespace options
}  // namespace orvo
