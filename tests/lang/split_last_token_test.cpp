// The cut of the partial token at the cursor, for every language.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lang/langUtils.h"

namespace {

class SplitLastTokenTest : public ::testing::Test {
 public:
  struct Case {
    const char* code;
    const char* wantCode;
    const char* wantLast;
  };

 protected:
  // The code and last token after the cut of `lang`.
  static std::pair<std::string, std::string> Split(const LangUtil& lang, std::string code) {
    std::string last = "untouched";
    lang.SplitLastToken(code, last);
    return {code, last};
  }
  static std::pair<std::string, std::string> Split(const std::string& lang, std::string code) {
    return Split(*instanceManager.GetInstance(lang), std::move(code));
  }

  static void ExpectAll(const LangUtil& lang, const std::string& label, const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(label + ": [" + c->code + "]");
      auto got = Split(lang, c->code);
      EXPECT_EQ(got.first, c->wantCode);
      EXPECT_EQ(got.second, c->wantLast);
    }
  }
  static void ExpectAll(const std::string& lang, const Case* begin, const Case* end) {
    ExpectAll(*instanceManager.GetInstance(lang), lang, begin, end);
  }
};

// What Java, JavaScript and TypeScript agree on (and Python, but for the
// comment and division cases).
const SplitLastTokenTest::Case kCFamily[] = {
    {"foo.ba", "foo.", "ba"},
    {"foo.bar1", "foo.", "bar1"},
    {"foo12", "", "foo12"},
    {"a1b", "", "a1b"},
    {"_id", "", "_id"},
    {"12", "12", "<int>"},
    {"42", "42", "<int>"},
    {"x = 12", "x =", "<int>"},
    {"f(12", "f", "<int>"},
    {"\n12", "", "<int>"},
    {"x = 1.5", "x = 1", "<float>"},
    {"x = 3.14", "x = 3", "<float>"},
    {"a.5", "a", "<float>"},
    {".5", "", "<float>"},
    {"obj.", "obj.", ""},
    {"x ", "x ", ""},
    {"x\n", "x\n", ""},
    {"x;", "x;", ""},
    {"foo$", "foo$", ""},
    {"f(\"ab", "f(", ""},
    {"x = \"abc", "x = ", ""},
    // The backslash hides the second quote, so the string is still open.
    {"s = \"a\\\"b", "s = ", ""},
    {"c = 'x", "c = ", ""},
    {"f(\"a\", 'b", "f(\"a\", ", ""},
    {"f(\"a\") + x", "f(\"a\") + ", "x"},
    // An unclosed string on an earlier line does not count.
    {"x = \"a\nfoo", "x = \"a\n", "foo"},
    // The only line is an unclosed literal: the code becomes empty.
    {"\"abc", "", ""},
    {"'", "", ""},
    {"\"", "", ""},
    // Multi-byte endings are no identifier bytes.
    {"x = caf\xc3\xa9", "x = caf\xc3\xa9", ""},
    {"\xe4\xb8\xad", "\xe4\xb8\xad", ""},
    // The character in front of a number goes whole, not byte by byte.
    {"\xc3\xa9" "12", "", "<int>"},
    {"x\xe4\xb8\xad" "12", "x", "<int>"},
};

const SplitLastTokenTest::Case kSlashBailOut[] = {
    {"", "", ""}, {"a/", "", ""}, {"a //", "", ""}, {"x /*", "", ""}, {"/", "", ""},
};

TEST_F(SplitLastTokenTest, JavaJavaScriptTypeScriptShareTheRule) {
  for (const char* lang : {"java", "java_bpe", "javascript", "javascript_bpe", "typescript"}) {
    ExpectAll(lang, std::begin(kCFamily), std::end(kCFamily));
    ExpectAll(lang, std::begin(kSlashBailOut), std::end(kSlashBailOut));
  }
}

TEST_F(SplitLastTokenTest, CppIdentifiersTakeNoDigits) {
  const Case kCases[] = {
      {"ptr->mem", "ptr->", "mem"},
      {"std::vec", "std::", "vec"},
      {"foo12", "", "foo12"},
      {"a1b", "a1", "b"},
      {"a1b2", "a1", "b2"},
      {"x_y1", "", "x_y1"},
      {"x = 12", "x =", "<int>"},
      {"12", "12", "<int>"},
      {"x = 1.5", "x = 1", "<float>"},
      {"x;", "x;", ""},
      {"x ", "x ", ""},
      {"\"abc", "", ""},
      {"s = \"a\\\"b", "s = ", ""},
      {"x = caf\xc3\xa9", "x = caf\xc3\xa9", ""},
  };
  ExpectAll("cpp", std::begin(kCases), std::end(kCases));
  ExpectAll("cpp", std::begin(kSlashBailOut), std::end(kSlashBailOut));
}

TEST_F(SplitLastTokenTest, PythonBailsOutInCommentsAndQuotePairs) {
  const Case kCases[] = {
      {"", "", ""},
      {"x #", "", ""},
      {"# note", "# ", "note"},
      {"x = ''", "", ""},
      {"x = \"\"", "", ""},
      {"os.pa", "os.", "pa"},
      {"x = 1.5", "x = 1", "<float>"},
      {"x = 'ab", "x = ", ""},
      // Division is no comment in Python.
      {"a /", "a /", ""},
      {"a // b", "a // ", "b"},
  };
  ExpectAll("python", std::begin(kCases), std::end(kCases));
  // Everything of the shared rule that ends in no bail-out suffix.
  for (const Case& c : kCFamily) {
    std::string code = c.code;
    if (code.size() >= 2 && (code.substr(code.size() - 2) == "''" || code.substr(code.size() - 2) == "\"\"")) continue;
    ExpectAll("python", &c, &c + 1);
  }
}

TEST_F(SplitLastTokenTest, BaseTakesTheTrailingWordRun) {
  const Case kCases[] = {{"a.b$c1", "a.", "b$c1"}, {"x ", "x ", ""}, {"", "", ""}, {"12", "", "12"}};
  ExpectAll(LangUtil(), "base", std::begin(kCases), std::end(kCases));
}

TEST_F(SplitLastTokenTest, VeryLongIdentifierIsCutWhole) {
  std::string name(200000, 'a');
  for (const char* lang : {"java", "cpp", "python", "javascript", "typescript"}) {
    SCOPED_TRACE(lang);
    auto got = Split(lang, "x." + name);
    EXPECT_EQ(got.first, "x.");
    EXPECT_EQ(got.second, name);
  }
}

// Whether the cursor's line leaves a string open, as the cut counts quotes.
TEST_F(SplitLastTokenTest, OpenStringOnTheLastLine) {
  struct OpenCase {
    const char* code;
    bool open;
  };
  const OpenCase kCases[] = {
      {"s = \"ab", true},       {"s = 'ab", true},          {"s = \"a\\\"b", true},  {"f(\"a\", 'b", true},
      {"x = '", true},           {"s = \"ab\"", false},      {"s = 'a' + \"b\" + ", false}, {"s = \"ab\nx = ", false},
      {"", false},               {"s = \"a\\\\\" + x", false},
  };
  for (const char* lang : {"java", "javascript_bpe", "python", "cpp"}) {
    for (const OpenCase& c : kCases) {
      SCOPED_TRACE(std::string(lang) + ": [" + c.code + "]");
      EXPECT_EQ(instanceManager.GetInstance(lang)->EndsInOpenString(c.code), c.open);
    }
  }
}

}  // namespace
