// Bracket tests, the analysis-restriction filter, and the tokens that start
// and release a static analysis.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lang/langUtils.h"

namespace {

using Tokens = std::vector<std::string>;

// Both helpers ask a language's rule about one token in its context. They take the preceding
// tokens by value, so one table row can be tried on several languages without being changed.
class BracketTest : public ::testing::Test {
 protected:
  // Whether `token` after `before` opens / closes a bracket for `lang`.
  static bool Opens(const std::string& lang, const std::string& token, Tokens before) {
    // The index is read before the token is appended, so it addresses the token under test: "<"
    // after {"List"} gets index 1 in {"List", "<"}. Read after the append it would lie past the
    // end, which is the case IndexBeyondTheListReadsNothing covers.
    size_t index = before.size();
    before.push_back(token);
    return instanceManager.GetInstance(lang)->IsLpar(token, index, before);
  }
  static bool Closes(const std::string& lang, const std::string& token, Tokens before) {
    // As in Opens, the index has to be taken before the append.
    size_t index = before.size();
    before.push_back(token);
    return instanceManager.GetInstance(lang)->IsRpar(token, index, before);
  }
};

// The answer for an angle bracket depends on the token to its left: "<" opens after "List" or "."
// but not after "x", an empty token or nothing. Java and TypeScript agree on the opening answers
// and differ on some closing ones: after "<", ">" or "?" a ">" closes in Java but not in
// TypeScript. Other brackets such as "(" and "]" count even with nothing before them.
TEST_F(BracketTest, AngleBracketsOfJavaAndTypeScript) {
  struct Case {
    const char* token;
    Tokens before;
    bool javaOpens, javaCloses, tsOpens, tsCloses;
  };
  const Case kCases[] = {
      {"<", {"List"}, true, false, true, false},
      {"<", {"Array"}, true, false, true, false},
      {"<", {"x"}, false, false, false, false},
      {"<", {"."}, true, false, true, false},
      {"<", {}, false, false, false, false},
      {"<", {""}, false, false, false, false},
      {"<", {"a", "<"}, false, false, false, false},
      {">", {"String"}, false, true, false, true},
      {">", {"x"}, false, false, false, false},
      {">", {"<"}, false, true, false, false},
      {">", {">"}, false, true, false, false},
      {">", {"?"}, false, true, false, false},
      {">", {"]"}, false, false, false, false},
      {">", {}, false, false, false, false},
      {">", {""}, false, false, false, false},
      {"(", {}, true, false, true, false},
      {"(", {"x"}, true, false, true, false},
      {")", {"x"}, false, true, false, true},
      {"{", {}, true, false, true, false},
      {"]", {}, false, true, false, true},
      {"x", {"List"}, false, false, false, false},
  };
  for (const Case& c : kCases) {
    // Calling back() on an empty vector is undefined, so rows without a preceding token are named
    // separately.
    SCOPED_TRACE(std::string(c.token) + " after " + (c.before.empty() ? "nothing" : c.before.back()));
    EXPECT_EQ(Opens("java", c.token, c.before), c.javaOpens);
    EXPECT_EQ(Closes("java", c.token, c.before), c.javaCloses);
    EXPECT_EQ(Opens("typescript", c.token, c.before), c.tsOpens);
    EXPECT_EQ(Closes("typescript", c.token, c.before), c.tsCloses);
  }
}

// An index past the end must give false here, whereas allowStaticFilter throws for a position past
// the end. With one token and index 5, the rule has to check the range before it reads a
// neighbour.
TEST_F(BracketTest, IndexBeyondTheListReadsNothing) {
  for (const char* lang : {"java", "typescript"}) {
    SCOPED_TRACE(lang);
    auto rules = instanceManager.GetInstance(lang);
    EXPECT_FALSE(rules->IsLpar("<", 5, {"List"}));
    EXPECT_FALSE(rules->IsRpar(">", 5, {"List"}));
  }
}

// C++ accepts "<" after "x" or after nothing, where Java refuses it. JavaScript and Python reject
// angle brackets even after "List" and "String", the neighbours that satisfy Java, so a change to
// Java's context rule must not leak into them.
TEST_F(BracketTest, OtherLanguagesUseTheirSets) {
  EXPECT_TRUE(Opens("cpp", "<", {"x"}));
  EXPECT_TRUE(Closes("cpp", ">", {"x"}));
  EXPECT_TRUE(Opens("cpp", "<", {}));
  for (const char* lang : {"javascript", "python"}) {
    SCOPED_TRACE(lang);
    EXPECT_FALSE(Opens(lang, "<", {"List"}));
    EXPECT_FALSE(Closes(lang, ">", {"String"}));
    EXPECT_TRUE(Opens(lang, "[", {}));
    EXPECT_TRUE(Closes(lang, "}", {}));
  }
}

class AllowStaticFilterTest : public ::testing::Test {
 protected:
  struct Case {
    Tokens tokens;
    bool want;
  };

