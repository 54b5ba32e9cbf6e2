// Literal placeholders, comment removal and the character-level model input.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lang/langUtils.h"
#include "lang/python.h"
#include "text/Vocab.h"
#include "text/pch.h"

namespace {

// Both the expected text and the input are compared as raw bytes. The rule sets come from the
// process-wide instanceManager by name alone, so ConstantReplace must work without a vocabulary
// being handed over first.
class ConstantReplaceTest : public ::testing::Test {
 protected:
  // These are std::string rather than C strings because one case holds a NUL byte, which would cut
  // a const char* short.
  struct Case {
    std::string code;
    std::string want;
  };

  // Runs every case through the named rule set (whole code copied).
  static void ExpectAll(const std::string& lang, const std::vector<Case>& cases) {
    auto rules = instanceManager.GetInstance(lang);
    for (const Case& c : cases) {
      SCOPED_TRACE(lang + ": [" + c.code + "]");
      EXPECT_EQ(rules->ConstantReplace(c.code, 0), c.want);
    }
  }
};

TEST_F(ConstantReplaceTest, CStyle) {
  // In ".5" the dot is not part of the number, so only the 5 becomes a tag, while "1.5" turns into
  // <float> as a whole. A digit right after a non-ASCII byte or a NUL stays, as it does in "x1".
  // The adjacent literals "\xa9" "1" and "\0" "1" must stay split, or the 1 would be read as part
  // of the escape.
  const std::vector<Case> kCases = {
      {"x = \"ab\"", "x = <str>"},
      {"c = 'c'", "c = <char>"},
      {"x1", "x1"},
      {".5", ".<int>"},
      {"1.5+2", "<float>+<int>"},
      {"f(12)", "f(<int>)"},
      {"a // c", "a "},
      {"a // c\nb", "a \nb"},
      {"a /* c */ b", "a  b"},
      {"a /* c", "a "},
      {"a / b", "a / b"},
      {"x\t=\r1", "x=<int>"},
      // A backslash does not escape: the literal ends at the next quote.
      {"\"a\\\"b\"", "<str>b<str>"},
      {"\"unclosed", "<str>"},
      // A triple-quoted string is three literals here.
      {"\"\"\"doc\"\"\"", "<str><str><str>"},
      {"caf\xc3\xa9 1", "caf\xc3\xa9 <int>"},
      {"\xc3\xa9" "1", "\xc3\xa9" "1"},
      {std::string("a\0" "1", 3), std::string("a\0" "1", 3)},
      {"", ""},
  };
  for (const char* lang : {"java", "cpp", "javascript", "typescript"}) ExpectAll(lang, kCases);
}

TEST_F(ConstantReplaceTest, Python) {
  // A comment ends before its line break, which stays. Triple-quoted strings vanish without
  // leaving a tag, and an unclosed one swallows the rest of the code: "x = " is all that remains
  // of the open case.
  const std::vector<Case> kCases = {
      {"x = 'a' # note\ny = 2", "x = <str> \ny = <int>"},
      {"#\nz = 1", "\nz = <int>"},
      {"x # c", "x "},
      {"\"\"\"doc\"\"\"", ""},
      {"\"\"\"\"\"\"", ""},
      {"'''a'''b", "b"},
      {"x = \"\"\"open", "x = "},
      {"\"a\"", "<str>"},
      {"'a\\'b'", "<str>b<str>"},
      {"abc1", "abc1"},
      {"obj.x2", "obj.x2"},
      {"(1.5", "(<float>"},
      {"a.5", "a.<int>"},
      {"\t\r", ""},
      {"x // y", "x // y"},
  };
  ExpectAll("python", kCases);
}

TEST_F(ConstantReplaceTest, FromLimitsOnlyCopiedCharacters) {
  // The second argument is an index into the original code. Characters before it are not copied,
  // yet a literal there still leaves its tag: in "1 x" with 2, the digit at 0 gives <int>, the
  // space at 1 is dropped and x is copied. A start past the end gives an empty result.
  auto java = instanceManager.GetInstance("java");
  EXPECT_EQ(java->ConstantReplace("ab \"s\" cd", 3), "<str> cd");
  EXPECT_EQ(java->ConstantReplace("1 x", 2), "<int>x");
  EXPECT_EQ(java->ConstantReplace("abc", 10), "");
}

TEST_F(ConstantReplaceTest, LogsStartAndDuration) {
  std::ostringstream log;
  SetLogStream(log);
  instanceManager.GetInstance("python")->ConstantReplace("x", 0);
  // The log goes back to std::cerr before the local stream is destroyed, so later tests do not
  // write to it.
  SetLogStream(std::cerr);
  std::string text = log.str();
  // The duration varies between runs, so only the text before it and the unit after it are
  // compared. rfind with position 0 is a prefix test.
  EXPECT_EQ(text.rfind("start split char\nregex_replace took ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "ms\n");
}

TEST(SkipStringTest, TagsAndClosingQuote) {
  struct Case {
    const char* lang;
    const char* code;
    char quote;
    const char* tag;
    int want;
  };
  // The result is the index of the closing quote: 3 for "ab" with its quotes. An unclosed literal
  // returns the length of the code, so a lone quote gives 1. A backslash is ignored, which is why
  // the escaped quote at index 3 already ends the literal.
  const Case kCases[] = {
      {"java", "\"ab\" x", '"', "<str>", 3},   {"java", "'a'", '\'', "<char>", 2},
      {"java", "\"ab", '"', "<str>", 3},       {"java", "\"a\\\"b\"", '"', "<str>", 3},
      {"python", "'ab'", '\'', "<str>", 3},    {"python", "`ab`", '`', "<str>", 3},
      {"python", "'a\\'", '\'', "<str>", 3},   {"python", "'", '\'', "<str>", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.code);
    // Starting with "x" proves that the tag is appended and does not replace earlier output.
    std::string out = "x";
    EXPECT_EQ(instanceManager.GetInstance(c.lang)->SkipString(0, c.code, out, c.quote), c.want);
    EXPECT_EQ(out, std::string("x") + c.tag);
  }
  std::string out;
  try {
    instanceManager.GetInstance("java")->SkipString(0, "`a`", out, '`');
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not in a string");
  }
  // The failing call must not leave a partial tag behind.
  EXPECT_EQ(out, "");
}

class SplitToCharTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids follow the word order, so <UNK> is 0 and a is 1. The space separates words here and
    // therefore needs the name <SPACE>.
    vocab_ = std::make_shared<Vocab>("<UNK> a b c x q < <ENTER> <SPACE> <int> <str>", " ");
  }

  // The tokens (as vocabulary texts) of the character input of `code`.
  std::vector<std::string> Chars(const std::string& code, const std::string& lang = "java") {
    auto ids = std::make_shared<std::vector<int>>();
    instanceManager.GetInstance(lang)->SplitToChar(ids, code, vocab_);
    std::vector<std::string> out;
    for (int id : *ids) out.push_back(vocab_->GetToken(id));
    return out;
  }

  std::shared_ptr<Vocab> vocab_;
};

TEST_F(SplitToCharTest, Tokens) {
  struct Case {
    std::string code;
    std::vector<std::string> want;
  };
  // Blanks at the start of a line and empty lines disappear, but blanks before a line break count.
  // Unknown input is looked up byte by byte, so z and the two bytes of the accented letter give
  // three <UNK>.
  const Case kCases[] = {
      {"    ab\n\nc", {"a", "b", "<ENTER>", "c"}},
      {"\nab", {"a", "b"}},
      {"1x", {"<int>", "x"}},
      {"<int>x", {"<int>", "x"}},
      {"a<b", {"a", "<", "b"}},
      {"a<", {"a", "<"}},
      {"a b  c", {"a", "<SPACE>", "b", "<SPACE>", "<SPACE>", "c"}},
      {"a \n b", {"a", "<SPACE>", "<ENTER>", "b"}},
      {"\"s\"a", {"<str>", "a"}},
      {"z\xc3\xa9", {"<UNK>", "<UNK>", "<UNK>"}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Chars(c.code), c.want);
  }
}

TEST_F(SplitToCharTest, KeepsTheLast128TokensOfTheLastLines) {
  // Without line breaks the last 128 tokens stay.
  std::vector<std::string> got = Chars("b" + std::string(200, 'a'));
  EXPECT_EQ(got, std::vector<std::string>(128, "a"));
  // Shorter text stays whole.
  EXPECT_EQ(Chars("q\n" + std::string(10, 'a')).size(), 12u);
  // Past 128 bytes the text starts after the last line break that leaves at
  // least 128 bytes: the first line goes although its tokens would fit.
  std::string strings;
  // The 128 bytes are measured after literals became tags: 30 literals are 90 bytes of code but
  // 150 bytes as <str>, so the cut after "q" happens.
  for (int i = 0; i < 30; ++i) strings += "\"s\"";
  EXPECT_EQ(Chars("q\n" + strings), std::vector<std::string>(30, "<str>"));
  // A line break closer to the end than 128 bytes does not cut.
  std::vector<std::string> kept = Chars("q\n" + std::string(100, 'a'));
  ASSERT_EQ(kept.size(), 102u);
  EXPECT_EQ(kept[0], "q");
}

TEST_F(SplitToCharTest, AppendsAndToleratesMissingArguments) {
  auto ids = std::make_shared<std::vector<int>>(1, 42);
  auto java = instanceManager.GetInstance("java");
  java->SplitToChar(ids, "ab", vocab_);
  EXPECT_EQ(*ids, (std::vector<int>{42, 1, 2}));
  java->SplitToChar(nullptr, "ab", vocab_);
  // With either pointer null the call returns without failing and adds nothing, so the three ids
  // remain.
  java->SplitToChar(ids, "ab", nullptr);
  EXPECT_EQ(ids->size(), 3u);
}

TEST_F(SplitToCharTest, VocabularyWithoutUnk) {
  vocab_ = std::make_shared<Vocab>("a b", " ");
  EXPECT_EQ(Chars("ab"), (std::vector<std::string>{"a", "b"}));
  // Without <UNK> there is no id to fall back on, so the unknown z throws, while known characters
  // still work.
  EXPECT_THROW(Chars("az"), std::runtime_error);
}

}  // namespace
