/*
 * Checks how Vocab splits text, maps tokens to ids and back, and reads token counts. The fixture
 * gives each test a new temporary folder and sends log output to a string buffer, and teardown
 * puts the old stream back and removes the folder. Tests that need a file write it there and pass
 * its path to a Vocab constructor, then compare tokens, ids, freqs or logged text with literal
 * values.
 */
#include "text/Vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "text/pch.h"

namespace {

class VocabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/vocab_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldLog_ = mylogStream;
    SetLogStream(log_);
  }
  void TearDown() override {
    mylogStream = oldLog_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  // Writes `body` to a file in the test folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // Vocab opens it.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  static std::vector<std::string> Tokens(const Vocab& v) { return {v.begin(), v.end()}; }

  std::string dir_;
  std::ostringstream log_;
  std::ostream* oldLog_ = nullptr;
};

TEST_F(VocabTest, SplitsText) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> want;
  };
  // Each delimiter ends a token, so two spaces in a row or a trailing space yield an empty token,
  // and empty text yields one empty token.
  const Case kCases[] = {
      {"a b  c ", " ", {"a", "b", "", "c", ""}},
      {"x y x", " ", {"x", "y", "x"}},
      {"", " ", {""}},
      {"a\nb c", " \n", {"a", "b", "c"}},
      {" a", " ", {"", "a"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Vocab v(c.text, c.delims);
    EXPECT_EQ(Tokens(v), c.want);
    EXPECT_EQ(v.size(), c.want.size());
    EXPECT_TRUE(v.freqs.empty());
  }
}

TEST_F(VocabTest, FirstOccurrenceOwnsTheId) {
  // Ids here are a=0, b=1, empty=2, c=3, empty=4; both empty tokens keep their slot, but lookup by
  // text gives 2.
  Vocab v("a b  c ", " ");
  EXPECT_EQ(v.GetId("c"), 3u);
  EXPECT_EQ(v.GetId(""), 2u);
  EXPECT_EQ(v.GetToken(4), "");
  EXPECT_EQ(v[1u], "b");
  EXPECT_EQ(v["a"], 0u);

  Vocab x("x y x", " ");
  EXPECT_EQ(x.size(), 3u);
  EXPECT_EQ(x.GetId("x"), 0u);
  EXPECT_EQ(x.GetToken(2), "x");
}

TEST_F(VocabTest, LookupsWithDefaultAndOutOfRange) {
  Vocab v("a b <UNK>", " ");
  EXPECT_EQ(v.GetId("zz", 7), 7u);
  EXPECT_EQ(v.GetId("b", 7), 1u);
  EXPECT_TRUE(v.Contains("a"));
  EXPECT_FALSE(v.Contains("zz"));
  // Unchecked lookups stay harmless outside their contract.
  EXPECT_EQ(v.GetToken(-1), "");
  EXPECT_EQ(v.GetToken(3), "");
  EXPECT_EQ(v[99u], "");
  EXPECT_EQ(v.GetId("zz"), v.GetUNKId());
}

TEST_F(VocabTest, UnknownIdIsPerVocabulary) {
  auto first = std::make_shared<Vocab>("<UNK> a b", " ");
  auto second = std::make_shared<Vocab>("a b c d e <UNK>", " ");
  // Asking second, first, then second again would expose an unknown id shared between instances.
  EXPECT_EQ(second->GetUNKId(), 5u);
  EXPECT_EQ(first->GetUNKId(), 0u);
  EXPECT_EQ(second->GetUNKId(), 5u);
  Vocab none("a b", " ");
  EXPECT_EQ(none.GetUNKId(), 0u);
}

TEST_F(VocabTest, ReadsFrequencies) {
  // Only a known token followed by a tab and digits counts: zz is not in the vocabulary, "b 3" has
  // no tab, and 42abc reads as 42.
  std::string path = WriteFile("bpe_freq.txt",
                               "a\t12\n"
                               "zz\t5\n"
                               "b 3\n"
                               "c\tx\n"
                               "c\t 42abc\n");
  Vocab v("a b c", " ", path);
  EXPECT_EQ(v.freqs, (std::vector<uint64_t>{12, 0, 42}));
  EXPECT_EQ(log_.str(), "");
}

TEST_F(VocabTest, BadCountsDoNotWrap) {
  struct Case {
    const char* line;
    uint64_t want;
  };
  // Signed or missing numbers give 0, and values above the uint64_t maximum stay at that maximum.
  const Case kCases[] = {
      {"a\t-5\n", 0},
      {"a\t+5\n", 0},
      {"a\t\n", 0},
      {"a\t18446744073709551615\n", 18446744073709551615ull},
      {"a\t18446744073709551616\n", 18446744073709551615ull},
      {"a\t99999999999999999999999999\n", 18446744073709551615ull},
      {"a\t7\r\n", 7},
      {"a\t\t 9\n", 9},
      {"a\t3", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    Vocab v("a b", " ", WriteFile("f.txt", c.line));
    ASSERT_EQ(v.freqs.size(), 2u);
    EXPECT_EQ(v.freqs[0], c.want);
    EXPECT_EQ(v.freqs[1], 0u);
  }
}

TEST_F(VocabTest, RepeatedTokenCountsGoToFirstId) {
  Vocab v("a b a", " ", WriteFile("f.txt", "a\t4\n"));
  EXPECT_EQ(v.freqs, (std::vector<uint64_t>{4, 0, 0}));
}

TEST_F(VocabTest, MissingFrequencyFileLogsAndZeroes) {
  Vocab v("a b c", " ", dir_ + "/absent.txt");
  EXPECT_EQ(v.freqs, (std::vector<uint64_t>{0, 0, 0}));
  const std::string log = log_.str();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.rfind("Error: ", 0), 0u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(VocabTest, ReadsOneTokenPerLine) {
  // The blank line still takes id 1, which puts bar at 2, while the final newline adds no token.
  Vocab v(WriteFile("v.txt", "  foo \n\nbar\n"));
  EXPECT_EQ(Tokens(v), (std::vector<std::string>{"foo", "", "bar"}));
  EXPECT_EQ(v.GetId("bar"), 2u);

  Vocab missing(dir_ + "/absent.txt");
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(log_.str(), "");
}

}  // namespace
