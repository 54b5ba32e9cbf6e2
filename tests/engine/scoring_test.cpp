/*
 * Drives analysis_result_probs with a four-entry piece vocabulary and a hand-set distribution, so
 * that expected probabilities can be worked out on paper. A word's raw score is built from the
 * values in rest at the ids of its pieces, divided by the sum of the absolute raw scores of the
 * words, and put through a sigmoid. The fixture holds vocabulary, distribution, report lines and
 * log as members, which a test changes before it calls Run. Results are read back from the
 * returned pairs, the debug report in lines and the captured log.
 */
#include "engine/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/codec_fixture.h"
#include "text/pch.h"

namespace {

using codec_fixture::FullCodec;
using codec_fixture::MakeVocab;
using Scores = std::vector<std::pair<std::string, float>>;

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

class ScoringTest : public ::testing::Test {
 protected:
  // Piece vocabulary: get 0, Name<e> 1, g 2, N 3. getName is cut into get and
  // Name (found as Name<e>), g into g.
  std::shared_ptr<Vocab> pkg = MakeVocab({"get", "Name<e>", "g", "N"});
  std::shared_ptr<BpeTokenizer> codec = FullCodec();
  // Indexed by piece id: getName draws on 0.2 and 0.1, g on 0.3, N on 0.4.
  std::vector<float> rest = {0.2f, 0.1f, 0.3f, 0.4f};
  // A marker: if it is still there after a call, the call did not write a report.
  std::vector<std::string> lines = {"untouched"};
  std::ostringstream log;

  void SetUp() override {
    // Indexed by piece id like rest. The 0 for Name<e> makes tovo leave that piece out and log it.
    pkg->freqs = {1000, 0, 100, 50};
    SetLogStream(log);
  }
  // log is a member and dies with the test, so the log stream has to point elsewhere before that.
  void TearDown() override { SetLogStream(std::cerr); }

  static std::shared_ptr<std::unordered_set<std::string>> Words(std::vector<std::string> words) {
    return std::make_shared<std::unordered_set<std::string>>(words.begin(), words.end());
  }

  Scores Run(std::vector<std::string> words, BpeScoreAlgorithm algorithm, bool debug = false) {
    return analysis_result_probs(Words(words), nullptr, pkg, rest, codec, algorithm, debug, lines);
  }

  // ADD_FAILURE does not end the test, so a missing word still needs a return value; -1 lies
  // outside the range of a probability and fails the caller's comparison too.
  static float ProbOf(const Scores& scores, const std::string& word) {
    for (const auto& s : scores)
      if (s.first == word) return s.second;
    ADD_FAILURE() << word << " not scored";
    return -1;
  }

  // Equal neighbours are allowed, since words with the same raw score get the same probability.
  static void ExpectFiniteAndSorted(const Scores& scores) {
    for (size_t i = 0; i < scores.size(); ++i) {
      EXPECT_TRUE(std::isfinite(scores[i].second)) << scores[i].first;
      EXPECT_GE(scores[i].second, 0.0f);
      EXPECT_LE(scores[i].second, 1.0f);
      if (i > 0) {
        EXPECT_GE(scores[i - 1].second, scores[i].second);
      }
    }
  }

  // Counts whole lines that equal the text, not substrings. The log builds up over the runs of a
  // test unless the test empties it.
  size_t LogCount(const std::string& line) const {
    std::istringstream in(log.str());
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) n += l == line;
    return n;
  }
};

// The topMulti rows are the sum plus 10 or 50 times the top piece: for getName 0.3 + 10 * 0.2 =
// 2.3 and 0.3 + 50 * 0.2 = 10.3. The tovo rows weight a piece by its length over the word's
// length, 3 / 7 for get in getName. The value 7 matches none of the named algorithms and scores 0.
TEST_F(ScoringTest, OneRowPerAlgorithm) {
  struct Case {
    BpeScoreAlgorithm algorithm;
    double getName;  // the raw score of getName (pieces 0.2, 0.1)
    double g;        // the raw score of g (piece 0.3)
  };
  const double kTovoGetName = 0.2f / std::log(1000.0) * 3 / 7;  // Name<e> has no frequency
  const double kTovoG = 0.3f / std::log(100.0) * 1 / 1;
  const Case kCases[] = {
      {BpeScoreAlgorithm::sum, 0.3, 0.3},
      {BpeScoreAlgorithm::average, 0.15, 0.3},
      {BpeScoreAlgorithm::topMulti10, 2.3, 3.3},
      {BpeScoreAlgorithm::topMulti50, 10.3, 15.3},
      {BpeScoreAlgorithm::tovo, kTovoGetName, kTovoG},
      {static_cast<BpeScoreAlgorithm>(7), 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.algorithm));
    Scores scores = Run({"getName", "g"}, c.algorithm);
    ASSERT_EQ(scores.size(), 2u);
    ExpectFiniteAndSorted(scores);
    // The unknown algorithm gives a total of 0; the guard avoids 0 / 0 and expects the sigmoid of
    // 0, which is 0.5.
    double total = std::fabs(c.getName) + std::fabs(c.g);
    double wantGetName = total > 0 ? Sigmoid(c.getName / total) : 0.5;
    double wantG = total > 0 ? Sigmoid(c.g / total) : 0.5;
    EXPECT_NEAR(ProbOf(scores, "getName"), wantGetName, 1e-6);
    EXPECT_NEAR(ProbOf(scores, "g"), wantG, 1e-6);
  }
  // The worked example: both sums 0.3 give 1 / (1 + e^-0.5).
  EXPECT_NEAR(ProbOf(Run({"getName", "g"}, BpeScoreAlgorithm::sum), "getName"), 0.6225, 1e-4);
}

