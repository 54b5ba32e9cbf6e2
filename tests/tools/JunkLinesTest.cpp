// The junk-line checker of the end-to-end benchmark: each kind on the lines
// seen from the engine, and lines people write that must not count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo_model/JunkLines.h"

namespace {

using demomodel::JunkFinding;
using Words = std::vector<std::string>;

// The kinds found, as their names joined by "+", "" for none.
std::string kindsOf(const std::vector<JunkFinding>& findings) {
  std::string out;
  for (const JunkFinding& f : findings) out += (out.empty() ? "" : "+") + std::string(demomodel::kJunkKindNames[f.kind]);
  return out;
}

struct KindsCase {
  Words before;
  Words offered;
  const char* want;  // kindsOf's text
};

void expectKinds(const std::vector<KindsCase>& cases, const demomodel::JunkRules& rules) {
  for (const KindsCase& c : cases) {
    std::string line;
    for (const std::string& w : c.offered) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(kindsOf(demomodel::junkOf(c.before, c.offered, {}, rules)), c.want);
  }
}

TEST(JunkLinesTest, FindsEachKindOnLinesTheEngineOffered) {
  expectKinds({
      // int size() { ‸ }
      {{"int", "size", "(", ")", "{"}, {"return", "(", "size", "==", "return", "(", "size", ")", ")"},
       "repeated block+keyword in expression"},
      {{"<ENTER>", "<IND>"}, {"for", "(", "int", "i", "=", "for", "(", "int", "i", ")", ")"},
       "repeated block+keyword in expression"},
      {{"<ENTER>"}, {"public", "public"}, "repeated block"},
      {{"public"}, {"public", "void"}, "repeated block"},  // the copy reaches into the offer
      {{"<ENTER>"}, {"return", "return", "(", "holder", ")", "instanceof"},
       "repeated block+keyword in expression+trailing operator"},
      {{"x", "="}, {"new", "new", "Foo", "(", ")"}, "repeated block"},
      {{"<ENTER>"}, {"if", "(", "!", "if", "(", ")", ")"}, "repeated block+keyword in expression"},
      {{"<ENTER>"}, {"strictfp", "=", "return", ";"}, "keyword in expression"},
      {{"x", "="}, {"return", "y", ";"}, "keyword in expression"},  // the keyword right after the cursor
      {{"s", "="}, {"getText", "(", ")", "+", "getText", "(", ")", ";"}, "repeated block"},
      {{"class"}, {"BytecodetecodeGenerator"}, "doubled piece"},
      {{"<ENTER>"}, {"withwith"}, "doubled piece"},
      {{"if", "("}, {"nono", ")"}, "doubled piece"},
      {{"<ENTER>"}, {"reroundInitialInitial", "(", ")", ";"}, "doubled piece"},
      {{"<ENTER>"}, {"x", "="}, "trailing operator"},
      {{"if", "("}, {"a", "&&", ")"}, "trailing operator"},  // an owed bracket aside
      {{"<ENTER>"}, {"foo", "(", "a", ","}, "trailing operator"},
      {{"<ENTER>"}, {"x", "instanceof"}, "trailing operator"},
      {{"this", ".", "max", "="}, {"max", "=", "max", ";"}, "repeated block"},
  }, demomodel::javaJunkRules());
}

TEST(JunkLinesTest, LinesPeopleWriteAreNoJunk) {
  struct Case {
    Words before;
    Words offered;
  };
  const Case kCases[] = {
      {{"<ENTER>"}, {"return", "size", ";"}},
      {{"}"}, {"else", "if", "(", "x", ")", "{"}},
      {{"if", "(", "x", ")"}, {"return", "y", ";"}},
      {{"<ENTER>"}, {"public", "static", "final", "int", "X", "=", "<int>1", ";"}},
      {{"Class", "c", "="}, {"Foo", ".", "class", ";"}},
      {{"void", "f", "("}, {"final", "int", "a", ",", "final", "int", "b", ")"}},
      {{"case", "A"}, {"->", "throw", "new", "E", "(", ")", ";"}},
      {{"<ENTER>"}, {"m", "[", "i", "]", "[", "j", "]", "=", "m", "[", "j", "]", "[", "i", "]", ";"}},
      {{"<ENTER>"}, {"p", "=", "p", ".", "getParent", "(", ")", ".", "getParent", "(", ")", ";"}},
      {{"<ENTER>"}, {"x", "=", "f", "(", ")", ".", "f", "(", ")"}},
      {{"void", "f", "(", "byte", "[", "]", "a", ","}, {"byte", "[", "]", ")"}},  // a list repeats its shape
      {{"<ENTER>"}, {"x", "=", "x", "*", "x", ";"}},  // a block of one word around an operator
      {{"<ENTER>"}, {"i", "++", ")", ")"}},
      {{"<ENTER>"}, {"Map", "<", "String", ",", "List", "<", "X", ">>"}},  // ends on a generic close
      {{"<ENTER>"}, {"case", "A", ":"}},
      {{"<ENTER>"}, {"new", "ArrayList", "<", ">", "(", ")"}},
      {{"<ENTER>"}, {"sb", ".", "append", "(", "x", ")", ".", "append", "(", ")"}},
      {{"<ENTER>"}, {"yyyy", "=", "<int>1", ";"}},  // one letter over and over is no doubling
      {{"<ENTER>"}, {"foo", "(", ")", ")", ";"}},
      {{}, {}},
      {{"public", "<ENTER>"}, {"public", "void"}},  // the copy is on the line before
      // A line going on as it began, the copy starting before the cursor.
      {{"if", "(", "!", "p", ".", "equals", "(", "<str>\"a\"", ")", "&&", "!", "p", "."}, {"equals", "(", ")"}},
      {{"@", "Target", "(", "{", "E", ".", "A", ",", "E", "."}, {"A", "}", ")"}},
      {{"<ENTER>"}, {"return", "new"}},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& w : c.offered) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(kindsOf(demomodel::junkOf(c.before, c.offered, {}, demomodel::javaJunkRules())), "");
  }
}

