// Suggested actions, their kinds and sub-actions, justifications, sessions
// and user feedback.
#include "apps/kesta/dataservice/proto/item_suggest.pb.h"

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"
#include "java/com/nimbra/apps/kvarn/kvarn.pb.h"
#include "testing/field_shape.h"
#include "testing/schema.h"
#include "testing/wire_cases.h"

namespace kesta {
namespace ds {
namespace {

using google::protobuf::Descriptor;
using orvo::testing::EnumRows;
using orvo::testing::FieldShapes;
using orvo::testing::FromHex;
using orvo::testing::Hex;
using orvo::testing::ReservedNumbers;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

// Names are relative to the kesta.ds package, and nested types are reached with a dot, e.g.
// "DocumentViewAction.DocumentViewSubAction". The pool returns nullptr for an unknown name, which
// every caller asserts against.
const Descriptor* Find(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()
      ->FindMessageTypeByName("kesta.ds." + name);
}

// The scope is the .proto file that declares Action, so the counts in the first test cover only
// what the helper gathers from that one file.
std::vector<const Descriptor*> AllMessages() {
  return orvo::testing::AllMessages(Action::descriptor()->file());
}

TEST(ItemSuggestTest, FileDeclaresItsTypes) {
  const std::vector<const Descriptor*> all = AllMessages();
  EXPECT_EQ(all.size(), 45u);
  int enums = 0;
  // enum_type_count counts only enums nested inside each message, so the expected 3 are the nested
  // enums, such as SessionId.UlmoClientId.
  for (const Descriptor* d : all) enums += d->enum_type_count();
  EXPECT_EQ(enums, 3);
  // Every type is known to the generated factory, and none has a required
  // field anywhere beneath it.
  for (const Descriptor* d : all) {
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    // A fresh instance that reports itself initialized shows that no required field is missing.
    // Its empty serialization shows that nothing is written unless it has been set.
    std::unique_ptr<google::protobuf::Message> m(prototype->New());
    EXPECT_TRUE(m->IsInitialized()) << d->full_name();
    EXPECT_EQ(m->SerializeAsString(), "") << d->full_name();
    // This checks only the message-level deprecated option. The deprecated Justification.person
    // field checked below is a field option and is not affected.
    EXPECT_FALSE(d->options().has_deprecated()) << d->full_name();
  }
}

TEST(ItemSuggestTest, ActionShape) {
  const Descriptor* action = Action::descriptor();
  const std::string p = " .kesta.ds.";
  // Each line gives the field number, the label or oneof name, the type and the field name, plus a
  // trailing word for a deprecated field. All ten kinds share one oneof numbered 2 through 11, and
  // number 1 is reserved.
  EXPECT_EQ(FieldShapes(action),
            (Lines{
                "2 oneof:action_detail" + p +
                    "DocumentRellinAction document_rellin_action",
                "3 oneof:action_detail" + p +
                    "DocumentViewAction document_view_action",
                "4 oneof:action_detail" + p +
                    "DocumentShareAction document_share_action",
                "5 oneof:action_detail" + p + "EmailViewAction email_view_action",
                "6 oneof:action_detail" + p +
                    "CalendarEventAction calendar_event_action",
                "7 oneof:action_detail" + p +
                    "DocumentWorkspaceAction document_workspace_action",
                "8 oneof:action_detail" + p +
                    "DocumentTopicAction document_topic_action",
                "9 oneof:action_detail" + p +
                    "PopularDocumentAction popular_document_action",
                "10 oneof:action_detail" + p +
                    "CollaboratorActivityAction collaborator_activity_action",
                "11 oneof:action_detail" + p +
                    "FormResponseAction form_response_action",
            }));
  EXPECT_EQ(ReservedNumbers(action), std::vector<int>{1});
  Lines markers;
  // Action's nested types are empty marker messages, collected in declaration order. Sub-actions
  // point at these markers, so the names here must agree with the types used in the sub-action
  // table of the next test.
  for (int i = 0; i < action->nested_type_count(); ++i) {
    markers.push_back(action->nested_type(i)->name());
    EXPECT_EQ(action->nested_type(i)->field_count(), 0);
  }
  EXPECT_EQ(markers,
            (Lines{"AcceptSuggestion", "AddToWorkspace", "Open", "OpenEmail",
                   "OpenThread", "Present", "Reassign", "RejectSuggestion",
                   "Reply", "Resolve", "ResponseToRequest", "ReviewEdits",
                   "ShareWithAttendees", "SuggestedShare", "ViewCalendarEvent",
                   "ViewResponses"}));

  // Justification keeps a deprecated repeated person list beside the person_info oneof, which
  // holds either one person or a PermissionList.
  EXPECT_EQ(FieldShapes(Justification::descriptor()),
            (Lines{"1 optional .kesta.ds.FormattedText display_text",
                   "2 repeated .kesta.ds.Permission person deprecated",
                   "3 oneof:person_info .kesta.ds.Permission primary_person",
                   "4 oneof:person_info .kesta.ds.PermissionList all_people",
                   "5 optional int64 event_time_millis",
                   "6 optional .kesta.ds.FormattedText "
                   "justification_description"}));
}

TEST(ItemSuggestTest, KindShapes) {
  const std::string j = " .kesta.ds.Justification justification";
  // Builds the type-and-name part of a kind's sub_action field, whose type is nested inside the
  // kind itself, e.g. " .kesta.ds.EmailViewAction.EmailViewSubAction sub_action".
  auto sub = [](const std::string& kind, const std::string& sub_action) {
    return " .kesta.ds." + kind + "." + sub_action + " sub_action";
  };
  const struct {
    const char* kind;
    Lines fields;
    // True for the three kinds that reserve number 1 and start at field 2. The others use number 1
    // for their sub_action list.
    bool reserves_one;
  } kKinds[] = {
      {"DocumentRellinAction",
       {"1 repeated" + sub("DocumentRellinAction", "DocumentRellinSubAction"),
        "2 optional string discussion_id", "3 optional string post_id",
        "4 optional" + j,
        "5 optional .kesta.ds.FormattedText anchor_text"},
       false},
      {"DocumentShareAction",
       {"2 repeated .kesta.ds.Permission sharee",
        "3 optional .kesta.ds.Role sharee_role",
        "4 repeated" + sub("DocumentShareAction", "DocumentShareSubAction"),
        "5 optional" + j},
       true},
      {"DocumentViewAction",
       {"2 repeated" + sub("DocumentViewAction", "DocumentViewSubAction"),
        "3 repeated" + j},
       true},
      {"EmailViewAction",
       {"2 repeated" + sub("EmailViewAction", "EmailViewSubAction"),
        "3 optional" + j},
       true},
      {"CalendarEventAction",
       {"1 repeated" + sub("CalendarEventAction", "CalendarEventSubAction"),
        "2 optional string event_id", "3 optional" + j,
        "4 optional int32 guest_count"},
       false},
      {"DocumentWorkspaceAction",
       {"1 repeated" +
            sub("DocumentWorkspaceAction", "DocumentWorkspaceSubAction"),
        "2 optional string workspace_id", "3 optional" + j},
       false},
      {"DocumentTopicAction",
       {"1 repeated" + sub("DocumentTopicAction", "DocumentTopicSubAction"),
        "2 optional" + j},
       false},
      {"PopularDocumentAction",
       {"1 repeated" +
            sub("PopularDocumentAction", "PopularDocumentSubAction"),
        "2 optional" + j},
       false},
      {"CollaboratorActivityAction",
       {"1 repeated" + sub("CollaboratorActivityAction",
                           "CollaboratorActivitySubAction"),
        "2 optional" + j},
       false},
      {"FormResponseAction",
       {"1 repeated" + sub("FormResponseAction", "FormResponseSubAction"),
        "2 repeated" + j},
       false},
  };
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.kind);
    const Descriptor* d = Find(k.kind);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(FieldShapes(d), k.fields);
    EXPECT_EQ(ReservedNumbers(d),
              k.reserves_one ? std::vector<int>{1} : std::vector<int>{});
    // Each kind nests exactly one type, its sub-action, which the second table checks member by
    // member.
    EXPECT_EQ(d->nested_type_count(), 1);
  }

