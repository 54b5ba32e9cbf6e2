#include "engine/split.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/masking.h"
#include "tests/engine/codec_fixture.h"

namespace {

using codec_fixture::BareCodec;
using codec_fixture::FullCodec;

std::string Show(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += "[" + p + "]";
  return out;
}

class SplitWordTest : public ::testing::Test {
 protected:
  std::shared_ptr<BpeTokenizer> full = FullCodec();
  std::shared_ptr<BpeTokenizer> bare = BareCodec();

  std::string Cached(const std::string& word, std::shared_ptr<BpeTokenizer> bpe) {
    std::vector<std::string> pieces;
    splitWord(word, bpe, pieces);
    return Show(pieces);
  }
  // The codec calls that splitting word through the cache costs.
  uint64_t CallsFor(const std::string& word, std::shared_ptr<BpeTokenizer> bpe) {
    uint64_t before = wordCodecCalls();
    Cached(word, bpe);
    return wordCodecCalls() - before;
  }
};

TEST_F(SplitWordTest, BothFormsCutTheMarkOffTheFirstPiece) {
  struct Case {
    const char* word;
    const char* full;
    const char* bare;
  };
  const Case kCases[] = {
      {"getName", "[get][Name]", "[][g][e][t][N][a][m][e]"},
      {"get", "[get]", "[][g][e][t]"},
      {"Name", "[][Name]", "[][N][a][m][e]"},  // the mark alone stays as an empty piece
      {"a", "[][a]", "[][a]"},
      {"gN", "[g][N]", "[][g][N]"},
      {"", "", ""},  // nothing to cut
      {"\t", "", ""},
      {" ", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Cached(c.word, full), c.full);
    EXPECT_EQ(Show(splitWordToSub(c.word, nullptr, full)), c.full);
    EXPECT_EQ(Cached(c.word, bare), c.bare);
    EXPECT_EQ(Show(splitWordToSub(c.word, nullptr, bare)), c.bare);
  }
}

TEST_F(SplitWordTest, ASecondSplitComesFromTheCache) {
  EXPECT_EQ(CallsFor("aNget", full), 1u);
  EXPECT_EQ(CallsFor("aNget", full), 0u);
  EXPECT_EQ(Cached("aNget", full), "[][a][N][g][e][t]");
  // The uncached form always asks the codec.
  uint64_t before = wordCodecCalls();
  splitWordToSub("aNget", nullptr, full);
  EXPECT_EQ(wordCodecCalls() - before, 1u);
}

TEST_F(SplitWordTest, TheCacheIsKeyedByCodec) {
  EXPECT_EQ(Cached("getgetName", full), "[get][g][e][t][Name]");
  // The same word through another codec is not taken from the first one's
  // entry.
  EXPECT_EQ(CallsFor("getgetName", bare), 1u);
  EXPECT_EQ(Cached("getgetName", bare), "[][g][e][t][g][e][t][N][a][m][e]");
  EXPECT_EQ(Cached("getgetName", full), "[get][g][e][t][Name]");
}

// A codec made at the very address of one that has gone (as after a failed
// "init") must not be served the old codec's pieces, by either word cache.
TEST_F(SplitWordTest, ACodecAtAReusedAddressIsNotServedTheOldEntries) {
  using Split = std::vector<std::string> (*)(const std::shared_ptr<BpeTokenizer>&, const std::string&);
  struct Case {
    const char* cache;
    Split split;
    const char* full;
    const char* bare;
  };
  const Case kCases[] = {
      {"splitWord",
       [](const std::shared_ptr<BpeTokenizer>& bpe, const std::string& word) {
         std::vector<std::string> pieces;
         splitWord(word, bpe, pieces);
         return pieces;
       },
       "[get][Name]", "[][g][e][t][N][a][m][e]"},
      {"encodeBpeSaToken",
       [](const std::shared_ptr<BpeTokenizer>& bpe, const std::string& word) {
         return encodeBpeSaToken(*bpe, nullptr, word);
       },
       "[get][Name]", "[g][e][t][N][a][m][e]"},
  };
  std::aligned_storage_t<sizeof(BpeTokenizer), alignof(BpeTokenizer)> storage;
  // A codec of `model` built in storage; the pointer's deleter only destroys.
  auto placed = [&storage](const std::string& model) {
    BpeTokenizer* bpe = new (&storage) BpeTokenizer(model, codec_fixture::RawVocab());
    return std::shared_ptr<BpeTokenizer>(bpe, [](BpeTokenizer* b) { b->~BpeTokenizer(); });
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cache);
    {
      std::shared_ptr<BpeTokenizer> first = placed(codec_fixture::FullModelText());
      EXPECT_EQ(Show(c.split(first, "getName")), c.full);
    }
    std::shared_ptr<BpeTokenizer> second = placed(codec_fixture::BareModelText());
    EXPECT_EQ(Show(c.split(second, "getName")), c.bare);
  }
}

TEST_F(SplitWordTest, TheWordStoredLongestAgoIsEncodedAgain) {
  const std::string first = "mmmaaa";
  EXPECT_EQ(CallsFor(first, full), 1u);
  // 10000 other words of the raw vocabulary's letters.
  const char letters[] = "getNam";
  for (int n = 0; n < 10000; ++n) {
    std::string w;
    int v = n;
    do {
      w += letters[v % 6];
      v /= 6;
    } while (v > 0);
    Cached(w + "tt", full);  // never equal to the first word
  }
  EXPECT_EQ(CallsFor(first, full), 1u);
}

TEST_F(SplitWordTest, ACodecFailureCachesNothing) {
  std::vector<std::string> pieces = {"kept"};
  uint64_t before = wordCodecCalls();
  EXPECT_ANY_THROW(splitWord("gz", full, pieces));  // z is no raw word
  EXPECT_EQ(Show(pieces), "[kept]");
  EXPECT_ANY_THROW(splitWord("gz", full, pieces));
  EXPECT_EQ(wordCodecCalls() - before, 2u);
}

TEST_F(SplitWordTest, AFirstPieceWithoutTheMarkIsKeptWhole) {
  // A model whose mark has piece id 0 reads no unmerged mark: the first
  // piece is a plain one and nothing may be cut from it.
  std::string model = "8 0\n9601 0\n";
  for (int i = 0; i < 7; ++i) model += std::to_string(1000 + i) + " " + std::to_string(2 + i) + "\n";
  model += "-1 -1 -1 -1\n";
  auto markless = std::make_shared<BpeTokenizer>(model, codec_fixture::RawVocab());
  EXPECT_EQ(Cached("Na", markless), "[N][a]");
  EXPECT_EQ(Show(splitWordToSub("Na", nullptr, markless)), "[N][a]");
  EXPECT_EQ(Cached("g", markless), "[g]");
}

TEST_F(SplitWordTest, NoCodecGivesNoPieces) {
  std::vector<std::string> pieces = {"old"};
  splitWord("get", nullptr, pieces);
  EXPECT_TRUE(pieces.empty());
  EXPECT_TRUE(splitWordToSub("get", nullptr, nullptr).empty());
}

}  // namespace
