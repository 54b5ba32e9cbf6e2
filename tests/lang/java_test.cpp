// Java's own rules: constant tokens, probability adjustment, the analyser's
// code text and the variable-name proposals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lang/java.h"
#include "lang/langUtils.h"
#include "text/Vocab.h"

namespace {

using Tokens = std::vector<std::string>;
using Words = std::shared_ptr<LangUtil::StringSet>;

class JavaRulesTest : public ::testing::Test {
 protected:
  // The Java instance prepared with a vocabulary of `words`.
  static std::shared_ptr<LangUtil> Java(const char* words) {
    // The vocabulary text is split at blanks, so "<UNK> null" yields two tokens.
    return LangUtil::GetInstance("java", std::make_shared<Vocab>(words, " "));
  }
};

// Two conditions must both hold: the token has a constant form and the vocabulary contains it.
// "null" fails when it is absent, and "String" fails although it is present. The tags are
// case-sensitive, so "<STR>x" is refused where "<str>x" passes.
TEST_F(JavaRulesTest, ConstantTagsMustBeInTheVocabulary) {
  struct Case {
    const char* vocab;
    const char* token;
    bool want;
  };
  const Case kCases[] = {
      {"<UNK> null", "null", true},       {"<UNK>", "null", false},        {"<UNK> <str>x", "<str>x", true},
      {"<UNK> <str>", "<str>", true},     {"<UNK> String", "String", false}, {"<UNK> <STR>x", "<STR>x", false},
      {"<UNK> <ENTER>", "<ENTER>", true}, {"<UNK> <e", "<e", false},       {"<UNK> ;", ";", true},
      {"<UNK> <", "<", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.vocab) + " / " + c.token);
    // The instance is prepared anew for each row because the vocabulary is part of the case.
    EXPECT_EQ(Java(c.vocab)->isConstantTag(c.token), c.want);
  }
}

// The word must match exactly, so "ToString" keeps its 0.6. "class" is halved along with the
// method names.
TEST_F(JavaRulesTest, AdjustProbHalvesObjectMethods) {
  struct Case {
    const char* word;
    float want;
  };
  const Case kCases[] = {{"toString", 0.3f}, {"equals", 0.3f},   {"class", 0.3f},
                         {"notifyAll", 0.3f}, {"length", 0.6f}, {"ToString", 0.6f}};
  auto java = Java("<UNK>");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    // adjustProb changes its argument in place. Without a fresh value per row the halvings would
    // add up, from 0.6 to 0.3 to 0.15.
    float p = 0.6f;
    java->adjustProb(c.word, p);
    EXPECT_FLOAT_EQ(p, c.want);
  }
}

// A bare tag with a default becomes a sample literal and a blank, so "<int>" gives "1 ". A tag
// with text gives that text: "<str>abc" is quoted and followed by a blank, "<int>42" is neither.
// "<double>" has no default and stays as it is, yet "<double>2.5" loses its tag. Other tokens get
// a trailing blank, except "(", ")" and ".".
TEST_F(JavaRulesTest, ConvertForJoinCode) {
  struct Case {
    const char* token;
    const char* want;
  };
  const Case kCases[] = {
      {"<str>", "\"aaa\" "}, {"<char>", "'a' "},     {"<int>", "1 "},         {"<bool>", "true "},
      {"<float>", "1.0 "},   {"<null>", "null "},    {"<double>", "<double> "}, {"<long>", "<long> "},
      {"<bytes>", "<bytes> "}, {"<complex>", "<complex> "},
      {"<str>abc", "\"abc\" "}, {"<char>x", "'x' "}, {"<int>42", "42"},       {"<double>2.5", "2.5"},
      {"foo", "foo "},       {";", "; "},            {"(", "("},              {")", ")"},
      {".", "."},            {"", " "},              {"<STR>", "<STR> "},
  };
  auto java = Java("<UNK>");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(java->convertForJoinCode(c.token), c.want);
  }
  // Six characters are two quotes, three letters and the blank.
  EXPECT_EQ(java->convertForJoinCode("<str>").size(), 6u);
}

class VariableGeneratorTest : public ::testing::Test {
 protected:
  // The proposal after `tokens` with the partial token `current`, for a
  // vocabulary of `vocab` and the caller's sets.
  static std::string Propose(Tokens tokens, const std::string& current, const char* vocab = "<UNK>",
                             Words wordsA = nullptr, Words wordsB = nullptr) {
    // The sets may be null, which means that no names are taken.
    auto java = LangUtil::GetInstance("java", std::make_shared<Vocab>(vocab, " "));
    return java->variable_generator(&tokens, current, std::move(wordsA), std::move(wordsB));
  }

  static Words Set(std::initializer_list<const char*> words) {
    auto set = std::make_shared<LangUtil::StringSet>();
    for (const char* w : words) set->insert(w);
    return set;
  }
};

