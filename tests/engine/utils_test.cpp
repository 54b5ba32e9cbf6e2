#include "engine/utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lang/java.h"
#include "text/Vocab.h"

namespace {

// Blank-separated words as a token list ("" gives an empty list).
std::vector<std::string> Toks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

std::string Join(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

std::vector<WordWithProb> Words(const std::string& text) {
  std::vector<WordWithProb> out;
  for (const std::string& t : Toks(text)) out.emplace_back(t, 0.5f);
  return out;
}

class CandidateChecksTest : public ::testing::Test {
 protected:
  std::shared_ptr<LangUtil> java = std::make_shared<JavaLangUtil>();

  int Repeat(const std::string& tokens) {
    std::vector<std::string> list = Toks(tokens);
    return repeatPatternLength(list, java);
  }

  // The counts of "(", "[" and "{" as "a b c".
  std::string Unmatched(const std::string& before, const std::string& after) {
    std::vector<std::string> b = Toks(before), a = Toks(after);
    auto counts = get_unmatched_pars(b, a, java);
    return std::to_string((*counts)["("]) + " " + std::to_string((*counts)["["]) + " " +
           std::to_string((*counts)["{"]);
  }
};

TEST_F(CandidateChecksTest, RepeatPatternLength) {
  struct Case {
    const char* tokens;
    int want;
  };
  const Case kCases[] = {
      {"", 0},
      {"a", 0},
      {"a b a b", 2},
      {"x y y", 1},
      {"a b c", 0},
      {"a b a b a b", 4},
      {"a a", 1},
      {"f ( g ( x ) )", 0},  // a single doubled bracket is no repetition
      {"a ) ) ) )", 3},
      {"( (", 0},
      {"x ( ( (", 2},
      {"a b c a b c", 3},
      {"q a b c a b c", 3},
      {"b a b c a b c", 3},  // the walk goes on cyclically only in whole copies
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tokens);
    EXPECT_EQ(Repeat(c.tokens), c.want);
  }
}

TEST_F(CandidateChecksTest, RepeatPatternLengthCapsThePatternAt15) {
  // 16 distinct tokens twice: a pattern of 16 is beyond the cap of 15.
  std::string text;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 16; ++i) text += "t" + std::to_string(i) + " ";
  EXPECT_EQ(Repeat(text), 0);
  std::string shorter;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 15; ++i) shorter += "t" + std::to_string(i) + " ";
  EXPECT_EQ(Repeat(shorter), 15);
}

TEST_F(CandidateChecksTest, RepeatPatternLengthWithoutRules) {
  std::vector<std::string> list = Toks("f ) )");
  EXPECT_EQ(repeatPatternLength(list, nullptr), 1);
}

TEST_F(CandidateChecksTest, RepeatPatternLength2PatchesThePrefix) {
  struct Case {
    const char* words;
    const char* prefix;
    int want;
  };
  const Case kCases[] = {
      {"x x", "ab", 1},  // compares a b x x
      {"b", "ab", 1},    // a b b
      {"", "abab", 2},
      {"", "", 0},
      {"c", "ab", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.words) + " / " + c.prefix);
    std::vector<WordWithProb> words = Words(c.words);
    EXPECT_EQ(repeatPatternLength2(words, java, c.prefix), c.want);
  }
}

TEST_F(CandidateChecksTest, PatchFirstWordAndExtractWords) {
  std::vector<std::string> words = {"xy", "z"};
  EXPECT_EQ(Join(patchFirstWord(words, "ab")), "a b xy z");
  EXPECT_EQ(Join(patchFirstWord(words, "")), "xy z");
  EXPECT_EQ(Join(extractWords(Words("p q r"))), "p q r");
  EXPECT_TRUE(extractWords({}).empty());
}

