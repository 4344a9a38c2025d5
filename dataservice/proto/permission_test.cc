/*
 * Checks the kesta.ds permission requests, responses and records: their field shapes, enum rows,
 * the values unset enums read, required-field checks, exact encodings, how rejected enum numbers
 * decode, merging, and default submessages. Shape and encoding checks use orvo testing helpers
 * that render descriptors and bytes as text and hex. The ExpectInitialization template runs each
 * built message through the initialization check and through both the checked and the partial
 * parse. No test shares state with another.
 */
#include "apps/kesta/dataservice/proto/permission.pb.h"

#include <functional>
#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/delta_type.pb.h"
#include "gtest/gtest.h"
#include "testing/field_shape.h"
#include "testing/wire_cases.h"

namespace kesta {
namespace ds {
namespace {

using orvo::testing::EnumRows;
using orvo::testing::FieldShapes;
using orvo::testing::FromHex;
using orvo::testing::Hex;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

// Shared tail for the request_descriptor rows; each use prepends number and label, so "2 optional"
// plus this is a full row.
const char kDescriptor[] =
    " .kesta.ds.DataserviceRequestDescriptor request_descriptor";

// Each row gives number, label, type and name in declaration order, and after "=" the default
// where one is declared, e.g. "6 optional bool skip_notification_email =false".
TEST(PermissionTest, MessageShapes) {
  const struct {
    const google::protobuf::Descriptor* message;
    Lines fields;
  } kCases[] = {
      {ListPermissionsRequest::descriptor(),
       {"1 required string id", std::string("2 optional") + kDescriptor}},
      {ListPermissionsWithOptions::descriptor(),
       {"1 optional int32 page_size", "2 optional string continuation_token",
        "3 optional .kesta.ds.ListPermissionsRequest request"}},
      {ListPermissionsResponse::descriptor(),
       {"1 required .kesta.ds.Status status",
        "2 repeated .kesta.ds.Permission permission",
        "3 optional string error_message"}},
      {ListPermissionsResponseInternal::descriptor(),
       {"1 optional .kesta.ds.ListPermissionsResponse response",
        "2 optional string continuation_token"}},
      {ListPermissionsDeltaResponse::descriptor(),
       {"1 required .kesta.ds.Status status",
        "2 repeated .kesta.ds.DeltaPermission delta_permission",
        "3 optional string error_message"}},
      {DeletePermissionRequest::descriptor(),
       {"1 required string item_id", "2 required string permission_id",
        std::string("3 optional") + kDescriptor}},
      {InsertPermissionRequest::descriptor(),
       {"1 required string item_id", "2 required .kesta.ds.Role role",
        "3 required .kesta.ds.Permission.Type type",
        "4 optional string value", "5 optional string email_message",
        "6 optional bool skip_notification_email =false",
        std::string("7 optional") + kDescriptor,
        "8 optional bool is_listed =false"}},
      {MutatePermissionResponse::descriptor(),
       {"1 required .kesta.ds.Status status",
        "2 optional .kesta.ds.Permission permission",
        "3 optional string error_message"}},
      {PermissionSummary::descriptor(),
       {"1 optional int32 entry_count",
        "2 repeated .kesta.ds.Permission visibility",
        "3 repeated .kesta.ds.Permission top_permission",
        "4 optional int32 member_count", "5 optional int32 user_entry_count",
        "6 optional int32 group_entry_count"}},
      {Permission::descriptor(),
       {"1 optional .kesta.ds.Permission.Type type", "2 optional string id",
        "3 optional string name", "4 optional bool unlisted",
        "5 optional string photo_url", "6 optional .kesta.ds.Role role",
        "7 optional bool is_me", "8 optional string email",
        "9 optional string domain", "10 optional bool deleted",
        "11 optional string focus_user_id", "12 optional string audience_id",
        "13 optional string customer_id"}},
      {PermissionList::descriptor(),
       {"1 repeated .kesta.ds.Permission permission"}},
      {DeltaPermission::descriptor(),
       {"1 required .kesta.ds.DeltaType type",
        "2 optional .kesta.ds.Permission permission",
        "3 optional int32 prev_position", "4 optional int32 position"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FieldShapes(c.message), c.fields) << c.message->full_name();
    EXPECT_EQ(c.message->oneof_decl_count(), 0) << c.message->full_name();
    EXPECT_EQ(c.message->reserved_range_count(), 0) << c.message->full_name();
    EXPECT_EQ(c.message->extension_range_count(), 0)
        << c.message->full_name();
  }
  // EnumRows lists name=number in declaration order; none of these enums has a value numbered 0.
  EXPECT_EQ(EnumRows(Role_descriptor()),
            (Lines{"OWNER=1", "READER=2", "WRITER=3", "COMMENTER=4",
                   "ORGANIZER=5", "PUBLISHED_READER=6", "FILE_ORGANIZER=7"}));
  EXPECT_EQ(EnumRows(Permission::Type_descriptor()),
            (Lines{"USER=1", "GROUP=2", "TOBRAN_DOMAIN=3", "ANYONE=4",
                   "AUDIENCE=5"}));
  EXPECT_EQ(EnumRows(DeltaType_descriptor()),
            (Lines{"INSERT=1", "DELETE=2", "MOVE=3", "UPDATE=4"}));
}

TEST(PermissionTest, UnsetEnumsReadTheirFirstRow) {
  // Without declared defaults these enums read their first row: USER for type, OWNER for role,
  // INSERT and SUCCESS, and has_ stays false.
  EXPECT_EQ(Permission().type(), Permission::USER);
  EXPECT_EQ(Permission().role(), OWNER);
  EXPECT_EQ(DeltaPermission().type(), INSERT);
  EXPECT_EQ(ListPermissionsResponse().status(), SUCCESS);
  EXPECT_FALSE(ListPermissionsResponse().has_status());
  InsertPermissionRequest insert;
  insert.set_role(WRITER);
  insert.set_type(Permission::GROUP);
  // Clear takes role and type back to their first values and drops their presence.
  insert.Clear();
  EXPECT_EQ(insert.role(), OWNER);
  EXPECT_EQ(insert.type(), Permission::USER);
  EXPECT_FALSE(insert.has_role());
}

// Each row: a message built in code and whether the initialisation check
// passes; the same bytes must then pass or fail the checked parse alike.
template <typename M>
struct InitCase {
  const char* name;
  // Fills a fresh message; initialized is the expected outcome of IsInitialized for it.
  std::function<void(M*)> build;
  bool initialized;
};

template <typename M>
void ExpectInitialization(const std::vector<InitCase<M>>& cases) {
  for (const InitCase<M>& c : cases) {
    SCOPED_TRACE(c.name);
    M m;
    c.build(&m);
    EXPECT_EQ(m.IsInitialized(), c.initialized);
    M parsed;
    EXPECT_EQ(parsed.ParseFromString(m.SerializePartialAsString()),
              c.initialized);
    EXPECT_TRUE(parsed.ParsePartialFromString(m.SerializePartialAsString()));
  }
}

TEST(PermissionTest, RequiredFields) {
  ExpectInitialization<ListPermissionsRequest>({
      {"no id", [](ListPermissionsRequest*) {}, false},
      {"empty id counts", [](ListPermissionsRequest* m) { m->set_id(""); },
       true},
  });
  ExpectInitialization<ListPermissionsWithOptions>({
      {"no request", [](ListPermissionsWithOptions*) {}, true},
      {"request without id",
       [](ListPermissionsWithOptions* m) { m->mutable_request(); }, false},
      {"request with id",
       [](ListPermissionsWithOptions* m) { m->mutable_request()->set_id("i"); },
       true},
  });
  ExpectInitialization<ListPermissionsResponse>({
      {"no status", [](ListPermissionsResponse* m) { m->add_permission(); },
       false},
      {"status", [](ListPermissionsResponse* m) { m->set_status(SUCCESS); },
       true},
  });
  ExpectInitialization<ListPermissionsResponseInternal>({
      {"no response", [](ListPermissionsResponseInternal*) {}, true},
      {"response without status",
       [](ListPermissionsResponseInternal* m) { m->mutable_response(); },
       false},
      {"response with status",
       [](ListPermissionsResponseInternal* m) {
         m->mutable_response()->set_status(AUTH_ERROR);
       },
       true},
  });
  ExpectInitialization<ListPermissionsDeltaResponse>({
      {"status, no elements",
       [](ListPermissionsDeltaResponse* m) { m->set_status(SUCCESS); }, true},
      {"element without type",
       [](ListPermissionsDeltaResponse* m) {
         m->set_status(SUCCESS);
         m->add_delta_permission()->set_position(1);
       },
       false},
      {"element with type",
       [](ListPermissionsDeltaResponse* m) {
         m->set_status(SUCCESS);
         m->add_delta_permission()->set_type(MOVE);
       },
       true},
  });
  ExpectInitialization<DeletePermissionRequest>({
      {"item only", [](DeletePermissionRequest* m) { m->set_item_id("i"); },
       false},
      {"both",
       [](DeletePermissionRequest* m) {
         m->set_item_id("i");
         m->set_permission_id("p");
       },
       true},
  });
  ExpectInitialization<InsertPermissionRequest>({
      {"no type",
       [](InsertPermissionRequest* m) {
         m->set_item_id("i");
         m->set_role(READER);
       },
       false},
      {"all three",
       [](InsertPermissionRequest* m) {
         m->set_item_id("i");
         m->set_role(READER);
         m->set_type(Permission::ANYONE);
       },
       true},
  });
  ExpectInitialization<MutatePermissionResponse>({
      {"permission only",
       [](MutatePermissionResponse* m) { m->mutable_permission(); }, false},
  });
  ExpectInitialization<DeltaPermission>({
      {"no type", [](DeltaPermission* m) { m->set_position(2); }, false},
  });
  ExpectInitialization<PermissionSummary>({
      {"empty", [](PermissionSummary*) {}, true},
  });
}

TEST(PermissionTest, Encodings) {
  orvo::testing::ExpectEncodings<Permission>({
      {"empty", [](Permission*) {}, ""},
      {"by number",
       [](Permission* m) {
         m->set_customer_id("c");
         m->set_role(COMMENTER);
         m->set_type(Permission::AUDIENCE);
         m->set_unlisted(false);
       },
       "08 05 20 00 30 04 6A 01 63"},
  });
  orvo::testing::ExpectEncodings<PermissionList>({
      {"empty", [](PermissionList*) {}, ""},
      {"empty entries stay entries",
       [](PermissionList* m) {
         // An empty entry is still written as 0A 00; the second entry carries is_me, field 7, as
         // 38 01.
         m->add_permission();
         m->add_permission()->set_is_me(true);
       },
       "0A 00 0A 02 38 01"},
  });
  orvo::testing::ExpectEncodings<PermissionSummary>({
      {"empty", [](PermissionSummary*) {}, ""},
  });
  orvo::testing::ExpectEncodings<InsertPermissionRequest>({
      {"defaults written when set",
       [](InsertPermissionRequest* m) {
         // Explicitly set defaults are written (is_listed false, type USER, role OWNER), and the
         // nested descriptor appears under tag 3A, field 7.
         m->set_is_listed(false);
         m->mutable_request_descriptor()->set_open_kesta(true);
         m->set_type(Permission::USER);
         m->set_role(OWNER);
         m->set_item_id("i");
       },
       "0A 01 69 10 01 18 01 3A 02 10 01 40 00"},
  });
}

TEST(PermissionTest, RejectedEnumNumbersBecomeUnknownFields) {
  // Builds a check for a Permission whose type was rejected: no presence, USER as its value, and
  // the raw number kept as the one unknown entry.
  auto type_absent = [](const char* unknown) {
    return [unknown](const Permission& m) {
      EXPECT_FALSE(m.has_type());
      EXPECT_EQ(m.type(), Permission::USER);
      EXPECT_EQ(Unknowns(m), (Lines{unknown}));
    };
  };
  orvo::testing::ExpectDecodings<Permission>({
      {"type 0", "08 00 12 01 61", type_absent("1:0"), "12 01 61 08 00"},
      {"type 6", "08 06 30 02", type_absent("1:6"), "30 02 08 06"},
      {"role only low 32 bits count", "30 82 80 80 80 10",
       [](const Permission& m) { EXPECT_EQ(m.role(), READER); }, "30 02"},
      {"bool sent length-delimited", "22 01 01",
       [](const Permission& m) {
         EXPECT_FALSE(m.has_unlisted());
         EXPECT_EQ(Unknowns(m), (Lines{"4:type3"}));
       },
       "22 01 01"},
  });
  orvo::testing::ExpectDecodings<InsertPermissionRequest>({
      {"role 8", "0A 01 69 10 08 18 01",
       [](const InsertPermissionRequest& m) {
         EXPECT_FALSE(m.has_role());
         EXPECT_EQ(Unknowns(m), (Lines{"2:8"}));
         EXPECT_FALSE(m.IsInitialized());
       },
       "0A 01 69 18 01 10 08"},
  });
  orvo::testing::ExpectDecodings<MutatePermissionResponse>({
      {"status 222", "08 DE 01",
       [](const MutatePermissionResponse& m) {
         EXPECT_FALSE(m.has_status());
         EXPECT_EQ(Unknowns(m), (Lines{"1:222"}));
         EXPECT_FALSE(m.IsInitialized());
       },
       "08 DE 01"},
  });
  orvo::testing::ExpectDecodings<DeltaPermission>({
      {"type 5", "08 05",
       [](const DeltaPermission& m) {
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(Unknowns(m), (Lines{"1:5"}));
         EXPECT_FALSE(m.IsInitialized());
       },
       "08 05"},
  });
  InsertPermissionRequest checked;
  // The checked parse of the same bytes fails, because role went to the unknown fields and the
  // required field stays absent.
  EXPECT_FALSE(checked.ParseFromString(FromHex("0A 01 69 10 08 18 01")));
}

TEST(PermissionTest, Merging) {
  Permission target;
  target.set_type(Permission::GROUP);
  target.set_role(READER);
  Permission source;
  source.set_role(ORGANIZER);
  // Only fields set in the source overwrite, so type stays GROUP while role becomes ORGANIZER.
  target.MergeFrom(source);
  EXPECT_EQ(target.type(), Permission::GROUP);
  EXPECT_EQ(target.role(), ORGANIZER);

  PermissionList list;
  list.add_permission()->set_id("a");
  list.add_permission()->set_id("b");
  PermissionList more;
  more.add_permission()->set_id("c");
  list.MergeFrom(more);
  ASSERT_EQ(list.permission_size(), 3);
  EXPECT_EQ(list.permission(2).id(), "c");
  // Merging copies elements, so the appended entry is a separate object from the one in more.
  EXPECT_NE(&list.permission(2), &more.permission(0));

  ListPermissionsWithOptions paged;
  paged.mutable_request()->set_id("x");
  ListPermissionsWithOptions next;
  next.mutable_request()->mutable_request_descriptor()->set_error_recovery(
      true);
  // Nested submessages merge recursively, keeping id "x" while adding error_recovery.
  paged.MergeFrom(next);
  EXPECT_EQ(paged.request().id(), "x");
  EXPECT_TRUE(paged.request().request_descriptor().error_recovery());
}

TEST(PermissionTest, AbsentSubMessagesReadDefaultInstances) {
  ListPermissionsRequest request;
  // An unset submessage getter returns the shared default instance, not a new object.
  EXPECT_EQ(&request.request_descriptor(),
            &DataserviceRequestDescriptor::default_instance());
  request.mutable_request_descriptor()->set_open_kesta(true);
  DataserviceRequestDescriptor* kept = request.mutable_request_descriptor();
  request.Clear();
  EXPECT_FALSE(request.has_request_descriptor());
  // Clear empties the allocated submessage but keeps it, so mutable_ returns the same object with
  // open_kesta unset.
  EXPECT_EQ(request.mutable_request_descriptor(), kept);
  EXPECT_FALSE(kept->has_open_kesta());
}

}  // namespace
}  // namespace ds
}  // namespace kesta
