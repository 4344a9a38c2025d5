/*
 * Checks the generated approval proto file against its expected shape: registration, imports,
 * message order, nested types and field type resolution, labels and options, enum ranges, exact
 * wire bytes, the handling of rejected enum values, defaults, merging, map records and arena use.
 * Descriptors are looked up in the generated pool by file path or by full field name, and the
 * orvo::testing helpers build, encode, decode and compare messages as hex or debug text. Encode
 * serializes partially, so it never fails on initialization. The Entry, Key and Value helpers
 * build map records on the wire by hand for the map tests.
 */
#include "apps/kesta/dataservice/proto/approval.pb.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/status.pb.h"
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
using orvo::testing::EncodeDeterministic;
using orvo::testing::ExpectAllDecoded;
using orvo::testing::ExpectFieldTypes;
using orvo::testing::ExpectRoundTrip;
using orvo::testing::Hex;
using orvo::testing::Imports;
using orvo::testing::MinusOneVarint;
using orvo::testing::TopLevelMessages;
using orvo::testing::UnknownFieldCount;

// SerializePartialAsString skips the IsInitialized check. Empty optional and repeated fields add
// nothing, so a fresh message encodes to the empty string, as several tests expect.
std::string Encode(const Message& m) { return m.SerializePartialAsString(); }

// This must be the name the file was registered under, or File() returns null and the first test
// stops at its ASSERT.
constexpr char kPath[] = "apps/kesta/dataservice/proto/approval.proto";

const FileDescriptor* File() {
  // FindFileByName returns null when no file of that name is in the generated pool.
  return DescriptorPool::generated_pool()->FindFileByName(kPath);
}

const FieldDescriptor* FieldNamed(const std::string& full_name) {
  // Names are given relative to the package: "Approval.latest" becomes "kesta.ds.Approval.latest".
  // An unknown name yields null.
  return DescriptorPool::generated_pool()->FindFieldByName("kesta.ds." +
                                                           full_name);
}

// Imports and top-level messages are compared as ordered lists, so reordering declarations in the
// proto fails here even when nothing else changes.
TEST(ApprovalFileTest, RegisteredWithImportsAndMessagesInOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "kesta.ds");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  const std::vector<std::string> imports = {
      "apps/kesta/dataservice/proto/dataservice_request_descriptor.proto",
      "apps/kesta/dataservice/proto/status.proto",
      "java/com/nimbra/apps/kvarn/kvarn.proto",
  };
  EXPECT_EQ(Imports(file), imports);
  const std::vector<std::string> messages = {
      "Approval",
      "ReviewerDecision",
      "ReviewerDecisionCapabilities",
      "ApprovalCapabilities",
      "ApprovalEvent",
      "ReassignedReviewers",
      "ApprovalQueryRequest",
      "ApprovalQueryResponse",
      "ApprovalFindByIdsRequest",
      "ApprovalFindByIdsResponse",
      "ApprovalEventQueryRequest",
      "ApprovalEventQueryResponse",
      "CreateApprovalRequest",
      "CancelApprovalRequest",
      "CommentApprovalRequest",
      "ApproveApprovalRequest",
      "DeclineApprovalRequest",
      "RecordApprovalDecisionRequest",
      "SetApprovalDueTimeRequest",
      "ReviewerReassignment",
      "ChangeApprovalReviewersRequest",
      "MutateApprovalResponse",
  };
  EXPECT_EQ(TopLevelMessages(file), messages);
  // All enums must be nested in messages, which the next test counts, and the file declares no
  // extensions or services.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // js_namespace comes from the imported kvarn options file. has_cc_enable_arenas reports only
  // whether the option is written in the file, not its effective value.
  EXPECT_EQ(file->options().GetExtension(kvarn::js_namespace), "kesta.ds");
  EXPECT_FALSE(file->options().has_cc_enable_arenas());
}

TEST(ApprovalFileTest, NestedTypes) {
  const Descriptor* event = ApprovalEvent::descriptor();
  const std::vector<std::string> events = {
      "DecisionEvent",      "CommentEvent",       "CreateEvent",
      "CompleteEvent",      "DueTimeChangeEvent", "ReviewerChangeEvent",
  };
  // An ASSERT rather than an EXPECT, so the loop never indexes past the nested types that exist.
  ASSERT_EQ(event->nested_type_count(), static_cast<int>(events.size()));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(event->nested_type(i)->full_name(),
              "kesta.ds.ApprovalEvent." + events[i]);
  }
  // Six independent fields, not a oneof.
  EXPECT_EQ(event->oneof_decl_count(), 0);

  // A map field generates a nested entry message, so the response carries one nested type marked
  // map_entry.
  const Descriptor* found = ApprovalFindByIdsResponse::descriptor();
  ASSERT_EQ(found->nested_type_count(), 1);
  EXPECT_EQ(found->nested_type(0)->name(), "ApprovalEntry");
  EXPECT_TRUE(found->nested_type(0)->options().map_entry());

  // 22 top-level messages, 6 events and the map entry; two enums, both nested.
  const std::vector<const Descriptor*> messages = AllMessages(File());
  // AllMessages has to include nested descriptors for the total to reach 29. Enums are counted per
  // message because the file has no top-level enums.
  int enums = 0;
  for (const Descriptor* d : messages) enums += d->enum_type_count();
  EXPECT_EQ(messages.size(), 29u);
  EXPECT_EQ(enums, 2);

  // The enum descriptor accessor builds the whole file's descriptors.
  EXPECT_EQ(ReviewerDecision_Decision_descriptor()->containing_type(),
            ReviewerDecision::descriptor());
  // Status is nested in Approval, not in any response, so the responses' status fields resolve
  // elsewhere.
  EXPECT_EQ(Approval_Status_descriptor()->containing_type(),
            Approval::descriptor());
  // The last declared message belongs to the same registered file.
  EXPECT_EQ(MutateApprovalResponse::descriptor()->file(), File());
}