TEST_F(CandidateChecksTest, GetUnmatchedPars) {
  struct Case {
    const char* before;
    const char* after;
    const char* want;  // counts of ( [ {
  };
  const Case kCases[] = {
      {"foo ( bar [", "]", "1 0 0"},
      {") foo", "", "0 0 0"},  // a closing bracket without an open one stays 0
      {"( <ENTER> foo (", "", "1 0 0"},  // only the current line counts
      {"( <ENTER>", "", "0 0 0"},        // a final line break leaves nothing
      {"foo (", ") ( [ { <ENTER> {", "1 1 2"},  // every token after the cursor
      {"", "", "0 0 0"},
      {"{ { }", "", "0 0 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.before) + " | " + c.after);
    EXPECT_EQ(Unmatched(c.before, c.after), c.want);
  }
}

TEST_F(CandidateChecksTest, GetUnmatchedParsStartsEveryOpeningBracketAtZero) {
  std::vector<std::string> b, a;
  auto counts = get_unmatched_pars(b, a, java);
  EXPECT_EQ(counts->size(), java->lpars.size());
  EXPECT_EQ(counts->at("<"), 0);
  EXPECT_TRUE(get_unmatched_pars(b, a, nullptr)->empty());
}

TEST_F(CandidateChecksTest, GetUnmatchedParsAsksTheRulesForAngles) {
  // Java: "<" opens after a capitalised name only.
  std::vector<std::string> b = Toks("List < a < b"), a;
  EXPECT_EQ(get_unmatched_pars(b, a, java)->at("<"), 1);
}

TEST_F(CandidateChecksTest, SetUnmatchedPars) {
  struct Step {
    const char* token;
    bool want;
    const char* bracket;  // the count to look at afterwards
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"paren", {{"(", false, "(", 1}, {")", false, "(", 0}, {")", true, "(", -1}}},
      {"angle at zero", {{">", false, "<", 0}}},
      {"angle open", {{"<", false, "<", 1}, {">", false, "<", 0}, {">", false, "<", 0}}},
      {"other token", {{"x", false, "(", 0}}},
      {"brace", {{"}", true, "{", -1}, {"{", false, "{", 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<std::unordered_map<std::string, int>>();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.token);
      EXPECT_EQ(set_unmatched_pars(counts, java, s.token), s.want);
      EXPECT_EQ((*counts)[s.bracket], s.count);
    }
  }
  EXPECT_FALSE(set_unmatched_pars(nullptr, java, ")"));
}

TEST_F(CandidateChecksTest, LastLineIsLoopFor) {
  struct Case {
    const char* tokens;
    const char* current;
    bool want;
  };
  const Case kCases[] = {
      {"x <ENTER> for (", "", true},
      {"x <ENTER> for", "", false},  // "for" as the last token
      {"x <ENTER>", "for", true},
      {"x <ENTER>", "", false},
      {"<ENTER> for (", "", false},  // a line break at index 0 is not examined
      {"a <ENTER> for ( ; ; ) <ENTER> b c", "", true},  // an earlier line
      {"for ( x", "", false},
      {"", "for", false},
      {"<ENTER>", "for", false},
      {"a <ENTER> while (", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tokens) + " / " + c.current);
    EXPECT_EQ(lastLineIsLoopFor(Toks(c.tokens), c.current), c.want);
  }
}

TEST_F(CandidateChecksTest, EndsInDoubledRun) {
  struct Case {
    const char* word;
    size_t minRun;
    bool want;
  };
  const Case kCases[] = {
      {"setDatagramPackack", 3, true}, {"withwith", 4, true},  {"nono", 2, true},     {"Bytecodetecode", 6, true},
      {"InitialInitial", 7, true},     {"nono", 3, false},     {"banana", 3, false},  {"banana", 2, true},
      {"yyyy", 2, false},              {"x11", 2, false},      {"1212", 2, false},    {"getName", 2, false},
      {"aa", 1, false},                {"", 2, false},         {"abab", 0, true},     {"xabab", 5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.minRun));
    EXPECT_EQ(endsInDoubledRun(c.word, c.minRun), c.want);
  }
}

