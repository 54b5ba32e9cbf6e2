// The registry of rule sets and the tables every language shares.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lang/cplus.h"
#include "lang/java.h"
#include "lang/javascript.h"
#include "lang/langUtils.h"
#include "lang/python.h"
#include "lang/typescript.h"
#include "text/Vocab.h"

namespace {

// The registry lives for the whole process, so instances made by one test are seen by the next.
// Tests here must not assume an empty registry or a vocabulary left over from elsewhere.
class RegistryTest : public ::testing::Test {
 protected:
  static std::shared_ptr<Vocab> MakeVocab(const char* text) { return std::make_shared<Vocab>(text, " "); }

  // The message GetInstance fails with, or "" when it does not fail.
  static std::string FailureOf(const std::string& name) {
    // Catching std::exception by reference keeps the message of the derived exception. An empty
    // result means that the call succeeded.
    try {
      LangUtil::GetInstance(name, MakeVocab("<UNK>"));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(RegistryTest, EachNameGetsItsOwnInstanceOfItsClass) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one checks the
    // dynamic type, which the shared base pointer hides.
    bool (*isClass)(LangUtil*);
  };
  const Case kCases[] = {
      {"java", [](LangUtil* l) { return dynamic_cast<JavaLangUtil*>(l) != nullptr; }},
      {"java_bpe", [](LangUtil* l) { return dynamic_cast<JavaLangUtil*>(l) != nullptr; }},
      {"python", [](LangUtil* l) { return dynamic_cast<PythonLangUtil*>(l) != nullptr; }},
      {"javascript", [](LangUtil* l) { return dynamic_cast<JsLangUtil*>(l) != nullptr; }},
      {"javascript_bpe", [](LangUtil* l) { return dynamic_cast<JsLangUtil*>(l) != nullptr; }},
      {"typescript", [](LangUtil* l) { return dynamic_cast<TsLangUtil*>(l) != nullptr; }},
      {"cpp", [](LangUtil* l) { return dynamic_cast<CppLangUtil*>(l) != nullptr; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto first = LangUtil::GetInstance(c.name, MakeVocab("<UNK>"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(c.isClass(first.get()));
    // A second call with a different vocabulary must still return the first object. The plain and
    // the _bpe names share a class but not an instance.
    EXPECT_EQ(LangUtil::GetInstance(c.name, MakeVocab("<UNK>")), first);
    EXPECT_EQ(instanceManager.instances.at(c.name), first);
  }
  EXPECT_NE(LangUtil::GetInstance("java", MakeVocab("<UNK>")), LangUtil::GetInstance("java_bpe", MakeVocab("<UNK>")));
  EXPECT_NE(LangUtil::GetInstance("javascript", MakeVocab("<UNK>")),
            LangUtil::GetInstance("javascript_bpe", MakeVocab("<UNK>")));
}

TEST_F(RegistryTest, EveryCallHandsItsVocabularyToThatInstanceOnly) {
  auto v = MakeVocab("v");
  auto w = MakeVocab("w");
  auto x = MakeVocab("x");
  auto bpe = LangUtil::GetInstance("java_bpe", v);
  auto plain = LangUtil::GetInstance("java", w);
  EXPECT_EQ(bpe->vocab, v);
  EXPECT_EQ(plain->vocab, w);
  // Handing x to java_bpe replaces v in the existing object, so anyone already holding bpe sees
  // the new vocabulary at once. The java instance keeps w.
  EXPECT_EQ(LangUtil::GetInstance("java_bpe", x), bpe);
  EXPECT_EQ(bpe->vocab, x);
  EXPECT_EQ(plain->vocab, w);
}

TEST_F(RegistryTest, UnknownNamesFailAndChangeNothing) {
  // Names must match exactly, including case and trailing blanks. Only java and javascript have a
  // _bpe form.
  const char* kBad[] = {"cpp_bpe", "Java", "JAVA", "", "java ", "python_bpe", "typescript_bpe", "c++"};
  for (const char* name : kBad) {
    SCOPED_TRACE(name);
    // Earlier tests may have registered languages, so the size is compared with its value before
    // the call and not with a fixed number.
    size_t before = instanceManager.instances.size();
    EXPECT_EQ(FailureOf(name), std::string("Unknown language: ") + name);
    EXPECT_EQ(instanceManager.instances.size(), before);
    // count only looks the name up; operator[] would insert the very entry this line rules out.
    EXPECT_EQ(instanceManager.instances.count(name), 0u);
  }
}

TEST_F(RegistryTest, ConstantTokenSetHoldsKeywordsAndSharedTokens) {
  auto java = LangUtil::GetInstance("java", MakeVocab("<UNK>"));
  ASSERT_NE(java->constantTags, nullptr);
  struct Case {
    const char* token;
    bool in;
  };
  const Case kCases[] = {{"true", true},    {"null", true},   {"<ENTER>", true}, {"<str>", true},
                         {"::", true},      {"'", true},      {"\"", true},      {">>>=", true},
                         {"while", true},   {"String", false}, {"<SPACE>", false}, {"<START>", false},
                         {"<INT>", false},  {"using", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(java->constantTags->count(c.token) > 0, c.in);
    // Being in the set is not enough for isConstantTag: the token must also be in the vocabulary,
    // which holds only <UNK> here.
    EXPECT_EQ(java->isConstantTag(c.token), false) << "the vocabulary lacks it";
  }
  // 53 keywords plus 68 distinct shared strings (">" and "<" are operators
  // and symbols at once).
  EXPECT_EQ(java->constantTags->size(), 53u + 68u);
  auto cpp = LangUtil::GetInstance("cpp", MakeVocab("<UNK>"));
  EXPECT_EQ(cpp->constantTags->size(), 51u + 68u);
  EXPECT_EQ(cpp->constantTags->count("using"), 1u);
  EXPECT_EQ(cpp->constantTags->count("null"), 0u);
}

TEST_F(RegistryTest, ConstantTokenSetIsRebuiltOnEveryCall) {
  auto first = LangUtil::GetInstance("python", MakeVocab("<UNK>"))->constantTags;
  auto second = LangUtil::GetInstance("python", MakeVocab("<UNK>"))->constantTags;
  // The pointers differ while the contents match, so a set fetched earlier is not the one the
  // instance uses after the next GetInstance call.
  EXPECT_NE(first, second);
  EXPECT_EQ(*first, *second);
}

TEST_F(RegistryTest, SharedTablesHaveTheirMembers) {
  EXPECT_EQ(LangUtil::tags.size(), 10u);
  EXPECT_EQ(LangUtil::blanks.size(), 4u);
  EXPECT_EQ(LangUtil::operators.size(), 42u);
  EXPECT_EQ(LangUtil::symbols.size(), 14u);
  EXPECT_EQ(LangUtil::tags.count("<int>"), 1u);
  EXPECT_EQ(LangUtil::tags.count("<INT>"), 0u);
  EXPECT_EQ(LangUtil::blanks.count("<BREAK>"), 1u);
  EXPECT_EQ(LangUtil::operators.count("<BREAK>"), 0u);
  for (const char* both : {">", "<"}) {
    EXPECT_EQ(LangUtil::operators.count(both), 1u);
    EXPECT_EQ(LangUtil::symbols.count(both), 1u);
  }
  for (const std::string& tag : LangUtil::tags) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(tag.front(), '<');
    // The first '>' must also be the last character. With that shape, the first '>' in "<str>abc"
    // marks where the tag ends.
    EXPECT_EQ(tag.find('>'), tag.size() - 1);
  }
}

TEST_F(RegistryTest, LanguageTablesHaveTheirSizes) {
  struct Case {
    const char* name;
    size_t keyWords;
    size_t statementKeyWords;
    size_t bracketPairs;
  };
  // The sizes pin the tables, so adding or removing a word means updating the row. Java and C++
  // have a fourth bracket pair that the other three languages lack.
  const Case kCases[] = {{"cpp", 51, 37, 4},        {"java", 53, 36, 4},   {"javascript", 65, 18, 3},
                         {"typescript", 73, 19, 3}, {"python", 35, 17, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lang = LangUtil::GetInstance(c.name, MakeVocab("<UNK>"));
    EXPECT_EQ(lang->keyWords.size(), c.keyWords);
    EXPECT_EQ(lang->statementKeyWords.size(), c.statementKeyWords);
    // Every statement keyword must also be a keyword, so a word added to the smaller table belongs
    // in both.
    for (const std::string& k : lang->statementKeyWords) EXPECT_EQ(lang->keyWords.count(k), 1u) << k;
    EXPECT_EQ(lang->lpars.size(), c.bracketPairs);
    EXPECT_EQ(lang->rpars.size(), c.bracketPairs);
    EXPECT_EQ(lang->lparToRpar.size(), c.bracketPairs);
    // Together with the equal sizes this shows that the two maps are inverses: no two left
    // brackets share a right one. A missing entry makes at throw, which fails the test.
    for (const auto& pair : lang->lparToRpar) EXPECT_EQ(lang->rparToLpar.at(pair.second), pair.first);
  }
}

}  // namespace