// Where a nested type and an outer type share a name, or a field reaches into
// another message's scope, each field must resolve to the intended type.
TEST(ApprovalFileTest, FieldsResolveToTheIntendedTypes) {
  // Each pair gives a field name relative to the package and the full name of the type it must
  // resolve to. The response status fields must reach kesta.ds.Status from the imported status
  // file, not Approval.Status. CompleteEvent.status and RecordApprovalDecisionRequest.decision
  // must reach enums nested in other messages.
  ExpectFieldTypes("kesta.ds", {
      {"Approval.status", "kesta.ds.Approval.Status"},
      {"Approval.reviewer_decision", "kesta.ds.ReviewerDecision"},
      {"Approval.capabilities", "kesta.ds.ApprovalCapabilities"},
      {"ReviewerDecision.decision", "kesta.ds.ReviewerDecision.Decision"},
      {"ReviewerDecision.capabilities",
       "kesta.ds.ReviewerDecisionCapabilities"},
      {"ApprovalEvent.decision_event", "kesta.ds.ApprovalEvent.DecisionEvent"},
      {"ApprovalEvent.comment_event", "kesta.ds.ApprovalEvent.CommentEvent"},
      {"ApprovalEvent.create_event", "kesta.ds.ApprovalEvent.CreateEvent"},
      {"ApprovalEvent.complete_event", "kesta.ds.ApprovalEvent.CompleteEvent"},
      {"ApprovalEvent.due_time_change_event",
       "kesta.ds.ApprovalEvent.DueTimeChangeEvent"},
      {"ApprovalEvent.reviewer_change_event",
       "kesta.ds.ApprovalEvent.ReviewerChangeEvent"},
      {"ApprovalEvent.DecisionEvent.reviewer_decision",
       "kesta.ds.ReviewerDecision"},
      {"ApprovalEvent.CompleteEvent.status", "kesta.ds.Approval.Status"},
      {"ApprovalEvent.ReviewerChangeEvent.reassigned_reviewers",
       "kesta.ds.ReassignedReviewers"},
      {"ApprovalQueryRequest.request_descriptor",
       "kesta.ds.DataserviceRequestDescriptor"},
      {"ApprovalQueryResponse.status", "kesta.ds.Status"},
      {"ApprovalFindByIdsResponse.status", "kesta.ds.Status"},
      {"ApprovalFindByIdsResponse.approval",
       "kesta.ds.ApprovalFindByIdsResponse.ApprovalEntry"},
      {"ApprovalFindByIdsResponse.ApprovalEntry.value", "kesta.ds.Approval"},
      {"ApprovalEventQueryResponse.status", "kesta.ds.Status"},
      {"ApprovalEventQueryResponse.approval_event", "kesta.ds.ApprovalEvent"},
      {"RecordApprovalDecisionRequest.decision",
       "kesta.ds.ReviewerDecision.Decision"},
      {"ChangeApprovalReviewersRequest.reviewer_reassignment",
       "kesta.ds.ReviewerReassignment"},
      {"MutateApprovalResponse.status", "kesta.ds.Status"},
      {"MutateApprovalResponse.approval", "kesta.ds.Approval"},
  });
}

