// The demo model's steps: codec texts, vocabularies, bigram counts, the
// low-rank fit against the exact bigram, and the graph read back through a
// container and a model session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "model/Config.h"
#include "model/Session.h"
#include "server/quickLoad.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/container/ContainerWriter.h"
#include "tools/demo_model/DemoModel.h"

namespace {

using Tokens = std::vector<std::string>;

// Takes a tiny hand-written corpus through the steps that build the demo model and checks each
// stage against values worked out by hand or computed a second way. Tokens become codec text and
// pieces, pieces become vocabulary ids, ids become bigram counts, and the counts are fitted into a
// low-rank model. The last tests write that model as a graph into a container, open it with a
// Session and compare its predictions with the model's own distribution. The fixture supplies the
// codec, the corpus and the folder handling; its one piece of state is the folder path, so
// writeFolder has to run before openSession reads the container back.
class DemoModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side, and tests within
    // one program, out of each other's folders.
    dir_ = ::testing::TempDir() + "demo_model_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of TearDown.
    // Tests that wrote no folder come through here too.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A codec whose characters are the words of coverageText() and whose only
  // merges make "ge" and "get".
  static std::unique_ptr<BpeTokenizer> smallCodec() {
    const auto [model, raw] = smallCodecTexts();
    return std::make_unique<BpeTokenizer>(model, raw);
  }
  // The model text and raw vocabulary of smallCodec().
  static std::pair<std::string, std::string> smallCodecTexts() {
    std::vector<std::string> words;
    // The counter is an int because a signed char could not reach 0xFF. The space, 0x20, is left
    // out since it separates the words of the raw vocabulary.
    for (int b = 0x21; b <= 0xFF; ++b) {
      if (b != 0x7F) words.push_back(std::string(1, static_cast<char>(b)));
    }
    words.push_back("<e>");
    for (const std::string& t : demomodel::vocabularyTags()) words.push_back(t);
    std::string raw, chars;
    // Both texts are filled from the same index, so word i of the raw vocabulary belongs to
    // character 1000 + i and id 2 + i. Changing the order of one text alone would break that
    // pairing.
    for (size_t i = 0; i < words.size(); ++i) {
      raw += words[i] + " ";
      chars += std::to_string(1000 + i) + " " + std::to_string(2 + i) + "\n";
    }
    // Holds only for characters below 0x7F: that byte was skipped above, which moves every later
    // byte down by one. For example 'g' is 0x67, so its id is 2 + 70 = 72.
    auto idOf = [&](char c) { return 2 + (static_cast<unsigned char>(c) - 0x21); };
    // The words take the ids from 2 to words.size() + 1, so the two merged pieces get the next
    // free ones.
    const size_t ge = 2 + words.size(), get = ge + 1;
    // The first number counts the character lines, which are the words plus the 9601 line; the 2
    // counts the merge lines that follow. A further merge has to raise it.
    std::string model = std::to_string(words.size() + 1) + " 2\n9601 1\n" + chars;
    model += std::to_string(idOf('g')) + " " + std::to_string(idOf('e')) + " " + std::to_string(ge) + "\n";
    // This merge takes the id of "ge" as its left side, so it builds on the merge written before
    // it.
    model += std::to_string(ge) + " " + std::to_string(idOf('t')) + " " + std::to_string(get) + "\n";
    model += "0 -1 -1 -1\n";
    return {model, raw};
  }

