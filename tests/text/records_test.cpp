/*
 * Pins the text and JSON forms of scored words, the order they sort in, and what copying and
 * moving leave behind. Most SortData values are built by Candidate and written out by Dump, so the
 * JSON is compared as exact text, including key order and number format. The ordering tests
 * include NaN scores, for which both comparisons must still give a definite answer.
 */
#include "text/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class RecordsTest : public ::testing::Test {
 protected:
  static std::string Dump(const json& j) { return j.dump(-1, ' ', true, json::error_handler_t::replace); }

  static SortData Candidate(const std::string& word, float score) { return SortData(word, 0, score); }
};

TEST_F(RecordsTest, WordWithProbTextForm) {
  struct Case {
    const char* word;
    float prob;
    const char* want;
  };
  // Probabilities print with six significant digits, as a default output stream does: 100000 stays
  // plain, 1234567 becomes 1.23457e+06, and values below 0.0001 switch to an exponent.
  const Case kCases[] = {
      {"foo", 0.25f, "foo:0.25"},        {"bar", 1.0f, "bar:1"},
      {"x", 0.123456789f, "x:0.123457"}, {"y", 0.0000123456f, "y:1.23456e-05"},
      {"z", 0.0001f, "z:0.0001"},        {"", 0.5f, ":0.5"},
      {"big", 1234567.0f, "big:1.23457e+06"},
      {"w", 100000.0f, "w:100000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    WordWithProb w(c.word, c.prob);
    EXPECT_EQ(static_cast<std::string>(w), c.want);
    EXPECT_EQ(json(w), json(c.want));
  }
  std::vector<WordWithProb> list = {{"a", 0.5f}, {"b", 1.0f}};
  EXPECT_EQ(Dump(json(list)), R"(["a:0.5","b:1"])");
}

TEST_F(RecordsTest, SortDataJsonForms) {
  SortData plain = Candidate("foo", 0.5f);
  SortData forced = Candidate("foo", 0.5f);
  forced.forced = true;
  SortData filtered = Candidate("foo", 0.5f);
  filtered.filters = {"x", "y"};
  SortData all = Candidate("foo", 0.5f);
  all.forced = true;
  all.filters = {"x"};
  all.probs = {{"fo", 0.5f}, {"o<e>", 0.25f}};
  // The id must not reach the JSON, and no expected string contains 99.
  all.id = 99;

  struct Case {
    const SortData* data;
    const char* want;
  };
  // The third element appears when a flag or list is set, and holds just the keys in use. Keys
  // come out alphabetically because nlohmann::json keeps objects sorted by default.
  const Case kCases[] = {
      {&plain, R"([0.5,"foo"])"},
      {&forced, R"([0.5,"foo",{"forced":true}])"},
      {&filtered, R"([0.5,"foo",{"filters":["x","y"]}])"},
      {&all, R"([0.5,"foo",{"filters":["x"],"forced":true,"probs":["fo:0.5","o<e>:0.25"]}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Dump(json(*c.data)), c.want);
  }
}

TEST_F(RecordsTest, ScoreIsTheWidenedFloat) {
  EXPECT_EQ(Dump(json(Candidate("a", 0.1f))), R"([0.10000000149011612,"a"])");
  EXPECT_EQ(Dump(json(Candidate("\xC3\xA9", 1.0f))), R"([1.0,"\u00e9"])");
}

TEST_F(RecordsTest, DescendeOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float a, b;
    bool want;
  };
  // Equal scores give false, as a strict ordering for sorting requires, and a NaN on either side
  // gives false too.
  const Case kCases[] = {
      {0.9f, 0.1f, true}, {0.1f, 0.9f, false}, {0.5f, 0.5f, false},
      {nan, 0.5f, false}, {0.5f, nan, false},  {nan, nan, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(DescendeOrder(Candidate("a", c.a), Candidate("b", c.b)), c.want);
  }
}

TEST_F(RecordsTest, MoveAssignmentEmptiesSourceAndCopiesScalars) {
  SortData src = Candidate("word", 0.75f);
  src.id = 4;
  src.forced = true;
  src.filters = {"f"};
  src.probs = {{"w", 0.5f}};
  SortData copy(src);
  EXPECT_EQ(copy.word, "word");
  EXPECT_EQ(copy.filters.size(), 1u);
  EXPECT_EQ(copy.probs.size(), 1u);

  SortData dst;
  dst = std::move(src);
  EXPECT_EQ(dst.word, "word");
  EXPECT_EQ(dst.id, 4);
  EXPECT_EQ(dst.score, 0.75f);
  EXPECT_TRUE(dst.forced);
  EXPECT_EQ(dst.filters.size(), 1u);
  // The source is read after the move on purpose. The standard promises a moved-from string just a
  // valid, unspecified state, while this type has to leave its string and lists empty.
  EXPECT_TRUE(src.word.empty());
  EXPECT_TRUE(src.filters.empty());
  EXPECT_TRUE(src.probs.empty());
  EXPECT_EQ(src.id, 4);
}

TEST_F(RecordsTest, BpeSortDataOrder) {
  BpeSortData longer{2, 0.01f, "longer", {}};
  BpeSortData likelier{1, 0.9f, "likelier", {}};
  BpeSortData lower{1, 0.2f, "lower", {}};
  std::vector<BpeSortData> list = {likelier, longer, lower};
  // Ascending sort plus reverse puts the greatest first. The leading number outranks the score, so
  // 2 with 0.01 beats 1 with 0.9.
  std::sort(list.begin(), list.end());
  std::reverse(list.begin(), list.end());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].word, "longer");
  EXPECT_EQ(list[1].word, "likelier");
  EXPECT_EQ(list[2].word, "lower");

  BpeSortData nan{1, std::numeric_limits<float>::quiet_NaN(), "nan", {}};
  EXPECT_FALSE(nan < lower);
  EXPECT_FALSE(lower < nan);
  // The leading numbers differ, 1 against 2, so the NaN score is not consulted.
  EXPECT_TRUE(nan < longer);
}

TEST_F(RecordsTest, SingleCutHoldsBorrowedRescues) {
  json table = json::array({"r1", "r2"});
  SingleCut cut;
  EXPECT_FALSE(cut.retrigger);
  EXPECT_EQ(cut.prevLen, 0u);
  // The cut stores a pointer into table, and copying the cut copies that pointer, not the JSON
  // value. The table must outlive both and must not grow meanwhile, since growth can move its
  // elements.
  cut.rescues.push_back(&table[1]);
  SingleCut copy = cut;
  EXPECT_EQ(copy.rescues[0], &table[1]);
  EXPECT_EQ(*copy.rescues[0], "r2");
}

}  // namespace
