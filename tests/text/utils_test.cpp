/*
 * Pins the behaviour of small string helpers: prefix and suffix matching, scanning past numbers
 * and markers, splitting, and handling text in which <e> ends a piece and tags such as <int> or
 * <str> stand before a literal. Each test walks a table of inputs and expected results, with
 * SCOPED_TRACE naming the failing row. Many rows fix the edges that callers could trip over, such
 * as positions outside the text, empty arguments, one-sided case folding and missing end markers.
 */
#include "text/utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

class StringHelpersTest : public ::testing::Test {
 protected:
  // SkipNumber's result and what it appended, as "index appended".
  static std::string Skip(const std::string& text, int pos) {
    // The seed text shows that SkipNumber appends to out: if it overwrote the string, cutting
    // three characters would damage the tag.
    std::string out = "pre";
    int end = SkipNumber(pos, text, out);
    return std::to_string(end) + " " + out.substr(3);
  }
};

TEST_F(StringHelpersTest, StartsWithFolding) {
  struct Case {
    const char* s;
    const char* prefix;
    bool want;
  };
  // Folding is one-sided: a capital in the text matches a small letter in the prefix, but not the
  // reverse, so "ArrayList" starts with "arr" while "arraylist" does not start with "Arr". The @
  // and ` row guards against folding by a blind offset of 32, and bytes outside ASCII are compared
  // as they are.
  const Case kCases[] = {
      {"ArrayList", "arr", true},  {"arraylist", "Arr", false}, {"ABC", "abc", true},
      {"abc", "ABC", false},       {"ABC", "ABC", true},        {"ab", "abc", false},
      {"", "", true},              {"x", "", true},             {"", "a", false},
      {"[x", "[x", true},          {"@", "`", false},           {"Z", "z", true},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.prefix);
    EXPECT_EQ(startswith(c.s, c.prefix), c.want);
  }
}

TEST_F(StringHelpersTest, StartsWithAtPosition) {
  struct Case {
    const char* s;
    const char* prefix;
    size_t pos;
    bool fold;
    bool want;
  };
  // A position past the end is allowed: the empty prefix still matches there and any other fails.
  // With fold false the case must agree exactly.
  const Case kCases[] = {
      {"abc", "x", 3, true, false},   {"abc", "", 3, true, true},
      {"abc", "", 99, false, true},   {"abc", "c", 99, false, false},
      {"xxABC", "abc", 2, true, true}, {"xxABC", "abc", 2, false, false},
      {"xxabc", "abc", 2, false, true}, {"xxab", "abc", 2, true, false},
      {"/* a */", "*/", 5, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.prefix + " @" + std::to_string(c.pos));
    EXPECT_EQ(startswith(c.s, c.prefix, c.pos, c.fold), c.want);
  }
}

TEST_F(StringHelpersTest, StartsWithBpe) {
  struct Case {
    const char* s;
    const char* prefix;
    bool either;
    bool want;
  };
  // With either set, a text shorter than the prefix also matches when the prefix begins with it.
  // The roles then swap, and so does the folding: "Get" against "getName" fails because the
  // capital is now on the prefix side.
  const Case kCases[] = {
      {"get", "getName", false, false}, {"get", "getName", true, true},
      {"Get", "getName", false, false}, {"Get", "getName", true, false},
      {"getName", "get", false, true},  {"GetName", "get", false, true},
      {"get", "get", true, true},       {"", "x", true, true},
      {"abc", "abd", true, false}, {"ab", "abc", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.prefix + (c.either ? " either" : ""));
    EXPECT_EQ(startswithbpe(c.s, c.prefix, c.either), c.want);
  }
}

TEST_F(StringHelpersTest, EndsWith) {
  struct Case {
    const char* s;
    const char* suffix;
    bool want;
  };
  // A suffix longer than the text has to give false, not read before its start, and case is not
  // folded here.
  const Case kCases[] = {
      {"foo<e>", "<e>", true}, {"foo", "", true}, {"", "", true},
      {"o", "foo", false},     {"FOO", "oo", false}, {"foo", "foo", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.suffix);
    EXPECT_EQ(endswith(c.s, c.suffix), c.want);
  }
}

