/*
 * Pins down the exact token stream the lexer produces for Java, JavaScript, TypeScript, Python and
 * C++, plus how a file extension selects one of those languages. Each test walks a table of inputs
 * and compares the whole result, so a missing, extra, reordered or differently tagged token fails
 * the case. Most cases go through the fixture's helper into tk::Lex, while the start-of-file cases
 * call tk::LexCode directly. The cases share no state, so table rows can be added or reordered
 * freely.
 */
#include "outside/tk/Lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tk::Lang;
using Tokens = std::vector<std::string>;

class LexerTest : public ::testing::Test {
 protected:
  // Adapts the output parameter of tk::Lex to a return value, so a call fits inside EXPECT_EQ. The
  // vector is new on every call, which keeps tokens of one case out of the next.
  Tokens Lex(const std::string& code, Lang lang) {
    Tokens out;
    tk::Lex(code, lang, out);
    return out;
  }
};

TEST_F(LexerTest, Tokens) {
  // Expected literals keep their source text, quotes and escapes included, behind a tag such as
  // <str> or <int>. Comments leave no token, but a line break inside a block comment still yields
  // <ENTER>, whereas one inside a triple-quoted string stays part of that string's token.
  struct Case { Lang lang; const char* code; Tokens want; };
  // JavaScript leaves some literals untagged: 999 stays bare while 1000 becomes <int>1000, and 'a'
  // stays bare although TypeScript gives <str>'a'. A slash after "=" starts a regex, but after a
  // name it divides. In Python, a line break inside parentheses or after a backslash gives no
  // <ENTER>, a comment at column 0 does not close the block, and leaving two levels at once gives
  // one <ENTER> followed by two <UNIND>. Input that ends inside a block gets no closing <UNIND>.
  const Case kCases[] = {
      {Lang::kJava, "int x = 42;", {"int", "x", "=", "<int>42", ";"}},
      {Lang::kJava, "s = \"a\\\"b\";", {"s", "=", "<str>\"a\\\"b\"", ";"}},
      {Lang::kJava, "c = 'a'; d = '\\n';", {"c", "=", "<char>'a'", ";", "d", "=", "<char>'\\n'", ";"}},
      {Lang::kJava, "f(1.5f, .5, 1e10, 2L, 0x1F)",
       {"f", "(", "<float>1.5f", ",", "<float>.5", ",", "<float>1e10", ",", "<int>2L", ",", "<int>0x1F", ")"}},
      {Lang::kJava, "a // note\nb /* x\ny */ c", {"a", "<ENTER>", "b", "<ENTER>", "c"}},
      {Lang::kJava, "a >>>= b >> c", {"a", ">>>=", "b", ">>", "c"}},
      {Lang::kJava, "List<String> x = a::b;", {"List", "<", "String", ">", "x", "=", "a", "::", "b", ";"}},
      {Lang::kJava, "x.y(z)\n", {"x", ".", "y", "(", "z", ")", "<ENTER>"}},
      {Lang::kJava, "$a_1 = b$", {"$a_1", "=", "b$"}},
      {Lang::kJava, "s = \"\"\"\nhi\"\"\";", {"s", "=", "<str>\"\"\"\nhi\"\"\"", ";"}},
      {Lang::kJavaScript, "a===b!==c", {"a", "===", "b", "!==", "c"}},
      {Lang::kJavaScript, "x ?? y?.z", {"x", "??", "y", "?.", "z"}},
      {Lang::kJavaScript, "a ? .5 : 1", {"a", "?", "<float>.5", ":", "1"}},
      {Lang::kJavaScript, "x[0] + 999 + 1000 + 007 + 0x1F + 1e3 + 1n + 2.0",
       {"x", "[", "0", "]", "+", "999", "+", "<int>1000", "+", "<int>007", "+", "<int>0x1F", "+", "<float>1e3", "+",
        "<int>1n", "+", "<float>2.0"}},
      {Lang::kJavaScript, "s = 'a'", {"s", "=", "'a'"}},
      {Lang::kJavaScript, "require(\"../lib/x.js\") == '' + '@types/node:fs#1-$'",
       {"require", "(", "\"../lib/x.js\"", ")", "==", "''", "+", "'@types/node:fs#1-$'"}},
      {Lang::kJavaScript, "f('a b', 'a\\'b', '1234567890123456789012345', 'a,b', \"x'\")",
       {"f", "(", "<str>'a b'", ",", "<str>'a\\'b'", ",", "<str>'1234567890123456789012345'", ",", "<str>'a,b'", ",",
        "<str>\"x'\"", ")"}},
      {Lang::kJavaScript, "s = 'abc\nt = `ab`", {"s", "=", "<str>'abc", "<ENTER>", "t", "=", "<str>`ab`"}},
      {Lang::kTypeScript, "s = 'a'", {"s", "=", "<str>'a'"}},
      {Lang::kJavaScript, "t = `a\n${b}`", {"t", "=", "<str>`a\n${b}`"}},
      {Lang::kJavaScript, "x = /ab+c/g;", {"x", "=", "<str>/ab+c/g", ";"}},
      {Lang::kJavaScript, "a / b / c", {"a", "/", "b", "/", "c"}},
      {Lang::kJavaScript, "f = (x) => x ** 2", {"f", "=", "(", "x", ")", "=>", "x", "**", "2"}},
      {Lang::kTypeScript, "let x: number = 1;", {"let", "x", ":", "number", "=", "<int>1", ";"}},
      {Lang::kPython, "def f():\n    return 1\nx = 2\n",
       {"def", "f", "(", ")", ":", "<ENTER>", "<IND>", "return", "<int>1", "<ENTER>", "<UNIND>", "x", "=", "<int>2",
        "<ENTER>"}},
      {Lang::kPython, "x = (1,\n     2)\n", {"x", "=", "(", "<int>1", ",", "<int>2", ")", "<ENTER>"}},
      {Lang::kPython, "x = 1 + \\\n  2\n", {"x", "=", "<int>1", "+", "<int>2", "<ENTER>"}},
      {Lang::kPython, "s = f\"a{b}\" + 'c' + rb'\\d'", {"s", "=", "<str>f\"a{b}\"", "+", "<str>'c'", "+", "<str>rb'\\d'"}},
      {Lang::kPython, "'''doc\nstring'''\nx", {"<str>'''doc\nstring'''", "<ENTER>", "x"}},
      {Lang::kPython, "if a:\n    ", {"if", "a", ":", "<ENTER>", "<IND>"}},
      {Lang::kPython, "if a:\n    b\n# note\n    c\n", {"if", "a", ":", "<ENTER>", "<IND>", "b", "<ENTER>", "<ENTER>", "c", "<ENTER>"}},
      {Lang::kPython, "if a:\n  if b:\n    c\nd", {"if", "a", ":", "<ENTER>", "<IND>", "if", "b", ":", "<ENTER>", "<IND>", "c",
                                              "<ENTER>", "<UNIND>", "<UNIND>", "d"}},
      {Lang::kPython, "a //= b ** c := d", {"a", "//=", "b", "**", "c", ":=", "d"}},
      {Lang::kPython, "x = 1.5j + 2", {"x", "=", "<float>1.5j", "+", "<int>2"}},
      {Lang::kCpp, "std::cout << \"hi\";", {"std", "::", "cout", "<<", "<str>\"hi\"", ";"}},
      {Lang::kCpp, "#include <vector>", {"#", "include", "<", "vector", ">"}},
      {Lang::kCpp, "auto s = R\"x(a)\"b)x\";", {"auto", "s", "=", "<str>R\"x(a)\"b)x\"", ";"}},
      {Lang::kCpp, "p->q; a <=> b; u8\"x\"; 1'000", {"p", "->", "q", ";", "a", "<=>", "b", ";", "<str>u8\"x\"", ";", "<int>1'000"}},
      {Lang::kJava, "na\xc3\xafve = 1", {"na\xc3\xafve", "=", "<int>1"}},
  };
  for (const Case& c : kCases) {
    // Adds the source text to a failure message, since all rows share one expectation. EXPECT_EQ
    // does not stop the test, so later rows still run.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Lex(c.code, c.lang), c.want);
  }
}

