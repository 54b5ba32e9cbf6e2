// The operations every language shares: token ids, empty lines, tags,
// identifiers, quote counting and the small defaults.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lang/java.h"
#include "lang/langUtils.h"
#include "text/Vocab.h"

namespace {

using Tokens = std::vector<std::string>;

// TokensToIndices changes two things at once: it appends ids and rewrites the token list in place.
// The tests compare both, since entry i of one list has to belong to entry i of the other.
class TokensToIndicesTest : public ::testing::Test {
 protected:
  // The 14 words get their ids by position, so <UNK> is 0, a is 5, b is 6 and <str> is 7. "<int>"
  // is left out on purpose of the fallback cases; adding words changes the ids and the size
  // expected below.
  static constexpr const char* kVocab = "<UNK> <START> <ENTER> <IND> <UNIND> a b <str> def f ( ) : return";

  // The rule set of `lang`, prepared with a vocabulary of `words`.
  static std::shared_ptr<LangUtil> Prepare(const std::string& lang, const char* words = kVocab) {
    // This replaces the vocabulary of the shared registry instance, so each test has to prepare
    // its language before mapping tokens.
    return LangUtil::GetInstance(lang, std::make_shared<Vocab>(words, " "));
  }

  // Runs TokensToIndices; returns the kept tokens and leaves the ids in ids_.
  Tokens Map(LangUtil& lang, Tokens tokens) {
    // The ids are appended, so leftovers of the previous case have to go first. The tokens come in
    // by value, which leaves the case table unchanged.
    ids_.clear();
    lang.TokensToIndices(ids_, tokens);
    return tokens;
  }

  // The ids `tokens` have in the language's vocabulary.
  static std::vector<int> IdsOf(const LangUtil& lang, const Tokens& tokens) {
    std::vector<int> ids;
    for (const std::string& t : tokens) ids.push_back(static_cast<int>(lang.vocab->GetId(t)));
    return ids;
  }

  std::vector<int> ids_;
};

TEST_F(TokensToIndicesTest, CFamilyCollapsesLineEndsAndDropsIndents) {
  struct Case {
    Tokens in;
    Tokens kept;
  };
  // In the first case the <ENTER> after <START> is dropped, the one after a stays, <IND> goes, and
  // the next <ENTER> then follows a kept <ENTER> and is dropped too. An <ENTER> at the very
  // beginning has nothing before it and stays.
  const Case kCases[] = {
      {{"<START>", "<ENTER>", "a", "<ENTER>", "<IND>", "<ENTER>", "b"}, {"<START>", "a", "<ENTER>", "b"}},
      {{"a", "<ENTER>", "<UNIND>", "<ENTER>", "b"}, {"a", "<ENTER>", "b"}},
      {{"a", "<ENTER>", "<ENTER>", "<ENTER>"}, {"a", "<ENTER>"}},
      {{"<ENTER>", "a"}, {"<ENTER>", "a"}},
      {{"<IND>", "<UNIND>"}, {}},
      {{}, {}},
  };
  for (const char* name : {"java", "cpp", "javascript", "typescript"}) {
    auto lang = Prepare(name);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(name) + " case of " + std::to_string(c.in.size()) + " tokens");
      EXPECT_EQ(Map(*lang, c.in), c.kept);
      EXPECT_EQ(ids_, IdsOf(*lang, c.kept));
    }
  }
}

