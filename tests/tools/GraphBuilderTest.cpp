/*
 * Tests single nodes made through GraphBuilder and the whole Txl graph that buildTxlGraph
 * assembles from a parameter set and its weights. The node tests add nodes to a fresh builder and
 * then either compare the returned Ref or look the node up by name in the GraphDef. The
 * whole-graph tests start from the small parameters of tiny(), get matching weights from
 * makeTxlWeights and hand both to buildTxlGraph, so a change to either one has to keep their sizes
 * in step.
 */
#include "tools/graphbuilder/GraphBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/graphbuilder/TxlGraph.h"

namespace {

using graphbuilder::GraphBuilder;
using graphbuilder::Ref;
using graphbuilder::TxlParams;
using graphbuilder::TxlVariant;
using vellport::tf::DT_FLOAT;
using vellport::tf::DT_INT32;

class GraphBuilderTest : public ::testing::Test {
 protected:
  // The result points into g, so g has to outlive it; null means no node has that name.
  static const vellport::tf::NodeDef* find(const vellport::tf::GraphDef& g, const std::string& name) {
    for (const auto& n : g.node()) {
      if (n.name() == name) return &n;
    }
    return nullptr;
  }
  // A set folds repeated operations together, so count() on it tells presence, not how often an
  // operation occurs.
  static std::set<std::string> opsOf(const vellport::tf::GraphDef& g) {
    std::set<std::string> ops;
    for (const auto& n : g.node()) ops.insert(n.op());
    return ops;
  }
  // The sizes fit each other: n_head * d_head = 2 * 4 = 8 = d_model, and d_model is even, which
  // makeTxlWeights insists on.
  static TxlParams tiny(TxlVariant variant) {
    TxlParams p;
    p.n_layer = 2;
    p.d_model = 8;
    p.n_head = 2;
    p.d_head = 4;
    p.d_inner = 16;
    p.mem_len = 4;
    p.vocab = 10;
    p.variant = variant;
    return p;
  }
};

TEST_F(GraphBuilderTest, NamesAreMadeUniqueTheTensorFlowWay) {
  struct Case { const char* scope; const char* asked; const char* want; };
  // The rows depend on their order, because one builder serves them all and each name is judged
  // against those already taken. The fourth row asks for "Placeholder_1", which the second row was
  // given, so it becomes "Placeholder_1_1". Under "student/" the count starts afresh.
  const Case kCases[] = {
      {"", "Placeholder", "Placeholder"},   {"", "Placeholder", "Placeholder_1"},
      {"", "Placeholder", "Placeholder_2"}, {"", "Placeholder_1", "Placeholder_1_1"},
      {"student/", "Placeholder", "student/Placeholder"}, {"student/", "Placeholder", "student/Placeholder_1"},
      {"", "x", "x"},
  };
  GraphBuilder g;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    g.setScope(c.scope);
    EXPECT_EQ(g.placeholder(c.asked, DT_FLOAT, {2}).node, c.want);
  }
  // The last row took "x" in the empty scope. nodeNamed wants exactly the name it is given, so a
  // clash throws instead of adding a suffix.
  EXPECT_THROW(g.nodeNamed("NoOp", "x", {}, {}, DT_FLOAT), std::invalid_argument);
}

TEST_F(GraphBuilderTest, InputsNameTheOutputIndex) {
  GraphBuilder g;
  Ref x = g.placeholder("x", DT_FLOAT, {6});
  std::vector<Ref> parts = g.split(x, 0, 3);
  // Uses outputs 0 and 2 of the split to show both spellings of an input: output 0 is the bare
  // node name, a later one carries ":index".
  Ref sum = g.binary("AddV2", parts[0], parts[2]);
  const vellport::tf::NodeDef* add = find(g.graph(), sum.node);
  ASSERT_NE(add, nullptr);
  ASSERT_EQ(add->input_size(), 2);
  EXPECT_EQ(add->input(0), "split");
  EXPECT_EQ(add->input(1), "split:2");
  EXPECT_EQ(add->attr().at("T").type(), DT_FLOAT);
  EXPECT_EQ(find(g.graph(), "split")->attr().at("num_split").i(), 3);
}

