// A Transformer-XL trained with tools/train, exported and built into a graph,
// gives through our runtime and the session the distribution that the
// training framework's own forward pass gives. The torch side comes from
// tests/train/export_fixture.py, run with Debian's python3 (python3-torch,
// which scripts/install-deps.sh installs).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/Session.h"
#include "tests/model/SessionTestSupport.h"
#include "tools/ToolSupport.h"
#include "tools/graphbuilder/TxlWeightsFile.h"

namespace {

using graphbuilder::TxlWeightsFile;

// Piece blocks over the fixture's 40 ids; -1 marks a missing form.
const std::vector<int> kPlainIds = {2, 11, -1, 39};
// Paired by index with kPlainIds. The four blocks cover both forms present, the joined form
// missing, the plain form missing, and the last and first id of the vocabulary (39 and 0).
const std::vector<int> kJoinedIds = {3, -1, 20, 0};

// Runs the Python export once for the whole suite, since training is slow next to the tests, and
// keeps its files in one directory that all tests read. The static members carry the directory and
// the exit status from the suite's setup to each test.
class TrainedTxlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only a name is chosen here, with each percent sign replaced by a random hex digit, so that
    // suites running side by side do not share files.
    dir_ = new std::string((boost::filesystem::temp_directory_path() /
                            boost::filesystem::unique_path("trained-txl-%%%%%%%%")).string());
    const std::string command = "/usr/bin/python3 " VP_SOURCE_DIR "/tests/train/export_fixture.py " + *dir_;
    status_ = std::system(command.c_str());
  }
  static void TearDownTestSuite() {
    boost::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test tries to read files
    // that the script did not write.
    ASSERT_EQ(status_, 0) << "tests/train/export_fixture.py failed: it needs /usr/bin/python3 with torch "
                             "(python3-torch, installed by scripts/install-deps.sh)";
  }
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  static std::vector<std::vector<int>> calls() {
    std::vector<std::vector<int>> out;
    std::ifstream in(path("calls.txt"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream ids(line);
      // Each line is one predict call, and its numbers are the ids of that call.
      out.emplace_back();
      for (int id; ids >> id;) out.back().push_back(id);
    }
    return out;
  }
  static std::vector<float> expected() {
    const std::string bytes = readWholeFile(path("expected.bin"));
    // The file is a plain run of 32-bit floats, one whole distribution per call. It has no header,
    // so the test checks the total count itself.
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
  }
  static std::unique_ptr<Session> open(TxlWeightsFile& f) {
    // The piece ids are not part of the weights file. Setting them before the build makes the
    // graph append two values per piece to its distribution.
    f.params.piece_plain_ids = kPlainIds;
    f.params.piece_joined_ids = kJoinedIds;
    std::string bytes = graphbuilder::buildTxlGraph(f.params, f.weights).SerializeAsString();
    Config* config = newConfig(f.params.n_layer, f.params.d_model, f.params.mem_len);
    return std::make_unique<Session>(newBytes(bytes), config, static_cast<long>(bytes.size()), f.params.output_name);
  }

  static std::string* dir_;
  static int status_;
};

std::string* TrainedTxlTest::dir_ = nullptr;
// Not zero, so SetUp would fail if the script had never been run.
int TrainedTxlTest::status_ = -1;

TEST_F(TrainedTxlTest, SessionGivesTheTrainingFrameworksDistribution) {
  TxlWeightsFile f = graphbuilder::readTxlWeights(readWholeFile(path("weights-f32.bin")));
  ASSERT_EQ(f.params.vocab, 40);
  ASSERT_EQ(f.params.mem_len, 6);
  std::unique_ptr<Session> s = open(f);
  const std::vector<std::vector<int>> ids = calls();
  const std::vector<float> want = expected();
  const size_t V = 40, a = kPlainIds.size();
  ASSERT_EQ(want.size(), ids.size() * V);
  // The session is not reset between calls, so from the second call on the comparison also covers
  // the memory carried over.
  for (size_t c = 0; c < ids.size(); ++c) {
    SCOPED_TRACE("call " + std::to_string(c));
    const std::vector<float> got = *s->predict(ids[c], {});
    // 40 vocabulary values, then 4 plain and 4 combined piece values, 48 in all.
    ASSERT_EQ(got.size(), V + 2 * a);
    const float* torch = &want[c * V];
    double worst = 0;
    for (size_t i = 0; i < V; ++i) worst = std::max(worst, std::fabs(double(got[i]) - torch[i]));
    EXPECT_LE(worst, 1e-4);
    for (size_t j = 0; j < a; ++j) {
      // A missing form counts as 0. Piece 0 expects torch[2], then torch[2] + torch[3]; piece 1
      // expects torch[11] both times; piece 2 expects 0, then torch[20].
      const double plain = kPlainIds[j] < 0 ? 0.0 : torch[kPlainIds[j]];
      const double joined = kJoinedIds[j] < 0 ? 0.0 : torch[kJoinedIds[j]];
      EXPECT_NEAR(got[V + j], plain, 1e-4) << "piece " << j;
      EXPECT_NEAR(got[V + a + j], plain + joined, 1e-4) << "piece " << j;
    }
  }
}