  // The three-argument form at the end of the list, checking the soft flag.
  static bool Allow(const std::string& lang, Tokens tokens, bool wantSoft) {
    // The flag starts as the opposite of the expected value, so a rule that leaves it untouched
    // fails the check below instead of passing by luck.
    bool soft = !wantSoft;
    // The position equals the list's length, which puts it just behind the last token. That is the
    // largest position accepted; one more throws, as ExpectOutOfRange checks.
    bool got = instanceManager.GetInstance(lang)->allowStaticFilter(&tokens, tokens.size(), soft);
    EXPECT_EQ(soft, wantSoft);
    return got;
  }

  static std::string Show(const Tokens& tokens) {
    std::string s;
    for (const std::string& t : tokens) s += "[" + t + "]";
    return s;
  }

  // Every case through all three forms (they agree for languages whose own
  // rule is the two-argument form).
  static void ExpectAll(const std::string& lang, const std::vector<Case>& cases) {
    // The three-argument form is expected to leave the soft flag false here. JavaScript and
    // TypeScript cannot use this helper: they set the flag to true, and their two-argument form
    // can give another answer than the three-argument one.
    auto rules = instanceManager.GetInstance(lang);
    for (const Case& c : cases) {
      SCOPED_TRACE(lang + " " + Show(c.tokens));
      // The case is const and the rules take a pointer, so they are given a local copy.
      Tokens tokens = c.tokens;
      EXPECT_EQ(Allow(lang, c.tokens, false), c.want);
      EXPECT_EQ(rules->allowStaticFilter(&tokens), c.want);
      EXPECT_EQ(rules->allowStaticFilter(&tokens, tokens.size()), c.want);
    }
  }

