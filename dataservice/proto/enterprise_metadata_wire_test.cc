// Byte vectors of the category metadata records: what a built record writes,
// what a parsed one keeps (closed enums, unknown and reserved numbers,
// packed lists), and how records merge.
#include "apps/kesta/dataservice/proto/enterprise_metadata.pb.h"

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "testing/round_trip.h"
#include "testing/schema.h"
#include "testing/wire.h"

// Deprecated fields still travel on the wire; these tests use them on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kesta {
namespace ds {
namespace {

using google::protobuf::Message;
using orvo::testing::Build;
using orvo::testing::BuiltCase;
using orvo::testing::Bytes;
using orvo::testing::Decode;
using orvo::testing::ExpectBuiltRoundTrips;
using orvo::testing::Hex;
using orvo::testing::MinusOneVarint;

// The ten-byte varint that -1 becomes on the wire: int32 and int64 fields alike sign-extend a
// negative value to 64 bits, giving nine 0xFF bytes then 0x01, as the expected hex of the
// negative-value parse cases spells out.
const std::string kMinusOne = MinusOneVarint();

// Bundles a label, the record that Build makes of type T by running fill on it, and the bytes that
// record must serialize to, in the member order of BuiltCase.
template <typename T>
BuiltCase Encode(const char* what, std::function<void(T*)> fill,
                 std::string bytes) {
  return {what, Build<T>(std::move(fill)), std::move(bytes)};
}

TEST(EnterpriseMetadataWireTest, BuiltRecordsEncodeAndParseBack) {
  // Each case pins the exact bytes of one built record. Bytes follow field-number order, not the
  // order the setters run, and a field set explicitly is written even when it holds zero, false,
  // an empty string or an empty sub-message. A tag is (number << 3) | wire type as a varint, so
  // numbers from 16 up need a second byte: 0x8A 0x01 is 138, that is 17 << 3 | 2, the date string;
  // 0x82 0x01 is field 16.
  ExpectBuiltRoundTrips({
      Encode<AppliedCategoriesRequest>("empty request", [](auto*) {}, ""),
      Encode<AppliedCategoriesRequest>("limit -1 takes ten bytes",
                                       [](auto* m) { m->set_limit(-1); }, "\x10" + kMinusOne),
      Encode<CategoryMetadata>("number order, whatever the setting order",
                               [](auto* m) {
                                 // Though set first, item_id (0x1A, field 3) still lands last,
                                 // behind name (field 1) and both attribute values (field 2); the
                                 // second, empty value is still written as 12 00, and the first
                                 // holds id "x" as field 14 (0x72).
                                 m->set_item_id("i");
                                 m->add_attribute_value()->set_id("x");
                                 m->add_attribute_value();
                                 m->set_name("n");
                               },
                               Bytes({0x0A, 0x01, 'n', 0x12, 0x03, 0x72, 0x01, 'x', 0x12, 0x00,
                                      0x1A, 0x01, 'i'})),
      Encode<AppliedCategory>("empty elements are still written",
                              [](auto* m) {
                                // Each add_attribute_value appends an element even with nothing
                                // set in it, and each one costs its own tag plus a zero length.
                                m->add_attribute_value();
                                m->add_attribute_value();
                              },
                              Bytes({0x12, 0x00, 0x12, 0x00})),
      Encode<AttributeValue>("date string has a two-byte tag",
                             [](auto* m) { m->set_date_string_value("d"); },
                             Bytes({0x8A, 0x01, 0x01, 'd'})),
      Encode<AttributeValue>("one empty user value",
                             [](auto* m) { m->add_user_values(); }, Bytes({0x82, 0x01, 0x00})),
      Encode<AttributeValue>("deprecated name is written first",
                             [](auto* m) {
                               // 0x20 is field 4 as a varint carrying TEXT's number 2, and id is
                               // field 14 (0x72), so name, holding the lowest number, leads
                               // whatever order the setters ran in.
                               m->set_id("i");
                               m->set_value_type(AttributeValue::TEXT);
                               m->set_name("n");
                             },
                             Bytes({0x0A, 0x01, 'n', 0x20, 0x02, 0x72, 0x01, 'i'})),
      Encode<AttributeValue>("integer list unpacked",
                             [](auto* m) {
                               // Written unpacked: each element repeats tag 0x60 (field 12,
                               // varint), so 1 takes two bytes and -1 takes the tag plus ten.
                               m->add_integer_values(1);
                               m->add_integer_values(-1);
                             },
                             Bytes({0x60, 0x01, 0x60}) + kMinusOne),
      Encode<PerUserAttributeValue>("empty value only",
                                    [](auto* m) { m->mutable_value(); }, Bytes({0x12, 0x00})),
      Encode<CategoryAttributeValueDelta>("set boolean false is written",
                                          [](auto* m) { m->set_set_boolean_value(false); },
                                          Bytes({0x18, 0x00})),
      Encode<CategoryAttributeValueDelta>("one empty user e-mail",
                                          [](auto* m) { m->add_set_user_email_values(""); },
                                          Bytes({0x82, 0x01, 0x00})),
      Encode<CategoryAttributeValueDelta>("empty date string",
                                          [](auto* m) { m->set_set_date_string_value(""); },
                                          Bytes({0x8A, 0x01, 0x00})),
      Encode<CategoryAttributeValueDelta>("set and add on one kind",
                                          [](auto* m) {
                                            // set_text_value is field 4 (0x22) and add_text_values
                                            // field 5 (0x2A); both are written side by side, set
                                            // before add, by number alone.
                                            m->add_add_text_values("b");
                                            m->set_set_text_value("a");
                                          },
                                          Bytes({0x22, 0x01, 'a', 0x2A, 0x01, 'b'})),
      Encode<CategoryAttributeValueDelta>("integer lists, one tag per element",
                                          [](auto* m) {
                                            // add_integer_values is field 12 (0x60) and
                                            // set_integer_values field 13 (0x68); every element
                                            // carries its own tag, so the two-element set list
                                            // takes four bytes.
                                            m->add_add_integer_values(5);
                                            m->add_set_integer_values(7);
                                            m->add_set_integer_values(8);
                                          },
                                          Bytes({0x60, 0x05, 0x68, 0x07, 0x68, 0x08})),
      Encode<CategoryAttributeValueDelta>("an emptied list is not written",
                                          [](auto* m) { m->mutable_set_text_values(); }, ""),
      Encode<CategoryMetadataDelta>("remove category",
                                    [](auto* m) { m->set_remove_category(true); },
                                    Bytes({0x18, 0x01})),
      Encode<PublishedCategoryResponse>("status SUCCESS",
                                        [](auto* m) { m->set_status(SUCCESS); },
                                        Bytes({0x08, 0x01})),
      Encode<PublishedCategoriesRequest>("limit -1",
                                         [](auto* m) { m->set_limit(-1); }, "\x18" + kMinusOne),
      Encode<PublishedCategory>("latest_name goes last",
                                [](auto* m) {
                                  // latest_name is field 14 (0x72), so it follows name (field 1)
                                  // though set first.
                                  m->set_latest_name("b");
                                  m->set_name("a");
                                },
                                Bytes({0x0A, 0x01, 'a', 0x72, 0x01, 'b'})),
      Encode<PublishedCategory>("even after capabilities",
                                [](auto* m) {
                                  m->set_latest_name("b");
                                  m->set_name("a");
                                  // The empty capabilities sub-message is field 13 (0x6A 0x00); it
                                  // is still written and slots between name and latest_name by
                                  // number.
                                  m->mutable_capabilities();
                                },
                                Bytes({0x0A, 0x01, 'a', 0x6A, 0x00, 0x72, 0x01, 'b'})),
      Encode<PublishedCategory>("negative time",
                                [](auto* m) { m->set_create_time_millis(-1); },
                                "\x48" + kMinusOne),
      Encode<PublishedCategory_Capabilities>(
          "link to a shared space", [](auto* m) { m->set_can_link_to_team_kesta(true); },
          Bytes({0x18, 0x01})),
      Encode<Attribute_UserListOptions>("empty user options",
                                        [](auto* m) { m->mutable_options(); },
                                        Bytes({0x12, 0x00})),
      Encode<Attribute_DateOptions>(
          "explicit unspecified format",
          [](auto* m) { m->set_date_format(Attribute_DateOptions::DATE_FORMAT_UNSPECIFIED); },
          Bytes({0x08, 0x00})),
      Encode<Attribute_DateOptions>("empty min date", [](auto* m) { m->mutable_min_value(); },
                                    Bytes({0x12, 0x00})),
      Encode<Attribute_IntegerOptions>("min -1", [](auto* m) { m->set_min_value(-1); },
                                       "\x10" + kMinusOne),
      Encode<Attribute_TextListOptions>("int32 -1 sign-extended",
                                        [](auto* m) { m->set_max_entries(-1); },
                                        "\x08" + kMinusOne),
      Encode<Attribute_SelectionOptions>("two empty choices",
                                         [](auto* m) {
                                           // Two empty choices give two elements of field 1, each
                                           // a tag and a zero length.
                                           m->add_choices();
                                           m->add_choices();
                                         },
                                         Bytes({0x0A, 0x00, 0x0A, 0x00})),
      Encode<Attribute_SelectionOptions_Choice>("empty capabilities",
                                                [](auto* m) { m->mutable_capabilities(); },
                                                Bytes({0x1A, 0x00})),
      Encode<DisplayHints>("three false flags",
                           [](auto* m) {
                             // The DisplayHints parse case shows activated_in_all_kestas is field
                             // 3 (0x18), so though set first it is written last; all three false
                             // values stay because each was set.
                             m->set_activated_in_all_kestas(false);
                             m->set_hidden(false);
                             m->set_disabled(false);
                           },
                           Bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00})),
      Encode<Attribute>("members 16 to 19 take two-byte tags",
                        [](auto* m) {
                          // user_list_options is field 18, whose tag 18 << 3 | 2 = 146 needs two
                          // varint bytes, 0x92 0x01; id (field 1) still goes first.
                          m->mutable_user_list_options();
                          m->set_id("x");
                        },
                        Bytes({0x0A, 0x01, 'x', 0x92, 0x01, 0x00})),
      Encode<DeltaCategoryMetadata>("type only", [](auto* m) { m->set_type(DELETE); },
                                    Bytes({0x08, 0x02})),
      Encode<DeltaCategoryMetadata>("with empty metadata",
                                    [](auto* m) {
                                      // type is field 1 carrying DELETE's number 2, so it precedes
                                      // the empty category_metadata (field 2) despite being set
                                      // after it.
                                      m->mutable_category_metadata();
                                      m->set_type(DELETE);
                                    },
                                    Bytes({0x08, 0x02, 0x12, 0x00})),
      Encode<DeltaCategoryMetadata>("negative position, no type",
                                    [](auto* m) { m->set_prev_position(-1); },
                                    "\x18" + kMinusOne),
      Encode<BooleanSpec>("operator, then values unpacked",
                          [](auto* m) {
                            // The operator (field 2, EQUALS = 1) goes before values (field 3),
                            // whose bools are each written with their own 0x18 tag.
                            m->add_values(true);
                            m->add_values(false);
                            m->set_operator_(BooleanSpec::EQUALS);
                          },
                          Bytes({0x10, 0x01, 0x18, 0x01, 0x18, 0x00})),
      Encode<IntegerSpec>("value -1", [](auto* m) { m->add_values(-1); }, "\x18" + kMinusOne),
      Encode<CategoryDateSpec>("one empty date", [](auto* m) { m->add_values(); },
                               Bytes({0x1A, 0x00})),
      Encode<AttributeSpec>("invert written after the member",
                            [](auto* m) {
                              // query_guid (field 1, 'g' is 0x67) leads, then the empty text_spec
                              // (field 4, 0x22 0x00); invert is field 15 (0x78), so it comes last.
                              m->set_invert(true);
                              m->mutable_text_spec();
                              m->set_query_guid("g");
                            },
                            Bytes({0x0A, 0x01, 0x67, 0x22, 0x00, 0x78, 0x01})),
      Encode<AttributeSpec>("empty user only", [](auto* m) { m->mutable_user(); },
                            Bytes({0x12, 0x00})),
  });
}

