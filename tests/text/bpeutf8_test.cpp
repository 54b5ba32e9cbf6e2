/*
 * Checks UTF-8 decoding and encoding at the byte and code-point limits, mostly from tables of
 * literal byte strings with the expected result beside them. Single characters go through
 * chars_to_utf8, which reports both the code point and the bytes consumed. Whole strings go
 * through decode_utf8_old and encode_utf8_old, and the round trip ties the two directions together
 * by reading each encoded code point back through Char. The one piece of process-wide state
 * touched is the buffer of std::cerr, swapped while a decode runs so that its warning can be
 * compared as text.
 */
#include "text/bpeutf8.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace subtok;

class Utf8HelpersTest : public ::testing::Test {
 protected:
  // decode_utf8_old of bytes; *warning receives what went to standard error.
  static std::vector<uint32_t> DecodeOld(const std::string& bytes, std::string* warning) {
    std::ostringstream err;
    // rdbuf hands back the previous buffer, which must be restored before err is destroyed, or
    // std::cerr would write through a dangling pointer.
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    std::vector<uint32_t> out = decode_utf8_old(bytes.data(), bytes.data() + bytes.size());
    std::cerr.rdbuf(old);
    *warning = err.str();
    return out;
  }
  static std::pair<uint32_t, uint64_t> Char(const std::string& bytes) {
    // No case expects 99, so a call that leaves the count unset fails the comparison.
    uint64_t consumed = 99;
    uint32_t c = chars_to_utf8(bytes.data(), bytes.size(), &consumed);
    return {c, consumed};
  }
};

// Malformed input consumes one byte however long the bad sequence is: E2 82 without its third byte
// reports 1, not 2. A caller can therefore step one byte and try again.
TEST_F(Utf8HelpersTest, CharsToUtf8Table) {
  struct Case { const char* name; std::string bytes; uint32_t want; uint64_t consumed; };
  const Case kCases[] = {
      {"ascii", "a", 0x61, 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"trailing bytes ignored", "\xC3\xA9zz", 0xE9, 2},
      {"lone continuation", "\x80", INVALID_UNICODE, 1},
      {"bad lead byte", "\xFF", INVALID_UNICODE, 1},
      {"truncated two", "\xC3", INVALID_UNICODE, 1},
      {"truncated three", "\xE2\x82", INVALID_UNICODE, 1},
      {"truncated four", "\xF0\x9F\x98", INVALID_UNICODE, 1},
      {"bad continuation", "\xC3\x41", INVALID_UNICODE, 1},
      {"over-long two", "\xC0\x80", INVALID_UNICODE, 1},
      {"over-long three", "\xE0\x80\xAF", INVALID_UNICODE, 1},
      {"over-long four", "\xF0\x80\x80\xAF", INVALID_UNICODE, 1},
      {"surrogate", "\xED\xA0\x80", INVALID_UNICODE, 1},
      {"beyond unicode", "\xF4\x90\x80\x80", INVALID_UNICODE, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Char(c.bytes);
    EXPECT_EQ(got.first, c.want);
    EXPECT_EQ(got.second, c.consumed);
  }
}

TEST_F(Utf8HelpersTest, ByteClasses) {
  EXPECT_TRUE(check_byte('\x80'));
  EXPECT_TRUE(check_byte('\xBF'));
  EXPECT_FALSE(check_byte('\xC0'));
  EXPECT_FALSE(check_byte('a'));
  // The length comes from the lead byte's bit pattern alone. C0 gives 2 although C0 80 is rejected
  // as over-long by chars_to_utf8, so a non-zero length does not mean the character is valid.
  struct Case { char lead; int length; };
  const Case kCases[] = {{'a', 1}, {'\x7F', 1}, {'\x80', 0}, {'\xC0', 2}, {'\xDF', 2},
                         {'\xE0', 3}, {'\xEF', 3}, {'\xF0', 4}, {'\xF7', 4}, {'\xF8', 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.lead)));
    EXPECT_EQ(utf_length(c.lead), c.length);
  }
  EXPECT_TRUE(check_codepoint(0xD7FF));
  EXPECT_FALSE(check_codepoint(0xD800));
  EXPECT_FALSE(check_codepoint(0xDFFF));
  EXPECT_TRUE(check_codepoint(0xE000));
  EXPECT_TRUE(check_codepoint(0x10FFFF));
  EXPECT_FALSE(check_codepoint(0x110000));
}

TEST_F(Utf8HelpersTest, DecodeOldDropsInvalidBytesAndWarnsOnce) {
  struct Case { std::string bytes; std::vector<uint32_t> want; bool warns; };
  // The first literal is split because a hex escape swallows every hex digit after it, and b is
  // one.
  const Case kCases[] = {
      {"a\xFF" "b", {0x61, 0x62}, true},
      {"\xC3\xA9", {0xE9}, false},
      {"\xC0\x80", {}, true},
      {"\xFF\xFF\xFFx", {0x78}, true},
      {"", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    std::string warning;
    EXPECT_EQ(DecodeOld(c.bytes, &warning), c.want);
    // The exact text is compared, so three FF bytes in a row must still produce a single warning
    // line.
    EXPECT_EQ(warning, c.warns ? "WARNING Input contains invalid unicode characters.\n" : "");
  }
}

TEST_F(Utf8HelpersTest, EncodeOld) {
  EXPECT_EQ(encode_utf8_old({0x20AC}), "\xE2\x82\xAC");
  EXPECT_EQ(encode_utf8_old({0x61, 0xE9, 0x1F600}), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(encode_utf8_old({}), "");
  // Round trip over every boundary of the encoded length.
  for (uint32_t c : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(c);
    std::string bytes = encode_utf8_old({c});
    EXPECT_EQ(Char(bytes), std::make_pair(c, static_cast<uint64_t>(bytes.size())));
  }
}

// The neighbours 8, 14, 33, 9600 and 9602 pin the edges of the accepted values. The no-break
// space, 160, does not count as a space.
TEST_F(Utf8HelpersTest, Separators) {
  for (uint32_t c : {9u, 10u, 11u, 12u, 13u, 32u, 9601u}) EXPECT_TRUE(is_space(c)) << c;
  for (uint32_t c : {0u, 8u, 14u, 33u, 160u, 1000u, 1032u, 9600u, 9602u}) EXPECT_FALSE(is_space(c)) << c;
}

}  // namespace