TEST_F(TokensToIndicesTest, UnknownTokensFallBackToTagThenUnk) {
  auto lang = Prepare("java");
  struct Case {
    const char* token;
    const char* kept;
    const char* idOf;
  };
  // "<str>hello" is unknown but its tag is not, so the token itself is rewritten to "<str>" and
  // gets id 7. When the tag is unknown as well, the text stays as it was and only the id falls
  // back to <UNK>. Tags are case-sensitive, so "<STR>x" has none.
  const Case kCases[] = {
      {"<str>hello", "<str>", "<str>"},
      {"<str>", "<str>", "<str>"},
      {"zzz", "zzz", "<UNK>"},
      {"<int>7", "<int>7", "<UNK>"},  // the vocabulary lacks "<int>"
      {"<STR>x", "<STR>x", "<UNK>"},
      {"", "", "<UNK>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(Map(*lang, {c.token}), Tokens{c.kept});
    EXPECT_EQ(ids_, std::vector<int>{static_cast<int>(lang->vocab->GetId(c.idOf))});
  }
  // Lookups never add to the shared vocabulary.
  EXPECT_EQ(lang->vocab->ids.count("zzz"), 0u);
  EXPECT_EQ(lang->vocab->size(), 14u);
}

TEST_F(TokensToIndicesTest, AppendsToIdsAndKeepsThemAligned) {
  auto lang = Prepare("java");
  std::vector<int> ids = {99};
  Tokens tokens = {"a", "<IND>", "b"};
  lang->TokensToIndices(ids, tokens);
  // The 99 already there stays in front, and <IND> is missing from both lists, so only a (5) and b
  // (6) are added.
  EXPECT_EQ(ids, (std::vector<int>{99, 5, 6}));
  EXPECT_EQ(tokens, (Tokens{"a", "b"}));
}

TEST_F(TokensToIndicesTest, PythonKeepsIndentTokens) {
  auto lang = Prepare("python");
  struct Case {
    Tokens in;
    Tokens kept;
  };
  // Since <IND> stays in Python, an <ENTER> after it no longer follows another line end and is
  // kept. After <START> or another <ENTER> it is still dropped.
  const Case kCases[] = {
      {{"def", "f", "(", ")", ":", "<ENTER>", "<IND>", "return"}, {"def", "f", "(", ")", ":", "<ENTER>", "<IND>", "return"}},
      {{"a", "<ENTER>", "<ENTER>", "b"}, {"a", "<ENTER>", "b"}},
      {{"<IND>", "<ENTER>"}, {"<IND>", "<ENTER>"}},
      {{"<START>", "<ENTER>", "<UNIND>"}, {"<START>", "<UNIND>"}},
      {{"<str>x", "q"}, {"<str>", "q"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.size());
    Tokens kept = Map(*lang, c.in);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(ids_.size(), kept.size());
  }
}

TEST_F(TokensToIndicesTest, VocabularyWithoutUnkFailsOnlyForUnknownTokens) {
  auto lang = Prepare("java", "a b");
  EXPECT_EQ(Map(*lang, {"a", "b"}), (Tokens{"a", "b"}));
  // The known a maps without trouble; only zzz needs the fallback that this vocabulary lacks.
  EXPECT_THROW(Map(*lang, {"a", "zzz"}), std::runtime_error);
}

TEST_F(TokensToIndicesTest, UnpreparedInstanceFailsCleanly) {
  JavaLangUtil fresh;
  // An object made directly has not received a vocabulary through GetInstance. Mapping then throws
  // a logic_error, unlike the runtime_error for an unknown token, while isConstantTag just answers
  // false.
  EXPECT_THROW(Map(fresh, {"a"}), std::logic_error);
  EXPECT_FALSE(fresh.isConstantTag("a"));
}

class RemoveEmptyLinesTest : public ::testing::Test {
 protected:
  static Tokens Remove(const LangUtil& lang, Tokens tokens) {
    // The cut happens in the list itself, so this works on the by-value copy and returns it.
    lang.RemoveEmptyLines(tokens);
    return tokens;
  }
};

TEST_F(RemoveEmptyLinesTest, BaseAndJava) {
  struct Case {
    Tokens in;
    Tokens base;
    Tokens java;
  };
  // The base rule drops the line end of a line that holds only layout tokens but keeps its
  // indentation: <IND> and <UNIND> lines leave both tokens, while two <IND> lines leave one. Java
  // removes indentation everywhere. An empty string counts as a word and stays.
  const Case kCases[] = {
      {{"a", "<ENTER>", "<ENTER>", "b"}, {"a", "<ENTER>", "b"}, {"a", "<ENTER>", "b"}},
      {{"a", "<ENTER>", "<IND>", "<ENTER>", "<IND>", "<ENTER>", "b"}, {"a", "<ENTER>", "<IND>", "b"}, {"a", "<ENTER>", "b"}},
      {{"<START>", "<ENTER>", "x"}, {"<START>", "x"}, {"<START>", "x"}},
      {{"a", "<ENTER>", "<IND>", "<ENTER>", "<UNIND>", "<ENTER>", "b"},
       {"a", "<ENTER>", "<IND>", "<UNIND>", "b"},
       {"a", "<ENTER>", "b"}},
      {{"a", "<ENTER>", "<IND>", "b"}, {"a", "<ENTER>", "<IND>", "b"}, {"a", "<ENTER>", "b"}},
      {{"a", "<ENTER>"}, {"a", "<ENTER>"}, {"a", "<ENTER>"}},
      {{"<ENTER>"}, {}, {}},
      {{"<IND>"}, {"<IND>"}, {}},
      {{""}, {""}, {""}},
      // The tokenizer returned nothing.
      {{}, {}, {}},
  };
  // Both objects are made directly, because removing empty lines needs no vocabulary.
  LangUtil base;
  JavaLangUtil java;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(Remove(base, c.in), c.base);
    EXPECT_EQ(Remove(java, c.in), c.java);
  }
}

// The list is cut in place; it must give what appending each line to a new
// list gives, whatever the mix of layout tokens and words.
TEST_F(RemoveEmptyLinesTest, InPlaceMatchesLineByLine) {
  // Listing <ENTER> twice makes line ends and empty lines more frequent. "<ENTERX>" only resembles
  // a line end and must be treated as a word.
  const Tokens kPool = {"<ENTER>", "<ENTER>", "<IND>", "<UNIND>", "<START>", "a", "b", "", "<str>", "<ENTERX>"};
  // The fixed seed gives the same lists in each run, so a failure can be reproduced. Lists have 0
  // to 13 tokens, which includes the empty one.
  std::mt19937 gen(3);
  LangUtil base;
  for (int round = 0; round < 2000; ++round) {
    Tokens tokens;
    const size_t n = gen() % 14;
    for (size_t k = 0; k < n; ++k) tokens.push_back(kPool[gen() % kPool.size()]);
    Tokens want;
    size_t start = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] != "<ENTER>") continue;
      // The end index is inclusive: the line passed on runs from start up to and including its
      // <ENTER>.
      handleNewLine(start, tokens, want, i);
      start = i + 1;
    }
    // This handles a last line without a line end. If the list ends in <ENTER> or is empty, start
    // equals the size and the call is skipped, so size() - 1 cannot wrap around.
    if (start < tokens.size()) handleNewLine(start, tokens, want, tokens.size() - 1);
    std::string trace;
    for (const std::string& t : tokens) trace += "[" + t + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(Remove(base, tokens), want);
  }
}

