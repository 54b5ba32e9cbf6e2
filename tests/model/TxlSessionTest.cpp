// The builder's Transformer-XL graph run through the session, against the
// plain-loop reference of the same network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/Session.h"
#include "model/tf_utils.h"
#include "tests/model/SessionTestSupport.h"
#include "tests/model/TxlReference.h"

namespace {

using graphbuilder::TxlParams;
using graphbuilder::TxlVariant;
using graphbuilder::TxlWeights;

constexpr double kTolerance = 1e-4;

class TxlSessionTest : public ::testing::Test {
 protected:
  static TxlParams smallParams(TxlVariant variant, int n_layer) {
    TxlParams p;
    p.n_layer = n_layer;
    p.d_model = 16;
    p.n_head = 2;
    p.d_head = 8;
    p.d_inner = 32;
    p.mem_len = 6;
    p.vocab = 40;
    p.variant = variant;
    p.seed = 7 + n_layer;
    return p;
  }
  // Builds the graph of `p` and opens a session over it; the weights stay in
  // weights_ for the reference.
  std::unique_ptr<Session> open(const TxlParams& p) {
    weights_ = graphbuilder::makeTxlWeights(p);
    std::string bytes = graphbuilder::buildTxlGraph(p, weights_).SerializeAsString();
    Config* config = newConfig(p.n_layer, p.d_model, p.mem_len, p.variant == TxlVariant::kSecondInput);
    return std::make_unique<Session>(newBytes(bytes), config, static_cast<long>(bytes.size()), p.output_name);
  }
  static double maxDiff(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    return worst;
  }
  // The largest difference between the session's memories and the reference's.
  static double memoryDiff(const Session& s, const TxlReference& ref, int n_layer) {
    double worst = 0;
    for (int k = 0; k < n_layer; ++k) {
      std::vector<float> mem = s.memories[k];
      worst = std::max(worst, maxDiff(mem, ref.memory(k)));
    }
    return worst;
  }
  const TxlWeights& weights() const { return weights_; }

  // Positions of the distribution the plain graph of `p` gives for `ids` ids
  // fed after a zero memory, read through the C API; -1 when the run fails.
  static int64_t outputPositions(const TxlParams& p, size_t ids) {
    std::string bytes = graphbuilder::buildTxlGraph(p, graphbuilder::makeTxlWeights(p)).SerializeAsString();
    std::unique_ptr<TF_Graph, void (*)(TF_Graph*)> graph(
        tf_utils::LoadGraphFromStr(newBytes(bytes), static_cast<long>(bytes.size())), tf_utils::DeleteGraph);
    TF_Session* session = graph ? tf_utils::CreateSession(graph.get()) : nullptr;
    if (session == nullptr) return -1;
    std::vector<TF_Output> in, out{{TF_GraphOperationByName(graph.get(), p.output_name.c_str()), 0}};
    std::vector<TF_Tensor*> values;
    const std::vector<int32_t> idValues(ids, 1);
    const int64_t idDims[2] = {1, static_cast<int64_t>(ids)};
    in.push_back({TF_GraphOperationByName(graph.get(), "Placeholder"), 0});
    values.push_back(tf_utils::CreateTensor(TF_INT32, idDims, 2, idValues.data(), ids * sizeof(int32_t)));
    const std::vector<float> memory(static_cast<size_t>(p.mem_len) * p.d_model, 0.0f);
    const int64_t memDims[3] = {p.mem_len, 1, p.d_model};
    for (int k = 1; k <= p.n_layer; ++k) {
      in.push_back({TF_GraphOperationByName(graph.get(), ("Placeholder_" + std::to_string(k)).c_str()), 0});
      values.push_back(tf_utils::CreateTensor(TF_FLOAT, memDims, 3, memory.data(), memory.size() * sizeof(float)));
    }
    TF_Tensor* dist = nullptr;
    const int code = tf_utils::RunSession(session, in.data(), values.data(), in.size(), out.data(), &dist, 1);
    const int64_t positions = code == TF_OK && dist != nullptr && TF_NumDims(dist) == 3 ? TF_Dim(dist, 0) : -1;
    tf_utils::DeleteTensor(dist);
    tf_utils::DeleteTensors(values);
    tf_utils::DeleteSession(session);
    return positions;
  }