TEST_F(CandidateChecksTest, RepeatedTail) {
  struct Case {
    const char* line;
    size_t generated;
    size_t want;
  };
  const Case kCases[] = {
      {"int size ( ) { return ( size == return ( size", 5, 3},  // a partial copy
      {"for ( int i = for ( int i", 4, 4},
      {"public public", 1, 1},
      {"this . max = max = max", 3, 2},   // the block starts before the cursor
      {"this . max = max = max", 1, 0},   // the copy must be generated
      {"a b c a b c", 3, 3},
      {"x = f ( ) . f ( )", 4, 0},        // a call chain repeats on purpose
      {"p . get ( i ) . get (", 3, 0},
      {") ) )", 2, 0},                    // no word
      {"x = a + b", 3, 0},
      {"byte [ ] a , byte [ ]", 3, 0},   // a list may well repeat its shape
      {"if ( ! if (", 2, 2},
      {"a , a", 1, 0},                    // a copy of one token needs the whole block
      {"", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(repeatedTail(Toks(c.line), c.generated), c.want);
  }
  // Whole copies only.
  EXPECT_EQ(repeatedTail(Toks("for ( int i = for ( int i"), 4, false), 0u);
  EXPECT_EQ(repeatedTail(Toks("this . max = max = max"), 3, false), 2u);
}

TEST_F(CandidateChecksTest, SameOperandsCopy) {
  struct Case {
    const char* line;
    size_t generated;
    size_t want;  // the index to cut at; the line's size for none
  };
  const Case kCases[] = {
      {"const p = v . value || v . value", 7, 6},         // from the operator
      {"if ( a . length < a . length ) {", 7, 5},
      {"if ( a . length < a . length ) {", 5, 6},         // the operator typed: from the copy
      {"if ( a . length < a . length ) {", 4, 11},        // the copy begun before the cursor
      {"return x === x ;", 3, 2},
      {"ok = a && b && b", 2, 5},                         // a logical operator before the first one
      {"if ( x !== x )", 3, 6},                           // NaN's own test
      {"if ( i < a . length )", 5, 8},                    // the copy goes on
      {"y = n + x == x", 3, 7},                           // "n + x" is the left operand
      {"if ( b . x == a . x )", 4, 10},                   // a step of another chain
      {"f ( a == f ( a )", 4, 8},                         // "f ( a" opens a bracket it does not close
      {"r = x * x", 2, 5},                                // a square says something
      {"", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sameOperandsCopy(Toks(c.line), c.generated), c.want);
  }
}

TEST_F(CandidateChecksTest, FilterRepeatPatterns) {
  struct Case {
    const char* words;
    const char* tokens;
    const char* wantWords;
    const char* wantTokens;
  };
  const Case kCases[] = {
      {"a b b b", "1 2 3 4", "a b", "1 2"},
      {"b b", "1 2", "b b", "1 2"},  // the copy needs a word before it
      {"x a b a b", "1 2 3 4 5", "x a b", "1 2 3"},
      {"a b c", "1 2 3", "a b c", "1 2 3"},
      {"", "", "", ""},
      {"x y y", "1", "x y", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    std::vector<WordWithProb> words = Words(c.words);
    std::vector<std::string> tokens = Toks(c.tokens);
    filterRepeatPatterns(words, tokens);
    EXPECT_EQ(Join(extractWords(words)), c.wantWords);
    EXPECT_EQ(Join(tokens), c.wantTokens);
  }
}

// ---------------------------------------------------------------------------

class AnswerCleanUpTest : public ::testing::Test {
 protected:
  // An answer with "data" and "tokenLen", and one cut per entry of cuts with
  // its "prevLen" and an extra key that must survive.
  static std::shared_ptr<json> Answer(const std::string& data, size_t tokenLen,
                                      const std::vector<std::pair<std::string, size_t>>& cuts) {
    auto answer = std::make_shared<json>(json::object());
    (*answer)["data"] = Toks(data);
    (*answer)["tokenLen"] = tokenLen;
    (*answer)["cuts"] = json::array();
    for (const auto& cut : cuts) {
      (*answer)["cuts"].push_back({{"tokens", Toks(cut.first)}, {"prevLen", cut.second}, {"extra", cut.first}});
    }
    return answer;
  }

  // "data|tokenLen" then for each cut " ; tokens|prevLen|extra".
  static std::string Describe(const json& answer) {
    std::string out = Join(answer["data"].get<std::vector<std::string>>()) + "|" + answer["tokenLen"].dump();
    for (const json& cut : answer["cuts"]) {
      out += " ; " + Join(cut["tokens"].get<std::vector<std::string>>()) + "|" + cut["prevLen"].dump() + "|" +
             cut["extra"].get<std::string>();
    }
    return out;
  }
};

TEST_F(AnswerCleanUpTest, RemoveDuplicates) {
  struct Case {
    const char* data;
    size_t tokenLen;
    std::vector<std::pair<std::string, size_t>> cuts;
    const char* want;             // supportRetrigger false
    const char* wantRetrigger;    // supportRetrigger true
  };
  const Case kCases[] = {
      {"a . b +", 10, {}, "a . b|9", "a . b|9"},
      // ";" is no tail token: the longer one stays.
      {"x = 1 ;", 20, {{"x = 1", 19}}, "x = 1 ;|20", "x = 1 ;|20"},
      {"a b +", 7, {{"a b", 6}}, "a b|6", "a b|6"},
      // A final "." decides by supportRetrigger.
      {"obj . .", 9, {{"obj .", 8}}, "obj|7", "obj .|8"},
      // The dot is a tail first: a and a are duplicates, and b, whose
      // neighbour went, stays.
      {"a .", 9, {{"a", 8}, {"b", 7}}, "a|8 ; b|7|b", "a|8 ; b|7|b"},
      // The second cut's neighbour was dropped: kept without comparing.
      {"a b c", 5, {{"a b c", 5}, {"a b c", 5}}, "a b c|5 ; a b c|5|a b c", "a b c|5 ; a b c|5|a b c"},
      // Lengths that differ by two leave both.
      {"a b c d", 6, {{"a b", 4}}, "a b c d|6 ; a b|4|a b", "a b c d|6 ; a b|4|a b"},
      // One more token that is no operator leaves both.
      {"a b c", 6, {{"a b", 5}}, "a b c|6 ; a b|5|a b", "a b c|6 ; a b|5|a b"},
      // Tail removal in the cuts adjusts their prevLen.
      {"f ( x", 9, {{"f (", 8}, {"f !", 7}}, "f ( x|9 ; f (|8|f ( ; f|6|f !", "f ( x|9 ; f (|8|f ( ; f|6|f !"},
      // A doubled operator keeps one, and the shorter neighbour goes.
      {"a = =", 9, {{"a", 8}}, "a =|8", "a =|8"},
      // Equal lengths: only the lengths are compared.
      {"a , b", 9, {{"a ,", 8}, {"q", 7}}, "a , b|9 ; a|7|a ,", "a , b|9 ; a|7|a ,"},
  };
  for (const Case& c : kCases) {
    for (bool retrigger : {false, true}) {
      SCOPED_TRACE(std::string(c.data) + (retrigger ? " retrigger" : ""));
      auto answer = Answer(c.data, c.tokenLen, c.cuts);
      removeDuplicates(answer, retrigger);
      EXPECT_EQ(Describe(*answer), retrigger ? c.wantRetrigger : c.want);
    }
  }
}

TEST_F(AnswerCleanUpTest, EmptyOrMissingDataLeavesTheAnswerAlone) {
  auto answer = Answer("", 3, {{"a +", 2}});
  const json before = *answer;
  removeDuplicates(answer, false);
  EXPECT_EQ(*answer, before);
  auto noData = std::make_shared<json>(json{{"cuts", json::array()}});
  removeDuplicates(noData, false);
  EXPECT_EQ(*noData, (json{{"cuts", json::array()}}));
  removeDuplicates(nullptr, true);
}

TEST_F(AnswerCleanUpTest, LengthsNeverWrapBelowZero) {
  // tokenLen smaller than the tokens it counts: signed arithmetic, kept at 0.
  auto answer = Answer("a b +", 1, {{"x y z -", 0}});
  removeDuplicates(answer, false);
  EXPECT_EQ((*answer)["tokenLen"], 0);
  EXPECT_EQ((*answer)["cuts"][0]["prevLen"], 0);
  EXPECT_TRUE((*answer)["tokenLen"].is_number_unsigned());
  // A missing length key stays missing.
  auto noLen = std::make_shared<json>(json{{"data", {"a", "+"}}});
  removeDuplicates(noLen, false);
  EXPECT_EQ(*noLen, (json{{"data", {"a"}}, {"cuts", json::array()}}));
}

TEST_F(AnswerCleanUpTest, EliminateTails) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"a +", "a"}, {"a -", "a"}, {"a !", "a"}, {"a implements", "a"}, {"a . .", "a ."},
      {"a ;", "a ;"}, {"a", "a"}, {"", ""}, {"+", ""},
      // Comparisons, logical and other operators that leave an expression
      // open; ">" and its doubles close type arguments and stay.
      {"a ==", "a"}, {"a !=", "a"}, {"a <=", "a"}, {"a >=", "a"}, {"a &&", "a"}, {"a ||", "a"},
      {"a <", "a"}, {"a instanceof", "a"}, {"a ?", "a"}, {"a +=", "a"}, {"a ->", "a"},
      {"List < T >", "List < T >"}, {"Map < K , List < V >>", "Map < K , List < V >>"}, {"a :", "a :"},
      {"a ++", "a ++"}, {"a == ==", "a =="},
      {"typeof a ===", "typeof a"}, {"a !==", "a"}, {"a ??", "a"}, {"a **", "a"}, {"a ||=", "a"},
      {"f = ( ) =>", "f = ( )"}, {"a ?.", "a"},
      // An operator written in two different tokens goes whole; a doubled
      // one keeps one.
      {"typeof a == =", "typeof a"}, {"a != =", "a"}, {"a > =", "a"}, {"f = ( ) = >", "f = ( )"},
      {"a ? .", "a"}, {"a & &", "a &"}, {"List < T > >", "List < T > >"},
  };
  for (bool retrigger : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.in);
      std::vector<std::pair<std::vector<std::string>, int>> candidates = {{Toks(c.in), -1}};
      eliminateTails(candidates, retrigger);
      EXPECT_EQ(Join(candidates[0].first), c.want);
      EXPECT_EQ(candidates[0].second, -1);
    }
  }
  // The empty first word of a completion that the typed prefix covered
  // spells no operator with the tail after it.
  std::vector<std::pair<std::vector<std::string>, int>> candidates = {{{"", "+"}, -1}};
  eliminateTails(candidates, false);
  EXPECT_EQ(candidates[0].first, std::vector<std::string>{""});
}

