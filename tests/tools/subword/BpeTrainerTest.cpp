// Tests of the training driver: merges against a brute-force trainer with
// pair counts recounted from the words, stop conditions, and training on a
// small text followed by an encode and decode round trip.
#include "tools/subword/BpeTrainer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/BpeTokenizer.h"

namespace {

using bpetrain::MergeDriver;
using subtok::Alphabet;
using subtok::BPE_Rule;
using subtok::BpeConfig;
using subtok::SpecialTokens;
using subtok::Status;
using subtok::WordCount;
using Counts = std::map<uint64_t, uint64_t>;

// Runs fn on a thread of its own and waits at most a minute for it, so that
// a deadlocked driver fails the test instead of hanging the suite.
void Bounded(std::function<void()> fn) {
  // Shared between both threads, because the detached one may still need the promise after this
  // function has stopped waiting.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([fn, done] {
    // An exception leaving a thread would end the process. It is dropped here so that set_value is
    // still reached and the wait ends; the caller's checks then judge whatever results fn left.
    try {
      fn();
    } catch (...) {
    }
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the training driver did not finish within a minute";
    // Returning is no option: fn refers to locals of the caller, which would go away while the
    // stuck thread still uses them. _Exit also skips destructors and exit handlers.
    std::_Exit(1);
  }
}

// The pairs of one id sequence: n / 2 for a run of n equal ids, one for each
// boundary between runs.
void CountPairs(const std::vector<uint32_t>& ids, uint64_t times, Counts* out) {
  // Each round handles one run, ids[i] up to ids[j - 1], and then jumps to the next. For 5 5 5 6
  // the run of three gives 3 / 2 = 1 pair (5, 5) and the boundary one pair (5, 6), both multiplied
  // by times.
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    if (j - i > 1) (*out)[subtok::int2comb(ids[i], ids[i])] += (j - i) / 2 * times;
    if (j < ids.size()) (*out)[subtok::int2comb(ids[i], ids[j])] += times;
    i = j;
  }
}

// Every word counts as often as it occurs in the text, and pairs do not reach across words.
Counts Recount(const std::vector<WordCount>& words) {
  Counts out;
  for (const WordCount& w : words) CountPairs(w.ids, w.count, &out);
  return out;
}

// Replaces the pairs (x, y) from the left, never overlapping.
std::vector<uint32_t> MergeOnce(const std::vector<uint32_t>& ids, const BPE_Rule& r) {
  std::vector<uint32_t> out;
  // A match consumes two ids, one by the inner ++i and one by the loop. With (5, 5) -> 7 the ids 5
  // 5 5 become 7 5, which agrees with the n / 2 that CountPairs gives a run.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + 1 < ids.size() && ids[i] == r.left && ids[i + 1] == r.right) {
      out.push_back(r.merged);
      ++i;
    } else {
      out.push_back(ids[i]);
    }
  }
  return out;
}

// The brute-force trainer: recount every pair, take the largest count (ties
// to the smaller key), merge everywhere.
std::vector<BPE_Rule> NaiveTrain(std::vector<WordCount>* words, uint32_t first_id, uint32_t vocab_size) {
  std::vector<BPE_Rule> rules;
  // vocab_size is an exclusive bound on ids, so at most vocab_size - first_id rules are made, and
  // none when first_id is not below it.
  for (uint32_t g = first_id; g < vocab_size; ++g) {
    Counts counts = Recount(*words);
    uint64_t best_key = 0, best = 0;
    for (const auto& e : counts) {
      // The map runs through its keys in ascending order, so the strict comparison keeps the
      // smallest key among equal counts.
      if (e.second > best) {
        best = e.second;
        best_key = e.first;
      }
    }
    // No pair is left once every word has shrunk to a single id.
    if (best == 0) break;
    // The key holds the left id in its upper 32 bits and the right id in the lower ones, so ties
    // go to the smaller left id first.
    BPE_Rule rule(static_cast<uint32_t>(best_key >> 32), static_cast<uint32_t>(best_key), g);
    // The words change in place, so the next recount sees this merge.
    for (WordCount& w : *words) w.ids = MergeOnce(w.ids, rule);
    rules.push_back(rule);
  }
  return rules;
}

// Words over the trainer ids 4 (the mark), 5, 6, ... from letters a, b, ...
std::vector<WordCount> Words(const std::vector<std::pair<std::string, uint64_t>>& spec) {
  std::vector<WordCount> out;
  for (const auto& s : spec) {
    WordCount w;
    w.count = s.second;
    // Every word starts with the mark, so "ab" becomes 4 5 6.
    w.ids.push_back(4);
    for (char c : s.first) w.ids.push_back(static_cast<uint32_t>(5 + (c - 'a')));
    out.push_back(w);
  }
  return out;
}