TEST_F(TrainedTxlTest, HalfWeightsAreTheRoundedFloats) {
  const TxlWeightsFile full = graphbuilder::readTxlWeights(readWholeFile(path("weights-f32.bin")));
  const TxlWeightsFile half = graphbuilder::readTxlWeights(readWholeFile(path("weights-f16.bin")));
  ASSERT_EQ(half.weights.embedding.size(), full.weights.embedding.size());
  ASSERT_EQ(half.weights.layers.size(), full.weights.layers.size());
  const auto close = [](const std::vector<float>& h, const std::vector<float>& f) {
    for (size_t i = 0; i < f.size(); ++i) {
      // A normal half float has 11 significant bits, so rounding is off by at most 1/2048 of the
      // value, and the bound allows twice that. The 1e-7 covers values below 2^-14, where halves
      // are a fixed 2^-24, about 6e-8, apart.
      if (std::fabs(h[i] - f[i]) > std::fabs(f[i]) / 1024 + 1e-7) return false;
    }
    return h.size() == f.size();
  };
  EXPECT_TRUE(close(half.weights.embedding, full.weights.embedding));
  EXPECT_TRUE(close(half.weights.layers[1].ff2, full.weights.layers[1].ff2));
  EXPECT_TRUE(close(half.weights.layers[0].r_r_bias, full.weights.layers[0].r_r_bias));
}

TEST(TxlWeightsFileTest, HalvesAndBadFiles) {
  struct HalfCase {
    uint16_t bits;
    float value;
  };
  // Includes the edges of the format: 0x7bff is the largest finite half, 0x0400 the smallest
  // normal one and 0x0001 the smallest subnormal. 0x3555 is (1 + 341/1024) / 4, the half nearest
  // to a third.
  const HalfCase halves[] = {{0x3c00, 1.0f},  {0xc000, -2.0f}, {0x7bff, 65504.0f}, {0x0001, std::ldexp(1.0f, -24)},
                             {0x3555, 0.333251953125f}, {0x8000, -0.0f}, {0x0400, std::ldexp(1.0f, -14)}};
  for (const HalfCase& c : halves) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(graphbuilder::halfToFloat(c.bits), c.value);
  }
  EXPECT_TRUE(std::isinf(graphbuilder::halfToFloat(0x7c00)));

  const std::string header =
      "txl-weights 1 f32 n_layer=1 d_model=2 n_head=1 d_head=2 d_inner=2 mem_len=3 tgt_len=3 vocab=2\n";
  // embedding 4, out_bias 2, one layer: 12 + 4 + 2 + 2 + 4 + 2 + 2 + 4 + 2 + 4 + 2 + 2 + 2
  const size_t values = 4 + 2 + 12 + 4 + 2 + 2 + 4 + 2 + 2 + 4 + 2 + 4 + 2 + 2 + 2;
  // The counts add up to 50 floats, or 200 bytes. Zeros are enough, because the reader is tested
  // here on sizes and not on values.
  const std::string body(values * 4, '\0');
  EXPECT_EQ(graphbuilder::readTxlWeights(header + body).params.vocab, 2);
  // The header says nothing about tying, so this is the default.
  EXPECT_TRUE(graphbuilder::readTxlWeights(header + body).params.tied_embedding);
  // The body must have exactly the size that the header implies: one float less or more is
  // refused. The version row replaces the first 13 characters, txl-weights 1, and keeps the rest
  // of the header.
  const std::string bad[] = {
      header + body.substr(4),                      // short
      header + body + "xxxx",                       // long
      "txl-weights 2" + header.substr(13) + body,   // version
      "txl-weights 1 f32 n_layer=1\n" + body,       // sizes missing
      "no header at all",
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b.substr(0, 40));
    EXPECT_THROW(graphbuilder::readTxlWeights(b), std::invalid_argument);
  }
}

}  // namespace