// One decode case: a label, the callback that parses its first argument and stores what the parsed
// record writes in its second, the input bytes, and the expected output as spaced upper-case hex.
struct ParseCase {
  const char* what;
  std::function<void(const std::string&, std::string*)> run;
  std::string in;
  std::string out;
};

// Parses `in` as T, runs `check` on it and hands back what it writes.
template <typename T>
ParseCase Parse(const char* what, std::string in, std::function<void(const T&)> check,
                std::string out) {
  // The lambda holds its own copy of check, so the case stays usable after Parse returns.
  return {what,
          [check](const std::string& bytes, std::string* written) {
            // Decode gives a Message made from T's default instance, cast back to T for the check;
            // SerializePartialAsString writes the record without requiring required fields to be
            // set, which the DeltaCategoryMetadata type 0 case needs because that record fails
            // IsInitialized.
            std::unique_ptr<Message> m = Decode(T::default_instance(), bytes);
            check(static_cast<const T&>(*m));
            *written = m->SerializePartialAsString();
          },
          std::move(in), std::move(out)};
}

TEST(EnterpriseMetadataWireTest, ParsedRecordsKeepWhatTheyDoNotKnow) {
  // Enum fields here are closed: a number outside the field's enum leaves the field unset and goes
  // to the unknown fields, which are written after all known fields, as are reserved numbers and
  // numbers the message lacks. Packed lists are accepted and rewritten unpacked, and any non-zero
  // bool varint comes back as 01. An enum varint is cut to 32 bits, so 82 80 80 80 10, which is 2
  // + 2^32, reads as 2, TEXT, and is rewritten as 38 02.
  const ParseCase kCases[] = {
      Parse<AttributeValue>("value type 12 is DATE", Bytes({0x20, 0x0C}),
                            [](const auto& m) { EXPECT_EQ(m.value_type(), AttributeValue::DATE); },
                            "20 0C"),
      Parse<AttributeValue>("value type 13 stays unknown, after the known fields",
                            Bytes({0x20, 0x0D, 0x72, 0x01, 'i'}),
                            [](const auto& m) {
                              // 13 is outside the enum, so value_type stays absent and reads as
                              // its default; 20 0D moves behind id (72 01 69) on output.
                              EXPECT_FALSE(m.has_value_type());
                              EXPECT_EQ(m.value_type(), AttributeValue::UNKNOWN_VALUE_TYPE);
                            },
                            "72 01 69 20 0D"),
      Parse<AttributeValue>("packed integer list is accepted",
                            Bytes({0x62, 0x02, 0x01, 0x02, 0x60, 0x03}),
                            [](const auto& m) { EXPECT_EQ(m.integer_values_size(), 3); },
                            "60 01 60 02 60 03"),
      Parse<UserScopedAttributeValue>(
          "value type uses the wide enum", Bytes({0x10, 0x09}),
          [](const auto& m) { EXPECT_EQ(m.value_type(), AttributeValue::USER_SCOPED); }, "10 09"),
      Parse<SimpleAttributeValue>("9 is beyond the simple enum", Bytes({0x08, 0x09}),
                                  [](const auto& m) { EXPECT_FALSE(m.has_value_type()); },
                                  "08 09"),
      Parse<CategoryAttributeValueDelta>("packed add and set lists",
                                         Bytes({0x62, 0x01, 0x05, 0x6A, 0x02, 0x07, 0x08}),
                                         [](const auto& m) {
                                           // 62 01 05 is field 12 packed with one element and 6A
                                           // 02 07 08 is field 13 packed with two; both come back
                                           // as one tag per element.
                                           EXPECT_EQ(m.add_integer_values_size(), 1);
                                           EXPECT_EQ(m.set_integer_values_size(), 2);
                                         },
                                         "60 05 68 07 68 08"),
      Parse<AppliedCategory>("category metadata read as applied category",
                             Bytes({0x0A, 0x01, 'n', 0x12, 0x00, 0x1A, 0x01, 'i'}),
                             [](const auto& m) { EXPECT_EQ(m.attribute_value_size(), 1); },
                             "0A 01 6E 12 00 1A 01 69"),
      Parse<CategoryMetadata>("applied category read as category metadata",
                              Bytes({0x0A, 0x01, 'n', 0x12, 0x00}),
                              [](const auto& m) {
                                // Both records use field 1 for the name and field 2 for a repeated
                                // attribute value, so the bytes of either parse as the other and
                                // are written back unchanged.
                                EXPECT_FALSE(m.has_item_id());
                                EXPECT_EQ(m.name(), "n");
                              },
                              "0A 01 6E 12 00"),
      Parse<UpdateCategoryMetadataResponse>(
          "reserved field 2 is kept and written last",
          Bytes({0x12, 0x01, 'x', 0x08, 0x03, 0x1A, 0x01, 'e'}),
          [](const auto& m) {
            // Field 1 is status with GENERIC_ERROR at 3; the reserved field 2 is kept as unknown,
            // moves behind fields 1 and 3 on output, and does not make the record uninitialized.
            EXPECT_EQ(m.status(), GENERIC_ERROR);
            EXPECT_TRUE(m.IsInitialized());
          },
          "08 03 1A 01 65 12 01 78"),
      Parse<PublishedCategoriesRequest>("reserved field 1 is kept",
                                        Bytes({0x08, 0x05, 0x18, 0x0A}),
                                        [](const auto& m) { EXPECT_EQ(m.limit(), 10); },
                                        "18 0A 08 05"),
      Parse<PublishedCategoriesDeltaResponse>("everything is unknown",
                                              Bytes({0x08, 0x01, 0x12, 0x00, 0x1D, 1, 2, 3, 4}),
                                              [](const auto& m) { EXPECT_TRUE(m.IsInitialized()); },
                                              "08 01 12 00 1D 01 02 03 04"),
      Parse<PublishedCategory>("two empty attribute definitions", Bytes({0x2A, 0x00, 0x2A, 0x00}),
                               [](const auto& m) {
                                 // Two empty elements of field 5 parse as two attribute
                                 // definitions, and empty definitions leave the record
                                 // initialized.
                                 EXPECT_EQ(m.attributes_size(), 2);
                                 EXPECT_TRUE(m.IsInitialized());
                               },
                               "2A 00 2A 00"),
      Parse<DisplayHints>("any non-zero varint is true", Bytes({0x18, 0x02}),
                          [](const auto& m) { EXPECT_TRUE(m.activated_in_all_kestas()); },
                          "18 01"),
      Parse<Attribute_UserScopedOptions>("subtype 13 stays unknown", Bytes({0x10, 0x0D, 0x08, 0x01}),
                                         [](const auto& m) {
                                           // Field 1 is read into can_read_collaborator_values,
                                           // while subtype 13 goes to the unknown fields and is
                                           // written after it, reversing the input order.
                                           EXPECT_TRUE(m.can_read_collaborator_values());
                                           EXPECT_FALSE(m.has_subtype());
                                         },
                                         "08 01 10 0D"),
      Parse<Attribute_UserScopedOptions>(
          "subtype 12 is DATE", Bytes({0x10, 0x0C}),
          [](const auto& m) { EXPECT_EQ(m.subtype(), AttributeValue::DATE); }, "10 0C"),
      Parse<Attribute_UserOptions>("no fields, all unknown", Bytes({0x08, 0x01}),
                                   [](const auto&) {}, "08 01"),
      Parse<Attribute_DateOptions>("format 5 stays unknown", Bytes({0x08, 0x05}),
                                   [](const auto& m) { EXPECT_FALSE(m.has_date_format()); },
                                   "08 05"),
      Parse<Attribute>("value type 2^32 + 2 is TEXT", Bytes({0x38, 0x82, 0x80, 0x80, 0x80, 0x10}),
                       [](const auto& m) { EXPECT_EQ(m.value_type(), AttributeValue::TEXT); },
                       "38 02"),
      Parse<Attribute>("value type -1 stays unknown, an earlier valid one stays",
                       Bytes({0x38, 0x0C, 0x38}) + kMinusOne,
                       [](const auto& m) { EXPECT_EQ(m.value_type(), AttributeValue::DATE); },
                       "38 0C 38 FF FF FF FF FF FF FF FF FF 01"),
      Parse<DeltaCategoryMetadata>("type 0 stays unknown", Bytes({0x08, 0x00}),
                                   [](const auto& m) {
                                     // 0 is not a number of the type's enum, so type stays unset
                                     // and the record fails IsInitialized, yet the partial
                                     // serialization still writes 08 00 back from the unknown
                                     // fields. In the next case MOVE (3) is kept and the later 9
                                     // is set aside the same way.
                                     EXPECT_FALSE(m.has_type());
                                     EXPECT_FALSE(m.IsInitialized());
                                   },
                                   "08 00"),
      Parse<DeltaCategoryMetadata>("type 9 after MOVE", Bytes({0x08, 0x03, 0x08, 0x09}),
                                   [](const auto& m) { EXPECT_EQ(m.type(), MOVE); },
                                   "08 03 08 09"),
      Parse<DeltaCategoryMetadata>("negative position reads back",
                                   "\x18" + kMinusOne,
                                   [](const auto& m) { EXPECT_EQ(m.prev_position(), -1); },
                                   "18 FF FF FF FF FF FF FF FF FF 01"),
      Parse<BooleanSpec>("packed bools", Bytes({0x1A, 0x02, 0x01, 0x00}),
                         [](const auto& m) {
                           // 1A 02 01 00 is field 3 packed with two bools; they are rewritten with
                           // one 0x18 tag each.
                           ASSERT_EQ(m.values_size(), 2);
                           EXPECT_TRUE(m.values(0));
                           EXPECT_FALSE(m.values(1));
                         },
                         "18 01 18 00"),
      Parse<BooleanSpec>("bool 5 is true", Bytes({0x18, 0x05}), [](const auto&) {}, "18 01"),
      Parse<TextSpec>("2 is CONTAINS", Bytes({0x10, 0x02}),
                      [](const auto& m) { EXPECT_EQ(m.operator_(), TextSpec::CONTAINS); }, "10 02"),
      Parse<TextListSpec>("2 is not an operator here", Bytes({0x10, 0x02}),
                          [](const auto& m) { EXPECT_FALSE(m.has_operator_()); }, "10 02"),
      Parse<IntegerSpec>("a later invalid operator keeps LESS_THAN",
                         Bytes({0x10, 0x03, 0x10, 0x07, 0x18, 0x01}),
                         [](const auto& m) { EXPECT_EQ(m.operator_(), IntegerSpec::LESS_THAN); },
                         "10 03 18 01 10 07"),
      Parse<IsAttributeSetSpec>("no fields, all unknown", Bytes({0x08, 0x01, 0x12, 0x00}),
                                [](const auto&) {}, "08 01 12 00"),
      Parse<AttributeSpec>("unused number 13 leaves the member alone",
                           Bytes({0x68, 0x05, 0x22, 0x00, 0x78, 0x01}),
                           [](const auto& m) {
                             // 68 05 is field 13, which no member uses, so it goes to the unknown
                             // fields and the oneof stays on text_spec (field 4); the unknown
                             // field is written after the known ones.
                             EXPECT_EQ(m.query_spec_case(), AttributeSpec::kTextSpec);
                           },
                           "22 00 78 01 68 05"),
      Parse<AttributeSpec>("invert 2 is true", Bytes({0x78, 0x02}),
                           [](const auto& m) { EXPECT_TRUE(m.invert()); }, "78 01"),
      Parse<AttributeSpec>("invert 0 is present", Bytes({0x78, 0x00}),
                           [](const auto& m) { EXPECT_TRUE(m.has_invert()); }, "78 00"),
  };
  // SCOPED_TRACE tags each failure with the case label, and the hex comparison checks the whole
  // rewritten record, order included.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string written;
    c.run(c.in, &written);
    EXPECT_EQ(Hex(written), c.out);
  }
}