// Gives the mark id 4 and the n letters 5 to 4 + n, the same ids as Words() uses. The first merged
// id is therefore 5 + n.
Alphabet Letters(int n) {
  Alphabet a;
  a[subtok::SPACE_TOKEN] = 4;
  for (int i = 0; i < n; ++i) a[1000 + static_cast<uint32_t>(i)] = 5 + static_cast<uint32_t>(i);
  return a;
}

class TrainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/bpe_trainer_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs the driver and checks its rules, its words and its pair counts
  // against the brute-force trainer.
  void CheckAgainstNaive(const std::vector<WordCount>& words, int letters, uint32_t vocab_size, int threads) {
    // The special tokens take ids 0 to 3, just below the mark.
    BpeConfig config(1.0, threads, SpecialTokens(0, 1, 2, 3));
    Alphabet alphabet = Letters(letters);
    std::vector<BPE_Rule> rules;
    std::vector<WordCount> now;
    Counts counts;
    // The driver lives only inside this function, so its words and counts are copied out before it
    // is destroyed.
    Bounded([&] {
      MergeDriver driver(words, alphabet, vocab_size, config);
      Status status = driver.run(&rules);
      EXPECT_TRUE(status.ok()) << status.error_message();
      now = driver.current_words();
      for (const auto& e : driver.pair_counts()) counts[e.first] = e.second;
    });
    // NaiveTrain merges in place, so it gets a copy of the input.
    std::vector<WordCount> naive_words = words;
    std::vector<BPE_Rule> naive = NaiveTrain(&naive_words, 5 + static_cast<uint32_t>(letters), vocab_size);
    // Equal lists mean the same pairs in the same order with the same new ids, so the way ties are
    // broken is checked as well.
    EXPECT_EQ(rules, naive);
    ASSERT_EQ(now.size(), naive_words.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].ids, naive_words[i].ids) << "word " << i;
      EXPECT_EQ(now[i].count, naive_words[i].count);
    }
    // The driver's counts are compared with a recount of its own final words, to show that they
    // still match after all merges. A pair left behind with a count of zero would fail too, as the
    // recount has no such entry.
    EXPECT_EQ(counts, Recount(now));
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
};

TEST_F(TrainerTest, RunsMergeLikeTheBruteForceTrainer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> words;
    int letters;
    uint32_t vocab_size;
  };
  // In the first row "aaaa" is 4 5 5 5 5. The pair (5, 5) counts 2 and becomes 6, giving 4 6 6;
  // then (4, 6) and (6, 6) tie at 1 and the smaller key (4, 6) becomes 7. Id 8 is out of bounds,
  // so training stops. In the last row the first free id, 6, is already past the limit of 5.
  const Case kCases[] = {
      {"a run of four", {{"aaaa", 1}}, 1, 8},
      {"odd runs", {{"aaaaa", 2}, {"aaa", 1}, {"a", 4}}, 1, 9},
      {"runs between other letters", {{"baaaab", 3}, {"aab", 1}, {"baa", 2}}, 2, 12},
      {"alternations", {{"abab", 2}, {"ababab", 1}, {"ba", 5}}, 2, 12},
      {"merged ids meet their own kind", {{"abababab", 1}, {"aabb", 2}}, 2, 14},
      {"three letters", {{"abcabc", 2}, {"cab", 3}, {"bccb", 1}, {"aaabbbccc", 1}}, 3, 20},
      {"no merge allowed", {{"aaaa", 1}}, 1, 5},
  };
  for (const Case& c : kCases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      CheckAgainstNaive(Words(c.words), c.letters, c.vocab_size, threads);
    }
  }
}

TEST_F(TrainerTest, RandomWordsMergeLikeTheBruteForceTrainer) {
  // A fixed seed and plain remainders give the same words on every platform, which the standard
  // distributions do not promise.
  std::mt19937 gen(7);
  for (int round = 0; round < 12; ++round) {
    // Cycles through one, two and three letters. With a single letter each word is one run after
    // the mark, the case where overlapping pairs matter most.
    int letters = 1 + round % 3;
    std::vector<std::pair<std::string, uint64_t>> spec;
    for (int w = 0; w < 40; ++w) {
      std::string word;
      int length = 1 + static_cast<int>(gen() % 12);
      for (int k = 0; k < length; ++k) word += static_cast<char>('a' + gen() % static_cast<unsigned>(letters));
      spec.emplace_back(word, 1 + gen() % 5);
    }
    for (int threads : {1, 2, 4}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", threads " + std::to_string(threads));
      // The limit of 60 leaves room for 54 merges with one letter and 52 with three.
      CheckAgainstNaive(Words(spec), letters, 60, threads);
    }
  }
}