// ---------------------------------------------------------------------------

class ProbabilityHelpersTest : public ::testing::Test {
 protected:
  static std::string Show(const std::vector<float>& v) {
    std::ostringstream out;
    for (size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
    return out.str();
  }
};

TEST_F(ProbabilityHelpersTest, SplitProbs) {
  struct Case {
    std::vector<float> probs;
    std::vector<float> rest;
    int pieceCount;
    const char* wantResult;
    const char* wantRest;
    const char* wantProbs;
    bool throws;
  };
  const Case kCases[] = {
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {}, 2, "0.3 0.4", "0.5 0.6", "0.1 0.2", false},
      {{0.1f, 0.2f, 0.3f}, {}, 0, "", "", "0.1 0.2 0.3", false},
      {{0.1f, 0.2f, 0.3f, 0.4f}, {}, 2, "0.1 0.2", "0.3 0.4", "", false},
      {{0.1f, 0.2f, 0.3f, 0.4f}, {0.9f}, 1, "0.3", "0.9 0.4", "0.1 0.2", false},  // rest is appended to
      {{0.1f, 0.2f, 0.3f}, {}, 2, "", "", "0.1 0.2 0.3", true},  // too short: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Show(c.probs) + " / " + std::to_string(c.pieceCount));
    auto probs = std::make_shared<std::vector<float>>(c.probs);
    std::vector<float> rest = c.rest;
    if (c.throws) {
      EXPECT_THROW(splitProbs(probs, rest, c.pieceCount), std::out_of_range);
    } else {
      EXPECT_EQ(Show(*splitProbs(probs, rest, c.pieceCount)), c.wantResult);
    }
    EXPECT_EQ(Show(rest), c.wantRest);
    EXPECT_EQ(Show(*probs), c.wantProbs);
  }
}