TEST_F(GraphBuilderTest, ConstantsHoldTheirValuesAsRawBytes) {
  GraphBuilder g;
  g.constInt("c", {2, 2}, {1, -2, 3, 4});
  const auto& t = find(g.graph(), "c")->attr().at("value").tensor();
  EXPECT_EQ(t.dtype(), DT_INT32);
  ASSERT_EQ(t.tensor_shape().dim_size(), 2);
  EXPECT_EQ(t.tensor_shape().dim(1).size(), 2);
  std::vector<int32_t> back(4);
  // Four int32 values take 16 bytes. This must hold before the memcpy below, which reads that many
  // from the string.
  ASSERT_EQ(t.tensor_content().size(), 16u);
  std::memcpy(back.data(), t.tensor_content().data(), 16);
  EXPECT_EQ(back, (std::vector<int32_t>{1, -2, 3, 4}));
  // Shape {3} calls for three values and one is given.
  EXPECT_THROW(g.constFloat("bad", {3}, {1.0f}), std::invalid_argument);
}

TEST_F(GraphBuilderTest, ComparisonsGiveBool) {
  GraphBuilder g;
  Ref a = g.scalar(1.0f);
  // Both operands are float, so the bool can come only from the operation; "Sub" keeps the operand
  // type.
  EXPECT_EQ(g.binary("Less", a, a).dtype, vellport::tf::DT_BOOL);
  EXPECT_EQ(g.binary("Sub", a, a).dtype, DT_FLOAT);
}

struct TxlNamesCase {
  TxlVariant variant;
  std::vector<std::string> names;
};

TEST_F(GraphBuilderTest, TxlGraphHasTheSessionsOperations) {
  // kSecondInput adds one more placeholder at the top level. kDistilled leaves the first
  // placeholder outside "student/" and numbers those inside from the start. The two StopGradient
  // names go with the two layers of tiny().
  const TxlNamesCase kCases[] = {
      {TxlVariant::kPlain,
       {"Placeholder", "Placeholder_1", "Placeholder_2", "transformer/outputs", "transformer/StopGradient",
        "transformer/StopGradient_1"}},
      {TxlVariant::kSecondInput,
       {"Placeholder", "Placeholder_1", "Placeholder_2", "Placeholder_3", "transformer/outputs",
        "transformer/StopGradient", "transformer/StopGradient_1"}},
      {TxlVariant::kDistilled,
       {"Placeholder", "student/Placeholder", "student/Placeholder_1", "student/transformer/outputs",
        "student/transformer/StopGradient", "student/transformer/StopGradient_1"}},
  };
  for (const TxlNamesCase& c : kCases) {
    TxlParams p = tiny(c.variant);
    vellport::tf::GraphDef g = graphbuilder::buildTxlGraph(p, graphbuilder::makeTxlWeights(p));
    for (const std::string& name : c.names) {
      SCOPED_TRACE(name);
      EXPECT_NE(find(g, name), nullptr);
    }
    const std::set<std::string> ops = opsOf(g);
    for (const char* op : {"GatherV2", "Range", "Sin", "Cos", "ConcatV2", "Pad", "Reshape", "Slice", "MatrixBandPart",
                           "Softmax", "Mean", "SquaredDifference", "Rsqrt", "Relu", "StopGradient", "Einsum",
                           "MatMul", "BatchMatMul", "BatchMatMulV2"}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(ops.count(op), 1u);
    }
  }
}

TEST_F(GraphBuilderTest, TxlWeightsAreReproducibleAndChecked) {
  TxlParams p = tiny(TxlVariant::kPlain);
  // Two separate calls must agree value for value.
  EXPECT_EQ(graphbuilder::makeTxlWeights(p).out, graphbuilder::makeTxlWeights(p).out);
  graphbuilder::TxlWeights w = graphbuilder::makeTxlWeights(p);
  // Leaves the second layer one value short, which buildTxlGraph has to notice from the size.
  w.layers[1].ff2.pop_back();
  EXPECT_THROW(graphbuilder::buildTxlGraph(p, w), std::invalid_argument);
  // A pointer to member lets each row spoil one field of otherwise valid parameters.
  struct Bad { const char* what; int TxlParams::*field; int value; };
  const Bad kBad[] = {{"n_layer", &TxlParams::n_layer, 0}, {"d_model odd", &TxlParams::d_model, 7},
                      {"mem_len", &TxlParams::mem_len, -1}, {"vocab", &TxlParams::vocab, 0},
                      {"extra slots", &TxlParams::extra_slots, -2}};
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.what);
    TxlParams bad = tiny(TxlVariant::kPlain);
    bad.*b.field = b.value;
    EXPECT_THROW(graphbuilder::makeTxlWeights(bad), std::invalid_argument);
  }
}

}  // namespace