// A leading run of capitals is lowered up to the one that starts the next word: "HTMLParser" keeps
// its "P" and gives "htmlParser". A partial token must begin the proposal, so "str" keeps
// "stringBuilder" and "sb" yields nothing. An array adds an "s", but needs a token before its
// type: {"String", "[", "]"} yields nothing, though {"StringBuilder"} alone is enough for a plain
// type.
TEST_F(VariableGeneratorTest, NamesFromTypes) {
  struct Case {
    Tokens tokens;
    const char* current;
    const char* want;
  };
  const Case kCases[] = {
      {{"x", "StringBuilder"}, "", "stringBuilder"},
      {{"x", "StringBuilder"}, "str", "stringBuilder"},
      {{"x", "StringBuilder"}, "sb", ""},
      {{"StringBuilder"}, "", "stringBuilder"},
      {{"x", "HTMLParser"}, "", "htmlParser"},
      {{"x", "IOException"}, "", "ioException"},
      {{"x", "URL"}, "", "uRL"},
      {{"x", "ABCD"}, "", "abCD"},
      {{"x", "AB"}, "", "aB"},
      {{"x", "T"}, "", "t"},
      {{"x", "Foo_Bar"}, "", "foo_Bar"},
      // Generics: the name of the type whose arguments the ">" closes.
      {{"x", "List", "<", "String", ">"}, "", "list"},
      {{"x", "List", "<", "String", ">"}, "li", "list"},
      {{"x", "List", "<", "String", ">"}, "xs", ""},
      {{"x", "List", "<", ">"}, "", "list"},
      {{"x", "Map", "<", "String", ",", "List", "<", "Integer", ">", ">"}, "", ""},
      {{"x", "foo", "(", "<", "T", ">"}, "", ""},
      {{"<ENTER>", "Foo", ">"}, "", ""},
      {{"x", "a", ">"}, "", ""},
      {{"x", "Foo", ">"}, "", ""},
      // A "<" that is the first or second token names no type.
      {{"<", "Foo", "Bar", ">"}, "", ""},
      {{"Foo", "<", "T", ">"}, "", ""},
      {{"<", "<", "T", ">"}, "", ""},
      {{"<", "T", ">"}, "", ""},
      // Arrays.
      {{"x", "String", "[", "]"}, "", "strings"},
      {{"x", "int", "[", "]"}, "", ""},
      {{"String", "[", "]"}, "", ""},
      {{"x", "]"}, "", ""},
      {{"x", "Foo", "x", "]"}, "", ""},
      // No type.
      {{"x", "int"}, "", ""},
      {{"x", "var"}, "", ""},
      {{"x", "void"}, "", ""},
      {{"x", "Void"}, "", ""},
      {{"x", ""}, "", ""},
      {{"x", "\xc3\x89t\xc3\xa9"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : kCases) {
    std::string shown;
    // The brackets keep an empty token visible in the trace.
    for (const std::string& t : c.tokens) shown += "[" + t + "]";
    SCOPED_TRACE(shown + " current " + c.current);
    EXPECT_EQ(Propose(c.tokens, c.current), c.want);
  }
}

// A name counts as taken when it is in the vocabulary and also in either set. With "list" and
// "list1" both taken the number moves on to "list2". If the vocabulary lacks "list", the plain
// name is proposed even though a set holds it, and without sets the vocabulary alone blocks
// nothing.
TEST_F(VariableGeneratorTest, NumbersTakenNames) {
  struct Case {
    const char* vocab;
    Words wordsA;
    Words wordsB;
    const char* want;
  };
  const Case kCases[] = {
      {"<UNK> list list1", Set({"list", "list1"}), nullptr, "list2"},
      {"<UNK> list list1", nullptr, Set({"list", "list1"}), "list2"},
      {"<UNK> list list1", Set({"list"}), Set({"list1"}), "list2"},
      {"<UNK> list1", Set({"list", "list1"}), nullptr, "list"},
      {"<UNK> list", Set({"list"}), nullptr, "list1"},
      {"<UNK> list list1", nullptr, nullptr, "list"},
      {"<UNK> list list1", Set({}), Set({}), "list"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.vocab);
    EXPECT_EQ(Propose({"x", "List"}, "", c.vocab, c.wordsA, c.wordsB), c.want);
  }
}

TEST_F(VariableGeneratorTest, LongTypeNames) {
  std::string type = "A" + std::string(100000, 'b');
  EXPECT_EQ(Propose({"x", type}, ""), "a" + std::string(100000, 'b'));
  // Of the 100000 capitals the last one starts the word "Xyz", so 99999 are lowered.
  std::string acronym = std::string(100000, 'X') + "yz";
  EXPECT_EQ(Propose({"x", acronym}, ""), std::string(99999, 'x') + "Xyz");
  // The matching "<" lies 100000 tokens back, so the search must cover long lists without deep
  // recursion. The leading "x" is needed because a "<" in second place names no type.
  Tokens deep = {"x", "Foo", "<"};
  for (int i = 0; i < 100000; ++i) deep.push_back("A");
  deep.push_back(">");
  EXPECT_EQ(Propose(deep, ""), "foo");
}

// The same tokens make Java propose "stringBuilder".
TEST_F(VariableGeneratorTest, OtherLanguagesProposeNothing) {
  for (const char* lang : {"cpp", "javascript", "typescript", "python"}) {
    SCOPED_TRACE(lang);
    Tokens tokens = {"x", "StringBuilder"};
    EXPECT_EQ(instanceManager.GetInstance(lang)->variable_generator(&tokens, "", nullptr, nullptr), "");
  }
}

}  // namespace