TEST_F(ProbabilityHelpersTest, SplitProbsTwiceKeepsBothSecondBlocks) {
  std::vector<float> rest;
  auto first = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3});
  auto second = std::make_shared<std::vector<float>>(std::vector<float>{4, 5, 6});
  splitProbs(first, rest, 1);
  splitProbs(second, rest, 1);
  EXPECT_EQ(Show(rest), "3 6");
}

TEST_F(ProbabilityHelpersTest, SplitProbs2AddsATenthOfTheCopyBlock) {
  // Main vocabulary a, b<e>; piece vocabulary b, a, z.
  auto mainVocab = std::make_shared<Vocab>("a\nb<e>", "\n");
  auto pieceVocab = std::make_shared<Vocab>("b\na\nz", "\n");
  // 4 entries of main output (2 + 2 copy slots), then two blocks of 3.
  auto probs = std::make_shared<std::vector<float>>(
      std::vector<float>{0.5f, 0.5f, 1.0f, 2.0f, 9, 9, 9, 0.25f, 0.5f, 0.75f});
  std::vector<float> rest;
  auto block = splitProbs2(probs, rest, 3, mainVocab, pieceVocab);
  EXPECT_EQ(Show(*block), "9 9 9");
  EXPECT_EQ(Show(*probs), "0.5 0.5");
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_FLOAT_EQ(rest[0], 0.25f + 0.2f);  // b -> b<e>, id 1: probs[2 + 1]
  EXPECT_FLOAT_EQ(rest[1], 0.5f + 0.1f);   // a, id 0: probs[2 + 0]
  EXPECT_FLOAT_EQ(rest[2], 0.75f);         // z is not in the main vocabulary
}

