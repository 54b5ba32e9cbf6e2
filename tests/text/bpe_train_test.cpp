// Tests of the trainer's building blocks: settings, alphabet and coverage
// cut, word counts, node lists, renaming, file and line readers, and the
// model writer.
#include "text/bpe_train.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using subtok::Alphabet;
using subtok::BPE_Rule;
using subtok::BpeConfig;
using subtok::SpecialTokens;
using subtok::Status;
using subtok::WordCount;

// Puts a string stream in place of a standard stream while alive.
class StreamSwap {
 public:
  // A non-empty input serves reads from the swapped stream. With the default empty one, the buffer
  // only collects what is written.
  StreamSwap(std::ios& stream, const std::string& input = "")
      : stream_(stream), buffer_(input), old_(stream.rdbuf(buffer_.rdbuf())) {}
  // Runs before buffer_ is destroyed, so the stream never points at a dead buffer, even when a
  // failed ASSERT leaves the test early.
  ~StreamSwap() { stream_.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ios& stream_;
  // Must stay declared before old_: members are initialized in declaration order, and the
  // initializer of old_ already hands buffer_.rdbuf() to the stream.
  std::stringstream buffer_;
  std::streambuf* old_;
};

// Gives each test its own temporary directory, plus shorthands for building configs, running the
// coverage cut and handling files.
class TrainHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/bpe_train_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The ids go in the order pad, unk, bos, eos, and -1 means the token is absent.
  static BpeConfig Config(double coverage, int threads, int pad, int unk, int bos, int eos) {
    return BpeConfig(coverage, threads, SpecialTokens(pad, unk, bos, eos));
  }
  // The alphabet of the counts with coverage, and the cut codes (sorted).
  static Alphabet Cut(const std::vector<std::pair<uint32_t, uint64_t>>& counts, uint64_t total,
                      double coverage, const SpecialTokens& special, std::vector<uint32_t>* cut,
                      std::string* log = nullptr) {
    subtok::HashMap<uint32_t, uint64_t, subtok::IntHash> table;
    for (const auto& c : counts) table[c.first] = c.second;
    subtok::CodeSet removed;
    // compute_alphabet_helper reports its counts on std::cerr. The swap captures them for log and
    // keeps them out of the test output.
    StreamSwap err(std::cerr);
    Alphabet alphabet = subtok::compute_alphabet_helper(table, total, &removed, BpeConfig(coverage, 1, special));
    cut->clear();
    for (const auto& e : removed) cut->push_back(e.first);
    // removed is a hash set whose iteration order means nothing, so the codes are sorted before
    // tests compare them with a fixed list.
    std::sort(cut->begin(), cut->end());
    if (log) *log = err.text();
    return alphabet;
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// check_config

TEST_F(TrainHelpersTest, CheckConfigMessages) {
  struct Case {
    const char* name;
    BpeConfig config;
    int vocab_size;
    const char* message;
  };
  // Each row breaks one rule, except the last, which has both a zero coverage and pad equal to unk
  // and so fixes the order of the checks. The nan row matters because every ordered comparison
  // with nan is false: a test for "<= 0 or > 1" alone would let it pass. Messages are compared in
  // full, punctuation included.
  const Case kCases[] = {
      {"coverage 0", Config(0, 1, -1, 0, -1, -1), 100,
       "coverage value must be in the range (0, 1]. Current value of coverage = 0.000000"},
      {"coverage above 1", Config(1.5, 1, -1, 0, -1, -1), 100,
       "coverage value must be in the range (0, 1]. Current value of coverage = 1.500000"},
      {"coverage negative", Config(-0.25, 1, -1, 0, -1, -1), 100,
       "coverage value must be in the range (0, 1]. Current value of coverage = -0.250000"},
      {"coverage not a number", Config(std::nan(""), 1, -1, 0, -1, -1), 100,
       "coverage value must be in the range (0, 1]. Current value of coverage = nan"},
      {"unk absent", Config(1, 1, -1, -1, -1, -1), 100,
       "unk_id: must be in the range [0, vocab_size - 1]. Current value of vocab_size = 100; unk_id = -1"},
      {"unk too large", Config(1, 1, -1, 100, -1, -1), 100,
       "unk_id: must be in the range [0, vocab_size - 1]. Current value of vocab_size = 100; unk_id = 100"},
      {"pad below -1", Config(1, 1, -2, 0, -1, -1), 100,
       "pad_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = 100; pad_id = -2"},
      {"pad too large", Config(1, 1, 7, 0, -1, -1), 7,
       "pad_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = 7; pad_id = 7"},
      {"bos below -1", Config(1, 1, -1, 0, -5, -1), 100,
       "bos_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = 100; bos_id = -5"},
      {"eos too large", Config(1, 1, -1, 0, -1, 100), 100,
       "eos_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = 100 eos_id = 100"},
      {"pad equals unk", Config(1, 1, 0, 0, -1, -1), 100, "All ids of special tokens must be different."},
      {"bos equals eos", Config(1, 1, -1, 0, 3, 3), 100, "All ids of special tokens must be different."},
      {"coverage is tested first", Config(0, 1, 0, 0, -1, -1), 100,
       "coverage value must be in the range (0, 1]. Current value of coverage = 0.000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // check_config takes a config it can modify, so it works on a copy of the const table row.
    BpeConfig config = c.config;
    Status status = subtok::check_config(config, c.vocab_size);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_F(TrainHelpersTest, CheckConfigFixesThreads) {
  struct Case {
    int threads;
    int low, high;
  };
  // A count of -1 gives a number that depends on the machine, so only the range 1 to 8 is checked.
  // The other rows are exact: 0 and -7 become 1, 20 is capped at 8, and values from 1 to 8 stay as
  // they are.
  const Case kCases[] = {{-1, 1, 8}, {0, 1, 1}, {1, 1, 1}, {5, 5, 5}, {8, 8, 8}, {20, 8, 8}, {-7, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.threads);
    BpeConfig config = Config(1.0, c.threads, -1, 0, -1, -1);
    Status status = subtok::check_config(config, 100);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_GE(config.n_threads, c.low);
    EXPECT_LE(config.n_threads, c.high);
  }
  // Four special ids fill a vocabulary of four completely. The largest, 3, equals vocab_size - 1
  // and is still accepted.
  BpeConfig all = Config(1.0, 1, 0, 1, 2, 3);
  EXPECT_TRUE(subtok::check_config(all, 4).ok());
}

TEST_F(TrainHelpersTest, PrintConfigLines) {
  StreamSwap err(std::cerr);
  subtok::print_config("in.txt", "model.txt", 300, Config(0.5, 2, 0, 1, -1, 3));
  // Coverage appears in the stream's default format, 0.5, not with six decimals as in the
  // check_config messages. An absent id is printed as -1, and a blank line ends the block.
  EXPECT_EQ(err.text(),
            "Training parameters\n  input: in.txt\n  model: model.txt\n  vocab_size: 300\n"
            "  n_threads: 2\n  character_coverage: 0.5\n  pad: 0\n  unk: 1\n  bos: -1\n  eos: 3\n\n");
}

// ---------------------------------------------------------------------------
// Alphabet

TEST_F(TrainHelpersTest, CoverageCutExample) {
  // The total is 10, so coverage 0.8 asks for 8. Cutting 1002 leaves 9, which is above 8. Cutting
  // 1003 as well would leave exactly 8, and a cut must leave strictly more than the target, so
  // 1003 stays. Of two equally rare codes, the smaller one goes first.
  const std::vector<std::pair<uint32_t, uint64_t>> counts = {{1000, 5}, {1001, 3}, {1002, 1}, {1003, 1}};
  std::vector<uint32_t> cut;
  std::string log;
  Alphabet alphabet = Cut(counts, 10, 0.8, SpecialTokens(-1, 0, -1, -1), &cut, &log);
  EXPECT_EQ(cut, std::vector<uint32_t>({1002}));
  EXPECT_EQ(alphabet.size(), 4u);
  struct Case { uint32_t code, id; };
  // Ids start after the special tokens, here just unk, so the mark 9601 gets 1. The kept
  // characters follow by falling count.
  const Case kIds[] = {{9601, 1}, {1000, 2}, {1001, 3}, {1003, 4}};
  for (const Case& c : kIds) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(alphabet.at(c.code), c.id);
  }
  EXPECT_EQ(log,
            "number of unique characters in the training data: 4\nnumber of deleted characters: 1\n"
            "number of unique characters left: 3\n");

  // Now the target is 9, and cutting even one rare code would leave exactly 9, so nothing is
  // removed.
  alphabet = Cut(counts, 10, 0.9, SpecialTokens(-1, 0, -1, -1), &cut);
  EXPECT_TRUE(cut.empty());
  EXPECT_EQ(alphabet.size(), 5u);
  // Equal counts: the larger code first among kept characters.
  EXPECT_EQ(alphabet.at(1003), 4u);
  EXPECT_EQ(alphabet.at(1002), 5u);
}

TEST_F(TrainHelpersTest, CoverageCutTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> counts;
    uint64_t total;
    double coverage;
    std::vector<uint32_t> cut;
  };
  // Traces of the cut: in the second row 10 - 1 = 9 is above 6, but removing 1000 too would leave
  // 3. In the third, the target is 9.1 and the remainders are 12, then 10, then 0, so two codes
  // go. In the fourth, removing 1000 leaves 9, below 9.5, so the cut ends at once.
  const Case kCases[] = {
      {"full coverage keeps all", {{1000, 1}, {1001, 1}}, 2, 1.0, {}},
      {"separators count in the total", {{1000, 6}, {1001, 1}}, 10, 0.6, {1001}},
      {"cuts from the rarest up", {{1000, 10}, {1001, 2}, {1002, 1}}, 13, 0.7, {1001, 1002}},
      {"stops at the first kept", {{1000, 1}, {1001, 9}}, 10, 0.95, {}},
      {"nothing counted", {}, 0, 0.5, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> cut;
    Alphabet alphabet = Cut(c.counts, c.total, c.coverage, SpecialTokens(0, 1, 2, 3), &cut);
    EXPECT_EQ(cut, c.cut);
    // The extra one is the mark 9601, which gets an id even when no characters were counted.
    EXPECT_EQ(alphabet.size(), c.counts.size() - c.cut.size() + 1);
    EXPECT_EQ(alphabet.at(9601), 4u);
  }
}

TEST_F(TrainHelpersTest, ComputeAlphabetSkipsSeparatorsAndRemoveRareChars) {
  // 1000 x4, 1001 x1, separators 32, 10 and the mark.
  std::vector<uint32_t> codes = {1000, 1000, 32, 1000, 1001, 10, 9601, 1000};
  subtok::CodeSet removed;
  StreamSwap err(std::cerr);
  // Separators get no id of their own from the text but still count in the total, which raises the
  // target the cut has to respect.
  Alphabet alphabet = subtok::compute_alphabet(codes, &removed, Config(0.6, 1, -1, 0, -1, -1));
  // total 8: cutting 1001 leaves 7 > 4.8; cutting 1000 too would leave 3.
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed.get(1001));
  EXPECT_EQ(alphabet.size(), 2u);
  EXPECT_EQ(alphabet.at(9601), 1u);
  EXPECT_EQ(alphabet.at(1000), 2u);
  // Edits codes in place. The order of the rest and the separators are kept, so word boundaries
  // survive the removal.
  subtok::remove_rare_chars(&codes, removed);
  EXPECT_EQ(codes, std::vector<uint32_t>({1000, 1000, 32, 1000, 10, 9601, 1000}));
  subtok::remove_rare_chars(&codes, subtok::CodeSet());
  EXPECT_EQ(codes.size(), 7u);
}

// ---------------------------------------------------------------------------
// Words

TEST_F(TrainHelpersTest, VectorSegmentHash) {
  struct Case {
    std::vector<uint32_t> codes;
    uint64_t hash;
  };
  // These values pin the hash function, so a change to it must update them. A single code hashes
  // to itself and an empty segment to 0.
  const Case kCases[] = {{{1000}, 1000}, {{1000, 1001}, 836410258}, {{}, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hash);
    // The segment is given as begin and end pointers. For the empty row both are equal, so no code
    // is read.
    subtok::VectorSegment s(c.codes.data(), c.codes.data() + c.codes.size());
    EXPECT_EQ(s.hash, c.hash);
  }
  std::vector<uint32_t> a = {1000, 1001, 1000}, b = {1000, 1001};
  // Equality goes by content: the first two codes of a match b although they lie in another
  // buffer. The longer segment below differs.
  EXPECT_TRUE(subtok::VectorSegment(a.data(), a.data() + 2) == subtok::VectorSegment(b.data(), b.data() + 2));
  EXPECT_FALSE(subtok::VectorSegment(a.data(), a.data() + 3) == subtok::VectorSegment(b.data(), b.data() + 2));
}

TEST_F(TrainHelpersTest, ComputeWordCount) {
  Alphabet alphabet;
  alphabet[9601] = 4;
  alphabet[1000] = 5;
  alphabet[1001] = 6;
  // "ab", "b", "ab" (separators 32, 10 and the mark split words).
  std::vector<uint32_t> codes = {32, 1000, 1001, 10, 1001, 9601, 1000, 1001, 32};
  // Each distinct word comes out once, with the id of the mark put in front of its character ids:
  // "ab" becomes {4, 5, 6} with count 2.
  std::vector<WordCount> words = subtok::compute_word_count(codes, alphabet);
  ASSERT_EQ(words.size(), 2u);
  // Collecting into an ordered map makes the comparison independent of the order in which the
  // words are returned.
  std::map<std::vector<uint32_t>, uint64_t> got;
  for (const WordCount& w : words) got[w.ids] = w.count;
  EXPECT_EQ(got, (std::map<std::vector<uint32_t>, uint64_t>{{{4, 5, 6}, 2}, {{4, 6}, 1}}));
  EXPECT_TRUE(subtok::compute_word_count({32, 10}, alphabet).empty());
  // A code without an id throws instead of being skipped, so characters cut from the alphabet have
  // to be removed from the text before the words are counted.
  EXPECT_THROW(subtok::compute_word_count({1000, 1002}, alphabet), std::out_of_range);
}

TEST_F(TrainHelpersTest, BuildLinkedListRunsAndPairs) {
  std::vector<WordCount> words(2);
  words[0].ids = {4, 5, 5, 5, 6};
  words[0].count = 2;
  words[1].ids = {4, 5, 5, 5, 5};
  words[1].count = 1;
  std::vector<std::vector<subtok::NodeEncoder>> lists;
  subtok::PairPositions pos;
  subtok::PairCounts cnt;
  subtok::build_linked_list(words, &lists, &pos, &cnt);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(lists[0].size(), 3u);
  struct Node { uint32_t id; int32_t prev, next, run; };
  // Equal neighbours collapse into one node: 4 5 5 5 6 becomes three nodes, the middle one with
  // run length 3. prev and next are indices within the same word's list, with -1 at the ends.
  const Node kFirst[] = {{4, -1, 1, 1}, {5, 0, 2, 3}, {6, 1, -1, 1}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const subtok::NodeEncoder& n = lists[0][static_cast<size_t>(k)];
    EXPECT_EQ(n.id, kFirst[k].id);
    EXPECT_EQ(n.prev, kFirst[k].prev);
    EXPECT_EQ(n.next, kFirst[k].next);
    EXPECT_EQ(n.run_length, kFirst[k].run);
  }
  ASSERT_EQ(lists[1].size(), 2u);
  EXPECT_EQ(lists[1][1].run_length, 4);
  struct Pair { uint32_t l, r; uint64_t count; size_t positions; };
  // Counts are weighted by word count: (4, 5) occurs once in each word, giving 2 + 1 = 3. Inside a
  // run only non-overlapping pairs count, so a run of 3 holds one (5, 5) and a run of 4 holds two.
  // Positions are stored per node, not per pair, so (5, 5) has two of them, one for each run.
  const Pair kPairs[] = {{4, 5, 3, 2}, {5, 6, 2, 1}, {5, 5, 2 * 1 + 1 * 2, 2}};
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(std::to_string(p.l) + "," + std::to_string(p.r));
    EXPECT_EQ(cnt.at(subtok::int2comb(p.l, p.r)), p.count);
    EXPECT_EQ(pos.at(subtok::int2comb(p.l, p.r)).size(), p.positions);
  }
  EXPECT_EQ(cnt.size(), 3u);
  EXPECT_EQ(pos.at(subtok::int2comb(5, 6))[0].word, 0u);
  // A position names the left node of the pair: node 1 is the run of 5s in front of the 6.
  EXPECT_EQ(pos.at(subtok::int2comb(5, 6))[0].node, 1u);

  // The variant with one table gives the same pairs.
  subtok::HashMap<uint64_t, subtok::PositionsCnt, subtok::IntHash> both;
  subtok::build_linked_list(words, &lists, &both);
  EXPECT_EQ(both.size(), 3u);
  for (const Pair& p : kPairs) {
    EXPECT_EQ(both.at(subtok::int2comb(p.l, p.r)).count, p.count);
    EXPECT_EQ(both.at(subtok::int2comb(p.l, p.r)).positions.size(), p.positions);
  }
}

TEST_F(TrainHelpersTest, SmallHelpers) {
  // The left id fills the high 32 bits, so (1, 2) and (2, 1) give different keys. The 64-bit
  // literal is needed because shifting a 32-bit 1 by 32 is undefined.
  EXPECT_EQ(subtok::int2comb(1, 2), (uint64_t{1} << 32) + 2);
  EXPECT_EQ(subtok::int2comb(7, 7), uint64_t{7} * 4294967296ULL + 7);
  struct Seg { int n, pairs; };
  // A run of n equal ids yields n / 2 disjoint pairs, rounded down, so an odd last element stays
  // unpaired.
  for (Seg s : {Seg{0, 0}, Seg{1, 0}, Seg{2, 1}, Seg{3, 1}, Seg{4, 2}, Seg{7, 3}}) {
    EXPECT_EQ(subtok::pairsInSeg(s.n), s.pairs);
  }
  struct Case { BPE_Rule rule; uint32_t l, r; bool meets; };
  // A pair meets the rule when the two can overlap in one token. In 1 2 5, the pairs (1, 2) and
  // (2, 5) both need the 2, so merging one takes it from the other.
  const Case kCases[] = {
      {BPE_Rule(1, 2, 9), 2, 5, true},   // the rule's right is the new left
      {BPE_Rule(1, 2, 9), 5, 1, true},   // the rule's left is the new right
      {BPE_Rule(1, 2, 9), 1, 2, false},  // the same pair
      {BPE_Rule(1, 2, 9), 9, 9, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.l) + "," + std::to_string(c.r));
    EXPECT_EQ(subtok::rule_intersection(c.rule, c.l, c.r), c.meets);
  }
}

// ---------------------------------------------------------------------------
// Renaming

TEST_F(TrainHelpersTest, RenameTokensExample) {
  // pad 0, unk 2: trainer ids 2, 3, 4 become 1, 3, 4.
  Alphabet alphabet;
  alphabet[9601] = 2;
  alphabet[1000] = 3;
  // The second rule uses the result of the first as its left part, so renaming must treat all
  // three ids of a rule alike or the chain breaks.
  std::vector<BPE_Rule> rules = {BPE_Rule(2, 3, 4), BPE_Rule(4, 3, 5)};
  subtok::rename_tokens(&alphabet, &rules, SpecialTokens(0, 2, -1, -1), 100);
  EXPECT_EQ(alphabet.at(9601), 1u);
  EXPECT_EQ(alphabet.at(1000), 3u);
  EXPECT_EQ(rules[0], BPE_Rule(1, 3, 4));
  EXPECT_EQ(rules[1], BPE_Rule(4, 3, 5));
}

TEST_F(TrainHelpersTest, RenameTokensTable) {
  struct Case {
    const char* name;
    SpecialTokens special;
    uint32_t vocab_size;
    std::vector<uint32_t> want;  // the partners of the trainer ids, in order
  };
  // Trainer ids are mapped in rising order onto the ids that no special token holds. In the last
  // row unk is 3 and eos is 0, so the free ids are 1, 2, 4, 5 and trainer ids 2 to 5 take them in
  // turn.
  const Case kCases[] = {
      {"specials first", SpecialTokens(0, 1, 2, 3), 8, {4, 5, 6, 7}},
      {"specials at the end", SpecialTokens(6, 7, -1, -1), 8, {0, 1, 2, 3}},
      {"spread", SpecialTokens(-1, 3, -1, 0), 8, {1, 2, 4, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Trainer ids begin at the number of special tokens present, whatever values those tokens
    // have.
    uint32_t first = static_cast<uint32_t>(c.special.n_special_tokens());
    Alphabet alphabet;
    alphabet[9601] = first;
    alphabet[1000] = first + 1;
    std::vector<BPE_Rule> rules = {BPE_Rule(first, first + 1, first + 2), BPE_Rule(first + 2, first + 1, first + 3)};
    subtok::rename_tokens(&alphabet, &rules, c.special, c.vocab_size);
    EXPECT_EQ(alphabet.at(9601), c.want[0]);
    EXPECT_EQ(alphabet.at(1000), c.want[1]);
    EXPECT_EQ(rules[0], BPE_Rule(c.want[0], c.want[1], c.want[2]));
    EXPECT_EQ(rules[1], BPE_Rule(c.want[2], c.want[1], c.want[3]));
  }
  // Three pieces do not fit beside four special ids into six.
  Alphabet alphabet;
  alphabet[9601] = 4;
  alphabet[1000] = 5;
  std::vector<BPE_Rule> rules = {BPE_Rule(4, 5, 6)};
  EXPECT_THROW(subtok::rename_tokens(&alphabet, &rules, SpecialTokens(0, 1, 2, 3), 6), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Readers and writer

TEST_F(TrainHelpersTest, ReadLinesFromStdinStopsAtTheLimit) {
  struct Case {
    const char* input;
    uint64_t limit;
    std::vector<std::string> lines;
    uint64_t processed;
  };
  // The limit is tested before each line, and a line once begun is read whole. With limit 5, "abc"
  // brings the count to 3, so "defg" is still read and the count ends at 7. Newlines are not
  // counted, and a last line without one is still returned.
  const Case kCases[] = {
      {"abc\ndefg\nxy\n", 5, {"abc", "defg"}, 7},
      {"abc\ndefg\nxy\n", 100, {"abc", "defg", "xy"}, 9},
      {"abc\ndefg\nxy", 100, {"abc", "defg", "xy"}, 9},
      {"abc\n", 3, {"abc"}, 3},
      {"", 5, {}, 0},
      {"abc\n", 0, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input) + " / " + std::to_string(c.limit));
    // Setting a new buffer also clears the stream's state flags, so the end of input reached in
    // one row does not stop the reads of the next.
    StreamSwap in(std::cin, c.input);
    uint64_t processed = 0;
    EXPECT_EQ(subtok::read_lines_from_stdin(c.limit, &processed), c.lines);
    EXPECT_EQ(processed, c.processed);
  }
}

TEST_F(TrainHelpersTest, FastReadFileKeepsEveryByte) {
  struct Case { const char* name; size_t size; };
  // The sizes cover no data, a file that ends right on a chunk boundary, and two full chunks
  // followed by a partial one.
  const Case kCases[] = {{"empty", 0}, {"one chunk exactly", 1000000}, {"several chunks", 2500001}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    // The pattern runs through all 256 byte values, zero and newline included, so a reader that
    // stops at or converts one of them fails. It repeats every 256 bytes, and 1000000 is no
    // multiple of 256, so a lost or doubled chunk shows as well.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    // The old content must be replaced, not appended to, even when the file is empty.
    std::string text = "stale";
    ASSERT_TRUE(subtok::fast_read_file_utf8(Write("f", bytes), &text).ok());
    EXPECT_EQ(text.size(), c.size);
    // Comparing to a bool keeps megabytes of binary data out of the failure message.
    EXPECT_TRUE(text == bytes);
  }
  std::string text = "stale";
  Status status = subtok::fast_read_file_utf8(dir_ + "/missing", &text);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.error_message(), "Failed to open file: " + dir_ + "/missing");
  // A failed open also clears the output string.
  EXPECT_TRUE(text.empty());
}

TEST_F(TrainHelpersTest, DumpWritesTheModelText) {
  subtok::BPEState state;
  state.alphabet[9601] = 4;
  state.alphabet[1000] = 5;
  state.alphabet[1001] = 6;
  state.rules = {BPE_Rule(5, 6, 7)};
  state.special_tokens = SpecialTokens(0, 1, 2, 3);
  std::string path = dir_ + "/model.txt";
  ASSERT_TRUE(state.dump(path).ok());
  std::istringstream lines(ReadAll(path));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 6u);
  // The header holds the number of characters, then the number of rules.
  EXPECT_EQ(got[0], "3 1");
  std::vector<std::string> chars(got.begin() + 1, got.begin() + 4);
  // Character lines follow the hash table's order, which is not fixed, so they are sorted before
  // the comparison. The rule lines come after them.
  std::sort(chars.begin(), chars.end());
  EXPECT_EQ(chars, std::vector<std::string>({"1000 5", "1001 6", "9601 4"}));
  EXPECT_EQ(got[4], "5 6 7");
  // The file lists unk before pad, while the SpecialTokens constructor takes pad first. Swapping
  // them in only one of dump and load would break the reload below.
  EXPECT_EQ(got[5], "1 0 2 3");

  subtok::BPEState back;
  ASSERT_TRUE(back.load(path).ok());
  EXPECT_EQ(back.alphabet.size(), 3u);
  EXPECT_EQ(back.alphabet.at(1001), 6u);
  EXPECT_EQ(back.rules, state.rules);
  EXPECT_EQ(back.special_tokens.unk_id, 1);
  EXPECT_EQ(back.special_tokens.pad_id, 0);
}

TEST_F(TrainHelpersTest, DumpReportsAnUnwritableFile) {
  subtok::BPEState state;
  // One path lies in a directory that does not exist, the other is itself a directory. Neither can
  // be opened for writing, whatever rights the user has.
  const std::string kPaths[] = {dir_ + "/no/such/dir/model.txt", dir_};
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    // dump prints the message as well as returning it. A fresh swap for each path keeps the first
    // message out of the second check.
    StreamSwap err(std::cerr);
    Status status = state.dump(path);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.error_message(), "Can't open file: " + path);
    EXPECT_EQ(err.text(), "Can't open file: " + path + "\n");
  }
}

}  // namespace
