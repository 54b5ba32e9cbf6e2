/*
 * Holds a quick JSON scan against the nlohmann library: the scan may decline valid JSON, but must
 * not read a text the library rejects. A table first fixes what is read and what is declined, then
 * decoded strings and unsigned values are compared, and last a seeded generator damages valid
 * texts to test the one-way rule. ReadsWhole and LibraryReads give the two verdicts.
 */
#include "bridge/JsonScan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Whether the scan reads `text` as one value and nothing after it.
bool ReadsWhole(const std::string& text) {
  // A leading value is not enough: "[1] 2" starts with a complete array and must still count as
  // not read.
  JsonScan scan(text);
  return scan.Value() && scan.AtEnd();
}

// The false argument turns exceptions off, so a syntax error comes back as a discarded value
// instead of a throw.
bool LibraryReads(const std::string& text) { return !json::parse(text, nullptr, false).is_discarded(); }

TEST(JsonScanTest, PlainFormsAreReadAndOthersLeftToTheLibrary) {
  struct Case { std::string text; bool read; };
  const Case kCases[] = {
      {R"({"data":[["int","x",";"],[]],"id":12})", true},
      {" \t\r\n[ 1 , -25 , 0 , -0 , 999999999999999999 , true , false , null , \"\" , {} , [] ] ", true},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true},
      {"\"\x7f\"", true},
      // Not JSON: the scan must not read these either.
      {"", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"[01]", false}, {"[1.]", false},
      {"[.5]", false}, {"[-]", false}, {"[1e]", false}, {"{\"a\" 1}", false}, {"{a:1}", false},
      {"[\"a\nb\"]", false}, {"\"abc", false}, {"[tru]", false}, {"[nul]", false}, {"[1] 2", false},
      {"[\"\\x\"]", false}, {"\"\\", false}, {"{\"a\":}", false}, {"[", false}, {"]", false},
      // JSON of a form the scan leaves to the library.
      {R"(["\u00e7"])", false}, {"[\"\xc3\xa7\"]", false}, {"[\"\\ud83d\\ude00\"]", false},
      {"[1.5]", false}, {"[1e9]", false}, {"[1E-9]", false}, {"[1" + std::string(18, '0') + "]", false},
      {"[1" + std::string(400, '0') + "]", false}, {"[1e999]", false},  // the library: number overflow
      {std::string(70, '[') + std::string(70, ']'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadsWhole(c.text), c.read);
    // Rows that are not read ask nothing of the library, because they mix broken texts with valid
    // JSON that the scan declines.
    if (c.read) {
      EXPECT_TRUE(LibraryReads(c.text));
    }
  }
}

TEST(JsonScanTest, StringsAndNumbersReadAsTheLibraryReadsThem) {
  const char* kStrings[] = {R"("")", R"("plain text")", R"("a\"b\\c\/d\b\f\n\r\t")", "\"<ENTER>\"", "\"\x7f~ \""};
  for (const char* text : kStrings) {
    SCOPED_TRACE(text);
    JsonScan scan(text);
    // String must replace what the target held: the row with an empty JSON string has to end as
    // "", not as "left over".
    std::string out = "left over";
    ASSERT_TRUE(scan.String(&out));
    EXPECT_EQ(out, json::parse(text).get<std::string>());
  }
  struct Number { const char* text; bool read; uint64_t value; };
  // The limit is by digits, not by value: 18446744073709551615 still fits in uint64_t but has 20
  // digits, while the 19 digits of 9999999999999999999 are read.
  const Number kNumbers[] = {{"0", true, 0},          {"4294967295", true, 4294967295u},
                             {"9999999999999999999", true, 9999999999999999999u},
                             {"18446744073709551615", false, 0},  // 20 digits: left to the library
                             {"-1", false, 0}, {"1.0", false, 0}, {"1e2", false, 0}, {"01", false, 0},
                             {"\"1\"", false, 0}};
  for (const Number& n : kNumbers) {
    SCOPED_TRACE(n.text);
    JsonScan scan(n.text);
    uint64_t v = 7;
    // Either step may refuse. "1.0" passes its row whether Unsigned declines it or stops after the
    // 1 and AtEnd sees the rest.
    const bool read = scan.Unsigned(&v) && scan.AtEnd();
    EXPECT_EQ(read, n.read);
    if (read) {
      EXPECT_EQ(v, n.value);
    }
  }
}

// Texts near JSON, made by changing bytes of valid ones: whatever the scan
// reads, the library reads too.
TEST(JsonScanTest, NothingTheLibraryRejectsIsRead) {
  const std::string kSeeds[] = {
      R"({"data":[["public","class","A","{","<ENTER>"],["}"]],"id":3})",
      R"({"a":[1,-2.5e-3,true,false,null,{"b":"c\n\"d"}],"e":{}})",
      R"([0,[],"x",{"y":[[]]}])",
  };
  const std::string kBytes = "{}[],:\"\\ \t\n0123456789.-+eEtrufalsn/bu\x01\x7f\x80";
  // The fixed seed makes the same texts on every run, so a failure can be repeated.
  std::mt19937 gen(5);
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = kSeeds[gen() % 3];
    const int edits = 1 + static_cast<int>(gen() % 3);
    for (int k = 0; k < edits; ++k) {
      // The position may equal the size. An insert then appends, while erase and replace have no
      // byte there and leave the text as it is.
      const size_t at = gen() % (text.size() + 1);
      const char b = kBytes[gen() % kBytes.size()];
      switch (gen() % 3) {
        case 0: text.insert(at, 1, b); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = b; break;
      }
    }
    if (!ReadsWhole(text)) continue;
    ++read;
    ASSERT_TRUE(LibraryReads(text)) << text;
  }
  EXPECT_GT(read, 1000);  // the edits leave enough texts valid to mean something
}

}  // namespace