  // The counts matter to the tests: "get" occurs three times and "(" follows it each time, while
  // "x" occurs once. With a join threshold of 2 this gives "get<e>" and "(<e>" joined forms, but
  // not "x".
  static std::vector<Tokens> corpus() {
    return {
        {"public", "class", "Foo", "{", "<ENTER>", "int", "get", "(", ")", "{", "<ENTER>", "return", "get", "(", ")",
         ";", "<ENTER>", "}", "<ENTER>", "}", "<ENTER>"},
        {"String", "x", "=", "<str>\"a b\"", ";", "<ENTER>", "get", "(", ")", ";", "<ENTER>"},
    };
  }

  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  // Writes a model folder for the vocabularies and model; returns the
  // container path.
  std::string writeFolder(const demomodel::Vocabularies& vocabs, const demomodel::LowRankModel& model,
                          const demomodel::GraphParams& params) {
    std::vector<int> plain, joined;
    // Fills two lists that run parallel to the piece vocabulary: the id of the plain piece and the
    // id of its joined form, with -1 where there is no joined form.
    demomodel::pieceBlockIds(vocabs, plain, joined);
    containerwriter::ModelFolder folder;
    // A piece's id is its position in this text, so the order must be that of vocabs.main, on
    // which the model's ids are based. There is no space at either end.
    for (size_t i = 0; i < vocabs.main.size(); ++i) folder.parts.vocabText += (i ? " " : "") + vocabs.main[i];
    folder.parts.graph = demomodel::buildBigramGraph(model, plain, joined, params).SerializeAsString();
    folder.parts.settingsText = demomodel::settingsText(params);
    folder.parts.outputName = params.outputName;
    return containerwriter::writeModelFolder(dir_, folder);
  }

  // A session over the container at path, as model loading builds it.
  static std::unique_ptr<Session> openSession(const std::string& path, std::string& vocabText) {
    unsigned graphSize = 0;
    std::string settings, subword, raw;
    ModelConfig config{};
    char* graph = quick_load(path, vocabText, graphSize, settings, config, subword, raw);
    // A container that cannot be loaded gives a null session, so callers must check for null
    // before they predict.
    if (!graph) return nullptr;
    return std::make_unique<Session>(graph, new Config(settings.c_str(), " "), graphSize, config.outputName);
  }

  std::string dir_;
};

