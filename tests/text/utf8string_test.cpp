/*
 * Checks a string class that keeps its bytes in raw and, in offsets, the byte position where each
 * character starts. Building, appending, erasing and reversing must change both together, so the
 * tests compare the two after each operation. Much of the input is cut or invalid UTF-8, where the
 * table cannot simply be recomputed from the bytes. The later tests cover the largest offset an
 * entry can hold and the byte length of a code point.
 */
#include "text/Utf8String.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Table = std::vector<Utf8String::Offset>;

// a, é, €, 😀
const std::string kSample = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

class Utf8StringTest : public ::testing::Test {
 protected:
  // Every table entry below the byte length and rising strictly.
  static void ExpectValid(const Utf8String& s) {
    for (size_t i = 0; i < s.offsets.size(); ++i) {
      EXPECT_LT(s.offsets[i], s.raw.size());
      if (i > 0) {
        EXPECT_LT(s.offsets[i - 1], s.offsets[i]);
      }
    }
    // A text with bytes has at least one character, and the first starts at byte 0, so no leading
    // bytes are left outside the table.
    if (!s.raw.empty()) {
      ASSERT_FALSE(s.offsets.empty());
      EXPECT_EQ(s.offsets[0], 0u);
    }
  }

  // Works on a fresh copy, so the sample stays intact for the next case. Index and count are in
  // characters, not bytes.
  static Utf8String Erased(const std::string& bytes, size_t index, size_t count) {
    Utf8String s(bytes);
    s.erase(index, count);
    return s;
  }

  static Utf8String Reversed(const std::string& bytes) {
    Utf8String s(bytes);
    s.reverse();
    return s;
  }
};