// Properties that hold for the file as a whole, with the few exceptions named.
TEST(ApprovalFileTest, LabelsOptionsAndDeclarationOrder) {
  // Findings are collected and compared once at the end, so a failure shows the whole list rather
  // than stopping at the first hit.
  std::vector<std::string> deprecated_fields;
  std::vector<std::string> deprecated_messages;
  std::vector<std::string> out_of_number_order;
  // AllMessages includes the nested events and the map entry, so these rules cover every message
  // in the file.
  for (const Descriptor* d : AllMessages(File())) {
    if (d->options().deprecated()) deprecated_messages.push_back(d->name());
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
    EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // No field may be required or carry an explicit default, and repeated scalars must stay
      // unpacked.
      EXPECT_FALSE(f->is_required()) << f->full_name();
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      EXPECT_FALSE(f->is_packed()) << f->full_name();
      if (f->options().deprecated()) deprecated_fields.push_back(f->name());
      // Each field's number is compared with the field declared just before it. Only the field
      // right after a drop is reported: in 4, 7, 5 only the 5 is reported.
      if (i > 0 && f->number() < d->field(i - 1)->number()) {
        out_of_number_order.push_back(d->name() + "." + f->name());
      }
    }
  }
  // Only names are collected, so the single deprecated field is matched by name alone. Messages
  // are listed in the order AllMessages yields them.
  EXPECT_EQ(deprecated_fields, std::vector<std::string>({"reviewer_id"}));
  EXPECT_EQ(deprecated_messages,
            std::vector<std::string>(
                {"ApproveApprovalRequest", "DeclineApprovalRequest"}));
  // reviewer_email_address (7) is declared between reviewer_id (4) and
  // comment (5).
  EXPECT_EQ(out_of_number_order,
            std::vector<std::string>({"CreateApprovalRequest.comment"}));
  // field(4) is the fifth field in declaration order, which confirms that the field numbered 7
  // sits in that slot.
  EXPECT_EQ(CreateApprovalRequest::descriptor()->field(4)->name(),
            "reviewer_email_address");

  const FieldDescriptor* map = FieldNamed("ApprovalFindByIdsResponse.approval");
  EXPECT_TRUE(map->is_map());
  // The map key is a string, which is why an absent key reads as the empty string in the map
  // tests.
  EXPECT_EQ(map->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
  // latest is bool, so any nonzero varint parses as true and is written back as 1. item_stable_id
  // is int64, so -1 goes out as a full-width varint.
  EXPECT_EQ(FieldNamed("Approval.latest")->type(), FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(FieldNamed("CreateApprovalRequest.item_stable_id")->type(),
            FieldDescriptor::TYPE_INT64);
}

TEST(ApprovalEnumsTest, ValiditySetsAndSharedNames) {
  // The range -2..6 covers values below, inside and above both enums: Status accepts 0..4 and
  // Decision accepts 0..3.
  for (int v = -2; v <= 6; ++v) {
    EXPECT_EQ(Approval_Status_IsValid(v), v >= 0 && v <= 4) << v;
    EXPECT_EQ(ReviewerDecision_Decision_IsValid(v), v >= 0 && v <= 3) << v;
  }
  // Both enums have an APPROVED of 2, but DECLINED is 4 in Status and 3 in Decision. Putting one
  // enum's constant in the other's field therefore writes a different number.
  EXPECT_EQ(Approval::APPROVED, 2);
  EXPECT_EQ(ReviewerDecision::APPROVED, 2);
  EXPECT_EQ(Approval::DECLINED, 4);
  EXPECT_EQ(ReviewerDecision::DECLINED, 3);
  EXPECT_EQ(Approval_Status_descriptor()->value(0)->name(),
            "STATUS_UNSPECIFIED");
  EXPECT_EQ(ReviewerDecision_Decision_descriptor()->value(0)->name(),
            "DECISION_UNSPECIFIED");
  EXPECT_EQ(Approval_Status_descriptor()->value_count(), 5);
  EXPECT_EQ(ReviewerDecision_Decision_descriptor()->value_count(), 4);
}

// Each tag byte is field number times 8 plus the wire type. In "approval in number order", 0x0A is
// id (1), 0x30 is latest (6), 0x38 is status (7) and 0x58 is due_time_millis (11). They are set in
// the reverse order but written by number.
TEST(ApprovalWireTest, BuiltMessagesEncodeAndParseBack) {
  const orvo::testing::BuiltCase kCases[] = {
      {"empty approval", Build<Approval>([](Approval*) {}), ""},
      {"empty reviewer decisions are still written",
       Build<Approval>([](Approval* a) {
         // Each added decision is written as tag 0x1A with length 0, even though it is empty.
         a->add_reviewer_decision();
         a->add_reviewer_decision();
       }),
       Bytes({0x1A, 0x00, 0x1A, 0x00})},
      {"approval in number order",
       Build<Approval>([](Approval* a) {
         a->set_due_time_millis(1);
         a->set_status(Approval::DECLINED);
         // Explicitly setting latest to false gives it presence in proto2, so 0x30 0x00 is
         // written.
         a->set_latest(false);
         a->set_id("a");
       }),
       Bytes({0x0A, 0x01, 'a', 0x30, 0x00, 0x38, 0x04, 0x58, 0x01})},
      {"a flag set to false is written",
       Build<ApprovalCapabilities>(
           [](ApprovalCapabilities* c) { c->set_can_cancel(false); }),
       Bytes({0x08, 0x00})},
      {"decision DECLINED is 3",
       Build<ReviewerDecision>([](ReviewerDecision* d) {
         d->set_decision(ReviewerDecision::DECLINED);
         // The capabilities submessage is field 3 with length 2, holding can_reassign as 0x08
         // 0x01.
         d->mutable_capabilities()->set_can_reassign(true);
       }),
       Bytes({0x10, 0x03, 0x1A, 0x02, 0x08, 0x01})},
      {"events go out by number, not by order of setting",
       Build<ApprovalEvent>([](ApprovalEvent* e) {
         // mutable_ creates an empty submessage and marks it present. create_event is field 5
         // (0x2A) and comment_event is field 6 (0x32), so comment comes second.
         e->mutable_create_event();
         e->mutable_comment_event();
       }),
       Bytes({0x2A, 0x00, 0x32, 0x00})},
      {"duplicate reviewer ids are kept",
       Build<ApprovalEvent_CreateEvent>([](ApprovalEvent_CreateEvent* e) {
         // Repeated strings keep duplicates and their order, with no deduplication.
         e->add_reviewer_ids("r");
         e->add_reviewer_ids("r");
       }),
       Bytes({0x1A, 0x01, 'r', 0x1A, 0x01, 'r'})},
      {"complete event status DECLINED is 4",
       Build<ApprovalEvent_CompleteEvent>([](ApprovalEvent_CompleteEvent* e) {
         e->set_status(Approval::DECLINED);
       }),
       Bytes({0x08, 0x04})},
      {"reviewer change event",
       Build<ApprovalEvent_ReviewerChangeEvent>(
           [](ApprovalEvent_ReviewerChangeEvent* e) {
             // added_reviewer_ids (field 1) goes out before both reassigned_reviewers (field 2),
             // though it was added between them. The reassignments keep their append order.
             e->add_reassigned_reviewers()->set_removed_reviewer_id("x");
             e->add_added_reviewer_ids("a");
             e->add_reassigned_reviewers()->set_added_reviewer_id("y");
           }),
       Bytes({0x0A, 0x01, 'a', 0x12, 0x03, 0x0A, 0x01, 'x', 0x12, 0x03, 0x12,
              0x01, 'y'})},
      {"query response status SUCCESS",
       Build<ApprovalQueryResponse>(
           [](ApprovalQueryResponse* r) { r->set_status(SUCCESS); }),
       Bytes({0x08, 0x01})},
      {"map element with empty key and empty approval",
       Build<ApprovalFindByIdsResponse>([](ApprovalFindByIdsResponse* r) {
         (*r->mutable_approval())[""];
       }),
       Bytes({0x12, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"map between status and error message",
       Build<ApprovalFindByIdsResponse>([](ApprovalFindByIdsResponse* r) {
         // status is field 1 (AUTH_ERROR is 4), the map is field 2 and error_message is field 3.
         // That order holds whatever order the fields are set in.
         r->set_error_message("e");
         (*r->mutable_approval())["k"].set_id("i");
         r->set_status(AUTH_ERROR);
       }),
       Bytes({0x08, 0x04, 0x12, 0x08, 0x0A, 0x01, 'k', 0x12, 0x03, 0x0A, 0x01,
              'i', 0x1A, 0x01, 'e'})},
      {"approval ids in list order before the descriptor",
       Build<ApprovalFindByIdsRequest>([](ApprovalFindByIdsRequest* r) {
         // The empty request descriptor is field 3, written as 0x1A 0x00 after both ids, and the
         // ids stay in append order, b then a.
         r->mutable_request_descriptor();
         r->add_approval_id("b");
         r->add_approval_id("a");
         r->set_item_id("i");
       }),
       Bytes({0x0A, 0x01, 'i', 0x12, 0x01, 'b', 0x12, 0x01, 'a', 0x1A,
              0x00})},
      {"reviewer_email_address (7) after comment (5)",
       Build<CreateApprovalRequest>([](CreateApprovalRequest* r) {
         r->add_reviewer_email_address("e");
         r->set_comment("c");
       }),
       Bytes({0x2A, 0x01, 'c', 0x3A, 0x01, 'e'})},
      {"deprecated reviewer ids between stable id and comment",
       Build<CreateApprovalRequest>([](CreateApprovalRequest* r) {
         // item_stable_id (field 3, 0x18) and reviewer_id (field 4, 0x22) come before comment
         // (field 5), whichever is set first.
         r->set_comment("c");
         // The accessors of a deprecated field warn; reflection does not.
         const FieldDescriptor* ids = FieldNamed("CreateApprovalRequest.reviewer_id");
         r->GetReflection()->AddString(r, ids, "a");
         r->GetReflection()->AddString(r, ids, "b");
         r->set_item_stable_id(5);
       }),
       Bytes({0x18, 0x05, 0x22, 0x01, 'a', 0x22, 0x01, 'b', 0x2A, 0x01,
              'c'})},
      {"negative stable id in a create request",
       Build<CreateApprovalRequest>(
           [](CreateApprovalRequest* r) { r->set_item_stable_id(-1); }),
       Bytes({0x18}) + MinusOneVarint()},
      {"negative stable id in a cancel request",
       Build<CancelApprovalRequest>(
           [](CancelApprovalRequest* r) { r->set_item_stable_id(-1); }),
       Bytes({0x20}) + MinusOneVarint()},
      {"decision request",
       Build<RecordApprovalDecisionRequest>(
           [](RecordApprovalDecisionRequest* r) {
             // In this request decision is field 5 (0x28) and comment is field 6, numbers
             // different from those in ReviewerDecision.
             r->set_comment("c");
             r->set_decision(ReviewerDecision::DECLINED);
           }),
       Bytes({0x28, 0x03, 0x32, 0x01, 'c'})},
      {"due time zero is written",
       Build<SetApprovalDueTimeRequest>(
           [](SetApprovalDueTimeRequest* r) { r->set_due_time_millis(0); }),
       Bytes({0x28, 0x00})},
      {"empty reassignment addresses are present",
       Build<ReviewerReassignment>([](ReviewerReassignment* r) {
         // Setting an empty string still gives presence, so each address goes out as a tag with
         // length 0.
         r->set_reviewer_email_address_to_remove("");
         r->set_reviewer_email_address_to_add("");
       }),
       Bytes({0x0A, 0x00, 0x12, 0x00})},
      {"change reviewers: every field 5, every field 6, then 7",
       Build<ChangeApprovalReviewersRequest>(
           [](ChangeApprovalReviewersRequest* r) {
             // In this message email addresses are field 5, reassignments field 6 and comment
             // field 7. The empty reassignment is still written as 0x32 0x00.
             r->set_comment("c");
             r->add_reviewer_reassignment();
             r->add_reviewer_email_addresses_to_add("a");
             r->add_reviewer_email_addresses_to_add("b");
           }),
       Bytes({0x2A, 0x01, 'a', 0x2A, 0x01, 'b', 0x32, 0x00, 0x3A, 0x01,
              'c'})},
      {"mutate response status SUCCESS",
       Build<MutateApprovalResponse>(
           [](MutateApprovalResponse* r) { r->set_status(SUCCESS); }),
       Bytes({0x08, 0x01})},
  };
  // IsInitialized holds because nothing in the file is required. The label c.what names the
  // failing case in ExpectRoundTrip's messages.
  for (const auto& c : kCases) {
    std::unique_ptr<Message> built = c.build();
    EXPECT_TRUE(built->IsInitialized()) << c.what;
    ExpectRoundTrip(*built, c.bytes, c.what);
  }
}

// Wire input the schema does not accept as a value: the field stays unset and
// the bytes come back, after the known fields.
TEST(ApprovalWireTest, RejectedEnumValuesAndOddVarints) {
  // Each row gives a prototype, the input bytes, the expected debug text and the expected
  // re-encoding. A rejected number shows as "field: value" after the known fields and is written
  // after them too. The ten-byte -1 reads as 2^64 − 1 and is rejected. In an enum repeated on the
  // wire, a valid value and a rejected one both survive. In MutateApprovalResponse, 0xDD 0x01 is
  // 93 + 128 = 221 and is accepted, while 222 and 0 are not. A rejected value inside a nested
  // decision stays with that submessage.
  ExpectAllDecoded({
      {Approval::default_instance(), Bytes({0x0A, 0x01, 'a', 0x38, 0x05}),
       "id: \"a\" 7: 5", Bytes({0x0A, 0x01, 'a', 0x38, 0x05})},
      {Approval::default_instance(), Bytes({0x38, 0x05, 0x0A, 0x01, 'a'}),
       "id: \"a\" 7: 5", Bytes({0x0A, 0x01, 'a', 0x38, 0x05})},
      {Approval::default_instance(), Bytes({0x38}) + MinusOneVarint(),
       "7: 18446744073709551615", Bytes({0x38}) + MinusOneVarint()},
      {Approval::default_instance(), Bytes({0x38, 0x02, 0x38, 0x09}),
       "status: APPROVED 7: 9", Bytes({0x38, 0x02, 0x38, 0x09})},
      {Approval::default_instance(), Bytes({0x30, 0x02}), "latest: true",
       Bytes({0x30, 0x01})},
      {ReviewerDecision::default_instance(), Bytes({0x10, 0x03}),
       "decision: DECLINED", Bytes({0x10, 0x03})},
      {ReviewerDecision::default_instance(), Bytes({0x10, 0x04}), "2: 4",
       Bytes({0x10, 0x04})},
      {ReviewerDecision::default_instance(), Bytes({0x10}) + MinusOneVarint(),
       "2: 18446744073709551615", Bytes({0x10}) + MinusOneVarint()},
      {ApprovalEvent_CompleteEvent::default_instance(),
       Bytes({0x08, 0x05, 0x12, 0x01, 'c'}), "comment: \"c\" 1: 5",
       Bytes({0x12, 0x01, 'c', 0x08, 0x05})},
      {ApprovalEvent_CompleteEvent::default_instance(), Bytes({0x08, 0x04}),
       "status: DECLINED", Bytes({0x08, 0x04})},
      {ApprovalEvent_DecisionEvent::default_instance(),
       Bytes({0x0A, 0x02, 0x10, 0x07}), "reviewer_decision { 2: 7 }",
       Bytes({0x0A, 0x02, 0x10, 0x07})},
      {RecordApprovalDecisionRequest::default_instance(), Bytes({0x28, 0x03}),
       "decision: DECLINED", Bytes({0x28, 0x03})},
      {RecordApprovalDecisionRequest::default_instance(),
       Bytes({0x28, 0x07, 0x32, 0x01, 'c'}), "comment: \"c\" 5: 7",
       Bytes({0x32, 0x01, 'c', 0x28, 0x07})},
      {RecordApprovalDecisionRequest::default_instance(),
       Bytes({0x28}) + MinusOneVarint(), "5: 18446744073709551615",
       Bytes({0x28}) + MinusOneVarint()},
      // Only the low 32 bits are tested and stored: 2^32 + 3 is DECLINED.
      {RecordApprovalDecisionRequest::default_instance(),
       Bytes({0x28, 0x83, 0x80, 0x80, 0x80, 0x10}), "decision: DECLINED",
       Bytes({0x28, 0x03})},
      {MutateApprovalResponse::default_instance(), Bytes({0x08, 0x00}),
       "1: 0", Bytes({0x08, 0x00})},
      {MutateApprovalResponse::default_instance(), Bytes({0x08, 0xDE, 0x01}),
       "1: 222", Bytes({0x08, 0xDE, 0x01})},
      {MutateApprovalResponse::default_instance(), Bytes({0x08, 0xDD, 0x01}),
       "status: DO_NOT_PROMPT", Bytes({0x08, 0xDD, 0x01})},
      {ApprovalEventQueryResponse::default_instance(),
       Bytes({0x08, 0x00, 0x1A, 0x01, 'e'}), "error_message: \"e\" 1: 0",
       Bytes({0x1A, 0x01, 'e', 0x08, 0x00})},
      {ApprovalQueryResponse::default_instance(),
       Bytes({0x08, 0xDE, 0x01, 0x12, 0x00}), "approval { } 1: 222",
       Bytes({0x12, 0x00, 0x08, 0xDE, 0x01})},
      {ApprovalFindByIdsResponse::default_instance(), Bytes({0x08, 0x00}),
       "1: 0", Bytes({0x08, 0x00})},
  });
}

TEST(ApprovalWireTest, UnsetEnumsReadTheirFirstValue) {
  Approval approval;
  // The parse succeeds because nothing is required. The rejected 5 leaves status unset, and the
  // status then reads as its first declared value.
  ASSERT_TRUE(approval.ParseFromString(Bytes({0x38, 0x05})));
  EXPECT_FALSE(approval.has_status());
  EXPECT_EQ(approval.status(), Approval::STATUS_UNSPECIFIED);

  ApprovalEvent event;
  // Const accessors of unset submessages return default instances, so reading deep into them gives
  // first enum values without setting anything.
  EXPECT_EQ(event.complete_event().status(), Approval::STATUS_UNSPECIFIED);
  EXPECT_EQ(event.decision_event().reviewer_decision().decision(),
            ReviewerDecision::DECISION_UNSPECIFIED);
  // Reading an event does not create it.
  EXPECT_EQ(Encode(event), "");
  for (const char* name :
       {"decision_event", "comment_event", "create_event", "complete_event",
        "due_time_change_event", "reviewer_change_event"}) {
    // Reflection confirms that none of the six event fields gained presence from the reads above.
    EXPECT_FALSE(event.GetReflection()->HasField(
        event, event.GetDescriptor()->FindFieldByName(name)))
        << name;
  }
}

// The responses' status reads SUCCESS, the first declared Status, while unset.
TEST(ApprovalResponsesTest, StatusDefaultsToSuccessWithoutPresence) {
  // Status has no value 0, since 08 00 was rejected above, so the default is the first declared
  // value SUCCESS, which is 1, not zero.
  for (const Message* prototype :
       std::vector<const Message*>{&ApprovalQueryResponse::default_instance(),
                                   &ApprovalFindByIdsResponse::default_instance(),
                                   &ApprovalEventQueryResponse::default_instance(),
                                   &MutateApprovalResponse::default_instance()}) {
    SCOPED_TRACE(prototype->GetTypeName());
    const FieldDescriptor* status =
        prototype->GetDescriptor()->FindFieldByName("status");
    const google::protobuf::Reflection* r = prototype->GetReflection();
    // The prototype's reflection serves the new message as well, because New() returns the same
    // type.
    std::unique_ptr<Message> m(prototype->New());
    for (const Message* each : std::vector<const Message*>{prototype, m.get()}) {
      EXPECT_FALSE(r->HasField(*each, status));
      EXPECT_EQ(r->GetEnumValue(*each, status), SUCCESS);
    }
    // Setting the field through reflection gives presence and writes 08 04. Clear drops both
    // presence and value, so status reads SUCCESS again and nothing is encoded.
    r->SetEnumValue(m.get(), status, AUTH_ERROR);
    EXPECT_EQ(Hex(Encode(*m)), "08 04");
    m->Clear();
    EXPECT_FALSE(r->HasField(*m, status));
    EXPECT_EQ(r->GetEnumValue(*m, status), SUCCESS);
    EXPECT_EQ(Encode(*m), "");
  }

  const MutateApprovalResponse& d = MutateApprovalResponse::default_instance();
  EXPECT_FALSE(d.has_approval());
  // An unset submessage reads as the shared Approval default instance, so taking its address
  // allocates nothing.
  EXPECT_EQ(&d.approval(), &Approval::default_instance());
}

TEST(ApprovalMessagesTest, EveryTypeStartsEmptyAndInitialized) {
  // Prototypes come from the generated factory, so this loop covers the events as well as the
  // top-level messages without naming their C++ types.
  for (const Descriptor* d : AllMessages(File())) {
    // Map entries are the map machinery's own and always write both fields.
    if (d->options().map_entry()) continue;
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    std::unique_ptr<Message> m(prototype->New());
    EXPECT_TRUE(m->IsInitialized()) << d->full_name();
    EXPECT_EQ(m->ByteSizeLong(), 0u) << d->full_name();
  }

  // Nothing reachable is required, however deep it is filled.
  MutateApprovalResponse response;
  // The mutable_ chain creates the approval, one decision and its capabilities. IsInitialized then
  // walks all of them and finds nothing required.
  response.mutable_approval()->add_reviewer_decision()->mutable_capabilities();
  ChangeApprovalReviewersRequest change;
  change.add_reviewer_reassignment();
  change.add_reviewer_reassignment();
  EXPECT_TRUE(response.IsInitialized());
  EXPECT_TRUE(change.IsInitialized());
}

TEST(ApprovalMessagesTest, OneLayoutForTheFourApprovalActions) {
  // All five fields are given values, so the comparison below checks each of them in every type.
  CancelApprovalRequest cancel;
  cancel.set_item_id("i");
  cancel.set_approval_id("a");
  cancel.mutable_request_descriptor();
  cancel.set_item_stable_id(7);
  cancel.set_comment("c");
  const std::string bytes = Encode(cancel);
  for (const Message* other : std::vector<const Message*>{
           &CommentApprovalRequest::default_instance(),
           &ApproveApprovalRequest::default_instance(),
           &DeclineApprovalRequest::default_instance()}) {
    // The same bytes parse into each other type with identical debug text, including field names,
    // no unknowns and identical re-encoding. So these four requests share names, numbers and types
    // for all five fields.
    std::unique_ptr<Message> m = Decode(*other, bytes);
    EXPECT_EQ(m->ShortDebugString(), cancel.ShortDebugString());
    EXPECT_EQ(UnknownFieldCount(*m), 0);
    EXPECT_EQ(Encode(*m), bytes) << other->GetTypeName();
  }
}

TEST(ApprovalMergeTest, RepeatedFieldsAppendAndMessagesMerge) {
  Approval target;
  target.add_reviewer_decision()->set_reviewer_id("t");
  Approval source;
  source.add_reviewer_decision()->set_reviewer_id("s1");
  source.add_reviewer_decision()->set_reviewer_id("s2");
  // Repeated messages append: the target's elements come first, then the source's in their order.
  target.MergeFrom(source);
  ASSERT_EQ(target.reviewer_decision_size(), 3);
  EXPECT_EQ(target.reviewer_decision(0).reviewer_id(), "t");
  EXPECT_EQ(target.reviewer_decision(1).reviewer_id(), "s1");
  EXPECT_EQ(target.reviewer_decision(2).reviewer_id(), "s2");

  MutateApprovalResponse into;
  into.mutable_approval()->add_reviewer_decision()->set_reviewer_id("t");
  into.mutable_approval()->set_revision_id("r");
  MutateApprovalResponse from;
  from.mutable_approval()->add_reviewer_decision()->set_reviewer_id("s");
  // The singular approval is merged recursively rather than replaced. Its decisions append and
  // revision_id "r" survives, printed last because fields print in number order.
  into.MergeFrom(from);
  EXPECT_EQ(into.ShortDebugString(),
            "approval { reviewer_decision { reviewer_id: \"t\" } "
            "reviewer_decision { reviewer_id: \"s\" } revision_id: \"r\" }");

  ChangeApprovalReviewersRequest change;
  change.add_reviewer_email_addresses_to_add("t");
  ChangeApprovalReviewersRequest more;
  more.add_reviewer_email_addresses_to_add("s");
  more.add_reviewer_reassignment()->set_reviewer_email_address_to_add("x");
  // Repeated strings append after the target's, and the reassignment list, empty in the target,
  // takes the source's element.
  change.MergeFrom(more);
  EXPECT_EQ(change.ShortDebugString(),
            "reviewer_email_addresses_to_add: \"t\" "
            "reviewer_email_addresses_to_add: \"s\" "
            "reviewer_reassignment { reviewer_email_address_to_add: \"x\" }");
}

// In the first record, length 11 holds a decision with reviewer "r" and decision 1, then comment
// "c1". The second holds decision 2 and comment "c2". So "r" survives, decision becomes APPROVED
// and the comment is "c2".
TEST(ApprovalMergeTest, RepeatedEventOnTheWireMergesIntoTheFirst) {
  // Field 4 twice: the second comment replaces the first, and the two
  // reviewer decisions merge field by field.
  const std::string first =
      Bytes({0x22, 0x0B, 0x0A, 0x05, 0x0A, 0x01, 'r', 0x10, 0x01, 0x12, 0x02,
             'c', '1'});
  const std::string second =
      Bytes({0x22, 0x08, 0x0A, 0x02, 0x10, 0x02, 0x12, 0x02, 'c', '2'});
  ApprovalEvent event;
  ASSERT_TRUE(event.ParseFromString(first + second));
  EXPECT_EQ(event.ShortDebugString(),
            "decision_event { reviewer_decision { reviewer_id: \"r\" "
            "decision: APPROVED } comment: \"c2\" }");
}

// Field-2 records of the map, as built by hand on the wire.
std::string Entry(const std::string& payload) {
  // Each helper writes a single length byte, which is a valid varint only for payloads under 128
  // bytes. Entry is field 2 of the response, and Key and Value are fields 1 and 2 of an entry.
  return Bytes({0x12, static_cast<uint8_t>(payload.size())}) + payload;
}
std::string Key(const std::string& key) {
  return Bytes({0x0A, static_cast<uint8_t>(key.size())}) + key;
}
std::string Value(const std::string& approval) {
  return Bytes({0x12, static_cast<uint8_t>(approval.size())}) + approval;
}

TEST(ApprovalMapTest, ParsingRecords) {
  // Each case gives hand-built record bytes, the one key they should produce and the debug text of
  // the approval stored under it, where empty text means an empty approval.
  const struct {
    const char* what;
    std::string in;
    const char* key;
    const char* value;  // ShortDebugString of the approval under `key`
  } kCases[] = {
      {"value before key", Entry(Value(Bytes({0x0A, 0x01, 'i'})) + Key("k")),
       "k", "id: \"i\""},
      {"only a key stores an empty approval", Entry(Key("k")), "k", ""},
      {"only a value goes under the empty key",
       Entry(Value(Bytes({0x30, 0x01}))), "", "latest: true"},
      {"a later key in one record wins", Entry(Key("a") + Key("k")), "k", ""},
      {"a value given twice in one record merges",
       Entry(Key("k") + Value(Bytes({0x0A, 0x01, 'i'})) +
             Value(Bytes({0x30, 0x01}))),
       "k", "id: \"i\" latest: true"},
      {"a repeated key replaces the whole value",
       Entry(Key("k") + Value(Bytes({0x0A, 0x01, 'i', 0x30, 0x01}))) +
           Entry(Key("k") + Value(Bytes({0x0A, 0x01, 'j'}))),
       "k", "id: \"j\""},
      {"a repeated key without value leaves an empty approval",
       Entry(Key("k") + Value(Bytes({0x0A, 0x01, 'i'}))) + Entry(Key("k")),
       "k", ""},
      {"other fields of a record are dropped",
       Entry(Key("k") + Bytes({0x18, 0x05}) + Value(Bytes({0x38, 0x09}))),
       "k", "7: 9"},
  };
  // Every case must end with exactly one element and no unknown fields at the response level,
  // however odd its record was.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ApprovalFindByIdsResponse response;
    ASSERT_TRUE(response.ParseFromString(c.in));
    ASSERT_EQ(response.approval_size(), 1);
    ASSERT_EQ(response.approval().count(c.key), 1u);
    EXPECT_EQ(response.approval().at(c.key).ShortDebugString(), c.value);
    EXPECT_EQ(UnknownFieldCount(response),
              0);
    // Written back with both fields and nothing else.
    const Approval& value = response.approval().at(c.key);
    // Re-encoding always puts the key before the value and writes both, so a record given
    // value-first or missing a field comes back in that fixed form.
    EXPECT_EQ(Hex(Encode(response)),
              Hex(Entry(Key(c.key) + Value(Encode(value)))));
  }
}

TEST(ApprovalMapTest, BrokenValueFailsTheWholeParse) {
  ApprovalFindByIdsResponse response;
  // The approval's id claims five bytes and has one.
  EXPECT_FALSE(response.ParseFromString(
      Entry(Key("k") + Value(Bytes({0x0A, 0x05, 'i'})))));
  EXPECT_EQ(response.approval().count("k"), 0u);
}

TEST(ApprovalMapTest, MergeReplacesValuesOfSharedKeys) {
  ApprovalFindByIdsResponse target;
  (*target.mutable_approval())["k"].set_id("t");
  (*target.mutable_approval())["k"].set_revision_id("r");
  (*target.mutable_approval())["only"].set_id("o");
  ApprovalFindByIdsResponse source;
  (*source.mutable_approval())["k"].set_id("s");
  (*source.mutable_approval())["new"].set_latest(true);
  // For a shared key, the source's approval replaces the target's whole, so revision_id "r" is
  // lost. This differs from a singular message field, which merges. Keys only in the target or
  // only in the source are kept.
  target.MergeFrom(source);
  ASSERT_EQ(target.approval_size(), 3);
  EXPECT_EQ(target.approval().at("k").ShortDebugString(), "id: \"s\"");
  EXPECT_EQ(target.approval().at("only").id(), "o");
  EXPECT_TRUE(target.approval().at("new").latest());

  // Reflection sees the same elements as entry messages.
  const FieldDescriptor* field =
      ApprovalFindByIdsResponse::descriptor()->FindFieldByName("approval");
  // Reflection counts one entry message per key, so it reports 3.
  EXPECT_EQ(target.GetReflection()->FieldSize(target, field), 3);
}

TEST(ApprovalMapTest, DeterministicOutputSortsKeysBytewise) {
  ApprovalFindByIdsResponse response;
  // Keys are inserted unsorted. Sorting by unsigned bytes puts "a" before "ab" and "\x80" after
  // "b". Each value is an empty approval, written as 12 00.
  for (const char* key : {"b", "\x80", "ab", "a"}) {
    (*response.mutable_approval())[key];
  }
  std::string expected;
  for (const char* key : {"a", "ab", "b", "\x80"}) {
    expected += Entry(Key(key) + Value(""));
  }
  EXPECT_EQ(Hex(EncodeDeterministic(response)), Hex(expected));
}

// The file does not opt into arenas, but the generator gives every message
// arena support regardless: a message made on an arena reports that arena.
TEST(ApprovalMessagesTest, ArenaMessagesBehaveLikeHeapMessages) {
  // The heap copy lives outside the block, so its encoding can be compared after the arena is
  // gone.
  ChangeApprovalReviewersRequest heap;
  std::string bytes;
  {
    google::protobuf::Arena arena;
    auto* on_arena =
        google::protobuf::Arena::CreateMessage<ChangeApprovalReviewersRequest>(
            &arena);
    // The same strings, repeated entries and submessage go into both messages, so any difference
    // in the bytes comes from arena allocation alone.
    for (auto* m : {&heap, on_arena}) {
      m->set_comment(std::string(100, 'c'));
      m->add_reviewer_email_addresses_to_add("a");
      m->add_reviewer_reassignment()->set_reviewer_email_address_to_add("b");
    }
    EXPECT_EQ(on_arena->GetArena(), &arena);
    // The bytes are copied out while the arena is alive. on_arena is owned by the arena and is
    // freed when the block ends.
    bytes = Encode(*on_arena);
  }
  EXPECT_EQ(bytes, Encode(heap));
}

}  // namespace
}  // namespace ds
}  // namespace kesta
