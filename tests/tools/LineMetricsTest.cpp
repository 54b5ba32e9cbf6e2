// The line figures of the end-to-end benchmark and its plain word
// completion baseline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo_model/LineMetrics.h"

namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

TEST(LineMetricsTest, TokenTextDropsOnlyTheTagOfALiteral) {
  struct Case {
    const char* token;
    const char* want;
  };
  // A tag goes only when text follows it: "<int>10" gives "10", while "<str>" and "<ENTER>" stand
  // alone and stay. Operators that begin with "<" must come through whole.
  const Case kCases[] = {
      {"<str>\"a b\"", "\"a b\""}, {"<char>'c'", "'c'"}, {"<int>10", "10"}, {"<str>", "<str>"},
      {"<ENTER>", "<ENTER>"},       {"<", "<"},           {"<=", "<="},      {"<<=", "<<="},
      {"<>", "<>"},                 {"foo", "foo"},       {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(demomodel::tokenText(c.token), c.want);
  }
}

TEST(LineMetricsTest, LineFromCursorIsTheJoinedTokensLessTheTypedPart) {
  struct Case {
    Words tokens;
    const char* typed;
    const char* want;
  };
  // A blank is put between two words but not around signs, hence "int x=1;". The typed "get" is
  // cut from the front of "getName", a literal loses its tag, and the line ends before "<ENTER>"
  // or "<UNK>".
  const Case kCases[] = {
      {{"getName", "(", ")", ";"}, "get", "Name();"},
      {{"int", "x", "=", "<int>1", ";"}, "", "int x=1;"},
      {{"foo", "(", "<str>\"a, b\"", ")"}, "f", "oo(\"a, b\")"},
      {{"a", "<ENTER>", "b"}, "", "a"},
      {{"<UNK>", "b"}, "", ""},
      {{"Name"}, "get", ""},  // the first token does not continue what is typed
      {{}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(demomodel::lineFromCursor(c.tokens, c.typed), c.want);
  }
}

TEST(LineMetricsTest, OfferedTokensAreTypedDataThenOwedBrackets) {
  struct Case {
    const char* answer;
    const char* typed;
    Words want;
  };
  // What is typed is put in front of the first data entry: "get" and "Name" give "getName", and an
  // empty first entry gives the typed word itself. Brackets from r_completion follow, but with
  // empty data they are not offered alone. A missing r_completion or an error answer is accepted
  // too.
  const Case kCases[] = {
      {R"j({"data":["Name","("],"r_completion":[")"]})j", "get", {"getName", "(", ")"}},
      {R"j({"data":["","(",")",";"],"r_completion":[]})j", "Class", {"Class", "(", ")", ";"}},
      {R"j({"data":["size"]})j", "", {"size"}},
      {R"j({"data":[],"r_completion":[")"]})j", "x", {}},
      {R"({"err":"Conflict"})", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(demomodel::offeredTokens(json::parse(c.answer), c.typed), c.want);
  }
}

TEST(LineMetricsTest, OfferedLineKeepsTheOwedBracketsOnlyWhereTheLineHasThem) {
  struct Case {
    const char* answer;
    const char* typed;
    const char* realLine;
    const char* want;
  };
  const Case kCases[] = {
      // A line that opens a block: its "}" comes below the block.
      {R"j({"data":["if","(","a",")","{"],"r_completion":["}"]})j", "", "if(a){", "if(a){"},
      {R"j({"data":["f","(","a",","],"r_completion":[")"]})j", "", "f(a,", "f(a,"},
      // The line closes its bracket itself: the owed closer is part of it.
      {R"j({"data":["Name","(","x"],"r_completion":[")"]})j", "get", "Name(x)", "Name(x)"},
      {R"j({"data":["a","(",")","{"],"r_completion":["}"]})j", "", "a(){}", "a(){}"},
      // Neither: the line as the editor leaves it, closers and all.
      {R"j({"data":["if","(","b",")","{"],"r_completion":["}"]})j", "", "if(a){", "if(b){}"},
      {R"j({"data":["Name","("],"r_completion":[")"]})j", "get", "Name(x)", "Name()"},
      {R"j({"data":[],"r_completion":[")"]})j", "x", "y", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(demomodel::offeredLine(json::parse(c.answer), c.typed, c.realLine), c.want);
  }
}

TEST(LineMetricsTest, EditSimilarityIsOneLessDistanceOverTheLongerLength) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  // "kitten" to "sitting" takes 3 edits over a longer length of 7, so 1 - 3/7 = 4/7. A swap counts
  // as two edits, which brings "ab" and "ba" to 0. Two empty strings have no length to divide by
  // and count as equal.
  const Case kCases[] = {
      {"", "", 1.0},        {"abc", "abc", 1.0},          {"abc", "", 0.0},   {"", "xy", 0.0},
      {"ab", "ba", 0.0},    {"kitten", "sitting", 4.0 / 7}, {"size()", "size();", 6.0 / 7},
      {"get()", "put()", 3.0 / 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_DOUBLE_EQ(demomodel::editSimilarity(c.a, c.b), c.want);
    // The order of the arguments must not matter.
    EXPECT_DOUBLE_EQ(demomodel::editSimilarity(c.b, c.a), c.want);
  }
}

TEST(LineMetricsTest, PlainWordCompletionRanksTheWordsItCanSee) {
  struct Case {
    const char* what;
    const char* before;
    const char* after;
    size_t n;
    Words want;
  };
  // In the dot rows, "The" follows a dot and a blank, so it does not count as written right after
  // one. "far" ends four characters before the cursor and "near" starts three after it, yet "far"
  // comes first because words before the cursor lead.
  const Case kCases[] = {
      // Nearest first over both sides; the typed word itself and words no
      // longer than it are not offered.
      {"prefix", "alpha beta alps\n  al", "\nalbum al alpha", 5, {"album", "alps", "alpha"}},
      {"a tie goes to the word before", "one two ", " _two", 5, {"two", "_two", "one"}},
      {"each word once, at its nearest", "xa xb xa\n", "", 5, {"xa", "xb"}},
      {"at most n", "xa xb xc\n", "", 2, {"xc", "xb"}},
      // Runs that start with a digit are no words; comments are plain text.
      {"no numbers", "int x1 = 0x1F; // see 1abc\n  ", "", 5, {"see", "x1", "int"}},
      // After a ".": words written right after a ".", those before the
      // cursor most recent first, then those after it nearest first.
      {"after a dot", "end. The a.foo(); b.bar(); x.baz; c.", "\nd.qux(); e.zap;", 5,
       {"baz", "bar", "foo", "qux", "zap"}},
      {"recency beats nearness after a dot", "a.far; b.", "\nc.near;", 5, {"far", "near"}},
      {"after a dot, typed", "s.size(); s.isEmpty(); s.sort(); s.si", "", 5, {"size"}},
      {"nothing to offer", "", "", 5, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(demomodel::plainWordCompletions(c.before, c.after, c.n), c.want);
  }
}

}  // namespace