TEST_F(TrainerTest, StopsWhenNoPairIsLeft) {
  // "ab" once: one merge (mark, a), then (mark a, b); then nothing is left.
  std::vector<BPE_Rule> rules;
  Bounded([&] {
    MergeDriver driver(Words({{"ab", 1}}), Letters(2), 1000, BpeConfig(1.0, 2, SpecialTokens(0, 1, 2, 3)));
    EXPECT_TRUE(driver.run(&rules).ok());
  });
  // The word is 4 5 6, and its pairs (4, 5) and (5, 6) tie at 1, so the smaller key goes first.
  // With two letters the first new id is 7.
  EXPECT_EQ(rules, std::vector<BPE_Rule>({BPE_Rule(4, 5, 7), BPE_Rule(7, 6, 8)}));
}

TEST_F(TrainerTest, MoreWorkersThanWords) {
  std::vector<BPE_Rule> rules;
  Bounded([&] {
    // One word is shared among eight threads; training must still finish and make the same two
    // merges as above.
    MergeDriver driver(Words({{"ab", 2}}), Letters(2), 1000, BpeConfig(1.0, 8, SpecialTokens(0, 1, 2, 3)));
    EXPECT_TRUE(driver.run(&rules).ok());
  });
  EXPECT_EQ(rules.size(), 2u);
}

TEST_F(TrainerTest, DriverDestroyedWithoutRun) {
  // The destructor has to return although run() was not called; if it hangs, Bounded ends the
  // test.
  Bounded([&] { MergeDriver driver(Words({{"ab", 2}}), Letters(2), 1000, BpeConfig(1.0, 4, SpecialTokens())); });
}

// ---------------------------------------------------------------------------
// Training from text