TEST_F(LexerTest, OddInputsNeverFail) {
  // The code is a std::string because the NUL case needs an explicit length of 3; a plain C string
  // would end after "a". The separate name labels inputs that are empty or unprintable.
  struct Case { const char* name; std::string code; Tokens want; };
  // An unclosed string stops at the line break, which still gives its own <ENTER>, while an
  // unclosed block comment swallows the rest without a token. The two invalid UTF-8 bytes stay
  // together in one token.
  const Case kCases[] = {
      {"unclosed string", "x = \"abc", {"x", "=", "<str>\"abc"}},
      {"unclosed string ends with its line", "x = \"abc\ny", {"x", "=", "<str>\"abc", "<ENTER>", "y"}},
      {"unclosed block comment", "a /* b", {"a"}},
      {"lone backslash", "\\", {"\\"}},
      {"NUL byte", std::string("a\0b", 3), {"a", std::string("\0", 1), "b"}},
      {"invalid UTF-8", "\xff\xfe", {"\xff\xfe"}},
      {"empty", "", {}},
      {"trailing escape", "'\\", {"<char>'\\"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lex(c.code, Lang::kJava), c.want);
  }
  // The expected tokens above are checked for Java only. Here the results are discarded, so these
  // runs check just that each call returns without crashing or throwing.
  for (Lang lang : {Lang::kJavaScript, Lang::kPython, Lang::kCpp, Lang::kTypeScript}) {
    for (const Case& c : kCases) Lex(c.code, lang);
  }
}

// The text before the cursor begins its file: in JavaScript "<START>" comes
// first, also when nothing is typed yet; the other languages lex as Lex.
TEST_F(LexerTest, CodeBeforeTheCursorStartsTheFile) {
  struct Case { Lang lang; const char* code; Tokens want; };
  // In the "// note" row the comment vanishes but its line break remains, so <START> is followed
  // directly by <ENTER>. TypeScript gets no <START>, even though it is close to JavaScript.
  const Case kCases[] = {
      {Lang::kJavaScript, "", {"<START>"}},
      {Lang::kJavaScript, "// note\nconst x", {"<START>", "<ENTER>", "const", "x"}},
      {Lang::kTypeScript, "let y", {"let", "y"}},
      {Lang::kJava, "", {}},
      {Lang::kJava, "int x", {"int", "x"}},
      {Lang::kPython, "x = 1", {"x", "=", "<int>1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Tokens out;
    // Bypasses the fixture's helper, which calls tk::Lex and would not exercise the <START> rule.
    tk::LexCode(c.code, c.lang, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(LexerTest, ExtensionNamesTheLanguage) {
  struct Case { const char* ext; Lang want; };
  // Extensions are given without the leading dot, and an empty one maps to Java.
  const Case kCases[] = {{"java", Lang::kJava}, {"js", Lang::kJavaScript}, {"ts", Lang::kTypeScript},
                         {"py", Lang::kPython}, {"cpp", Lang::kCpp},        {"", Lang::kJava}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(tk::LangFromExt(c.ext), c.want);
  }
}

}  // namespace