  // With one token the position 1 is valid, and its neighbours 0 and 2 must both throw. Python,
  // JavaScript and TypeScript accept position 0, so they have their own checks instead of this
  // one.
  static void ExpectOutOfRange(const std::string& lang) {
    auto rules = instanceManager.GetInstance(lang);
    Tokens tokens = {"a"};
    EXPECT_THROW(rules->allowStaticFilter(&tokens, 0), std::out_of_range);
    EXPECT_THROW(rules->allowStaticFilter(&tokens, 2), std::out_of_range);
  }
};

// A list that ends in ">" is judged by what stands before the matching "<": "foo" gives false,
// while "public", "static", "(" or nothing gives true. Nesting has to be counted: in {"<", "Map",
// "<", "K", ",", "V", ">", ">"} the last ">" pairs with the first "<", so the answer is true,
// though stopping at the nearer "<" would find "Map" and give false. A trailing "<" turns this
// round: false after "public", true after "a".
TEST_F(AllowStaticFilterTest, Java) {
  const std::vector<Case> kCases = {
      {{"int"}, false},
      {{"var"}, false},
      {{"count"}, false},
      {{"x", "String"}, false},
      {{"class"}, false},
      {{"interface"}, false},
      {{"return"}, true},
      {{"new"}, true},
      {{"("}, true},
      {{"1x"}, true},
      {{"Map", "<", "String", ">"}, false},
      {{"public", "<", "T", ">"}, true},
      {{"static", "<", "K", ",", "V", ">"}, true},
      {{"<ENTER>", "<", "T", ">"}, true},
      // Type parameters that open the line given.
      {{"<", "T", ">"}, true},
      {{"<", "Map", "<", "K", ",", "V", ">", ">"}, true},
      {{"(", "<", "T", ">"}, true},
      {{"foo", "<", "T", ">"}, false},
      {{"Map", "<", "String", ",", "List", "<", "Integer", ">", ">"}, false},
      {{"Foo", ">"}, true},
      {{">"}, true},
      {{"a", ">"}, true},
      {{"int", "[", "]"}, false},
      {{"]"}, true},
      {{"x", "]"}, true},
      {{"public", "<"}, false},
      {{"<ENTER>", "<"}, false},
      {{"a", "<"}, true},
      {{"<"}, true},
  };
  ExpectAll("java", kCases);
  // The subword variant must follow the same table as plain Java.
  ExpectAll("java_bpe", kCases);
  ExpectOutOfRange("java");
}

// Generic arguments are judged differently from Java: {"vector", "<", "Foo", ">"} gives false but
// {"a", "<", "b", ">"} gives true, whereas Java's row with "foo" in front gives false. A lone ">"
// gives true, yet a second ">" before it makes the answer false.
TEST_F(AllowStaticFilterTest, Cpp) {
  const std::vector<Case> kCases = {
      {{"int"}, false},      {{"foo"}, false},          {{"String"}, false},
      {{"x1"}, false},       {{"return"}, true},        {{"while"}, true},
      {{"1x"}, true},        {{"->"}, true},            {{"vector", "<", "Foo", ">"}, false},
      {{"a", "<", "b", ">"}, true}, {{">", ">"}, false}, {{">"}, true},
      {{"var"}, false},      {{"using"}, true},
  };
  ExpectAll("cpp", kCases);
  ExpectOutOfRange("cpp");
}

// Import lines are judged by the current line, which starts after the last "<ENTER>": an "import"
// behind it still gives false after "os" and ".", while one on the line above no longer matters. A
// "from" earlier on the line lifts the restriction, so {"import"} is false but {"from", "a",
// "import"} is true.
TEST_F(AllowStaticFilterTest, Python) {
  const std::vector<Case> kCases = {
      {{"import", "os", ","}, false},
      {{"import"}, false},
      {{"x", "<ENTER>", "import", "os", "."}, false},
      {{"import", "os", "<ENTER>", "x"}, true},
      {{"from", "a", "import", "b"}, true},
      {{"from", "a", "import"}, true},
      {{"from"}, false},
      {{"x", "as"}, false},
      {{"def"}, false},
      {{"for"}, false},
      {{"x", "<ENTER>"}, false},
      {{"<IND>"}, false},
      {{"a", "."}, true},
  };
  ExpectAll("python", kCases);
  auto python = instanceManager.GetInstance("python");
  // At position 1 the token just before is "x", but "def" at the end of the list still decides the
  // answer.
  Tokens tokens = {"x", "def"};
  // The name test looks at the last token of the whole list.
  EXPECT_FALSE(python->allowStaticFilter(&tokens, 1));
  // Position 0 is valid for Python and skips the name test, so "def" does not make the answer
  // false here.
  EXPECT_TRUE(python->allowStaticFilter(&tokens, 0));
  EXPECT_THROW(python->allowStaticFilter(&tokens, 3), std::out_of_range);
}

// The soft flag is expected to be true in each row, whether the filter allows or not. After an
// "<ENTER>" the line just ended decides, and repeated "<ENTER>" tokens are skipped: "class A {"
// followed by three of them still gives false. A "class" one line further up does not count. The
// languages differ in one row: a line opened by "interface" restricts TypeScript but not
// JavaScript.
TEST_F(AllowStaticFilterTest, JavaScriptAndTypeScript) {
  struct ScriptCase {
    Tokens tokens;
    bool js, ts;
  };
  const ScriptCase kCases[] = {
      {{"const"}, false, false},
      {{"function"}, false, false},
      {{"from"}, false, false},
      {{"let"}, false, false},
      {{"."}, true, true},
      {{"x"}, true, true},
      {{"class", "A", "extends", "B", "{", "<ENTER>"}, false, false},
      {{"class", "A", "{", "<ENTER>", "<ENTER>", "<ENTER>"}, false, false},
      {{"interface", "Shape", "{", "<ENTER>"}, true, false},
      {{"x", "=", "{", "<ENTER>"}, false, false},
      {{"a", ":", "{", "<ENTER>"}, false, false},
      {{"case", "1", ":", "<ENTER>"}, false, false},
      {{"if", "(", "a", ")", "{", "<ENTER>"}, true, true},
      {{"class", "A", "<ENTER>", "x", "{", "<ENTER>"}, true, true},
      {{"<ENTER>"}, true, true},
      {{"<ENTER>", "<ENTER>"}, true, true},
      {{"{", "<ENTER>"}, true, true},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(Show(c.tokens));
    EXPECT_EQ(Allow("javascript", c.tokens, true), c.js);
    EXPECT_EQ(Allow("javascript_bpe", c.tokens, true), c.js);
    EXPECT_EQ(Allow("typescript", c.tokens, true), c.ts);
  }
  for (const char* lang : {"javascript", "typescript"}) {
    SCOPED_TRACE(lang);
    auto rules = instanceManager.GetInstance(lang);
    Tokens tokens = {"const"};
    // Starting from false shows that the rule sets the flag itself, even at position 0 where no
    // token precedes.
    bool soft = false;
    EXPECT_TRUE(rules->allowStaticFilter(&tokens, 0, soft));
    EXPECT_TRUE(soft);
    EXPECT_THROW(rules->allowStaticFilter(&tokens, 2, soft), std::out_of_range);
    // The two-argument form is the base rule for these languages.
    EXPECT_TRUE(rules->allowStaticFilter(&tokens, 1));
  }
}

// Launch and release are independent answers. "." launches without releasing in C++ but does both
// in the other languages, "," only releases in C++ and Python, and "(" only launches in
// JavaScript, TypeScript and Python. Java gives tokens with the "<e>" ending the same answers as
// the plain ones, under the plain "java" name too.
TEST(LaunchReleaseTest, Tables) {
  struct Case {
    const char* lang;
    const char* token;
    bool launch, release;
  };
  const Case kCases[] = {
      {"cpp", ".", true, false},          {"cpp", "->", true, false},          {"cpp", "::", true, false},
      {"cpp", "(", true, true},           {"cpp", ")", true, true},            {"cpp", ",", false, true},
      {"java", ".", true, true},          {"java", ".<e>", true, true},        {"java", ";", true, true},
      {"java", ";<e>", true, true},       {"java", "(", false, false},         {"java_bpe", ".<e>", true, true},
      {"javascript", ".", true, true},    {"javascript", "(", true, false},    {"javascript", ")", true, false},
      {"javascript", ",", false, false},  {"typescript", ".", true, true},     {"typescript", "(", true, false},
      {"typescript", ",", false, false},  {"python", ".", true, true},         {"python", "import", true, true},
      {"python", "(", true, false},       {"python", "for", true, false},      {"python", ",", false, true},
      {"python", ";", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.token);
    auto rules = instanceManager.GetInstance(c.lang);
    EXPECT_EQ(rules->isLaunchStaticAnalysis(c.token), c.launch);
    EXPECT_EQ(rules->isReleaseStaticAnalysis(c.token), c.release);
  }
}

// Java's PreProcess refuses a list whose last two tokens are "public" and "class", in that order.
// One more token after them, the reverse order, "class" alone or an empty list all pass.
// JavaScript accepts the same lists, including those Java refuses.
TEST(OtherRulesTest, PreProcessAndKeywordsAnyway) {
  struct Case {
    Tokens tokens;
    bool java;
  };
  const Case kCases[] = {{{"public", "class"}, false},
                         {{"x", "public", "class"}, false},
                         {{"public", "class", "A"}, true},
                         {{"class"}, true},
                         {{"class", "public"}, true},
                         {{}, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tokens.size());
    Tokens tokens = c.tokens;
    EXPECT_EQ(instanceManager.GetInstance("java")->PreProcess(tokens), c.java);
    EXPECT_TRUE(instanceManager.GetInstance("javascript")->PreProcess(tokens));
  }
  auto python = instanceManager.GetInstance("python");
  EXPECT_TRUE(python->allowKeywordsAnyway(","));
  EXPECT_FALSE(python->allowKeywordsAnyway(";"));
  EXPECT_FALSE(instanceManager.GetInstance("java")->allowKeywordsAnyway(","));
}

// TypeScript finds "AS" as well as "as", so its lookup ignores case, while Python accepts "None"
// and rejects "none". "interface" is a keyword in JavaScript already, so it cannot serve to tell
// the two languages apart; "as" can. Adding a word to the keywords is not enough for "constructor"
// and "using": they must also be in statementKeyWords, which is checked separately.
TEST(KeywordTest, TypeScriptAddsItsWords) {
  auto ts = instanceManager.GetInstance("typescript");
  auto js = instanceManager.GetInstance("javascript");
  for (const char* w : {"interface", "as", "AS", "module", "declare", "constructor", "number"}) {
    EXPECT_TRUE(ts->isKeyWord(w)) << w;
  }
  EXPECT_FALSE(js->isKeyWord("as"));
  EXPECT_TRUE(js->isKeyWord("interface"));
  EXPECT_EQ(ts->statementKeyWords.count("constructor"), 1u);
  EXPECT_EQ(js->statementKeyWords.count("constructor"), 0u);
  auto cpp = instanceManager.GetInstance("cpp");
  EXPECT_TRUE(cpp->isKeyWord("using"));
  EXPECT_FALSE(cpp->isKeyWord("null"));
  EXPECT_EQ(cpp->statementKeyWords.count("using"), 1u);
  EXPECT_TRUE(instanceManager.GetInstance("python")->isKeyWord("None"));
  EXPECT_FALSE(instanceManager.GetInstance("python")->isKeyWord("none"));
}

// A matcher that recurses once per character would run out of stack on two million characters. The
// expected false is the ordinary answer for a name, as for "count" and "foo" in the tables above.
TEST(IdentifierLengthTest, VeryLongTokensDoNotExhaustTheStack) {
  Tokens tokens = {std::string(2000000, 'x')};
  for (const char* lang : {"java", "cpp"}) {
    SCOPED_TRACE(lang);
    EXPECT_FALSE(instanceManager.GetInstance(lang)->allowStaticFilter(&tokens, 1));
  }
  // The bad character comes last, so the matcher has to walk the whole token before it can reject
  // it as a name. The answer then turns to true, as for "1x".
  tokens[0] += "-";
  EXPECT_TRUE(instanceManager.GetInstance("java")->allowStaticFilter(&tokens, 1));
}

}  // namespace