TEST_F(ScoringTest, TovoLogsPiecesWithoutFrequency) {
  // 0.5 is exact in binary, so the float in rest and the double literals below print the same
  // digits.
  rest[0] = 0.5f;
  Scores scores = Run({"getName"}, BpeScoreAlgorithm::tovo, true);
  EXPECT_EQ(LogCount("Token Name<e> has no frequent info."), 1u);
  // The one line of explanation: 0.5 / ln 1000 * 3 = 0.2171..., over 7 bytes
  // gives about 0.0310.
  std::ostringstream want;
  want << "get: " << 0.5 << " / " << std::log(1000.0) << " * " << 3 << " = " << 0.5 / std::log(1000.0) * 3;
  // The report ends with an empty line, the closing rule and another empty line, so the fourth
  // entry from the end is the last line of explanation.
  EXPECT_EQ(lines.at(lines.size() - 4), want.str());
  EXPECT_NEAR(0.5 / std::log(1000.0) * 3 / 7, 0.0310, 1e-4);
  // The log line is written with debug off too.
  Run({"getName"}, BpeScoreAlgorithm::tovo, false);
  // Two, because the log still holds the line of the first run.
  EXPECT_EQ(LogCount("Token Name<e> has no frequent info."), 2u);
}

TEST_F(ScoringTest, DegenerateInputsStayFinite) {
  struct Case {
    const char* name;
    std::vector<uint64_t> freqs;
    std::vector<float> rest;
    BpeScoreAlgorithm algorithm;
    std::vector<std::string> words;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each row aims at one way to leave the finite range: ln 1 = 0 as a divisor, ln of a zero or
  // absent frequency, an average over no matched piece, a total of 0, NaN and infinity in the
  // distribution, and piece ids beyond the end of rest.
  const Case kCases[] = {
      {"frequency 1", {1, 1, 1, 1}, {0.2f, 0.1f, 0.3f, 0.4f}, BpeScoreAlgorithm::tovo, {"getName", "g"}},
      {"no frequencies", {0, 0, 0, 0}, {0.2f, 0.1f, 0.3f, 0.4f}, BpeScoreAlgorithm::tovo, {"getName", "g"}},
      {"frequency file missing", {}, {0.2f, 0.1f, 0.3f, 0.4f}, BpeScoreAlgorithm::tovo, {"getName", "g"}},
      {"average without ids", {1, 1, 1, 1}, {0.2f, 0.1f, 0.3f, 0.4f}, BpeScoreAlgorithm::average, {"m", "mm"}},
      {"all zero", {1, 1, 1, 1}, {0, 0, 0, 0}, BpeScoreAlgorithm::sum, {"getName", "g"}},
      {"not a number", {1000, 1000, 1000, 1000}, {nan, 0.1f, inf, 0.4f}, BpeScoreAlgorithm::topMulti50, {"getName", "g"}},
      {"short distribution", {1000, 1000, 1000, 1000}, {0.2f}, BpeScoreAlgorithm::tovo, {"getName", "g"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pkg->freqs = c.freqs;
    rest = c.rest;
    // Every row runs a second time with average, so its frequencies and distribution also meet an
    // algorithm that takes no logarithm.
    for (BpeScoreAlgorithm algorithm : {c.algorithm, BpeScoreAlgorithm::average}) {
      Scores scores = Run(c.words, algorithm, true);
      ASSERT_EQ(scores.size(), c.words.size());
      ExpectFiniteAndSorted(scores);
    }
  }
  // Every score 0 gives every word 0.5.
  pkg->freqs = {0, 0, 0, 0};
  // rest still holds the single value of the last row here; the zero frequencies alone bring the
  // scores to 0. The sigmoid of 0 is exactly 0.5, so the comparison needs no tolerance.
  for (const auto& s : Run({"getName", "g"}, BpeScoreAlgorithm::tovo)) EXPECT_EQ(s.second, 0.5f);
}

TEST_F(ScoringTest, NothingToScore) {
  struct Case {
    const char* name;
    std::shared_ptr<std::unordered_set<std::string>> words;
    std::shared_ptr<Vocab> vocab;
    std::shared_ptr<BpeTokenizer> bpe;
  };
  const Case kCases[] = {
      {"null set", nullptr, pkg, codec},
      {"empty set", Words({}), pkg, codec},
      {"no piece vocabulary", Words({"getName"}), nullptr, codec},
      {"no codec", Words({"getName"}), pkg, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Log and marker are reset for each row, otherwise the debug run of the row before would show
    // up in the checks.
    log.str("");
    lines = {"untouched"};
    EXPECT_TRUE(analysis_result_probs(c.words, nullptr, c.vocab, rest, c.bpe, BpeScoreAlgorithm::tovo, false, lines)
                    .empty());
    EXPECT_EQ(LogCount("analysis_result_probs start"), 0u);
    EXPECT_EQ(lines, std::vector<std::string>{"untouched"});
    // With debug on the report is empty but written.
    EXPECT_TRUE(analysis_result_probs(c.words, nullptr, c.vocab, rest, c.bpe, BpeScoreAlgorithm::tovo, true, lines)
                    .empty());
    // The marker is gone: the report replaces the old content of lines instead of adding to it.
    EXPECT_EQ(lines, (std::vector<std::string>{">>>========", "<<<========", ""}));
  }
}

// The tab yields no piece, so only g comes back. The steps are logged once per call, not once per
// word, and with debug off.
TEST_F(ScoringTest, AWordWithoutPiecesIsDropped) {
  Scores scores = Run({"\t", "g"}, BpeScoreAlgorithm::sum);
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].first, "g");
  for (const char* step : {"start", "step 1 done", "step 2 done", "step 3 done", "step 4 done"}) {
    EXPECT_EQ(LogCount(std::string("analysis_result_probs ") + step), 1u) << step;
  }
}

// N is held without the end marker and still counts as the last piece of its own word, so a last
// piece may match in either form. The results are about 0.6055 for Nameget and 0.6391 for N.
TEST_F(ScoringTest, OnlyTheLastPieceTakesTheEndMarker) {
  // Pieces of Nameget: "", Name, g, e, t. Name is held only as Name<e>, and
  // is not the last piece: it contributes nothing. g counts.
  Scores scores = Run({"Nameget", "N"}, BpeScoreAlgorithm::sum, true);
  ASSERT_EQ(scores.size(), 2u);
  // Nameget scores 0.3 (g), N scores 0.4: T = 0.7.
  EXPECT_NEAR(ProbOf(scores, "Nameget"), Sigmoid(0.3 / 0.7), 1e-6);
  EXPECT_NEAR(ProbOf(scores, "N"), Sigmoid(0.4 / 0.7), 1e-6);
}

// A single word is its own total, so its share is 1 and its probability the sigmoid of 1. The
// expected text goes through a stream to get the same six significant digits as the report,
// 0.731059.
TEST_F(ScoringTest, DebugReportLines) {
  Scores scores = Run({"g"}, BpeScoreAlgorithm::sum, true);
  std::ostringstream prob;
  prob << Sigmoid(1.0);
  EXPECT_EQ(lines, (std::vector<std::string>{">>>========", "Word: g prob=" + prob.str(), "Token: g Score: 0.3", "",
                                             "<<<========", ""}));
  EXPECT_NE(log.str().find(">>>========\nWord: g prob="), std::string::npos);
}

// The words must differ, because the set drops duplicates. The three letters are the base-6 digits
// of n, lowest first: n = 39 has the digits 3, 0, 1 and gives gNge. All 40 words are scored; only
// the report is cut short.
TEST_F(ScoringTest, DebugReportListsAtMost31Words) {
  std::vector<std::string> words;
  const char letters[] = "getNam";
  for (int n = 0; n < 40; ++n) {
    words.push_back(std::string("g") + letters[n % 6] + letters[n / 6 % 6] + letters[n / 36 % 6]);
  }
  Scores scores = Run(words, BpeScoreAlgorithm::sum, true);
  EXPECT_EQ(scores.size(), 40u);
  size_t listed = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const std::string& l : lines) listed += l.rfind("Word: ", 0) == 0;
  EXPECT_EQ(listed, 31u);
  // Stops the test on a short report, where size() - 2 would wrap around.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), ">>>========");
  EXPECT_EQ(lines[lines.size() - 2], "<<<========");
  EXPECT_EQ(lines.back(), "");
}

}  // namespace