namespace {

// Sets VELLPORT_TF_INT8 for the object's life, then unsets it.
struct EightBitSetting {
  explicit EightBitSetting(const char* value) { setenv("VELLPORT_TF_INT8", value, 1); }
  ~EightBitSetting() { unsetenv("VELLPORT_TF_INT8"); }
};

std::unique_ptr<Session> openShipped(const TxlWeightsFile& f, const char* eightBit) {
  EightBitSetting setting(eightBit);
  std::string bytes = graphbuilder::buildTxlGraph(f.params, f.weights).SerializeAsString();
  Config* config = newConfig(f.params.n_layer, f.params.d_model, f.params.mem_len);
  return std::make_unique<Session>(newBytes(bytes), config, static_cast<long>(bytes.size()), f.params.output_name);
}

size_t argmax(const std::vector<float>& p) {
  return static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin());
}

}  // namespace

// The shipped demo model on 8-bit layer products gives nearly the float
// distribution, on text it writes itself (pieces drawn from the float
// distribution): one id a call from a reset (steps over a memory that
// moves on, the output of the last position only), then the same text
// again as one call of mem_len ids followed by steps (a chunk, whose memory
// rows the next calls take over). bench_int8_quality measures the same on
// held-out files.
TEST(ShippedModelEightBitTest, NextPieceDistributionStaysCloseToFloat) {
  const std::string shipped = VP_SOURCE_DIR "/tools/demo_model/trained/weights.bin";
  if (!boost::filesystem::exists(shipped)) GTEST_SKIP() << "no shipped weights at " << shipped;
  const TxlWeightsFile f = graphbuilder::readTxlWeights(readWholeFile(shipped));
  std::unique_ptr<Session> floats = openShipped(f, "0"), eight = openShipped(f, "1");
  std::mt19937 rng(29);
  std::vector<int> text{1};
  int positions = 0, agree = 0;
  double worst = 0, variation = 0;
  auto compare = [&](const std::vector<float>& p, const std::vector<float>& q) {
    ASSERT_EQ(p.size(), q.size());
    double largest = 0, tv = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      largest = std::max(largest, std::fabs(double(p[i]) - q[i]));
      tv += std::fabs(double(p[i]) - q[i]) / 2;
    }
    worst = std::max(worst, largest);
    variation += tv;
    agree += argmax(p) == argmax(q);
    ++positions;
  };
  const int steps = 2 * f.params.mem_len + 40;
  for (int i = 0; i < steps; ++i) {
    const std::vector<float> p = *floats->predict({text.back()}, {});
    compare(p, *eight->predict({text.back()}, {}));
    text.push_back(std::discrete_distribution<int>(p.begin(), p.end())(rng));
  }
  floats->reset();
  eight->reset();
  const std::vector<int> chunk(text.begin(), text.begin() + f.params.mem_len);
  compare(*floats->predict(chunk, {}), *eight->predict(chunk, {}));
  for (size_t i = chunk.size(); i < text.size(); ++i)
    compare(*floats->predict({text[i]}, {}), *eight->predict({text[i]}, {}));
  // With the demo model of January 2027, 457-458 of 466 agree, the largest
  // difference is 0.045-0.06 and the mean total variation 0.0094-0.0104
  // (VNNI, AVX2); the bounds leave room for another shipped model (the
  // kernel's own tests hold the quantization exactly).
  EXPECT_GE(agree, 0.95 * positions) << agree << " of " << positions;
  EXPECT_LT(worst, 0.25);
  EXPECT_LT(variation / positions, 0.03);
  std::cout << "8-bit against float: top-1 agreement " << agree << " of " << positions << ", largest difference "
            << worst << ", mean total variation " << variation / positions << "\n";
}