TEST_F(StringHelpersTest, SkipNumber) {
  struct Case {
    const char* text;
    int pos;
    const char* want;
  };
  // The result is the index of the last character taken, not one past it, so "12)" gives 1. Digits
  // and dots are taken, and a dot anywhere makes the tag <float>: "1.2.3" is consumed whole and
  // gives 4. Exponents, hex prefixes and suffixes stop the scan, so "1e5" ends at 0.
  const Case kCases[] = {
      {"12)", 0, "1 <int>"},     {"3.14f", 0, "3 <float>"}, {"1.2.3", 0, "4 <float>"},
      {"7", 0, "0 <int>"},       {"x=42;", 2, "3 <int>"},   {"1e5", 0, "0 <int>"},
      {"0x1F", 0, "0 <int>"},    {"5.", 0, "1 <float>"},    {"9-1", 0, "0 <int>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Skip(c.text, c.pos), c.want);
  }
}

TEST_F(StringHelpersTest, SkipNumberRejectsNonDigits) {
  struct Case {
    const char* text;
    int pos;
  };
  // A position before the start or at the end throws the same error as a non-digit. A leading dot
  // or minus is not part of a number.
  const Case kCases[] = {
      {"abc", 0}, {".5", 0}, {"\xD9\xA3", 0}, {"12", 2}, {"12", -1}, {"", 0}, {"-1", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.pos));
    std::string out = "keep";
    try {
      SkipNumber(c.pos, c.text, out);
      // Reached just when the call returns normally; ADD_FAILURE records that and lets the
      // remaining rows run.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "not a number");
    }
    // The throw must come before anything is appended, so the caller's output is unchanged.
    EXPECT_EQ(out, "keep");
  }
}

TEST_F(StringHelpersTest, SkipAfter) {
  struct Case {
    const char* text;
    int from;
    const char* pattern;
    int want;
  };
  const Case kCases[] = {
      {"/* a */ b", 2, "*/", 7},   {"/* a */ b", 2, "zz", 9}, {"/* a */ b", 9, "*/", 9},
      {"/* a */ b", 20, "*/", 20}, {"abc", 0, "", 0},         {"xENDy", 0, "end", 4},
      {"xendy", 0, "END", 5},      {"ab*/", -3, "*/", 4},     {"a*", 0, "*/", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " from " + std::to_string(c.from));
    EXPECT_EQ(skipAfter(c.text, c.from, c.pattern), c.want);
  }
}

TEST_F(StringHelpersTest, GetRemain) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The result runs from the first <e> to the end and includes that marker; without a complete
  // marker it is empty.
  const Case kCases[] = {
      {"ab<e>cd<e>", "<e>cd<e>"}, {"abc", ""}, {"", ""}, {"<e>", "<e>"}, {"a<e", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(get_remain(c.in), c.want);
  }
}

TEST_F(StringHelpersTest, ReplaceBpeSpe) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The text between a type tag and the next <e> is dropped, or everything to the end if no <e>
  // follows. A second tag inside that stretch goes with it, so "<str><int>x<e>y" becomes
  // "<str><e>y". Text outside a literal is copied, and tags are case-sensitive.
  const Case kCases[] = {
      {"<str>abc<e>", "<str><e>"},
      {"x<int>12", "x<int>"},
      {"<float>1<e>.<e><int>2<e>", "<float><e>.<e><int><e>"},
      {"<str><int>x<e>y", "<str><e>y"},
      {"plain<e>word", "plain<e>word"},
      {"", ""},
      {"<long>9L<e><short>3<e>", "<long><e><short><e>"},
      {"a<byte>1<e>b<byte>2<e>", "a<byte><e>b<byte><e>"},
      {"<STR>x<e>", "<STR>x<e>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replaceBpeSpe(c.in), c.want);
  }
}

TEST_F(StringHelpersTest, IsWord) {
  struct Case {
    const char* in;
    bool want;
  };
  // One leading <e> is skipped, then the next character must be an ASCII letter or underscore. In
  // "<e><e>a" that character is <, so it fails.
  const Case kCases[] = {
      {"<e>foo", true}, {"_x", true},     {"9a", false},      {"<e>", false},
      {"", false},      {"a<e>", true},   {"<e><e>a", false}, {"Zed", true},
      {"\xC3\xA9", false}, {"<e>_", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isWord(c.in), c.want);
  }
}

TEST_F(StringHelpersTest, SplitString) {
  struct Case {
    const char* text;
    const char* delim;
    std::vector<std::string> want;
  };
  // Empty pieces are kept, so two delimiters always give three parts. Matching goes left to right
  // without overlap: "a:::b" leaves the third colon in the second part. An empty delimiter returns
  // the text whole.
  const Case kCases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.delim);
    EXPECT_EQ(splitString(c.text, c.delim), c.want);
  }
}

}  // namespace
