/*
 * Checks the functions that zero the probabilities of tokens which cannot continue a word allowed
 * by the analysis. The fixture holds one small vocabulary, a codec and a probability vector; its
 * helpers call a masking function and turn the returned vector into the set of surviving ids,
 * which the tables compare with the expected set. One masking takes tokens that are beginnings of
 * a word and can let extra ids in from a token bag; another walks the word piece by piece with the
 * codec. The remaining tests cover the piece cache, the word-level masking and its copy slots.
 */
#include "engine/masking.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/split.h"
#include "tests/engine/codec_fixture.h"

namespace {

using codec_fixture::FullCodec;
using codec_fixture::MakeVocab;
using Ids = std::set<int>;

// Main vocabulary of the maskings, ids in this order.
const std::vector<std::string> kTokens = {
    "g",     "get",   "getName<e>", "Name", "Name<e>", "<e>", "<ENTER>", "<EOF>", "(", "1",
    "<str>", "_x",    "\xC3\xA9",   "Get",  "xy",      "ge",  "et",      "",      ".",
};
// These ids join the allowed ones only when launch is false and nothing has been typed. The tokens
// _x and é are left out, as is the empty token at 17.
const Ids kPunctuation = {5, 6, 7, 8, 9, 10, 18};

Ids Union(Ids a, const Ids& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Sets iterate in ascending order, so equal sets give equal strings and a failed comparison prints
// readable ids.
std::string Show(const Ids& ids) {
  std::string out;
  for (int id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

// Each test starts with fresh members, but the masking functions add to `added` without clearing
// it, so loops over cases have to clear it themselves.
class MaskingTest : public ::testing::Test {
 protected:
  std::shared_ptr<Vocab> vocab = MakeVocab(kTokens);
  std::shared_ptr<BpeTokenizer> codec = FullCodec();
  std::shared_ptr<std::vector<float>> probs = Probs();
  std::unordered_set<int> added;
  json rescue = "r";

  // probs[i] = (i + 1) / 100.
  static std::shared_ptr<std::vector<float>> Probs() {
    auto p = std::make_shared<std::vector<float>>();
    // Starting at 0.01 rather than 0 keeps id 0 distinguishable from a masked entry, since Kept
    // reads 0 as masked.
    for (size_t i = 0; i < kTokens.size(); ++i) p->push_back(static_cast<float>(i + 1) / 100.0f);
    return p;
  }

  static std::shared_ptr<std::unordered_set<std::string>> Words(std::vector<std::string> words) {
    return std::make_shared<std::unordered_set<std::string>>(words.begin(), words.end());
  }

  // The entries point at the fixture's `rescue` member, so a bag must not outlive the fixture.
  std::shared_ptr<std::unordered_map<int, json*>> Bag(const std::vector<int>& ids) {
    auto bag = std::make_shared<std::unordered_map<int, json*>>();
    for (int id : ids) (*bag)[id] = &rescue;
    return bag;
  }

  // The ids the masked vector keeps. Checks that it has kTokens.size()
  // entries, each 0 or the step's own value, and that probs is unchanged.
  Ids Kept(const std::shared_ptr<std::vector<float>>& masked) {
    Ids kept;
    EXPECT_EQ(masked->size(), kTokens.size());
    // The comparison is with freshly built default values, so a test that alters probs cannot use
    // this helper and has to inspect the masked vector directly.
    EXPECT_EQ(*probs, *Probs());
    for (size_t i = 0; i < masked->size(); ++i) {
      if ((*masked)[i] == 0.0f) continue;
      EXPECT_EQ((*masked)[i], (*probs)[i]) << "id " << i;
      kept.insert(static_cast<int>(i));
    }
    return kept;
  }

  Ids Bagged(std::vector<std::string> words, const std::string& prefix, bool launch,
             const std::vector<int>& bag = {}) {
    return Kept(staticAnalysisFilterBpe(Words(words), probs, static_cast<int>(kTokens.size()), prefix, vocab,
                                        added, Bag(bag), launch));
  }

  Ids Walked(std::vector<std::string> words, const std::string& prefix, const std::string& partial, bool launch,
             std::shared_ptr<Vocab> v = nullptr) {
    // Get (13) is put in the bag on purpose: were the piece walk to use the bag, 13 would show up
    // in the kept set or in `added`.
    return Kept(staticAnalysisFilterBpeNoTokenBag(Words(words), probs, static_cast<int>(kTokens.size()), prefix,
                                                  partial, v ? v : vocab, added, Bag({13}), *codec, launch));
  }
};

TEST_F(MaskingTest, TokenBagMaskingKeepsBeginningsOfTheWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* prefix;
    bool launch;
    Ids want;
  };
  // A token passes when it is a beginning of the word plus its end marker, here "getName<e>". Name
  // (3) occurs inside the word but does not start it, so it is absent.
  const Ids word = {0, 1, 2, 15, 6, 7};  // g, get, getName<e>, ge, line ends
  const Case kCases[] = {
      {"launch", {"getName"}, "", true, word},
      {"punctuation", {"getName"}, "", false, Union(word, kPunctuation)},
      {"typed prefix", {"getName"}, "g", false, word},
      {"empty set", {}, "", true, {5, 6, 7}},
      {"empty set, punctuation", {}, "", false, Union({5, 6, 7}, kPunctuation)},
      {"two words", {"getName", "et"}, "", true, Union(word, {16})},
      {"no beginning in vocab", {"zzz"}, "", true, {6, 7}},
      {"empty word", {""}, "", true, {5, 6, 7}},  // "" followed by "<e>"
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    added.clear();
    EXPECT_EQ(Show(Bagged(c.words, c.prefix, c.launch)), Show(c.want));
    EXPECT_TRUE(added.empty());
  }
}

TEST_F(MaskingTest, TokenBagIdsPassThePrefixWithFolding) {
  added = {99};
  // Get (13) passes the prefix ge, xy (14) does not, get (1) was let through
  // by the word already.
  Ids kept = Bagged({"getName"}, "ge", true, {13, 14, 1});
  // Of the three bag ids only 13 is new: Get matches ge when case is ignored, and xy is refused.
  // The word alone had already let 0, 1, 2 and 15 through.
  EXPECT_EQ(Show(kept), Show({0, 1, 2, 6, 7, 13, 15}));
  EXPECT_EQ(added, (std::unordered_set<int>{99, 13}));  // not cleared
  // Without a prefix every bag id goes through.
  added.clear();
  EXPECT_EQ(Show(Bagged({}, "", true, {14, 11})), Show({5, 6, 7, 11, 14}));
  EXPECT_EQ(added, (std::unordered_set<int>{11, 14}));
}

TEST_F(MaskingTest, AddedIdsTakeTheIdsBelowFltEpsilon) {
  struct Case {
    const char* name;
    float prob;   // the step's probability of get (id 1)
    bool inWord;  // whether the analysis word lets get through first
    bool want;
  };
  // An id counts as added when its value before the bag step is below FLT_EPSILON, either because
  // it was masked or because its own probability is that small. The comparison is strict, so a
  // value of exactly FLT_EPSILON is not recorded.
  const Case kCases[] = {
      {"masked before", 0.5f, false, true},
      {"through, large", 0.5f, true, false},
      {"through, exactly epsilon", FLT_EPSILON, true, false},
      {"through, below epsilon", FLT_EPSILON / 2, true, true},
      {"through, zero", 0.0f, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    added.clear();
    (*probs)[1] = c.prob;
    auto masked = staticAnalysisFilterBpe(Words(c.inWord ? std::vector<std::string>{"get"} : std::vector<std::string>{"xy"}),
                                          probs, static_cast<int>(kTokens.size()), "", vocab, added, Bag({1}), true);
    // The bag restores the step's own probability, even when that is 0, so the value alone does
    // not show whether the id was added.
    EXPECT_EQ((*masked)[1], c.prob);
    EXPECT_EQ(added.count(1) > 0, c.want);
  }
}

TEST_F(MaskingTest, TokenBagIdOutsideTheVectorThrows) {
  struct Case {
    const char* prefix;
    int id;
  };
  // With 19 tokens the valid ids are 0 to 18, so 19 and -1 are the nearest ones outside on either
  // side.
  const Case kCases[] = {
      {"", static_cast<int>(kTokens.size())},
      {"", -1},
      // A typed prefix does not hide an id that is no vocabulary id.
      {"g", static_cast<int>(kTokens.size())},
      {"g", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix) + " / " + std::to_string(c.id));
    EXPECT_THROW(Bagged({}, c.prefix, true, {c.id}), std::out_of_range);
  }
}

TEST_F(MaskingTest, MissingInputsGiveTheZeroVector) {
  // The length of the result comes from the size argument, 4 here, and not from the 19 entries of
  // probs.
  auto zero = staticAnalysisFilterBpe(nullptr, probs, 4, "", nullptr, added, nullptr, false);
  EXPECT_EQ(*zero, std::vector<float>(4, 0.0f));
  // Null words count as empty.
  auto none = staticAnalysisFilterBpe(nullptr, probs, static_cast<int>(kTokens.size()), "", vocab, added, nullptr, true);
  EXPECT_EQ(Show(Kept(none)), Show({5, 6, 7}));
  // A shorter masked vector: ids beyond it are skipped, not written.
  auto shorter = staticAnalysisFilterBpe(Words({"getName"}), probs, 2, "", vocab, added, nullptr, false);
  // g and get are both beginnings of getName, so both slots keep their values. Kept cannot be used
  // here, as it insists on a full-length vector.
  EXPECT_EQ(*shorter, (std::vector<float>{0.01f, 0.02f}));
}

TEST_F(MaskingTest, PieceWalkLetsTheNextPieceThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* prefix;
    const char* partial;
    bool launch;
    Ids want;
  };
  // The codec cuts getName into get and Name, and only the piece that follows the generated text
  // passes. After "get" that is the last piece, taken in its joined form Name<e> (4); after the
  // whole word only <e> (5) is left. "ge" stops inside a piece, so nothing but the line ends
  // remains. Unlike the token bag masking, g and ge never pass, even though they begin the word.
  const Case kCases[] = {
      {"nothing generated", {"getName"}, "", "", true, {1, 6, 7}},
      {"after get", {"getName"}, "", "get", true, {4, 6, 7}},
      {"whole word", {"getName"}, "", "getName", true, {5, 6, 7}},
      {"inside a piece", {"getName"}, "", "ge", true, {6, 7}},
      {"other beginning", {"getName"}, "", "Na", true, {6, 7}},
      {"typed prefix", {"getName"}, "ge", "", true, {1, 6, 7}},
      {"prefix does not fit", {"getName"}, "x", "", true, {6, 7}},
      {"punctuation", {"getName"}, "", "", false, Union({1, 6, 7}, kPunctuation)},
      {"no punctuation with a prefix", {"getName"}, "g", "", false, {1, 6, 7}},
      {"empty set, launch", {}, "", "", true, {6, 7}},
      {"empty set", {}, "", "", false, Union({5, 6, 7}, kPunctuation)},
      {"empty set, generated text", {}, "", "g", false, {5, 6, 7}},
      {"empty word", {""}, "", "", true, {6, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    added.clear();
    EXPECT_EQ(Show(Walked(c.words, c.prefix, c.partial, c.launch)), Show(c.want));
    EXPECT_TRUE(added.empty());  // the token bag is not used
  }
}

TEST_F(MaskingTest, PieceWalkWithoutTheJoinedEndForm) {
  // A vocabulary without Name<e>: the piece after get is Name itself.
  std::vector<std::string> tokens = kTokens;
  // Replacing the entry rather than erasing it keeps the other ids, and the vector length Kept
  // checks, unchanged.
  tokens[4] = "unused";
  auto plain = MakeVocab(tokens);
  EXPECT_EQ(Show(Walked({"getName"}, "", "get", true, plain)), Show({3, 6, 7}));
}

TEST_F(MaskingTest, EncodeBpeSaTokenDropsTheEndMarkerAndCaches) {
  std::string word = "Nameget";
  // The counter is read as a difference because calls made before this point also count.
  uint64_t before = wordCodecCalls();
  std::vector<std::string> pieces = encodeBpeSaToken(*codec, vocab, word);
  // The pieces are Name, g, e and t: the codec's rules join g, e and t only behind the word-start
  // mark, which here stands before N.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "Name");
  EXPECT_EQ(pieces[3], "t");
  EXPECT_EQ(encodeBpeSaToken(*codec, vocab, word), pieces);
  EXPECT_EQ(wordCodecCalls() - before, 1u);
  // Another vocabulary is another cache entry.
  auto other = MakeVocab({"t<e>"});
  std::vector<std::string> joined = encodeBpeSaToken(*codec, other, word);
  EXPECT_EQ(wordCodecCalls() - before, 2u);
  EXPECT_EQ(joined, pieces);  // t<e> lost its marker
  std::string empty;
  EXPECT_TRUE(encodeBpeSaToken(*codec, vocab, empty).empty());
}

TEST_F(MaskingTest, EncodeBpeSaTokenKeepsCodecsApart) {
  // The same word and vocabulary through two codecs: each gets its own cut.
  auto bare = codec_fixture::BareCodec();
  std::string word = "getNa";
  std::vector<std::string> full = encodeBpeSaToken(*codec, vocab, word);
  std::vector<std::string> single = encodeBpeSaToken(*bare, vocab, word);
  EXPECT_EQ(full, (std::vector<std::string>{"get", "Na"}));
  EXPECT_EQ(single, (std::vector<std::string>{"g", "e", "t", "N", "a"}));
  // Asking the first codec again after the second shows that the bare cut did not replace the
  // cached full one.
  EXPECT_EQ(encodeBpeSaToken(*codec, vocab, word), full);
}

TEST_F(MaskingTest, WordLevelMaskingAndCurrentWord) {
  EXPECT_EQ(getCurrentWord("ab<e>cd<e>"), "ab");
  EXPECT_EQ(getCurrentWord("abc"), "abc");
  // byText: text "ge" followed by "t" would need a token t; "et" does not fit,
  // "Name<e>" after "get" spells getName.
  auto words = Words({"getName"});
  auto masked = staticAnalysisFilter(words, nullptr, probs, nullptr, static_cast<int>(kTokens.size()), "", vocab,
                                     added, nullptr, true, "get");
  EXPECT_EQ(Show(Kept(masked)), Show({3, 4, 17}));  // Name, Name<e>, and "" (getName begins with get)
  // Word-level: whole words, then the copy slots.
  auto withCopies = std::make_shared<std::vector<float>>(*probs);
  withCopies->push_back(0.7f);
  withCopies->push_back(0.8f);
  auto copyWords = std::make_shared<std::unordered_map<int, std::string>>();
  (*copyWords)[static_cast<int>(kTokens.size())] = "kept";
  (*copyWords)[static_cast<int>(kTokens.size()) + 1] = "dropped";
  auto allowed = Words({"kept"});
  // Copy slots are judged by their own set: "kept" is not among the main words get and xy, yet
  // slot 19 survives, while "dropped" in slot 20 becomes 0.
  auto level = staticAnalysisFilter(Words({"get", "xy"}), allowed, withCopies, copyWords,
                                    static_cast<int>(kTokens.size()), "", vocab, added, nullptr, false, "");
  ASSERT_EQ(level->size(), kTokens.size() + 2);
  EXPECT_EQ((*level)[1], 0.02f);
  EXPECT_EQ((*level)[14], 0.15f);
  EXPECT_EQ((*level)[kTokens.size()], 0.7f);
  EXPECT_EQ((*level)[kTokens.size() + 1], 0.0f);
}

}  // namespace