TEST_F(ProbabilityHelpersTest, GetTopK) {
  struct Case {
    std::vector<float> probs;
    int k;
    const char* wantLast;  // the ids in the last k places, sorted
    bool changes;
  };
  const Case kCases[] = {
      {{0.5f, 0.1f, 0.9f, 0.3f, 0.7f}, 2, "2 4", true},
      {{0.5f, 0.1f, 0.9f, 0.3f, 0.7f}, 3, "0 2 4", true},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 1, "5", true},
      {{0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f}, 2, "0 1", true},
      {{0.5f, 0.1f, 0.9f}, 2, "", false},  // k beyond n - 2
      {{0.5f, 0.1f, 0.9f}, 0, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Show(c.probs) + " k=" + std::to_string(c.k));
    std::vector<unsigned int> ids;
    for (size_t i = 0; i < c.probs.size(); ++i) ids.push_back(static_cast<unsigned>(i));
    const std::vector<unsigned int> before = ids;
    getTopK(c.probs, ids, c.k);
    if (!c.changes) {
      EXPECT_EQ(ids, before);
      continue;
    }
    std::vector<unsigned int> last(ids.end() - c.k, ids.end());
    std::sort(last.begin(), last.end());
    std::string got;
    for (unsigned id : last) got += (got.empty() ? "" : " ") + std::to_string(id);
    EXPECT_EQ(got, c.wantLast);
  }
}

TEST_F(ProbabilityHelpersTest, QuickSortTopKOnALongSortedInput) {
  const int n = 200000;
  std::vector<float> probs(n);
  std::vector<unsigned int> ids(n);
  for (int i = 0; i < n; ++i) {
    probs[i] = static_cast<float>(i);
    ids[i] = static_cast<unsigned>(i);
  }
  quickSortTopK(probs, ids, 0, n - 1, 10);
  EXPECT_EQ(probs[10], 10.0f);
  EXPECT_EQ(ids[10], 10u);
}

}  // namespace
