// The plug-in side of the demo session and the benchmark: requests for a
// cursor, the readable forms of answers, and cursor marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo_model/Completion.h"

namespace {

using nlohmann::json;

// Feeds small fixed inputs to the string and JSON helpers in demomodel and compares the results
// exactly, with no model or session involved. Tables of cases go through one check loop, where
// SCOPED_TRACE names the row that failed. The fixture keeps no state, so the tests do not depend
// on their order.
class CompletionTest : public ::testing::Test {
 protected:
  // Malformed JSON makes parse throw, so a typing error in a case fails its test instead of
  // passing as an unreadable answer.
  static json answer(const char* text) { return json::parse(text); }
};

TEST_F(CompletionTest, SplitMarksGivesTheTextAndTheCursorOffsets) {
  struct Case {
    const char* source;
    const char* text;
    std::vector<size_t> cursors;
  };
  // Offsets count bytes of the text without marks. In the first row the second mark is at byte 5
  // of the source, but one mark was removed before it, so 4 is expected.
  const Case kCases[] = {
      {"a.|\nb|", "a.\nb", {2, 4}},
      {"||x", "x", {0, 0}},
      {"no marks", "no marks", {}},
      {"", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    const demomodel::MarkedSource m = demomodel::splitMarks(c.source, "|");
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.cursors, c.cursors);
  }
  // A mark of several bytes.
  const demomodel::MarkedSource m = demomodel::splitMarks("x.\xE2\x80\xB8y", "\xE2\x80\xB8");
  EXPECT_EQ(m.text, "x.y");
  EXPECT_EQ(m.cursors, std::vector<size_t>{2});
}

TEST_F(CompletionTest, JoinTokensSeparatesOnlyWordsThatWouldRunTogether) {
  struct Case {
    std::vector<std::string> tokens;
    const char* want;
  };
  // The empty token in the fourth row must not hide that "return" and "x" meet: exactly one space
  // is expected.
  const Case kCases[] = {
      {{"get", "(", ")", ";"}, "get();"},
      {{"new", "ArrayList", "<", ">", "(", ")"}, "new ArrayList<>()"},
      {{"int", "i", "=", "0"}, "int i=0"},
      {{"return", "", "x"}, "return x"},
      {{}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(demomodel::joinTokens(c.tokens), c.want);
  }
}

TEST_F(CompletionTest, AnswerFormsSkipWhatTheyCannotRead) {
  // Of the five "sort" entries, "x" has no number in front and [0.1] has no word, so three remain;
  // the extra object after "put" does no harm.
  const json a = answer(R"({"data":["get","(",7],"sort":[[0.5,"get"],[0.25,"put",{"probs":["put<e>:0.25"]}],["x","y"],[0.1],[0.05,"size"]]})");
  EXPECT_EQ(demomodel::completionWords(a), (std::vector<std::string>{"get", "("}));
  const auto ranked = demomodel::rankedWords(a, 5);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].first, "get");
  EXPECT_EQ(ranked[1].first, "put");
  EXPECT_DOUBLE_EQ(ranked[1].second, 0.25);
  EXPECT_EQ(ranked[2].first, "size");
  EXPECT_EQ(demomodel::rankedWords(a, 1).size(), 1u);
  struct Case {
    const char* what;
    const char* text;
  };
  const Case kBad[] = {
      {"failure answer", R"({"err":"Conflict","id":"2"})"},
      {"data not an array", R"({"data":"get","sort":{}})"},
      {"not an object", R"([1,2])"},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(demomodel::completionWords(answer(c.text)).empty());
    EXPECT_TRUE(demomodel::rankedWords(answer(c.text), 5).empty());
  }
}

TEST_F(CompletionTest, PredictRequestSendsWholeTextsAndTheRestOfTheLine) {
  // "rt" ends before the first line break of the later text, while "laterCode" keeps all of it.
  const json r = demomodel::predictRequest("java", "int x = a.", "size();\n}\n", "A.java");
  EXPECT_EQ(r["type"], "predict");
  EXPECT_EQ(r["code"], "int x = a.");
  EXPECT_EQ(r["laterCode"], "size();\n}\n");
  EXPECT_EQ(r["rt"], "size();");
  EXPECT_EQ(r["offset"], "0");
  EXPECT_EQ(r["laterOffset"], "0");
  EXPECT_EQ(r["md5"], "");
  EXPECT_EQ(demomodel::predictRequest("java", "x", "", "A.java")["rt"], "");
}

// Each language's context has its own "ext" key; an editor's .js requests
// carry "js".
TEST_F(CompletionTest, InitRequestOfEachLanguage) {
  struct Case {
    const char* language;
    const char* ext;
  };
  const Case kCases[] = {{"java", "java"}, {"javascript", "js"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.language);
    const json i = demomodel::initRequest("/m/model.bin", demomodel::demoLanguage(c.language));
    EXPECT_EQ(i["type"], "init");
    EXPECT_EQ(i["data"], "/m/model.bin");
    EXPECT_EQ(i["ext"], c.ext);
    EXPECT_EQ(i["lang"], c.language);
  }
  // An unknown language throws rather than falling back to one of the known ones.
  EXPECT_THROW(demomodel::demoLanguage("python"), std::invalid_argument);
}

}  // namespace