 private:
  TxlWeights weights_;
};

struct ReferenceCase {
  const char* what;
  TxlVariant variant;
  int n_layer;
  std::vector<int> ids;
  std::vector<int> extra;
  bool tied = false;
  int extraSlots = 0;
  bool pieces = false;  // the piece blocks of kPlainIds / kJoinedIds
};

// Piece blocks over the 40-id test vocabulary; -1 marks a missing form.
const std::vector<int> kPlainIds = {3, 17, -1, 39, 0};
const std::vector<int> kJoinedIds = {4, -1, 22, 38, 1};

const ReferenceCase kReferenceCases[] = {
    {"plain, einsum and matmul layers", TxlVariant::kPlain, 3, {3, 1, 4, 1, 5}, {}},
    {"plain, one id", TxlVariant::kPlain, 2, {9}, {}},
    {"plain, longer than the memory", TxlVariant::kPlain, 2, {2, 7, 1, 8, 2, 8, 1, 8, 2}, {}},
    {"second input", TxlVariant::kSecondInput, 2, {5, 6, 7}, {11, 12, 13}},
    {"distilled", TxlVariant::kDistilled, 2, {30, 31, 0, 39}, {}},
    {"tied embedding", TxlVariant::kPlain, 2, {6, 2, 9}, {}, true},
    {"tied embedding with extra slots", TxlVariant::kPlain, 2, {6, 2, 9}, {}, true, 3},
    {"piece blocks", TxlVariant::kPlain, 2, {1, 2, 3, 4}, {}, false, 0, true},
    {"tied embedding, piece blocks, distilled", TxlVariant::kDistilled, 2, {8, 1}, {}, true, 0, true},
};

TEST_F(TxlSessionTest, DistributionMatchesThePlainLoopReference) {
  // Graphs made elsewhere may compute the output for every position; the
  // session reads the last one either way.
  for (bool fullWidth : {false, true}) {
    for (const ReferenceCase& c : kReferenceCases) {
      SCOPED_TRACE(std::string(c.what) + (fullWidth ? ", full-width output" : ", last-position output"));
      TxlParams p = smallParams(c.variant, c.n_layer);
      p.full_width_output = fullWidth;
      p.tied_embedding = c.tied;
      p.extra_slots = c.extraSlots;
      if (c.pieces) {
        p.piece_plain_ids = kPlainIds;
        p.piece_joined_ids = kJoinedIds;
      }
      std::unique_ptr<Session> s = open(p);
      TxlReference ref(p, weights());
      std::vector<int> fitted(20 - c.extra.size(), 0);
      fitted.insert(fitted.end(), c.extra.begin(), c.extra.end());
      std::vector<double> want = ref.step(c.ids, fitted);
      std::vector<float> got = *s->predict(c.ids, c.extra);
      EXPECT_LT(maxDiff(got, want), kTolerance);
      EXPECT_LT(memoryDiff(*s, ref, p.n_layer), kTolerance);
      if (c.variant == TxlVariant::kPlain) {
        EXPECT_EQ(outputPositions(p, c.ids.size()), fullWidth ? static_cast<int64_t>(c.ids.size()) : 1);
      }
    }
  }
}

TEST_F(TxlSessionTest, TwoChunksCarryTheMemory) {
  TxlParams p = smallParams(TxlVariant::kPlain, 2);
  std::unique_ptr<Session> s = open(p);
  TxlReference ref(p, weights());
  const std::vector<int> first = {4, 8, 15, 16, 23};
  const std::vector<int> second = {0, 42 % 40, 7, 3};
  ref.step(first);
  std::vector<double> want = ref.step(second);
  s->predict(first, {});
  std::vector<float> got = *s->predict(second, {});
  EXPECT_LT(maxDiff(got, want), kTolerance);
  EXPECT_LT(memoryDiff(*s, ref, p.n_layer), kTolerance);
}

TEST_F(TxlSessionTest, MiswiredMemoryIsCaught) {
  // The comparison of the two-chunk test must notice memories fed to the
  // wrong layers.
  TxlParams p = smallParams(TxlVariant::kPlain, 2);
  std::unique_ptr<Session> s = open(p);
  TxlReference ref(p, weights());
  const std::vector<int> first = {4, 8, 15, 16, 23};
  const std::vector<int> second = {0, 2, 7, 3};
  ref.step(first);
  std::vector<double> want = ref.step(second);
  s->predict(first, {});
  std::swap(s->memories[0], s->memories[1]);
  EXPECT_GT(maxDiff(*s->predict(second, {}), want), 10 * kTolerance);
}

TEST_F(TxlSessionTest, ResetStartsTheSequenceAgain) {
  TxlParams p = smallParams(TxlVariant::kPlain, 2);
  std::unique_ptr<Session> s = open(p);
  TxlReference ref(p, weights());
  std::vector<double> want = ref.step({1, 2, 3});
  s->predict({9, 9}, {});
  s->reset();
  EXPECT_LT(maxDiff(*s->predict({1, 2, 3}, {}), want), kTolerance);
}

TEST_F(TxlSessionTest, FiftyStepsMatchTheReferenceAcrossAResetAndTwoSessions) {
  // Each step feeds one id after a full memory, so the runtime takes most
  // product rows from the step before; every step must still match the
  // reference. Two sessions over the same graph run interleaved, the first
  // is reset halfway, and the second is fed a chunk whose rows all differ.
  TxlParams p = smallParams(TxlVariant::kPlain, 2);
  std::unique_ptr<Session> a = open(p);
  std::string bytes = graphbuilder::buildTxlGraph(p, weights()).SerializeAsString();
  std::unique_ptr<Session> b = std::make_unique<Session>(newBytes(bytes), newConfig(p.n_layer, p.d_model, p.mem_len),
                                                         static_cast<long>(bytes.size()), p.output_name);
  TxlReference refA(p, weights()), refB(p, weights());
  for (int t = 0; t < 50; ++t) {
    SCOPED_TRACE(t);
    if (t == 25) {
      a->reset();
      refA.reset();
    }
    const std::vector<int> idsA = {(t * 7 + 3) % p.vocab};
    const std::vector<int> idsB = t == 30 ? std::vector<int>{1, 2, 3, 4, 5, 6, 7} : std::vector<int>{(t * 11) % p.vocab};
    EXPECT_LT(maxDiff(*a->predict(idsA, {}), refA.step(idsA)), kTolerance);
    EXPECT_LT(maxDiff(*b->predict(idsB, {}), refB.step(idsB)), kTolerance);
  }
  EXPECT_LT(memoryDiff(*a, refA, p.n_layer), kTolerance);
  EXPECT_LT(memoryDiff(*b, refB, p.n_layer), kTolerance);
}

}  // namespace
