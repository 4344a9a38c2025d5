// Query suggestions: the spelling verdict's required fields reach the top
// message through three levels of nesting.
#include "apps/kesta/dataservice/proto/suggest.pb.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/field_shape.h"
#include "testing/wire_cases.h"

namespace kesta {
namespace ds {
namespace {

using orvo::testing::EnumRows;
using orvo::testing::FieldShapes;
using orvo::testing::FromHex;
using orvo::testing::Unknowns;
using Lines = std::vector<std::string>;

// Required fields appear only on SpellFragment, three message levels below QuerySuggestions.
TEST(SuggestTest, Shapes) {
  EXPECT_EQ(FieldShapes(QuerySuggestions::descriptor()),
            (Lines{"1 optional .kesta.ds.SpellResponse spell_response",
                   "2 optional .kesta.ds.NLPResponse nlp_response"}));
  EXPECT_EQ(FieldShapes(NLPResponse::descriptor()),
            (Lines{"1 repeated string suggested_query"}));
  EXPECT_EQ(FieldShapes(SpellResponse::descriptor()),
            (Lines{"1 repeated .kesta.ds.SpellResult result"}));
  EXPECT_EQ(FieldShapes(SpellResult::descriptor()),
            (Lines{"1 repeated .kesta.ds.SpellFragment fragment"}));
  EXPECT_EQ(FieldShapes(SpellFragment::descriptor()),
            (Lines{"1 required string original",
                   "2 required .kesta.ds.SpellFragment.Status status",
                   "3 optional string correction"}));
  // Status has no zero row, so an unset status reads as the first row, CORRECT.
  EXPECT_EQ(EnumRows(SpellFragment::Status_descriptor()),
            (Lines{"CORRECT=1", "INCORRECT=2", "SUSPICIOUS=3"}));
}

// Each call adds a new result holding one fragment with original "a"; without with_status that
// fragment lacks a required field.
void AddFragment(QuerySuggestions* m, bool with_status) {
  SpellFragment* f =
      m->mutable_spell_response()->add_result()->add_fragment();
  f->set_original("a");
  if (with_status) f->set_status(SpellFragment::SUSPICIOUS);
}

TEST(SuggestTest, Encodings) {
  // Encoding writes whatever is set even when required fields are missing, and always in
  // field-number order.
  orvo::testing::ExpectEncodings<SpellFragment>({
      {"fresh: not initialised", [](SpellFragment*) {}, ""},
      {"complete",
       [](SpellFragment* m) {
         // Set in reverse number order, yet the bytes run 0A, 10, 1A.
         m->set_correction("the");
         m->set_status(SpellFragment::INCORRECT);
         m->set_original("teh");
       },
       "0A 03 74 65 68 10 02 1A 03 74 68 65"},
      {"no correction",
       [](SpellFragment* m) {
         m->set_original("teh");
         m->set_status(SpellFragment::INCORRECT);
       },
       "0A 03 74 65 68 10 02"},
      {"no status",
       [](SpellFragment* m) {
         m->set_original("teh");
         m->set_correction("the");
       },
       "0A 03 74 65 68 1A 03 74 68 65"},
      {"empty original is present",
       [](SpellFragment* m) {
         // An empty string that was set still counts as present and is written as a zero-length
         // field.
         m->set_original("");
         m->set_status(SpellFragment::CORRECT);
       },
       "0A 00 10 01"},
  });
  orvo::testing::ExpectEncodings<QuerySuggestions>({
      {"empty", [](QuerySuggestions*) {}, ""},
      {"one empty result",
       [](QuerySuggestions* m) { m->mutable_spell_response()->add_result(); },
       "0A 02 0A 00"},
      {"fragment lacks status, whatever the nlp part holds",
       [](QuerySuggestions* m) {
         AddFragment(m, false);
         m->mutable_nlp_response()->add_suggested_query("b");
       },
       "0A 07 0A 05 0A 03 0A 01 61 12 03 0A 01 62"},
      {"complete fragment",
       [](QuerySuggestions* m) { AddFragment(m, true); },
       "0A 09 0A 07 0A 05 0A 01 61 10 03"},
      {"alternative queries",
       [](QuerySuggestions* m) {
         m->mutable_nlp_response()->add_suggested_query("a");
         m->mutable_nlp_response()->add_suggested_query("b");
       },
       "12 06 0A 01 61 0A 01 62"},
  });
  SpellFragment fresh;
  // The fresh fragment reads CORRECT without having it set, so it is still not initialised.
  EXPECT_EQ(fresh.status(), SpellFragment::CORRECT);
  EXPECT_FALSE(fresh.has_status());
  EXPECT_FALSE(fresh.IsInitialized());
  // An empty QuerySuggestions has no fragments, so it has no required fields to miss.
  EXPECT_TRUE(QuerySuggestions().IsInitialized());
  QuerySuggestions missing;
  AddFragment(&missing, false);
  EXPECT_FALSE(missing.IsInitialized());
  // A second, complete result does not help: the first fragment still lacks its status until it is
  // set below.
  AddFragment(&missing, true);
  missing.mutable_spell_response()->mutable_result(0)->mutable_fragment(0)
      ->set_status(SpellFragment::CORRECT);
  EXPECT_TRUE(missing.IsInitialized());
}

TEST(SuggestTest, StatusOutsideItsRowsIsMissing) {
  // 0 and 4 fall outside the rows 1 to 3, so each is kept as an unknown field and the status
  // counts as missing.
  for (const char* input : {"0A 01 61 10 00", "0A 01 61 10 04"}) {
    SCOPED_TRACE(input);
    SpellFragment f;
    ASSERT_TRUE(f.ParsePartialFromString(FromHex(input)));
    EXPECT_EQ(f.original(), "a");
    EXPECT_FALSE(f.has_status());
    EXPECT_EQ(Unknowns(f).size(), 1u);
    EXPECT_FALSE(f.IsInitialized());
    // The unknown field is re-emitted after original, which reproduces the input exactly.
    EXPECT_EQ(orvo::testing::Hex(f.SerializePartialAsString()), input);
  }
  orvo::testing::ExpectDecodings<SpellFragment>({
      {"negative", "0A 01 61 10 FF FF FF FF FF FF FF FF FF 01",
       [](const SpellFragment& m) {
         EXPECT_EQ(Unknowns(m), (Lines{"2:-1"}));
       },
       "0A 01 61 10 FF FF FF FF FF FF FF FF FF 01"},
  });
  // The checked parse fails for the nested case too.
  QuerySuggestions top;
  // The same fragment nested three levels deep makes the checked parse fail, while status 3
  // (SUSPICIOUS) passes.
  EXPECT_FALSE(
      top.ParseFromString(FromHex("0A 09 0A 07 0A 05 0A 01 61 10 04")));
  EXPECT_TRUE(top.ParseFromString(FromHex("0A 09 0A 07 0A 05 0A 01 61 10 03")));
}

TEST(SuggestTest, ClearAndMerge) {
  SpellFragment f;
  f.set_original("x");
  f.set_status(SpellFragment::INCORRECT);
  f.set_correction("y");
  // Clear resets the status to CORRECT and drops all presence, so the partial encoding is empty.
  f.Clear();
  EXPECT_EQ(f.status(), SpellFragment::CORRECT);
  EXPECT_FALSE(f.has_original());
  EXPECT_EQ(f.SerializePartialAsString(), "");

  QuerySuggestions target;
  target.mutable_spell_response()->add_result()->add_fragment()->set_original(
      "d");
  QuerySuggestions source;
  source.mutable_spell_response()->add_result()->add_fragment()->set_original(
      "s1");
  source.mutable_spell_response()->add_result();
  // spell_response merges into the existing one and its results are appended: 1 + 2 gives 3, with
  // target's own result first.
  target.MergeFrom(source);
  ASSERT_EQ(target.spell_response().result_size(), 3);
  EXPECT_EQ(target.spell_response().result(0).fragment(0).original(), "d");
  EXPECT_EQ(target.spell_response().result(1).fragment(0).original(), "s1");
  // The source never set nlp_response, so the merge does not create one in the target.
  EXPECT_FALSE(target.has_nlp_response());
}

}  // namespace
}  // namespace ds
}  // namespace kesta