// The ten typed specs share one operator rule: 0 is a real value that marks
// the field present, and field 1 is unknown to all of them.
TEST(EnterpriseMetadataWireTest, EveryTypedSpecOperator) {
  // Each spec is reached through its default instance, so one loop can handle all ten types
  // through reflection alone.
  const Message* kSpecs[] = {
      &BooleanSpec::default_instance(),       &TextSpec::default_instance(),
      &TextListSpec::default_instance(),      &SelectionSpec::default_instance(),
      &SelectionListSpec::default_instance(), &IntegerSpec::default_instance(),
      &IntegerListSpec::default_instance(),   &CategoryUserSpec::default_instance(),
      &CategoryUserListSpec::default_instance(), &CategoryDateSpec::default_instance(),
  };
  for (const Message* spec : kSpecs) {
    // ASSERT returns from the whole test, so a spec lacking a field named operator also leaves
    // every later spec unchecked.
    const auto* op = spec->GetDescriptor()->FindFieldByName("operator");
    ASSERT_NE(op, nullptr) << spec->GetTypeName();
    std::unique_ptr<Message> m(spec->New());
    // 10 00 sets operator (field 2) to 0, and 08 01 is field 1, which none of the specs know, so
    // it stays as an unknown field.
    ASSERT_TRUE(m->ParseFromString(Bytes({0x10, 0x00, 0x08, 0x01})));
    EXPECT_TRUE(m->GetReflection()->HasField(*m, op)) << spec->GetTypeName();
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, op), 0) << spec->GetTypeName();
    // The known operator is written first and the unknown field 1 after it, which here matches the
    // input order.
    EXPECT_EQ(Hex(m->SerializeAsString()), "10 00 08 01") << spec->GetTypeName();
    // One past the last value is rejected by each.
    const int past = op->enum_type()->value_count();
    // ParseFromString clears the record before parsing, so the earlier operator 0 does not survive
    // and HasField reflects this byte pair alone.
    ASSERT_TRUE(m->ParseFromString(Bytes({0x10, static_cast<uint8_t>(past)})));
    EXPECT_FALSE(m->GetReflection()->HasField(*m, op)) << spec->GetTypeName();
  }
}