TEST(JunkLinesTest, AWordTheFileUsesIsNoDoubledPiece) {
  const auto rules = demomodel::javaJunkRules();
  const auto known = demomodel::identifiersOf("int remember = 0; // banana\nx.remember();");
  EXPECT_EQ(known.count("remember"), 1u);
  EXPECT_EQ(known.count("banana"), 1u);
  EXPECT_EQ(kindsOf(demomodel::junkOf({"<ENTER>"}, {"remember", "(", ")"}, known, rules)), "");
  EXPECT_EQ(kindsOf(demomodel::junkOf({"<ENTER>"}, {"remember", "(", ")"}, {}, rules)), "doubled piece");
}

TEST(JunkLinesTest, FindingsSayWhat) {
  const auto found = demomodel::junkOf({"int", "size", "(", ")", "{"},
                                       {"return", "(", "size", "==", "return", "(", "size", ")", ")"}, {},
                                       demomodel::javaJunkRules());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].why, "block \"return ( size\" again after \"==\"");
  EXPECT_EQ(found[1].why, "\"return\" after \"==\"");
  const auto partial = demomodel::junkOf({"<ENTER>"}, {"x", "(", "a", "+", "b", ")", "x", "(", "a", "+", ")"}, {},
                                         demomodel::javaJunkRules());
  ASSERT_FALSE(partial.empty());
  EXPECT_EQ(partial[0].why, "block \"x ( a + b )\" again in part (\"x ( a +\")");
  const auto doubled = demomodel::junkOf({}, {"BytecodetecodeGenerator"}, {}, demomodel::javaJunkRules());
  ASSERT_EQ(doubled.size(), 1u);
  EXPECT_EQ(doubled[0].why, "\"tecode\" twice in \"BytecodetecodeGenerator\"");
}

TEST(JunkLinesTest, TallyCountsJunkApartFromTrailingOperators) {
  demomodel::JunkTally t;
  t.count(false, {});
  t.count(true, {});
  t.count(true, {{demomodel::kTrailingOperator, ""}});
  t.count(true, {{demomodel::kRepeatedBlock, ""}, {demomodel::kKeywordInExpression, ""}});
  demomodel::JunkTally all;
  all.add(t);
  all.add(t);
  EXPECT_EQ(all.n, 8);
  EXPECT_EQ(all.offeredOther, 6);
  EXPECT_EQ(all.junk, 2);
  EXPECT_EQ(all.kinds[demomodel::kRepeatedBlock], 2);
  EXPECT_EQ(all.kinds[demomodel::kKeywordInExpression], 2);
  EXPECT_EQ(all.kinds[demomodel::kDoubledPiece], 0);
  EXPECT_EQ(all.kinds[demomodel::kTrailingOperator], 2);
}

}  // namespace

// JavaScript's words: "function" and "class" stand in expressions, "const"
// and "let" open a for loop's head.
TEST(JunkLinesTest, JavaScriptLines) {
  expectKinds({
      {{"<ENTER>"}, {"return", "return", "x", ";"}, "repeated block+keyword in expression"},
      {{"x", "==="}, {"const", "y"}, "keyword in expression"},
      {{"<ENTER>"}, {"if", "(", "!", "if", "(", ")", ")"}, "repeated block+keyword in expression"},
      {{"<ENTER>"}, {"x", "??"}, "trailing operator"},
      {{"<ENTER>"}, {"f", "=", "(", "a", ")", "=>"}, "trailing operator"},
      {{"const", "x", "="}, {"function", "(", ")", "{"}, ""},
      {{"<ENTER>"}, {"for", "(", "const", "k", "of", "keys", ")", "{"}, ""},
      {{"<ENTER>"}, {"export", "default", "class", "A", "{"}, ""},
      {{"<ENTER>"}, {"foo", "(", "function", "(", ")", "{"}, ""},
      {{"<ENTER>"}, {"module", ".", "exports", "=", "class", "{"}, ""},
      {{"const", "x", "="}, {"await", "import", "(", "<str>'a'", ")", ";"}, ""},
      {{"<ENTER>"}, {"a", "=", "b", "??", "c", ";"}, ""},
      {{"<ENTER>"}, {"xs", ".", "map", "(", "x", "=>", "x", "*", "<int>2", ")", ";"}, ""},
      {{"<ENTER>"}, {"if", "(", "a", ">", "b", ")"}, ""},
      // Members named by keywords; other keywords after a "." are junk.
      {{"module", "."}, {"default", ";"}, ""},
      {{"<ENTER>"}, {"p", ".", "then", "(", "f", ")", ".", "catch", "(", "g", ")", ";"}, ""},
      {{"<ENTER>"}, {"a", "?.", "return", "(", ")"}, ""},
      {{"obj", "."}, {"var"}, "keyword in expression"},
  }, demomodel::javaScriptJunkRules());
}