TEST_F(Utf8StringTest, BuildsTableByLeadByte) {
  struct Case {
    std::string bytes;
    Table want;
  };
  // The lead byte alone decides how far a character reaches. The sample's lengths 1, 2, 3 and 4
  // give the starts 0, 1, 3 and 6, while a stray continuation byte or FF counts as one character.
  // Literals such as "\xC3" "ab" are split because the hex escape would otherwise take in the
  // letters after it.
  const Case kCases[] = {
      {kSample, {0, 1, 3, 6}},
      {"", {}},
      {"\x80", {0}},
      {"\xFF", {0}},
      {"\x80\x80", {0, 1}},
      {std::string("a\0b", 3), {0, 1, 2}},
      {"\xF8\xF9", {0, 1}},
      // Truncated last characters keep the bytes that remain.
      {"a\xC3", {0, 1}},
      {"a\xE2\x82", {0, 1}},
      {"\xF0\x9F\x98", {0}},
      // Continuation bytes are never examined.
      {"\xC3" "ab", {0, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Utf8String s(c.bytes);
    EXPECT_EQ(s.offsets, c.want);
    EXPECT_EQ(s.length(), c.want.size());
    EXPECT_EQ(s.getRaw(), c.bytes);
    ExpectValid(s);
  }
  Utf8String empty;
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(Utf8String(kSample.c_str()).offsets, (Table{0, 1, 3, 6}));
}

TEST_F(Utf8StringTest, AppendsStringsAndBytes) {
  Utf8String s("a\xC3\xA9");
  // The appended starts 0 and 1 move up by the three bytes already there and become 3 and 4.
  s.append(Utf8String("bc"));
  EXPECT_EQ(s.offsets, (Table{0, 1, 3, 4}));
  EXPECT_EQ(s.raw, "a\xC3\xA9" "bc");

  // A character cut short at the end is not joined with the new bytes.
  Utf8String cut("a\xC3");
  // Built in one piece, these four bytes would give the table 0, 1, 3, because A9 would complete
  // the character begun by C3.
  cut.append(std::string("\xA9x"));
  EXPECT_EQ(cut.offsets, (Table{0, 1, 2, 3}));
  ExpectValid(cut);

  Utf8String raw("x");
  raw.append(std::string());
  EXPECT_EQ(raw.offsets, (Table{0}));
  raw.append("\xE2\x82\xAC!");
  EXPECT_EQ(raw.offsets, (Table{0, 1, 4}));

  Utf8String onto;
  onto.append(Utf8String(kSample));
  EXPECT_EQ(onto.offsets, (Table{0, 1, 3, 6}));
}

TEST_F(Utf8StringTest, Erases) {
  const size_t kHuge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    size_t index, count;
    std::string want;
    Table table;
  };
  // Starts behind the erased part move down by the bytes removed. Erasing characters 1 and 2 drops
  // bytes 1 to 5, so the last character moves from 6 to 1. With the huge count, index plus count
  // wraps around to 0, so the end has to be limited without relying on that sum.
  const Case kCases[] = {
      {"middle", 1, 2, "a\xF0\x9F\x98\x80", {0, 1}},
      {"at end", 4, 1, kSample, {0, 1, 3, 6}},
      {"far beyond", 9, 1, kSample, {0, 1, 3, 6}},
      {"past end", 2, 100, "a\xC3\xA9", {0, 1}},
      {"nothing", 0, 0, kSample, {0, 1, 3, 6}},
      {"huge count", 1, kHuge, "a", {0}},
      {"huge count at 0", 0, kHuge, "", {}},
      {"huge index", kHuge, kHuge, kSample, {0, 1, 3, 6}},
      {"last", 3, 1, "a\xC3\xA9\xE2\x82\xAC", {0, 1, 3}},
      {"first", 0, 1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0, 2, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Utf8String s = Erased(kSample, c.index, c.count);
    EXPECT_EQ(s.raw, c.want);
    EXPECT_EQ(s.offsets, c.table);
    ExpectValid(s);
  }
}

// Characters change places but the bytes inside each keep their order. The sample's lengths become
// 4, 3, 2, 1, hence the starts 0, 4, 7 and 9.
TEST_F(Utf8StringTest, Reverses) {
  struct Case {
    std::string bytes;
    std::string want;
    Table table;
  };
  const Case kCases[] = {
      {kSample, "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9" "a", {0, 4, 7, 9}},
      {std::string("a\0b", 3), std::string("b\0a", 3), {0, 1, 2}},
      {"", "", {}},
      // Truncated or invalid text keeps its character count: the reversed
      // bytes would read differently if scanned again.
      {"a\xC3", "\xC3" "a", {0, 1}},
      {"ab\xE2\x82", "\xE2\x82" "ba", {0, 2, 3}},
      {"\x80\xC3\xA9", "\xC3\xA9\x80", {0, 2}},
      {"\xC3" "ab", "b\xC3" "a", {0, 1}},
      // Characters of every length side by side: first a lead byte that
      // takes the next two bytes whatever they are, last a cut one.
      {"\xE2\x82" "a\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC" "b\xF0\x9F",
       "\xF0\x9F" "b\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80\xE2\x82" "a",
       {0, 2, 3, 6, 8, 12}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Utf8String s = Reversed(c.bytes);
    EXPECT_EQ(s.raw, c.want);
    // The table must be carried over rather than rebuilt: "a\xC3" reversed is C3 followed by a,
    // which a new scan would take as one character instead of two.
    EXPECT_EQ(s.offsets, c.table);
    EXPECT_EQ(s.length(), Utf8String(c.bytes).length());
    // Reversing twice must restore both bytes and table, even for broken text.
    s.reverse();
    EXPECT_EQ(s.raw, c.bytes);
    EXPECT_EQ(s.offsets, Utf8String(c.bytes).offsets);
  }
}

TEST_F(Utf8StringTest, ComparesBytesOnly) {
  Utf8String built("ab");
  Utf8String grown("a");
  // Equality must not depend on whether the text was built at once or grown by appending.
  grown.append(std::string("b"));
  EXPECT_TRUE(built == grown);
  EXPECT_TRUE(built.equals(grown));
  EXPECT_FALSE(built == Utf8String("ac"));
  EXPECT_FALSE(built == Utf8String("abc"));
  Utf8String cleared(kSample);
  cleared.clear();
  EXPECT_TRUE(cleared == Utf8String());
  EXPECT_EQ(cleared.length(), 0u);
}

TEST_F(Utf8StringTest, MarkPosGrowsTable) {
  Utf8String s;
  // Writing entry 2 of an empty table creates entries 0 and 1 as well, filled with 0. The next
  // call overwrites entry 0 and leaves the size alone.
  s.markPos(2, 5);
  EXPECT_EQ(s.offsets, (Table{0, 0, 5}));
  s.markPos(0, 1);
  EXPECT_EQ(s.offsets, (Table{1, 0, 5}));
  // A damaged table never makes the other operations read outside the bytes.
  s.raw = "xy";
  // The table is now 1, 0, 5: its starts do not rise, and 5 lies beyond the two bytes. Just the
  // size is checked afterwards, since such a table has no meaningful result.
  s.reverse();
  s.erase(0, 1);
  EXPECT_LE(s.raw.size(), 2u);
}

TEST_F(Utf8StringTest, RefusesTextsTheTableCannotHold) {
  const size_t kMax = Utf8String::kMaxBytes;
  const size_t kHuge = std::numeric_limits<size_t>::max();
  struct Case {
    size_t bytes, more;
    bool fits;
  };
  // A total of exactly kMaxBytes still fits and one more does not. Added plainly, 1 and the
  // largest size_t would wrap to 0 and appear to fit. Passing sizes alone tests the limit without
  // allocating texts of that length.
  const Case kCases[] = {
      {0, 0, true},        {kMax, 0, true},     {kMax - 4, 4, true}, {0, kMax, true},
      {kMax, 1, false},    {0, kMax + 1, false}, {kMax + 1, 0, false},
      // Sums that wrap around size_t.
      {1, kHuge, false},   {kHuge, 1, false},    {kHuge, kHuge, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " + " + std::to_string(c.more));
    if (c.fits) {
      EXPECT_NO_THROW(Utf8String::requireFits(c.bytes, c.more));
    } else {
      EXPECT_THROW(Utf8String::requireFits(c.bytes, c.more), std::length_error);
    }
  }
}

TEST_F(Utf8StringTest, MarkPosKeepsOrRefusesLargeOffsets) {
  const size_t kMax = Utf8String::kMaxBytes;
  Utf8String s;
  s.markPos(1, kMax);
  EXPECT_EQ(s.offsets, (Table{0, static_cast<Utf8String::Offset>(kMax)}));
  // Beyond what an entry holds: refused, never cut to its low bits.
  const size_t kTooLarge[] = {kMax + 1, kMax + 1 + 7, std::numeric_limits<size_t>::max()};
  for (size_t offset : kTooLarge) {
    SCOPED_TRACE(offset);
    EXPECT_THROW(s.markPos(0, offset), std::length_error);
    // Entry 5 does not exist yet, so the comparison below also shows that a refused offset does
    // not grow the table.
    EXPECT_THROW(s.markPos(5, offset), std::length_error);
    EXPECT_EQ(s.offsets, (Table{0, static_cast<Utf8String::Offset>(kMax)}));
  }
}

TEST_F(Utf8StringTest, Utf8Size) {
  struct Case {
    unsigned cp;
    int want;
  };
  // Each pair of neighbours is the last code point of one length and the first of the next. Two
  // bytes carry 5 + 6 = 11 bits, so 0x7FF still fits and 0x800 needs a third byte.
  const Case kCases[] = {{0x00, 1},   {0x7F, 1},    {0x80, 2},     {0x7FF, 2},
                         {0x800, 3},  {0xFFFF, 3},  {0x10000, 4},  {0x10FFFF, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(utf8Size(c.cp), c.want);
  }
}

}  // namespace