// MergeFrom overwrites each singular field the source has set, appends the source's repeated
// elements after the target's own, merges sub-messages, and leaves fields the source lacks
// untouched.
TEST(EnterpriseMetadataWireTest, MergesAppendListsAndOverwriteScalars) {
  AppliedCategory target, source;
  target.set_name("t");
  target.add_attribute_value()->set_id("1");
  target.add_attribute_value()->set_id("2");
  source.set_name("s");
  source.add_attribute_value()->set_id("3");
  // name goes from "t" to "s", and the source's one element follows the target's two, giving ids
  // 1, 2, 3.
  target.MergeFrom(source);
  EXPECT_EQ(target.name(), "s");
  ASSERT_EQ(target.attribute_value_size(), 3);
  EXPECT_EQ(target.attribute_value(0).id(), "1");
  EXPECT_EQ(target.attribute_value(2).id(), "3");

  AttributeValue value, with_simple;
  with_simple.mutable_simple_value()->set_integer_value(4);
  with_simple.add_per_user_value();
  with_simple.add_text_values("a");
  value.add_text_values("z");
  // value had no simple_value, so it gains the source's, and "a" is appended after "z", making it
  // text_values(1).
  value.MergeFrom(with_simple);
  EXPECT_EQ(value.simple_value().integer_value(), 4);
  EXPECT_EQ(value.per_user_value_size(), 1);
  EXPECT_EQ(value.text_values(1), "a");

  CategoryMetadataDelta delta, more;
  delta.add_revert_attribute_ids("r1");
  delta.set_remove_category(true);
  more.add_revert_attribute_ids("r2");
  more.add_value_deltas();
  // remove_category was set to false explicitly, so it counts as present and overwrites true;
  // revert_attribute_ids appends r2 after r1.
  more.set_remove_category(false);
  more.set_category_name("c");
  delta.MergeFrom(more);
  EXPECT_EQ(delta.revert_attribute_ids_size(), 2);
  EXPECT_EQ(delta.value_deltas_size(), 1);
  EXPECT_FALSE(delta.remove_category());
  EXPECT_EQ(delta.category_name(), "c");

  PublishedCategory abc, bc;
  abc.add_attributes()->set_id("A");
  bc.add_attributes()->set_id("B");
  bc.add_attributes()->set_id("C");
  // The source's B and C are appended after A, giving "ABC" rather than a merge by position.
  abc.MergeFrom(bc);
  ASSERT_EQ(abc.attributes_size(), 3);
  EXPECT_EQ(abc.attributes(0).id() + abc.attributes(1).id() + abc.attributes(2).id(), "ABC");

  DeltaCategoryMetadata entry, position;
  entry.set_type(DELETE);
  position.set_position(7);
  // position has no type set, so the merge keeps DELETE and only adds position 7.
  entry.MergeFrom(position);
  EXPECT_EQ(entry.type(), DELETE);
  EXPECT_EQ(entry.position(), 7);

  TextSpec text, c_only, starts;
  text.add_values("a");
  text.add_values("b");
  text.set_operator_(TextSpec::EQUALS);
  c_only.add_values("c");
  // c_only has no operator, so EQUALS stays while "c" is appended; a later source that does set
  // STARTS_WITH replaces it.
  text.MergeFrom(c_only);
  EXPECT_EQ(text.operator_(), TextSpec::EQUALS);
  EXPECT_EQ(text.values(0) + text.values(1) + text.values(2), "abc");
  starts.set_operator_(TextSpec::STARTS_WITH);
  text.MergeFrom(starts);
  EXPECT_EQ(text.operator_(), TextSpec::STARTS_WITH);

  CategoryQuerySpec query, two;
  query.add_category_spec()->set_category_name("own");
  // The two empty category specs are appended after the named one rather than merged into it.
  two.add_category_spec();
  two.add_category_spec();
  query.MergeFrom(two);
  ASSERT_EQ(query.category_spec_size(), 3);
  EXPECT_EQ(query.category_spec(0).category_name(), "own");

  IsAttributeSetSpec unknown, copy;
  // Both fields are unknown to IsAttributeSetSpec; MergeFrom copies unknown fields too, so copy
  // writes the same bytes.
  ASSERT_TRUE(unknown.ParseFromString(Bytes({0x08, 0x01, 0x12, 0x00})));
  copy.MergeFrom(unknown);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "08 01 12 00");
}