  // Every sub-action member points at a marker nested in Action, and one marker can appear under
  // different names. For example, Open is named open in DocumentViewSubAction but open_document in
  // CalendarEventSubAction.
  const std::string m = " .kesta.ds.Action.";
  const struct {
    const char* sub_action;
    Lines members;
  } kSubActions[] = {
      {"DocumentRellinAction.DocumentRellinSubAction",
       {"1 oneof:action" + m + "Reply reply",
        "2 oneof:action" + m + "Resolve resolve",
        "3 oneof:action" + m + "Reassign reassign",
        "4 oneof:action" + m + "AcceptSuggestion accept_suggestion",
        "5 oneof:action" + m + "RejectSuggestion reject_suggestion",
        "6 oneof:action" + m + "OpenThread open_thread"}},
      {"DocumentShareAction.DocumentShareSubAction",
       {"1 oneof:action" + m + "SuggestedShare suggested_share",
        "2 oneof:action" + m + "ResponseToRequest response_to_request"}},
      {"DocumentViewAction.DocumentViewSubAction",
       {"1 oneof:action" + m + "Open open",
        "2 oneof:action" + m + "ReviewEdits review_edits"}},
      {"EmailViewAction.EmailViewSubAction",
       {"1 oneof:action" + m + "OpenEmail open"}},
      {"CalendarEventAction.CalendarEventSubAction",
       {"1 oneof:action" + m + "ViewCalendarEvent view_calendar_event",
        "2 oneof:action" + m + "ShareWithAttendees share_with_attendees",
        "3 oneof:action" + m + "Present present",
        "4 oneof:action" + m + "Open open_document"}},
      {"DocumentWorkspaceAction.DocumentWorkspaceSubAction",
       {"1 oneof:action" + m + "AddToWorkspace add_to_workspace"}},
      {"DocumentTopicAction.DocumentTopicSubAction",
       {"1 oneof:action" + m + "Open open_document"}},
      {"PopularDocumentAction.PopularDocumentSubAction",
       {"1 oneof:action" + m + "Open open_document"}},
      {"CollaboratorActivityAction.CollaboratorActivitySubAction",
       {"1 oneof:action" + m + "Open open_document"}},
      {"FormResponseAction.FormResponseSubAction",
       {"1 oneof:action" + m + "Open open_document",
        "2 oneof:action" + m + "ViewResponses view_responses"}},
  };
  for (const auto& s : kSubActions) {
    SCOPED_TRACE(s.sub_action);
    const Descriptor* d = Find(s.sub_action);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(FieldShapes(d), s.members);
    // With one oneof per sub-action, each sub-action element can name at most one action at a
    // time.
    EXPECT_EQ(d->oneof_decl_count(), 1);
  }
}

TEST(ItemSuggestTest, SessionAndFeedbackShapes) {
  const std::string p = " .kesta.ds.";
  const struct {
    const char* message;
    Lines fields;
  } kCases[] = {
      {"PredictionSessionId", {"1 optional" + p + "EventIdMessage event_id"}},
      {"SessionId",
       {"1 repeated" + p + "SessionId.UlmoClientId ulmo_client_ids",
        "2 optional" + p + "EventIdMessage event_id"}},
      {"EventIdMessage",
       {"1 optional int64 time_usec", "2 optional fixed32 server_ip",
        "3 optional fixed32 process_id"}},
      {"CreateUserFeedbackRequest",
       {"1 repeated" + p + "UserFeedback user_feedback"}},
      {"CreateUserFeedbackResponse", {}},
      {"UserFeedback",
       {"1 optional" + p + "UserFeedback.Feature feature",
        "2 optional" + p + "FeedbackItem feedback_item"}},
      {"FeedbackItem",
       {"1 optional" + p + "FeedbackItem.Type type",
        "2 optional string item_id",
        "3 repeated" + p + "FeedbackItem child_item"}},
  };
  // FeedbackItem refers to itself through child_item, which makes it a tree. The empty list for
  // CreateUserFeedbackResponse asserts that it declares no fields at all.
  for (const auto& c : kCases) {
    const Descriptor* d = Find(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    EXPECT_EQ(FieldShapes(d), c.fields) << c.message;
  }
  // Reads the custom field option extension from the kvarn proto on time_usec and expects its
  // STRING value.
  EXPECT_EQ(EventIdMessage::descriptor()
                ->FindFieldByName("time_usec")
                ->options()
                .GetExtension(kvarn::jstype),
            kvarn::STRING);
  // Rows come in declaration order, not number order: 127 comes before 126, and 118 comes after
  // 117, so reordering the declarations fails here.
  EXPECT_EQ(EnumRows(SessionId::UlmoClientId_descriptor()),
            (Lines{"UNSPECIFIED_CLIENT=0",
                   "DEFAULT_CLIENT=102",
                   "QUICK_ACCESS_CLIENT=110",
                   "KESTA_ZERO_STATE_SEARCH_CLIENT=113",
                   "KESTA_PRIORITY=116",
                   "KESTA_WORKSPACES_CLIENT=117",
                   "KESTA_EMBEDDING_WORKSPACES_CLIENT=127",
                   "KESTA_ITEMS_FOR_WORKSPACE_CLIENT=126",
                   "KESTA_PEOPLE_CLIENT=118",
                   "KESTA_PEOPLE_WITH_ACTIONS_CLIENT=119",
                   "CONTENT_FOR_EMAIL_CLIENT=120",
                   "KESTA_WORKING_SET_CLIENT=122",
                   "SMART_TASKS_CLIENT=123",
                   "KESTA_PEOPLE_FOR_DOCUMENT_SHARING_CLIENT=125",
                   "KESTA_PRIORITY_RELLIN=131",
                   "CONTENT_FOR_MEETING_CLIENT=132",
                   "CONTENT_FOR_MEETING_GRID_VIEW_CLIENT=133",
                   "LINKIFY_FOR_EMAIL=140",
                   "MARVOK_PEOPLE_SEARCH=141"}));
  EXPECT_EQ(EnumRows(UserFeedback::Feature_descriptor()),
            (Lines{"UNSPECIFIED=0", "PRIORITY_ITEM=1", "SUGGESTED_WORKSPACE=2"}));
  EXPECT_EQ(EnumRows(FeedbackItem::Type_descriptor()),
            (Lines{"UNSPECIFIED_FEEDBACK=0", "IMPLICIT_REJECT=1",
                   "NOT_HELPFUL_RIGHT_NOW=2"}));
  // IsValid must agree with descriptor lookup for every number from -1 to 200, so gaps between
  // rows, such as 105 or 130, are rejected by both.
  for (int n = -1; n <= 200; ++n) {
    EXPECT_EQ(SessionId::UlmoClientId_IsValid(n),
              SessionId::UlmoClientId_descriptor()->FindValueByNumber(n) !=
                  nullptr)
        << n;
  }
}

TEST(ItemSuggestTest, ActionEncodings) {
  // Each case gives a name, a setup callback and the expected bytes in hex. A message field's tag
  // byte is field number × 8 + 2. For example, document_topic_action is field 8, so 8 × 8 + 2 = 66
  // = 0x42, followed by length 0.
  orvo::testing::ExpectEncodings<Action>({
      {"nothing set", [](Action*) {}, ""},
      {"empty topic kind",
       [](Action* m) { m->mutable_document_topic_action(); }, "42 00"},
      {"discussion with a reply",
       [](Action* m) {
         // Three levels deep: the rellin kind (field 2, length 4) holds one sub_action (field 1,
         // length 2), which holds the empty reply marker (field 1, length 0). An empty marker
         // still counts as set and is written.
         m->mutable_document_rellin_action()->add_sub_action()->mutable_reply();
       },
       "12 04 0A 02 0A 00"},
      {"view kind is field 3, share kind field 4",
       [](Action* m) { m->mutable_document_view_action(); }, "1A 00"},
      {"last kind", [](Action* m) { m->mutable_form_response_action(); },
       "5A 00"},
  });
  Action empty;
  EXPECT_EQ(empty.action_detail_case(), Action::ACTION_DETAIL_NOT_SET);
}

TEST(ItemSuggestTest, ActionDecodingAndOneofRules) {
  // Each case gives a name, the input hex, a check, and the hex expected when the parsed message
  // is serialized again. In the first case, a rellin kind with discussion_id "a" is followed by an
  // empty email_view_action (field 5, tag 0x2A). The later oneof member discards the earlier one.
  orvo::testing::ExpectDecodings<Action>({
      {"another kind replaces the first", "12 03 12 01 61 2A 00",
       [](const Action& m) {
         EXPECT_EQ(m.action_detail_case(), Action::kEmailViewAction);
         EXPECT_FALSE(m.has_document_rellin_action());
       },
       "2A 00"},
      {"same kind twice merges", "12 03 12 01 61 12 03 1A 01 62",
       [](const Action& m) {
         // Two occurrences of the same member merge: the first carries discussion_id (tag 0x12),
         // the second post_id (tag 0x1A). The re-encoding holds both in one field of length 6.
         EXPECT_EQ(m.document_rellin_action().discussion_id(), "a");
         EXPECT_EQ(m.document_rellin_action().post_id(), "b");
       },
       "12 06 12 01 61 1A 01 62"},
      {"reserved, unknown and mistyped numbers kept aside",
       "08 01 62 00 12 00 10 07",
       [](const Action& m) {
         // Three fields go to the unknown fields, which are written after the known field in
         // arrival order: 0x08 is field 1 as a varint on a reserved number, 0x62 is field 12,
         // which does not exist, and 0x10 is field 2 as a varint although field 2 is a message.
         EXPECT_EQ(m.action_detail_case(), Action::kDocumentRellinAction);
         EXPECT_EQ(Unknowns(m), (Lines{"1:1", "12:type3", "2:7"}));
       },
       "12 00 08 01 62 00 10 07"},
  });

  Action action;
  action.mutable_document_share_action()->add_sharee()->set_id("s");
  // Passing nullptr clears the whole oneof, not only the named member, so the share kind set on
  // the line before is dropped as well.
  action.set_allocated_document_view_action(nullptr);
  EXPECT_EQ(action.action_detail_case(), Action::ACTION_DETAIL_NOT_SET);

  action.mutable_calendar_event_action()->set_guest_count(3);
  // Merging an empty Action leaves both the selected kind and its contents untouched.
  action.MergeFrom(Action());
  EXPECT_EQ(action.calendar_event_action().guest_count(), 3);

  Action other;
  other.mutable_document_workspace_action()->set_workspace_id("w");
  // Merging a message with a different member set switches the case to that member and drops the
  // calendar event held before.
  action.MergeFrom(other);
  EXPECT_EQ(action.action_detail_case(), Action::kDocumentWorkspaceAction);
  EXPECT_EQ(action.document_workspace_action().workspace_id(), "w");

  // set_allocated takes ownership of the heap object and stores that same pointer, so the accessor
  // returns its address. clear_action_detail then disposes of it, so nothing else may delete it.
  auto* adopted = new DocumentTopicAction;
  action.set_allocated_document_topic_action(adopted);
  EXPECT_EQ(&action.document_topic_action(), adopted);
  action.clear_action_detail();
  EXPECT_EQ(action.action_detail_case(), Action::ACTION_DETAIL_NOT_SET);

  // Both inputs are malformed inside field 2's two bytes. The first announces a 5-byte string with
  // only 1 byte left; the second holds tag 0, which the wire format forbids. Either way, parsing
  // reports failure.
  EXPECT_FALSE(action.ParseFromString(FromHex("12 02 0A 05")));
  EXPECT_FALSE(action.ParseFromString(FromHex("12 02 00 00")));
}

TEST(ItemSuggestTest, MarkersKeepWhatTheyDoNotKnow) {
  // A marker has no fields, so whatever it parses lands in its unknown fields and serializes back
  // byte for byte.
  Action::Reply reply;
  EXPECT_EQ(reply.SerializeAsString(), "");
  ASSERT_TRUE(reply.ParseFromString(FromHex("08 01 12 01 61")));
  EXPECT_EQ(Hex(reply.SerializeAsString()), "08 01 12 01 61");
  // Reply is member 1 (tag 0x0A) and Resolve is member 2 (tag 0x12) of the same oneof. When both
  // arrive, the later one sets the case.
  orvo::testing::ExpectDecodings<DocumentRellinAction::DocumentRellinSubAction>({
      {"later member wins", "0A 00 12 00",
       [](const DocumentRellinAction::DocumentRellinSubAction& m) {
         EXPECT_EQ(m.action_case(),
                   DocumentRellinAction::DocumentRellinSubAction::kResolve);
       },
       "12 00"},
      {"same member twice: one marker with both contents",
       "0A 02 08 01 0A 02 10 02",
       [](const DocumentRellinAction::DocumentRellinSubAction& m) {
         // Two reply occurrences merge into one marker whose unknown fields hold both contents, so
         // the re-encoding has a single reply of length 4.
         EXPECT_EQ(Unknowns(m.reply()), (Lines{"1:1", "2:2"}));
       },
       "0A 04 08 01 10 02"},
  });
}

TEST(ItemSuggestTest, JustificationEncodings) {
  orvo::testing::ExpectEncodings<Justification>({
      {"zero time is present", [](Justification* m) {
         // Presence is tracked apart from the value, so an explicitly set zero is still written as
         // tag 0x28 (field 5, varint) with value 0.
         m->set_event_time_millis(0);
       },
       "28 00"},
      {"negative time takes ten bytes",
       [](Justification* m) { m->set_event_time_millis(-1); },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"oneof member in its number's place",
       [](Justification* m) {
         // Fields are written in number order, not the order they were set, so the oneof member at
         // field 3 (0x1A) comes before field 5.
         m->set_event_time_millis(1);
         m->mutable_primary_person();
       },
       "1A 00 28 01"},
      {"every field",
       [](Justification* m) {
         m->mutable_justification_description();
         m->mutable_all_people()->add_permission();
         // person is reached through reflection by its descriptor rather than a generated
         // accessor. The oneof holds only all_people, so field 3 is absent while fields 1, 2, 4
         // and 6 all appear.
         m->GetReflection()->AddMessage(
             m, m->GetDescriptor()->FindFieldByName("person"));
         m->mutable_display_text();
       },
       "0A 00 12 00 22 02 0A 00 32 00"},
  });
  orvo::testing::ExpectDecodings<Justification>({
      {"all_people replaces primary_person", "1A 03 12 01 61 22 00",
       [](const Justification& m) {
         // Decoding all_people after primary_person switches the oneof, and only the later member
         // is written back.
         EXPECT_EQ(m.person_info_case(), Justification::kAllPeople);
       },
       "22 00"},
  });
}

TEST(ItemSuggestTest, JustificationClearAndMerge) {
  Justification j;
  j.mutable_display_text()->add_text_segment()->set_text("t");
  FormattedText* kept = j.mutable_display_text();
  j.mutable_primary_person()->set_id("p");
  // Clear resets presence but keeps the allocated display_text and empties it in place. The next
  // mutable call hands back the same object, now with no segments.
  j.Clear();
  EXPECT_FALSE(j.has_display_text());
  EXPECT_EQ(j.person_info_case(), Justification::PERSON_INFO_NOT_SET);
  EXPECT_EQ(j.mutable_display_text(), kept);
  EXPECT_EQ(kept->text_segment_size(), 0);

  Justification target;
  target.mutable_all_people()->add_permission()->set_id("a");
  Justification source;
  source.mutable_primary_person()->set_id("p");
  // MergeFrom replaces the target's all_people with the source's primary_person. The target's copy
  // is a separate object carrying the same id.
  target.MergeFrom(source);
  EXPECT_EQ(target.person_info_case(), Justification::kPrimaryPerson);
  EXPECT_EQ(target.primary_person().id(), "p");
  EXPECT_NE(&target.primary_person(), &source.primary_person());
}

TEST(ItemSuggestTest, KindEncodings) {
  // An added sub-action with no member set is still a list element, written as tag 0x22 (field 4)
  // with length 0.
  orvo::testing::ExpectEncodings<DocumentShareAction>({
      {"sub-action with nothing set stays an element",
       [](DocumentShareAction* m) { m->add_sub_action(); }, "22 00"},
      {"by number",
       [](DocumentShareAction* m) {
         // The fields are set in reverse order, yet the bytes come out by number: sharee 2,
         // sharee_role 3, sub_action 4, justification 5.
         m->mutable_justification();
         m->add_sub_action()->mutable_response_to_request();
         m->set_sharee_role(WRITER);
         m->add_sharee()->set_id("x");
       },
       "12 03 12 01 78 18 03 22 02 12 00 2A 00"},
  });
  // An int32 of -1 is sign-extended to 64 bits before varint encoding, hence ten bytes after tag
  // 0x20. The string case shows the event_id bytes written out unchanged.
  orvo::testing::ExpectEncodings<CalendarEventAction>({
      {"negative count takes ten bytes",
       [](CalendarEventAction* m) { m->set_guest_count(-1); },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"bytes that are not UTF-8",
       [](CalendarEventAction* m) { m->set_event_id("\xC0\x80"); },
       "12 02 C0 80"},
  });
}

TEST(ItemSuggestTest, KindDecodings) {
  // Builds a check for a sharee_role that did not parse as a Role: presence stays false, the
  // getter falls back to OWNER, and the raw value appears once among the unknown fields.
  auto share_role_absent = [](const char* unknown) {
    return [unknown](const DocumentShareAction& m) {
      EXPECT_FALSE(m.has_sharee_role());
      EXPECT_EQ(m.sharee_role(), OWNER);
      EXPECT_EQ(Unknowns(m), (Lines{unknown}));
    };
  };
  // Numbers 0 and 8 are not Role values, so each goes to the unknown fields. As the first case
  // shows, such a value is re-encoded after the known fields.
  orvo::testing::ExpectDecodings<DocumentShareAction>({
      {"role 0 goes to the end", "12 00 18 00 22 00 2A 00",
       share_role_absent("3:0"), "12 00 22 00 2A 00 18 00"},
      {"role 8", "18 08", share_role_absent("3:8"), "18 08"},
      {"role judged by its low 32 bits", "18 82 80 80 80 10",
       [](const DocumentShareAction& m) {
         // The varint 82 80 80 80 10 is 2 + 2^32. Only its low 32 bits, 2, are kept, which selects
         // READER, and the value is written back as the single byte 02.
         EXPECT_EQ(m.sharee_role(), READER);
       },
       "18 02"},
      {"reserved number kept aside", "0A 01 61",
       [](const DocumentShareAction& m) {
         EXPECT_EQ(Unknowns(m), (Lines{"1:type3"}));
       },
       "0A 01 61"},
  });
  orvo::testing::ExpectDecodings<DocumentViewAction>({
      {"reserved number kept aside", "08 01",
       [](const DocumentViewAction& m) {
         EXPECT_EQ(Unknowns(m), (Lines{"1:1"}));
       },
       "08 01"},
      {"repeated justification: two elements", "1A 02 28 01 1A 02 28 02",
       [](const DocumentViewAction& m) {
         // A repeated justification keeps each occurrence as its own element, unlike the optional
         // justification of CalendarEventAction below, whose occurrences merge.
         ASSERT_EQ(m.justification_size(), 2);
         EXPECT_EQ(m.justification(1).event_time_millis(), 2);
       },
       "1A 02 28 01 1A 02 28 02"},
  });
  orvo::testing::ExpectDecodings<EmailViewAction>({
      {"reserved number kept aside", "08 01 12 02 0A 00",
       [](const EmailViewAction& m) {
         // The reserved field 1 is kept, but it is written after the known sub_action, reversing
         // the input order.
         EXPECT_EQ(m.sub_action(0).action_case(),
                   EmailViewAction::EmailViewSubAction::kOpen);
       },
       "12 02 0A 00 08 01"},
  });
  // guest_count arrives as 1 + 2^32 and keeps its low 32 bits, 1. In the next case, two
  // justification occurrences merge into one that is re-encoded with length 6.
  orvo::testing::ExpectDecodings<CalendarEventAction>({
      {"count cut to 32 bits", "20 81 80 80 80 10",
       [](const CalendarEventAction& m) { EXPECT_EQ(m.guest_count(), 1); },
       "20 01"},
      {"optional justification: two occurrences merge",
       "1A 02 28 01 1A 04 32 02 0A 00",
       [](const CalendarEventAction& m) {
         EXPECT_EQ(m.justification().event_time_millis(), 1);
         EXPECT_EQ(m.justification().justification_description()
                       .text_segment_size(),
                   1);
       },
       "1A 06 28 01 32 02 0A 00"},
  });
  orvo::testing::ExpectDecodings<DocumentRellinAction>({
      {"string field sent as a varint", "10 05",
       [](const DocumentRellinAction& m) {
         // A varint sent on the string field discussion_id does not match its wire type, so it is
         // kept as unknown "2:5" and the field stays unset.
         EXPECT_FALSE(m.has_discussion_id());
         EXPECT_EQ(Unknowns(m), (Lines{"2:5"}));
       },
       "10 05"},
  });
  DocumentRellinAction rellin;
  // Field 4 (tag 0x22) is the justification, and its two bytes start with tag 0, so the parse
  // fails.
  EXPECT_FALSE(rellin.ParseFromString(FromHex("22 02 00 00")));
}

TEST(ItemSuggestTest, KindMergeAndClear) {
  DocumentViewAction::DocumentViewSubAction review;
  review.mutable_review_edits();
  DocumentViewAction::DocumentViewSubAction open;
  open.mutable_open();
  // Merging a sub-action that has a different member set switches to that member. Merging an empty
  // one changes nothing.
  review.MergeFrom(open);
  EXPECT_EQ(review.action_case(),
            DocumentViewAction::DocumentViewSubAction::kOpen);
  review.MergeFrom(DocumentViewAction::DocumentViewSubAction());
  EXPECT_EQ(review.action_case(),
            DocumentViewAction::DocumentViewSubAction::kOpen);

  DocumentShareAction target;
  target.add_sharee()->set_id("t");
  target.set_sharee_role(READER);
  DocumentShareAction source;
  source.add_sharee()->set_id("s");
  source.add_sub_action()->mutable_suggested_share();
  source.set_sharee_role(COMMENTER);
  // Repeated fields append the source's elements after the target's, while a set scalar in the
  // source overwrites the target's, so READER becomes COMMENTER.
  target.MergeFrom(source);
  ASSERT_EQ(target.sharee_size(), 2);
  EXPECT_EQ(target.sharee(1).id(), "s");
  EXPECT_EQ(target.sub_action_size(), 1);
  EXPECT_EQ(target.sharee_role(), COMMENTER);

  target.Clear();
  EXPECT_EQ(target.sharee_size(), 0);
  EXPECT_EQ(target.sub_action_size(), 0);
  EXPECT_FALSE(target.has_sharee_role());
  EXPECT_EQ(target.sharee_role(), OWNER);
}

TEST(ItemSuggestTest, SessionEncodings) {
  orvo::testing::ExpectEncodings<SessionId>({
      {"unpacked, in list order",
       [](SessionId* m) {
         // The repeated enum is written unpacked, one tag 0x08 per element in list order.
         // KESTA_PRIORITY is 116 = 0x74.
         m->add_ulmo_client_ids(SessionId::KESTA_PRIORITY);
         m->add_ulmo_client_ids(SessionId::UNSPECIFIED_CLIENT);
       },
       "08 74 08 00"},
  });
  orvo::testing::ExpectEncodings<EventIdMessage>({
      {"fixed32 little-endian",
       [](EventIdMessage* m) {
         // The fields are set in reverse but written by number: time_usec as a varint (0x08), then
         // server_ip (0x15) and process_id (0x1D) as four little-endian bytes each.
         m->set_process_id(7);
         m->set_server_ip(1);
         m->set_time_usec(1);
       },
       "08 01 15 01 00 00 00 1D 07 00 00 00"},
      {"negative time",
       [](EventIdMessage* m) { m->set_time_usec(-1); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
  });
  orvo::testing::ExpectEncodings<FeedbackItem>({
      {"tree",
       [](FeedbackItem* m) {
         // item_id is field 2 (0x12) and child_item is field 3 (0x1A). The child is a nested
         // FeedbackItem of length 3.
         m->set_item_id("a");
         m->add_child_item()->set_item_id("b");
       },
       "12 01 61 1A 03 12 01 62"},
  });
  orvo::testing::ExpectEncodings<UserFeedback>({
      {"no item", [](UserFeedback* m) {
         m->set_feature(UserFeedback::PRIORITY_ITEM);
       },
       "08 01"},
  });
  UserFeedback feedback;
  EXPECT_FALSE(feedback.has_feedback_item());
  // An unset message field reads as the shared default instance, so reading it creates no object.
  EXPECT_EQ(&feedback.feedback_item(), &FeedbackItem::default_instance());
  PredictionSessionId prediction;
  EXPECT_EQ(&prediction.event_id(), &EventIdMessage::default_instance());
}

TEST(ItemSuggestTest, SessionDecodings) {
  // Builds a check on the parsed client ids and on the values that ended up among the unknown
  // fields.
  auto clients = [](std::vector<int> want, Lines unknown) {
    return [want, unknown](const SessionId& m) {
      EXPECT_EQ(std::vector<int>(m.ulmo_client_ids().begin(),
                                 m.ulmo_client_ids().end()),
                want);
      EXPECT_EQ(Unknowns(m), unknown);
    };
  };
  // Packed input is accepted even though writing is unpacked. Length 3 holds 0x74 = 116 and 8D 01
  // = 13 + 128 = 141, re-encoded as two separate tags. Undeclared numbers such as 105 and 130 (82
  // 01 = 2 + 128) become unknown fields, even when they came inside a packed run.
  orvo::testing::ExpectDecodings<SessionId>({
      {"packed input", "0A 03 74 8D 01", clients({116, 141}, {}),
       "08 74 08 8D 01"},
      {"105 is no row", "08 69 08 74", clients({116}, {"1:105"}),
       "08 74 08 69"},
      {"packed with a rejected element", "0A 02 69 74",
       clients({116}, {"1:105"}), "08 74 08 69"},
      {"130 is no row although between rows", "08 82 01",
       clients({}, {"1:130"}), "08 82 01"},
  });
  orvo::testing::ExpectDecodings<FeedbackItem>({
      {"type 5", "08 05 12 01 61",
       [](const FeedbackItem& m) {
         // Type 5 is not a declared Type, so presence stays false, the getter gives
         // UNSPECIFIED_FEEDBACK, and the 5 is written back after item_id.
         EXPECT_EQ(m.item_id(), "a");
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(m.type(), FeedbackItem::UNSPECIFIED_FEEDBACK);
         EXPECT_EQ(Unknowns(m), (Lines{"1:5"}));
       },
       "12 01 61 08 05"},
  });
  orvo::testing::ExpectDecodings<UserFeedback>({
      {"feature 3", "08 03",
       [](const UserFeedback& m) { EXPECT_FALSE(m.has_feature()); }, "08 03"},
  });
  orvo::testing::ExpectDecodings<CreateUserFeedbackResponse>({
      {"no fields: everything kept aside", "08 01",
       [](const CreateUserFeedbackResponse& m) {
         // With no fields declared, every incoming field is unknown and round-trips unchanged.
         EXPECT_EQ(Unknowns(m), (Lines{"1:1"}));
       },
       "08 01"},
  });
  orvo::testing::ExpectDecodings<EventIdMessage>({
      {"fixed field sent as a varint", "15 01 00 00 00 10 01",
       [](const EventIdMessage& m) {
         // The fixed32 occurrence sets server_ip to 1. The later varint on the same number does
         // not match the wire type, so it is kept aside instead of overwriting that value.
         EXPECT_EQ(m.server_ip(), 1u);
         EXPECT_EQ(Unknowns(m), (Lines{"2:1"}));
       },
       "15 01 00 00 00 10 01"},
  });
}

TEST(ItemSuggestTest, FeedbackTreeDepthIsBounded) {
  // Each level wraps the one below as child_item; far past the parser's
  // recursion limit the whole parse fails instead of overflowing the stack.
  std::string bytes;
  // Builds 200 levels from the inside out. Each pass prepends tag 0x1A and the varint length of
  // what exists so far, so the first pass yields 1A 00 and the second 1A 02 1A 00.
  for (int i = 0; i < 200; ++i) {
    // One tag byte plus at most five varint bytes fit in the 8-byte buffer. WriteVarint32ToArray
    // returns the position just past the length, which bounds the prefix copied.
    uint8_t prefix[8] = {0x1A};
    uint8_t* end =
        google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
            static_cast<uint32_t>(bytes.size()), prefix + 1);
    bytes = std::string(prefix, end) + bytes;
  }
  FeedbackItem tree;
  EXPECT_FALSE(tree.ParseFromString(bytes));
  FeedbackItem shallow;
  // Two levels parse fine, which shows the failure above comes from depth and not from the
  // encoding itself.
  EXPECT_TRUE(shallow.ParseFromString(FromHex("1A 02 1A 00")));
  EXPECT_EQ(shallow.child_item(0).child_item_size(), 1);
}

TEST(ItemSuggestTest, ClearedChildrenAreReused) {
  FeedbackItem item;
  // The Clear below empties the list but keeps the three child objects for reuse. The next add
  // therefore returns the first of them, with its item_id cleared.
  for (int i = 0; i < 3; ++i) item.add_child_item()->set_item_id("c");
  const FeedbackItem* first = &item.child_item(0);
  item.Clear();
  EXPECT_EQ(item.child_item_size(), 0);
  FeedbackItem* again = item.add_child_item();
  EXPECT_EQ(again, first);
  EXPECT_FALSE(again->has_item_id());
}

}  // namespace
}  // namespace ds
}  // namespace kesta