TEST_F(TrainerTest, TrainFailures) {
  struct Case {
    const char* name;
    std::string text, raw_vocab;
    int vocab_size;
    BpeConfig config;
    std::string message;
  };
  const SpecialTokens kSpecial(0, 1, 2, 3);
  // Each row is meant to fail for one reason. Coverage 0 lies outside the half-open range, "c" is
  // not in the raw vocabulary, and the third text is all white space. In the last row 4 special
  // tokens, the mark and 3 letters need 8 ids, more than the 6 allowed.
  const Case kCases[] = {
      {"bad settings", "a b", "a b", 10, BpeConfig(0, 1, kSpecial),
       "coverage value must be in the range (0, 1]. Current value of coverage = 0.000000"},
      {"word outside the raw vocabulary", "a c", "a b", 10, BpeConfig(1, 1, kSpecial),
       "token not in raw_vocab: c"},
      {"no words", " \n ", "a", 10, BpeConfig(1, 1, kSpecial), "the training text holds no words"},
      {"vocabulary too small", "a b c", "a b c", 6, BpeConfig(1, 1, kSpecial),
       "vocab_size 6 is too small: the special tokens and the alphabet take 8 ids"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    subtok::BPEState state;
    Status status;
    std::ostringstream err;
    // Catches what training prints to std::cerr. The old buffer must be put back before err goes
    // out of scope, or std::cerr would keep a dangling pointer.
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    Bounded([&] { status = bpetrain::train_bpe(c.text, c.raw_vocab, c.vocab_size, c.config, &state); });
    std::cerr.rdbuf(old);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_F(TrainerTest, RawVocabularyOfText) {
  // Tokens are listed one to a line in the order they first appear. The second "b" is dropped,
  // "<e>" stays whole, and the three-byte character before "c" gets no line.
  EXPECT_EQ(bpetrain::raw_vocab_of("b a <e> b\n\xE2\x96\x81 c", false), "b\na\n<e>\nc\n");
  std::string all = bpetrain::raw_vocab_of("<e>", true);
  EXPECT_EQ(all.substr(0, 4), "<e>\n");
  // 255 bytes less the six white-space ones, plus "<e>".
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1 + 255 - 6);
}

// Source tokens of a small Java-like program.
std::vector<std::string> ProgramTokens() {
  std::vector<std::string> tokens;
  const char* kLines[] = {
      "public class Counter { private int count ; public int getCount ( ) { return count ; } }",
      "public void setCount ( int count ) { this . count = count ; }",
      "for ( int index = 0 ; index < count ; index ++ ) { total += index ; }",
      "String name = getName ( ) ; if ( name == null ) { return ; }",
      "\xC3\xA9t\xC3\xA9 = count ;"};
  // The repeats make the same pairs frequent, so that training finds many merges worth making.
  for (int repeat = 0; repeat < 20; ++repeat) {
    for (const char* line : kLines) {
      std::istringstream in(line);
      std::string t;
      while (in >> t) tokens.push_back(t);
      tokens.push_back("<ENTER>");
    }
  }
  return tokens;
}

TEST_F(TrainerTest, TrainedModelRoundTrips) {
  const std::string text = pkg_text(ProgramTokens(), nullptr);
  bpetrain::TrainFiles files;
  files.input_path = dir_ + "/input.txt";
  files.model_path = dir_ + "/model.txt";
  files.raw_vocab_path = dir_ + "/model.txt.vocab";
  files.all_bytes = true;
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // training opens the file.
  std::ofstream(files.input_path, std::ios::binary) << text;
  const BpeConfig config(1.0, 3, SpecialTokens(0, 1, 2, 3));
  Status status;
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  Bounded([&] { status = bpetrain::train_bpe_files(files, 300, config); });
  std::cerr.rdbuf(old);
  ASSERT_TRUE(status.ok()) << status.error_message();

  Status loaded;
  std::unique_ptr<subtok::BaseEncoder> enc =
      subtok::BaseEncoder::loadFromFile(files.model_path, files.raw_vocab_path, 1, &loaded);
  ASSERT_TRUE(loaded.ok());
  EXPECT_GT(enc->state.rules.size(), 50u);
  // 300 is an upper limit, as training may run out of pairs earlier.
  EXPECT_LE(enc->vocab_size(), 300);
  // Ids are 0 .. vocab_size - 1 without gaps.
  std::vector<std::string> vocabulary = enc->vocabulary();
  EXPECT_EQ(vocabulary.size(), static_cast<size_t>(enc->vocab_size()));

  // The expected decode: each word of the codes spelled, blanks between.
  std::vector<uint32_t> codes = enc->decode_utf8(text);
  std::string want;
  size_t n_words = 0;
  // Skips white space, then takes the codes up to the next white space as one word, so that any
  // stretch of blanks or line ends becomes a single blank in want.
  for (size_t i = 0; i < codes.size();) {
    while (i < codes.size() && subtok::is_space(codes[i])) ++i;
    size_t start = i;
    while (i < codes.size() && !subtok::is_space(codes[i])) ++i;
    // Reached with an empty word when the text ends in white space.
    if (i == start) continue;
    ++n_words;
    if (!want.empty()) want += ' ';
    want += enc->encode_utf8(std::vector<uint32_t>(codes.begin() + start, codes.begin() + i));
  }
  std::vector<std::vector<int>> ids;
  ASSERT_TRUE(enc->encode_as_ids({text}, &ids).ok());
  // Without merges each word would take its mark and one id per character.
  size_t characters = static_cast<size_t>(
      std::count_if(codes.begin(), codes.end(), [](uint32_t c) { return !subtok::is_space(c); }));
  // Asking for fewer than half of that means a piece covers more than two symbols on average.
  EXPECT_LT(ids[0].size(), (characters + n_words) / 2);
  for (int id : ids[0]) EXPECT_NE(id, 1) << "no piece is unknown";
  std::string back;
  ASSERT_TRUE(enc->decode(ids[0], &back).ok());
  EXPECT_EQ(back, want);

  // Through the tokenizer: the pieces of the tokens join back to the tokens.
  BpeTokenizer tokenizer(Slurp(files.model_path), Slurp(files.raw_vocab_path));
  // "unseenWord" is not in the training text, which has no "W" at all, yet its pieces must still
  // spell it out.
  std::vector<std::string> tokens = {"getCount", "(", "index", ")", "unseenWord", "\xC3\xA9"};
  std::vector<std::string> pieces = tokenizer.Encode(tokens);
  std::vector<std::string> words;
  std::string current;
  for (const std::string& p : pieces) {
    // "<e>" closes a token; the pieces since the previous one are joined to spell it.
    if (p == "<e>") {
      words.push_back(current);
      current.clear();
    } else {
      current += p;
    }
  }
  EXPECT_EQ(words, tokens);
}

TEST_F(TrainerTest, ModelDoesNotDependOnTheWorkerCount) {
  const std::string text = pkg_text(ProgramTokens(), nullptr);
  const std::string raw = bpetrain::raw_vocab_of(text, false);
  std::string first;
  for (int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    subtok::BPEState state;
    Status status;
    std::ostringstream err;
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    Bounded([&] { status = bpetrain::train_bpe(text, raw, 200, BpeConfig(1.0, threads, SpecialTokens(0, 1, 2, 3)), &state); });
    std::cerr.rdbuf(old);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::ostringstream rules;
    for (const BPE_Rule& r : state.rules) rules << r.left << " " << r.right << " " << r.merged << "\n";
    // The run with one thread sets the reference; the runs with two and five must give the same
    // rules in the same order.
    if (first.empty()) first = rules.str();
    EXPECT_EQ(rules.str(), first);
  }
}

}  // namespace