// Clear drops every field's presence and any oneof case; getters then return defaults, which for
// these enums are INSERT and SUCCESS, neither of them number 0, since SUCCESS is written as 1 and
// 0 is outside the type's enum.
TEST(EnterpriseMetadataWireTest, ClearRestoresDefaults) {
  DeltaCategoryMetadata entry;
  entry.set_type(UPDATE);
  entry.set_prev_position(1);
  entry.set_position(2);
  entry.mutable_category_metadata()->set_name("n");
  entry.Clear();
  EXPECT_FALSE(entry.has_type());
  EXPECT_EQ(entry.type(), INSERT);
  EXPECT_FALSE(entry.has_prev_position() || entry.has_position() || entry.has_category_metadata());
  EXPECT_EQ(entry.position(), 0);

  PublishedCategoryResponse response;
  response.set_status(GENERIC_ERROR);
  response.mutable_published_category()->set_name("p");
  response.set_error_message("e");
  response.Clear();
  EXPECT_FALSE(response.has_status() || response.has_published_category() ||
               response.has_error_message());
  EXPECT_EQ(response.status(), SUCCESS);

  AttributeSpec spec;
  spec.mutable_user();
  spec.set_invert(true);
  spec.mutable_is_attribute_set_spec();
  spec.Clear();
  EXPECT_FALSE(spec.has_user() || spec.has_invert());
  // After Clear neither the user field, invert nor any oneof member remains, so the record
  // serializes to nothing.
  EXPECT_EQ(spec.query_spec_case(), AttributeSpec::QUERY_SPEC_NOT_SET);
  EXPECT_EQ(spec.SerializeAsString(), "");
}

}  // namespace
}  // namespace ds
}  // namespace kesta