TEST_F(RemoveEmptyLinesTest, HandleNewLineIgnoresRangesOutsideTheList) {
  Tokens tokens = {"a", "<ENTER>"};
  Tokens out;
  handleNewLine(0, tokens, out, 5);
  handleNewLine(1, tokens, out, 0);
  // The largest size_t is the awkward end value, because adding 1 to it wraps to 0.
  handleNewLine(0, tokens, out, static_cast<size_t>(-1));
  EXPECT_TRUE(out.empty());
  handleNewLine(0, tokens, out, 1);
  EXPECT_EQ(out, tokens);
}

class SmallRulesTest : public ::testing::Test {
 protected:
  JavaLangUtil java_;
};

TEST_F(SmallRulesTest, GetBaseTag) {
  struct Case {
    const char* token;
    const char* want;
  };
  // Only a known tag at the very start is cut out. Wrong case, a missing '>' or text in front of
  // the tag returns the token unchanged.
  const Case kCases[] = {{"<str>abc", "<str>"}, {"<int>", "<int>"},     {"abc", "abc"},  {"", ""},
                         {"<INT>", "<INT>"},    {"<in", "<in"},         {"x<str>", "x<str>"},
                         {"<complex>j", "<complex>"}, {"<null>", "<null>"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(java_.getBaseTag(c.token), c.want);
  }
}

TEST_F(SmallRulesTest, IsIdentifier) {
  struct Case {
    std::string token;
    bool want;
  };
  // Keywords are refused although they are spelled like names, and so are bytes outside ASCII. The
  // million-character name must pass as well, so the check may not depend on a short input.
  const Case kCases[] = {{"$x", true},   {"_x", true},       {"x", true},  {"X1", true},
                         {"1x", false},  {"", false},        {"for", false}, {"null", false},
                         {"\xc3\xa9", false}, {"-x", false}, {std::string(1000000, 'a'), true}};
  for (const Case& c : kCases) {
    // Ten characters are enough to tell the cases apart and keep the huge name out of the failure
    // output.
    SCOPED_TRACE(c.token.substr(0, 10));
    EXPECT_EQ(java_.isIdentifier(c.token), c.want);
  }
}

TEST_F(SmallRulesTest, CountQuotes) {
  struct Case {
    const char* text;
    size_t pos;
    size_t count;
    size_t lastPos;
  };
  // In the first text the quote at 2 follows a backslash and is skipped, so only the one at 4
  // counts. In the sixth the first backslash escapes the second, so the quote at 2 does count.
  // Positions refer to the whole text even when the search starts later.
  const Case kCases[] = {
      {"a\\\"b\"", 0, 1, 4}, {"\"\"", 0, 2, 1}, {"x", 0, 0, 0},     {"\"\\", 0, 1, 0},
      {"\"a\"b\"", 1, 2, 4}, {"\\\\\"", 0, 1, 2}, {"", 0, 0, 0},    {"ab", 5, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starting at 77 shows that both outputs are overwritten even when nothing is found. A lastPos
    // of 0 can mean no quote or a quote at 0, so count has to be read with it.
    size_t count = 77;
    size_t lastPos = 77;
    java_.CountQuotes(count, lastPos, c.text, c.pos, '"', '\\');
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(lastPos, c.lastPos);
  }
}

TEST_F(SmallRulesTest, Retrigger) {
  struct Case {
    std::vector<const char*> words;
    bool want;
  };
  // Only the last word decides, and it has to be exactly ".".
  const Case kCases[] = {{{}, false}, {{"."}, true}, {{".."}, false}, {{"a", "."}, true}, {{".", "a"}, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words.size());
    std::vector<WordWithProb> words;
    for (const char* w : c.words) words.push_back(WordWithProb{w, 0.5f});
    EXPECT_EQ(java_.Retrigger(words), c.want);
  }
}

TEST_F(SmallRulesTest, RemoveIncompleteLine) {
  struct Case {
    const char* code;
    const char* want;
  };
  // The cut comes after the later of the last ';' and the last line break: "x\ny;z" keeps
  // everything up to the ';'. With neither, the code stays whole.
  const Case kCases[] = {{"a;\nb", "a;\n"}, {"a;b", "a;"}, {"x\ny;z", "x\ny;"}, {"ab", "ab"}, {"", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(java_.remove_incomplete_line(c.code), c.want);
  }
}

TEST_F(SmallRulesTest, Defaults) {
  LangUtil base;
  Tokens tokens = {"x"};
  EXPECT_TRUE(base.PreProcess(tokens));
  EXPECT_TRUE(base.isLaunchStaticAnalysis("x"));
  EXPECT_TRUE(base.isReleaseStaticAnalysis("x"));
  EXPECT_FALSE(base.allowKeywordsAnyway(","));
  EXPECT_EQ(base.convertForJoinCode("<str>"), "<str>");
  EXPECT_EQ(base.variable_generator(&tokens, "", nullptr, nullptr), "");
  float p = 0.8f;
  base.adjustProb("toString", p);
  // Exact comparison of floats is fine here, since the default must leave p untouched.
  EXPECT_EQ(p, 0.8f);
  EXPECT_TRUE(base.isWhiteSpace('\t'));
  EXPECT_TRUE(base.isWhiteSpace('\n'));
  EXPECT_TRUE(base.isWhiteSpace(' '));
  EXPECT_FALSE(base.isWhiteSpace('\r'));
  EXPECT_TRUE(isUpper('A'));
  EXPECT_FALSE(isUpper('a'));
  // This byte is negative where char is signed, so it checks that such values are not taken for
  // capitals.
  EXPECT_FALSE(isUpper('\xc3'));
  EXPECT_TRUE(isSpace(' '));
  EXPECT_FALSE(isSpace('\t'));
}

class FilterProbsInParsTest : public ::testing::Test {
 protected:
  // Probabilities of 1 for every id of the vocabulary "<UNK> for if x for<e> while<e>",
  // after the filter; `size` entries.
  static std::vector<float> Filter(bool bpe, size_t size) {
    // The ids are for 1, if 2, x 3, for<e> 4 and while<e> 5, and each one is an index into the
    // probabilities.
    auto java = LangUtil::GetInstance("java", std::make_shared<Vocab>("<UNK> for if x for<e> while<e>", " "));
    auto probs = std::make_shared<std::vector<float>>(size, 1.0f);
    java->filterProbsInPars(probs, bpe);
    return *probs;
  }
};

TEST_F(FilterProbsInParsTest, ZeroesStatementKeywordsInsideTheVector) {
  // Without bpe the plain words at 1 and 2 are zeroed; with bpe only the forms ending in <e>, at 4
  // and 5, are.
  EXPECT_EQ(Filter(false, 6), (std::vector<float>{1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(Filter(true, 6), (std::vector<float>{1, 1, 1, 1, 0, 0}));
  // A vector shorter than the vocabulary is only written where it reaches.
  EXPECT_EQ(Filter(false, 2), (std::vector<float>{1, 0}));
  // while<e> has id 5, just past the end of five entries, so only for<e> is written.
  EXPECT_EQ(Filter(true, 5), (std::vector<float>{1, 1, 1, 1, 0}));
  EXPECT_EQ(Filter(false, 0), std::vector<float>{});
  auto java = instanceManager.GetInstance("java");
  java->filterProbsInPars(nullptr, false);
}

}  // namespace