TEST_F(DemoModelTest, CodecTextWritesTokensAsTheEncoderDoes) {
  struct Case {
    Tokens tokens;
    const char* want;
  };
  // An ordinary token is split into bytes and closed with "<e>". Literals keep their tag and lose
  // their value but still get the end mark, whereas "<ENTER>" and "<EOF>" stand without one. A
  // two-byte character becomes two separate bytes.
  const Case kCases[] = {
      {{"foo", "(", "<ENTER>"}, "f o o <e> ( <e> <ENTER> "},
      {{"<str>\"a b\"", "<int>42"}, "<str> <e> <int> <e> "},
      {{"<EOF>"}, "<EOF> "},
      {{"\xC3\xA9"}, "\xC3 \xA9 <e> "},
      {{}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(demomodel::codecText(c.tokens), c.want);
  }
}

TEST_F(DemoModelTest, DropEmptyLinesKeepsOneLineEnd) {
  struct Case {
    Tokens in, want;
  };
  // Line ends at the start vanish, runs of them shrink to one, and a single one at the end stays.
  const Case kCases[] = {
      {{"<ENTER>", "<ENTER>", "a", "<ENTER>", "<ENTER>", "<ENTER>", "b"}, {"a", "<ENTER>", "b"}},
      {{"a", "<ENTER>"}, {"a", "<ENTER>"}},
      {{"<ENTER>"}, {}},
      {{}, {}},
      // A file that opens with comments or blank lines: its code follows
      // "<START>" directly, as in a completion's context.
      {{"<START>", "<ENTER>", "<ENTER>", "a", "<ENTER>"}, {"<START>", "a", "<ENTER>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.size());
    // dropEmptyLines edits its argument in place, so it works on a copy of the constant case.
    Tokens t = c.in;
    demomodel::dropEmptyLines(t);
    EXPECT_EQ(t, c.want);
  }
}

TEST_F(DemoModelTest, CoverageTextEncodesEveryByteAndTag) {
  auto bpe = smallCodec();
  // Every word of the coverage text is in the codec's raw vocabulary, so it
  // encodes without failure.
  EXPECT_NO_THROW(bpe->Encode(demomodel::coverageText()));
  const std::string text = demomodel::coverageText();
  // "~" is the last byte before the skipped 0x7F and 0xFF is the last of all, so these two lines
  // probe the upper ends of both ranges.
  EXPECT_NE(text.find("~ <e>"), std::string::npos);
  EXPECT_NE(text.find("\xFF <e>"), std::string::npos);
  EXPECT_NE(text.find("<ENTER> "), std::string::npos);
  EXPECT_EQ(text.find("<ENTER> <e>"), std::string::npos);
}

TEST_F(DemoModelTest, VocabulariesHoldPiecesJoinedFormsAndTags) {
  auto bpe = smallCodec();
  // The 2 is the join threshold: a piece must close a token at least twice in the corpus to get a
  // joined form.
  const demomodel::Vocabularies v = demomodel::buildVocabularies(*bpe, corpus(), 2);
  EXPECT_EQ(v.main[0], "<UNK>");
  EXPECT_EQ(v.main[1], "<e>");
  // "ge" is in the list although the corpus merges it on into "get" every time: the vocabulary
  // also holds codec pieces that the corpus never produces.
  for (const char* want : {"<ENTER>", "<str>", "<EOF>", "get", "ge", "g", "get<e>"}) {
    SCOPED_TRACE(want);
    EXPECT_TRUE(contains(v.main, want));
  }
  // "x" closes a token once only: below the join threshold.
  EXPECT_FALSE(contains(v.main, "x<e>"));
  EXPECT_FALSE(contains(v.main, ""));
  std::set<std::string> distinct(v.main.begin(), v.main.end());
  // A repeated entry would give one piece two ids and split its counts.
  EXPECT_EQ(distinct.size(), v.main.size());
  // The piece vocabulary: plain pieces only, each with its corpus count.
  ASSERT_EQ(v.pkg.size(), v.pkgFreq.size());
  EXPECT_FALSE(contains(v.pkg, "<e>"));
  EXPECT_FALSE(contains(v.pkg, "<ENTER>"));
  EXPECT_FALSE(contains(v.pkg, "get<e>"));
  const auto freqOf = [&](const std::string& p) {
    // The piece must be in v.pkg; otherwise find returns the end and the index lies one past the
    // last frequency.
    return v.pkgFreq[std::find(v.pkg.begin(), v.pkg.end(), p) - v.pkg.begin()];
  };
  EXPECT_EQ(freqOf("get"), 3u);
  EXPECT_EQ(freqOf("ge"), 0u);  // always merged on into "get"
}

TEST_F(DemoModelTest, EncodeIdsJoinsTheEndMarkWhereTheVocabularyHasIt) {
  auto bpe = smallCodec();
  const demomodel::Vocabularies v = demomodel::buildVocabularies(*bpe, corpus(), 2);
  std::string text;
  for (const std::string& t : v.main) text += (text.empty() ? "" : " ") + t;
  auto vocab = std::make_shared<Vocab>(text.c_str(), " ");
  // Shows both ways to end a token: "get" has a joined form and takes one id, while "x" has none
  // and needs a second id for "<e>". "<ENTER>" gets no end mark.
  const std::vector<int> ids = demomodel::encodeIds(*bpe, {"get", "x", "<ENTER>"}, vocab);
  std::vector<std::string> pieces;
  for (int id : ids) pieces.push_back(vocab->GetToken(id));
  EXPECT_EQ(pieces, (std::vector<std::string>{"get<e>", "x", "<e>", "<ENTER>"}));
}

TEST_F(DemoModelTest, CountBigramsCountsWithinSequencesOnly) {
  // An id counts as context only where another follows it in the same sequence. So 2 has two
  // occurrences but one context, as it ends the first sequence. Running the sequences together
  // would add a pair 2, 2, which the table below expects to be absent.
  const demomodel::BigramCounts c = demomodel::countBigrams({{0, 1, 1, 2}, {2, 0}}, 3);
  EXPECT_EQ(c.total, 6u);
  EXPECT_EQ(c.unigram, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(c.context, (std::vector<uint64_t>{1, 2, 1}));
  struct Case {
    int prev, next;
    uint32_t want;
  };
  const Case kCases[] = {{0, 1, 1}, {1, 1, 1}, {1, 2, 1}, {2, 0, 1}, {2, 2, 0}, {0, 2, 0}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.prev) + " " + std::to_string(k.next));
    // The key holds the earlier id in the upper 32 bits and the later one in the lower 32, so 1
    // then 2 differs from 2 then 1.
    auto it = c.pairs.find((static_cast<uint64_t>(k.prev) << 32) | static_cast<uint32_t>(k.next));
    EXPECT_EQ(it == c.pairs.end() ? 0u : it->second, k.want);
  }
  EXPECT_THROW(demomodel::countBigrams({{0, 3}}, 3), std::out_of_range);
}

TEST_F(DemoModelTest, FullRankFitIsTheExactBigram) {
  // A skewed sequence over 12 ids, long enough for pairs seen twice or more.
  std::vector<int> seq;
  // The values repeat every 12 steps and only 0, 4, 6 and 10 occur. The other eight ids are never
  // seen, so the loop below also compares the distributions after contexts without counts.
  for (int i = 0; i < 400; ++i) seq.push_back((i * i + 3 * i) % 12);
  const demomodel::BigramCounts c = demomodel::countBigrams({seq}, 12);
  demomodel::FitParams p;
  // A rank equal to the number of ids cuts nothing off, which is why the fit can be held to the
  // exact distribution.
  p.rank = 12;
  const demomodel::LowRankModel m = demomodel::fitLowRank(c, p);
  for (int prev = 0; prev < 12; ++prev) {
    SCOPED_TRACE(prev);
    const std::vector<float> exact = demomodel::exactDistribution(c, p, prev);
    const std::vector<float> fitted = m.distribution(prev);
    EXPECT_NEAR(std::accumulate(fitted.begin(), fitted.end(), 0.0), 1.0, 1e-5);
    for (int w = 0; w < 12; ++w) EXPECT_NEAR(fitted[w], exact[w], 1e-4);
  }
}

TEST_F(DemoModelTest, LowRankFitKeepsTheLikeliestNextPiece) {
  // Four clusters of ten ids; after any id of cluster c comes id 0, 1 or 2
  // of cluster c + 1 (mod 4) with chances 0.6, 0.3, 0.1. The residual has
  // rank 4, so a rank-4 fit of the 40 ids still finds each best successor.
  std::mt19937 rng(3);
  std::discrete_distribution<int> pick({6, 3, 1});
  std::vector<int> seq{0};
  // For example, after 31 the cluster is (3 + 1) % 4 = 0 and the next id is 0, 1 or 2. The
  // clusters take turns, 750 draws each, so even the rarest contexts come up about 75 times,
  // enough to tell 0.6 from 0.3.
  for (int i = 0; i < 3000; ++i) seq.push_back(10 * ((seq.back() / 10 + 1) % 4) + pick(rng));
  const demomodel::BigramCounts c = demomodel::countBigrams({seq}, 40);
  demomodel::FitParams p;
  p.rank = 4;
  const demomodel::LowRankModel m = demomodel::fitLowRank(c, p);
  EXPECT_EQ(m.rank, 4);
  for (int cluster = 0; cluster < 4; ++cluster) {
    // Only the first three ids of a cluster are ever drawn, so only these have successors to
    // check.
    for (int k = 0; k < 3; ++k) {
      const int prev = 10 * cluster + k;
      SCOPED_TRACE(prev);
      const std::vector<float> fitted = m.distribution(prev);
      EXPECT_EQ(std::max_element(fitted.begin(), fitted.end()) - fitted.begin(), 10 * ((cluster + 1) % 4));
    }
  }
}

TEST_F(DemoModelTest, InvalidModelsAreRefused) {
  demomodel::FitParams p;
  EXPECT_THROW(demomodel::fitLowRank(demomodel::countBigrams({}, 0), p), std::invalid_argument);
  p.rank = 0;
  EXPECT_THROW(demomodel::fitLowRank(demomodel::countBigrams({{0}}, 1), p), std::invalid_argument);

  // A valid model of two ids, so that each refusal below comes from the one argument that was
  // changed.
  const demomodel::LowRankModel m = demomodel::fitLowRank(demomodel::countBigrams({{0, 1, 0, 1}}, 2), {});
  demomodel::GraphParams g;
  struct Case {
    const char* what;
    std::vector<int> plain, joined;
    int memLen;
  };
  const Case kCases[] = {
      {"sizes differ", {0, 1}, {-1}, 8},
      {"plain id past the vocabulary", {2}, {-1}, 8},
      {"joined id past the vocabulary", {0}, {5}, 8},
      {"id below -1", {-2}, {-1}, 8},
      {"no memory rows", {0}, {-1}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    g.memLen = c.memLen;
    EXPECT_THROW(demomodel::buildBigramGraph(m, c.plain, c.joined, g), std::invalid_argument);
  }
  demomodel::LowRankModel broken = m;
  broken.bias.pop_back();
  // The last row left memLen at 0, which is refused by itself. Without this line the check of the
  // shortened bias would pass for the wrong reason.
  g.memLen = 8;
  EXPECT_THROW(demomodel::buildBigramGraph(broken, {0}, {-1}, g), std::invalid_argument);
}

TEST_F(DemoModelTest, ContainerGraphGivesTheDistributionAndPieceBlocks) {
  auto bpe = smallCodec();
  const demomodel::Vocabularies v = demomodel::buildVocabularies(*bpe, corpus(), 2);
  std::string text;
  // Joined the same way as in writeFolder, so the comparison with vocabText further down checks
  // the trip through the container.
  for (const std::string& t : v.main) text += (text.empty() ? "" : " ") + t;
  auto vocab = std::make_shared<Vocab>(text.c_str(), " ");
  std::vector<std::vector<int>> seqs;
  for (const Tokens& t : corpus()) seqs.push_back(demomodel::encodeIds(*bpe, t, vocab));
  const demomodel::BigramCounts counts = demomodel::countBigrams(seqs, static_cast<int>(v.main.size()));
  demomodel::FitParams fit;
  // The rank may lose detail here, because the session's output is compared with the fitted
  // model's distribution and not with the exact bigram.
  fit.rank = 16;
  const demomodel::LowRankModel model = demomodel::fitLowRank(counts, fit);
  demomodel::GraphParams params;
  params.memLen = 16;
  const std::string path = writeFolder(v, model, params);

  std::string vocabText;
  std::unique_ptr<Session> session = openSession(path, vocabText);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(vocabText, text);
  const size_t V = v.main.size(), a = v.pkg.size();
  const int get = static_cast<int>(vocab->GetId("get")), getEnd = static_cast<int>(vocab->GetId("get<e>"));
  const int open = static_cast<int>(vocab->GetId("(<e>"));

  session->reset();
  auto out = session->predict({open, getEnd}, {});
  // The output is the V probabilities of the main vocabulary followed by two blocks of one value
  // for each piece in v.pkg.
  ASSERT_EQ(out->size(), V + 2 * a);
  const std::vector<float> want = model.distribution(getEnd);
  EXPECT_NEAR(std::accumulate(out->begin(), out->begin() + V, 0.0), 1.0, 1e-4);
  for (size_t w = 0; w < V; ++w) ASSERT_NEAR((*out)[w], want[w], 1e-5) << v.main[w];
  // "get" is followed by "(" throughout the corpus.
  EXPECT_EQ(std::max_element(out->begin(), out->begin() + V) - out->begin(), open);

  // The blocks: the plain piece, and the plain piece plus its joined form.
  const size_t j = std::find(v.pkg.begin(), v.pkg.end(), "get") - v.pkg.begin();
  // If the piece were missing, j would equal a, and the reads below would land in the next block
  // or past the end.
  ASSERT_LT(j, a);
  EXPECT_NEAR((*out)[V + j], want[get], 1e-6);
  EXPECT_NEAR((*out)[V + a + j], want[get] + want[getEnd], 1e-6);
  const size_t x = std::find(v.pkg.begin(), v.pkg.end(), "x") - v.pkg.begin();
  ASSERT_LT(x, a);
  EXPECT_NEAR((*out)[V + a + x], want[vocab->GetId("x")], 1e-6);  // no "x<e>"

  // Only the last id counts, and the memories pass through: a longer history
  // with the same last id gives the same values.
  auto again = session->predict({getEnd, open, getEnd}, {});
  // The session was not reset between the two calls, so the ids of the first are still behind this
  // one. This model has no second expert, so they must not change the result.
  ASSERT_EQ(again->size(), out->size());
  for (size_t i = 0; i < out->size(); ++i) ASSERT_FLOAT_EQ((*again)[i], (*out)[i]);
}

TEST_F(DemoModelTest, SecondExpertSeesThePieceBeforeTheLastThroughTheMemory) {
  // After 1 comes 2 when 3 came before it, 4 when 5 did.
  std::vector<int> seq;
  for (int rep = 0; rep < 50; ++rep) {
    // Shifted by one, the cycle is 4 2 3 1 6 2 5 1. After 2 come 3 and 5 equally often, so a plain
    // bigram cannot choose between them; only the id before the 2 can.
    for (int id : {3, 1, 2, 0, 5, 1, 4, 0}) seq.push_back(id + 1);  // id 0 stays unused
  }
  const demomodel::BigramCounts c1 = demomodel::countBigrams({seq}, 7);
  demomodel::FitParams p;
  p.rank = 7;
  demomodel::LowRankModel m = demomodel::fitLowRank(c1, p);
  // The last argument of countBigrams is the distance between the paired ids: at 2, it pairs 4
  // with 3 and 6 with 5. The expert is added to the model already fitted, so fitLowRank has to
  // come first.
  demomodel::addSkipExpert(m, demomodel::countBigrams({seq}, 7, 2), p, 1.0);
  ASSERT_EQ(m.skipRank, 7);
  const auto best = [](const std::vector<float>& d, size_t n) {
    return static_cast<int>(std::max_element(d.begin(), d.begin() + n) - d.begin());
  };
  EXPECT_EQ(best(m.distribution(2, 4), 7), 3);
  EXPECT_EQ(best(m.distribution(2, 6), 7), 5);

  demomodel::Vocabularies v;
  // The piece vocabulary stays empty, so the output has no blocks after the probabilities and its
  // size equals that of the distribution.
  for (int i = 0; i < 7; ++i) v.main.push_back("t" + std::to_string(i));
  demomodel::GraphParams params;
  params.memLen = 4;
  params.dModel = 2;
  std::string vocabText;
  std::unique_ptr<Session> session = openSession(writeFolder(v, m, params), vocabText);
  ASSERT_NE(session, nullptr);
  struct Case {
    const char* what;
    std::vector<std::vector<int>> calls;  // after a reset
    int prev, prev2;
  };
  // In the second row 7 - 3 is 4, so the first call feeds 4 twice. In the last row nothing
  // precedes the 2, and the expected values use id 0 as the earlier id, which the training
  // sequence never contains.
  const Case kCases[] = {
      {"both ids in one call", {{6, 2}}, 2, 6},
      {"the earlier id from the memory", {{7 - 3, 4}, {2}}, 2, 4},
      {"a longer first call", {{1, 2, 6}, {2}}, 2, 6},
      {"nothing before the only id", {{2}}, 2, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // Without the reset, ids of the row before would stay in the memory, and the last row would
    // find an earlier id where it expects none.
    session->reset();
    std::shared_ptr<std::vector<float>> out;
    // Only the output of the last call is checked; the calls before it are there to fill the
    // memory.
    for (const auto& ids : k.calls) out = session->predict(ids, {});
    const std::vector<float> want = m.distribution(k.prev, k.prev2);
    ASSERT_EQ(out->size(), want.size());
    for (size_t w = 0; w < want.size(); ++w) EXPECT_NEAR((*out)[w], want[w], 1e-5);
  }
  EXPECT_THROW(demomodel::countBigrams({seq}, 7, 0), std::invalid_argument);
}

}  // namespace
