// Dates and formatted text.
#include "apps/kesta/dataservice/proto/formatting.pb.h"

#include <string>
#include <vector>

#include "apps/kesta/dataservice/proto/date.pb.h"
#include "gtest/gtest.h"
#include "testing/field_shape.h"
#include "testing/wire_cases.h"

namespace kesta {
namespace ds {
namespace {

using orvo::testing::FieldShapes;
using orvo::testing::FromHex;
using orvo::testing::Hex;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

TEST(FormattingTest, MessageShapes) {
  // FieldShapes lists one line per field as number, label, type and name; these pin the numbers
  // the encodings below depend on.
  EXPECT_EQ(FieldShapes(Date::descriptor()),
            (Lines{"1 optional int32 year", "2 optional int32 month",
                   "3 optional int32 day"}));
  EXPECT_EQ(FieldShapes(FormattedText::descriptor()),
            (Lines{"1 repeated .kesta.ds.FormattedText.TextSegment "
                   "text_segment"}));
  EXPECT_EQ(FieldShapes(FormattedText::TextSegment::descriptor()),
            (Lines{"1 optional string text",
                   "2 optional .kesta.ds.FormattedText.TextSegment.Link link",
                   "3 optional bool bold", "4 optional bool italic"}));
  EXPECT_EQ(FieldShapes(FormattedText::TextSegment::Link::descriptor()),
            (Lines{"1 optional string url"}));
}

TEST(FormattingTest, DateEncodings) {
  orvo::testing::ExpectEncodings<Date>({
      {"empty", [](Date*) {}, ""},
      {"leap day",
       [](Date* m) {
         // Set in reverse, the fields still come out as year, month, day; 2024 is 0x7E8, which in
         // 7-bit groups, low first, is E8 0F, and 29 is 0x1D.
         m->set_day(29);
         m->set_month(2);
         m->set_year(2024);
       },
       "08 E8 0F 10 02 18 1D"},
      {"no range check", [](Date* m) { m->set_month(13); }, "10 0D"},
      {"zero is present", [](Date* m) { m->set_day(0); }, "18 00"},
      {"negative year takes ten bytes", [](Date* m) { m->set_year(-1); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
  });
  Date month_only;
  // A month-only record leaves year and day absent, and 13 reads back as it was written.
  ASSERT_TRUE(month_only.ParseFromString(FromHex("10 0D")));
  EXPECT_FALSE(month_only.has_year());
  EXPECT_FALSE(month_only.has_day());
  EXPECT_EQ(month_only.month(), 13);
}

TEST(FormattingTest, FormattedTextEncodings) {
  // The segment's length 0x0B covers its text (4 bytes), link (5 bytes) and bold (2 bytes).
  auto first_segment = [](FormattedText* m) {
    FormattedText::TextSegment* s = m->add_text_segment();
    s->set_text("ab");
    s->mutable_link()->set_url("u");
    s->set_bold(true);
  };
  orvo::testing::ExpectEncodings<FormattedText>({
      {"empty", [](FormattedText*) {}, ""},
      {"one segment", first_segment,
       "0A 0B 0A 02 61 62 12 03 0A 01 75 18 01"},
      {"second segment appended after the first",
       [first_segment](FormattedText* m) {
         first_segment(m);
         // The second segment, 0A 06, holds text then italic (field 4) in number order, though
         // italic was set first.
         FormattedText::TextSegment* s = m->add_text_segment();
         s->set_italic(true);
         s->set_text("cd");
       },
       "0A 0B 0A 02 61 62 12 03 0A 01 75 18 01 0A 06 0A 02 63 64 20 01"},
      {"link present without url",
       [](FormattedText* m) { m->add_text_segment()->mutable_link(); },
       "0A 02 12 00"},
      {"empty segment survives as an element",
       [](FormattedText* m) {
         m->add_text_segment();
         m->add_text_segment()->set_bold(false);
       },
       "0A 00 0A 02 18 00"},
      {"text bytes are not checked as UTF-8",
       [](FormattedText* m) { m->add_text_segment()->set_text("\xFF\xFE"); },
       "0A 04 0A 02 FF FE"},
  });
}

TEST(FormattingTest, ClearedSegmentKeepsItsLinkObjectButNotItsPresence) {
  FormattedText::TextSegment segment;
  segment.mutable_link()->set_url("u");
  const FormattedText::TextSegment::Link* link = &segment.link();
  // Clear drops the link's presence and empties it but keeps the same link object, so mutable_link
  // hands back the earlier address.
  segment.Clear();
  EXPECT_FALSE(segment.has_link());
  EXPECT_EQ(segment.SerializeAsString(), "");
  EXPECT_EQ(segment.mutable_link(), link);
  EXPECT_FALSE(segment.link().has_url());
  // While absent, the link reads as the shared default.
  FormattedText::TextSegment fresh;
  EXPECT_EQ(&fresh.link(), &FormattedText::TextSegment::Link::default_instance());
}

TEST(FormattingTest, DecodingRules) {
  orvo::testing::ExpectDecodings<FormattedText::TextSegment>({
      {"second link merges into the first", "12 03 0A 01 75 12 02 28 00",
       [](const FormattedText::TextSegment& m) {
         // Two occurrences of field 2 merge into one link: the first gives url, the second adds
         // unknown field 5, and the rewrite holds both in one 12 05 entry.
         EXPECT_EQ(m.link().url(), "u");
         EXPECT_EQ(Unknowns(m.link()), (Lines{"5:0"}));
       },
       "12 05 0A 01 75 28 00"},
      {"later text replaces earlier", "0A 01 61 0A 01 62",
       [](const FormattedText::TextSegment& m) { EXPECT_EQ(m.text(), "b"); },
       "0A 01 62"},
      {"wrong wire type kept aside", "1A 01 00 20 01",
       [](const FormattedText::TextSegment& m) {
         // 1A carries field 3 as length-delimited, but bold is a bool, so those bytes go to the
         // unknown fields and are written after italic.
         EXPECT_FALSE(m.has_bold());
         EXPECT_TRUE(m.italic());
       },
       "20 01 1A 01 00"},
  });
  FormattedText text;
  // The segment claims 3 bytes, but the text field inside it claims 5 while only 1 remains.
  EXPECT_FALSE(text.ParseFromString(FromHex("0A 03 0A 05 61")));  // too short
  // Inside the 2-byte segment the first tag is 0, which names no field, so parsing fails.
  EXPECT_FALSE(text.ParseFromString(FromHex("0A 02 00 00")));  // zero tag
}

TEST(FormattingTest, MergeAppendsSegmentsAfterTheTargets) {
  FormattedText target;
  for (const char* t : {"a", "b", "c"}) target.add_text_segment()->set_text(t);
  FormattedText source;
  for (const char* t : {"d", "e"}) source.add_text_segment()->set_text(t);
  // Source segments are appended after the target's three, keeping their own order.
  target.MergeFrom(source);
  ASSERT_EQ(target.text_segment_size(), 5);
  std::string order;
  for (const auto& s : target.text_segment()) order += s.text();
  EXPECT_EQ(order, "abcde");

  FormattedText::TextSegment into;
  into.set_text("keep");
  into.mutable_link()->set_url("x");
  FormattedText::TextSegment from;
  from.set_italic(true);
  from.mutable_link();
  // from has no text and an empty link, so text and the link's url stay, while italic is added.
  into.MergeFrom(from);
  EXPECT_EQ(into.text(), "keep");
  EXPECT_EQ(into.link().url(), "x");
  EXPECT_TRUE(into.italic());
}

}  // namespace
}  // namespace ds
}  // namespace kesta
