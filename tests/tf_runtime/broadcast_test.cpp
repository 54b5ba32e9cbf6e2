// Broadcasting element-wise kernels, checked against a plain index loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/tf_runtime/GraphTestBase.h"

namespace tfrt_test {
namespace {

class BroadcastTest : public GraphTest {
 public:
  // The value of `v` at output index `out` of shape `outShape`, NumPy rules.
  static double at(const Value& v, const std::vector<int64_t>& outIdx) {
    size_t off = outIdx.size() - v.shape.size();
    int64_t flat = 0;
    for (size_t i = 0; i < v.shape.size(); ++i) flat = flat * v.shape[i] + (v.shape[i] == 1 ? 0 : outIdx[off + i]);
    return v.data[flat];
  }
  static Value naive(const Value& a, const Value& b, const std::vector<int64_t>& outShape, TF_DataType outType,
                     const std::function<double(double, double)>& f) {
    Value out;
    out.dtype = outType;
    out.shape = outShape;
    int64_t n = 1;
    for (int64_t d : outShape) n *= d;
    std::vector<int64_t> idx(outShape.size(), 0);
    for (int64_t i = 0; i < n; ++i) {
      out.data.push_back(f(at(a, idx), at(b, idx)));
      for (size_t k = idx.size(); k-- > 0;) {
        if (++idx[k] < outShape[k]) break;
        idx[k] = 0;
      }
    }
    return out;
  }
};

struct ShapeCase {
  std::vector<int64_t> a, b, out;
};
const ShapeCase kShapes[] = {
    {{2, 3}, {2, 3}, {2, 3}},          {{2, 3}, {3}, {2, 3}},
    {{2, 1}, {1, 3}, {2, 3}},          {{}, {2, 2}, {2, 2}},
    {{4, 1, 3}, {2, 1}, {4, 2, 3}},    {{3, 1, 5}, {3, 4, 1}, {3, 4, 5}},
    {{1}, {1}, {1}},                   {{2, 0}, {1}, {2, 0}},
    {{5, 1, 1, 2}, {1, 3, 2, 1}, {5, 3, 2, 2}},
    // Short runs against one value per row: attention scores of 8 heads
    // times a mask per position, and runs of 4 and 16.
    {{6, 5, 1, 8}, {6, 5, 1, 1}, {6, 5, 1, 8}}, {{3, 4}, {3, 1}, {3, 4}},
    {{5, 16}, {5, 1}, {5, 16}},
};

TEST_F(BroadcastTest, ArithmeticMatchesTheIndexLoop) {
  struct OpCase {
    const char* op;
    std::function<double(double, double)> f;
  };
  const OpCase kOps[] = {
      {"Add", [](double x, double y) { return x + y; }},
      {"AddV2", [](double x, double y) { return x + y; }},
      {"Sub", [](double x, double y) { return x - y; }},
      {"Mul", [](double x, double y) { return x * y; }},
      {"RealDiv", [](double x, double y) { return x / y; }},
      {"Maximum", [](double x, double y) { return std::max(x, y); }},
      {"Minimum", [](double x, double y) { return std::min(x, y); }},
      {"SquaredDifference", [](double x, double y) { return (x - y) * (x - y); }},
      {"Pow", [](double x, double y) { return std::pow(x, y); }},
  };
  unsigned seed = 1;
  for (const OpCase& op : kOps)
    for (const ShapeCase& s : kShapes)
      for (bool swap : {false, true}) {
        SCOPED_TRACE(std::string(op.op) + (swap ? " swapped" : ""));
        Value a = randomFloats(s.a, seed++), b = randomFloats(s.b, seed++);
        if (std::string(op.op) == "RealDiv")
          for (double& v : b.data) v = v >= 0 ? v + 0.5 : v - 0.5;
        if (std::string(op.op) == "Pow") {
          for (double& v : a.data) v = std::fabs(v) + 1;
          for (double& v : b.data) v = std::fabs(v) + 1;
        }
        if (swap) std::swap(a, b);
        RunResult r = runOp(op.op, {a, b});
        ASSERT_EQ(r.code, TF_OK) << r.message;
        expectValue(r.outputs[0], naive(a, b, s.out, TF_FLOAT, op.f), 1e-5);
      }
}

TEST_F(BroadcastTest, IntegerArithmeticAndComparisons) {
  struct OpCase {
    const char* op;
    TF_DataType outType;
    std::function<double(double, double)> f;
  };
  const OpCase kOps[] = {
      {"Add", TF_INT32, [](double x, double y) { return x + y; }},
      {"Mul", TF_INT32, [](double x, double y) { return x * y; }},
      {"Maximum", TF_INT32, [](double x, double y) { return std::max(x, y); }},
      {"Less", TF_BOOL, [](double x, double y) { return x < y; }},
      {"Greater", TF_BOOL, [](double x, double y) { return x > y; }},
      {"Equal", TF_BOOL, [](double x, double y) { return x == y; }},
  };
  for (const OpCase& op : kOps)
    for (const ShapeCase& s : kShapes) {
      SCOPED_TRACE(op.op);
      Value a = iota(TF_INT32, s.a), b = iota(TF_INT32, s.b);
      for (double& v : b.data) v = static_cast<double>(static_cast<int>(v * 7) % 5);
      RunResult r = runOp(op.op, {a, b});
      ASSERT_EQ(r.code, TF_OK) << r.message;
      expectValue(r.outputs[0], naive(a, b, s.out, op.outType, op.f), 0);
    }
}

TEST_F(BroadcastTest, IncompatibleShapesFailNamingThem) {
  RunResult r = runOp("Add", {floats({2, 3}, {1, 2, 3, 4, 5, 6}), floats({2}, {1, 2})});
  EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
  EXPECT_NE(r.message.find("Node 'op' (op 'Add'): shapes [2,3] and [2] do not broadcast"), std::string::npos)
      << r.message;
}

TEST_F(BroadcastTest, MixedTypesFail) {
  RunResult r = runOp("Mul", {floats({1}, {1}), ints({1}, {1})});
  EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
  EXPECT_NE(r.message.find("input 1 is int32"), std::string::npos) << r.message;
}

TEST_F(BroadcastTest, SelectionAndLogic) {
  struct Case {
    const char* op;
    std::vector<Value> in;
    Value want;
  };
  const Case kCases[] = {
      {"SelectV2", {bools({2, 1}, {1, 0}), floats({3}, {1, 2, 3}), floats({}, {-1})},
       floats({2, 3}, {1, 2, 3, -1, -1, -1})},
      {"SelectV2", {bools({}, {0}), ints({2}, {1, 2}), ints({2}, {3, 4})}, ints({2}, {3, 4})},
      {"Select", {bools({2}, {0, 1}), floats({2, 2}, {1, 2, 3, 4}), floats({2, 2}, {5, 6, 7, 8})},
       floats({2, 2}, {5, 6, 3, 4})},
      {"Select", {bools({2, 2}, {1, 0, 0, 1}), floats({2, 2}, {1, 2, 3, 4}), floats({2, 2}, {5, 6, 7, 8})},
       floats({2, 2}, {1, 6, 7, 4})},
      {"LogicalAnd", {bools({2, 2}, {1, 0, 1, 1}), bools({2}, {1, 0})}, bools({2, 2}, {1, 0, 1, 0})},
      {"LogicalNot", {bools({3}, {1, 0, 1})}, bools({3}, {0, 1, 0})},
      {"BiasAdd", {floats({2, 1, 3}, {0, 0, 0, 1, 1, 1}), floats({3}, {1, 2, 3})}, floats({2, 1, 3}, {1, 2, 3, 2, 3, 4})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    RunResult r = runOp(c.op, c.in);
    ASSERT_EQ(r.code, TF_OK) << r.message;
    expectValue(r.outputs[0], c.want, 0);
  }
}

TEST_F(BroadcastTest, BiasAddChannelsFirst) {
  RunResult r = runOp("BiasAdd", {floats({1, 2, 2}, {0, 0, 0, 0}), floats({2}, {1, 2})},
                      {{"data_format", attrString("NCHW")}});
  ASSERT_EQ(r.code, TF_OK) << r.message;
  expectValue(r.outputs[0], floats({1, 2, 2}, {1, 1, 2, 2}), 0);
}

// Chains of element-wise arithmetic that the planner runs as one step,
// against the same nodes run one by one (every intermediate result fetched,
// which keeps each node a step of its own). Both runs do the same float
// operations in the same order, so they agree exactly.
class FusedChainTest : public GraphTest {
 public:
  struct Link {
    const char* op;
    Value operand;
    bool valueLeft;  // the chain's value is the left operand
  };
  // x op0 first, then the links; `type` is that of the fused step where a
  // case names it.
  struct Case {
    const char* what;
    Value x;
    const char* op0;
    Value first;
    std::vector<Link> links;
    const char* type = nullptr;
  };
  // x (fed) op0 first, then each link; returns the last node's name and
  // fills `names` with every link's.
  std::string chain(const Value& x, const char* op0, const Value& first, const std::vector<Link>& links,
                    std::vector<std::string>* names) {
    placeholder("x", x.dtype);
    constant("c0", first);
    names->push_back(node("l0", op0, {"x", "c0"}));
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string c = constant("c" + std::to_string(i + 1), links[i].operand);
      const std::string& value = names->back();
      names->push_back(node("l" + std::to_string(i + 1), links[i].op,
                            links[i].valueLeft ? std::vector<std::string>{value, c} : std::vector<std::string>{c, value}));
    }
    return names->back();
  }
  RunResult profiled(const Value& x, const std::vector<std::string>& fetches, std::vector<std::string>* types) {
    return runProfiled({{"x", x}}, fetches, types);
  }
  // Loads the graph and runs it with every node of `names` fetched (so that
  // nothing fuses), then twice with only `last` fetched, the second time
  // over the plan's kept work tensors: the results must agree exactly, and
  // the fetched-alone runs must show a step of `type` (any fused step when
  // type is null).
  void expectFusedMatchesPlain(const Value& x, const std::vector<std::string>& names, const std::string& last,
                               const char* type) {
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    std::vector<std::string> plainTypes, types;
    RunResult plain = profiled(x, names, &plainTypes);
    ASSERT_EQ(plain.code, TF_OK) << plain.message;
    EXPECT_FALSE(anyFused(plainTypes));
    for (int round = 0; round < 2; ++round) {
      RunResult r = profiled(x, {last}, &types);
      ASSERT_EQ(r.code, TF_OK) << r.message;
      if (type) {
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end());
      } else {
        EXPECT_TRUE(anyFused(types));
      }
      expectValue(r.outputs[0], plain.outputs.back(), 0);
    }
  }
  // Runs the graph with every node of `names` fetched (so that nothing
  // fuses), then twice with `fetches`, whose first is the last of names:
  // the results must agree exactly, and the fetched runs must show a step
  // of `type`. So on one thread, and again on a session of three.
  void expectStepMatchesNodes(const std::map<std::string, Value>& feeds, const std::vector<std::string>& names,
                              const std::vector<std::string>& fetches, const std::string& type) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ASSERT_EQ(load(threads), TF_OK) << importMessage_;
      std::vector<std::string> plainTypes, types;
      RunResult plain = runProfiled(feeds, names, &plainTypes);
      ASSERT_EQ(plain.code, TF_OK) << plain.message;
      EXPECT_FALSE(anyFused(plainTypes));
      for (int round = 0; round < 2; ++round) {
        RunResult got = runProfiled(feeds, fetches, &types);
        ASSERT_EQ(got.code, TF_OK) << got.message;
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
        expectValue(got.outputs[0], plain.outputs.back(), 0);
      }
    }
  }
};

TEST_F(FusedChainTest, ChainsAgreeExactlyWithTheNodesRunOneByOne) {
  const std::vector<Case> cases = {
      {"scores with the heads last, masks per position", randomFloats({5, 7, 1, 8}, 1), "AddV2",
       randomFloats({5, 7, 1, 8}, 2),
       {{"Mul", floats({}, {0.25}), true},
        {"Mul", randomFloats({5, 7, 1, 1}, 3), true},
        {"Sub", randomFloats({5, 7, 1, 1}, 4), true}}},
      {"scores with the heads first, masks per position", randomFloats({1, 8, 5, 7}, 5), "AddV2",
       randomFloats({1, 8, 5, 7}, 6),
       {{"Mul", floats({}, {0.25}), true}, {"Mul", randomFloats({5, 7}, 7), true}, {"Sub", randomFloats({5, 7}, 8), true}}},
      {"the value on the right", randomFloats({3, 4}, 9), "Sub", randomFloats({3, 1}, 10),
       {{"Sub", randomFloats({3, 4}, 11), false}, {"Mul", randomFloats({4}, 12), false}, {"Add", floats({}, {2}), false}}},
      {"rows wider than a block", randomFloats({3, 2500}, 13), "Mul", randomFloats({2500}, 14),
       {{"AddV2", randomFloats({3, 1}, 15), true}, {"Sub", randomFloats({3, 2500}, 16), false}}},
      {"rows of 5 against one value per row", randomFloats({700, 5}, 17), "Add", randomFloats({700, 1}, 18),
       {{"Mul", randomFloats({700, 1}, 19), true}}},
      {"a first link smaller than the result", randomFloats({4, 1}, 20), "Add", floats({1}, {3}),
       {{"Mul", randomFloats({4, 6}, 21), true}}},
      // These two run the plain nodes one after the other within the step.
      {"int32", iota(TF_INT32, {3, 4}), "Add", iota(TF_INT32, {4}),
       {{"Mul", ints({3, 1}, {2, -3, 5}), true}, {"Sub", ints({}, {7}), false}}},
      {"three broadcast dimensions", randomFloats({2, 1, 3}, 22), "Mul", randomFloats({1, 4, 1}, 23),
       {{"AddV2", randomFloats({2, 4, 3}, 24), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    std::vector<std::string> names;
    const std::string last = chain(c.x, c.op0, c.first, c.links, &names);
    expectFusedMatchesPlain(c.x, names, last, nullptr);
  }
}

TEST_F(FusedChainTest, ASoftmaxOfAChainRunsWithIt) {
  const std::vector<Case> cases = {
      {"scores with the heads first, masks per position", randomFloats({1, 8, 5, 7}, 1), "AddV2",
       randomFloats({1, 8, 5, 7}, 2),
       {{"Mul", floats({}, {0.25}), true}, {"Mul", randomFloats({5, 7}, 3), true}, {"Sub", randomFloats({5, 7}, 4), true}},
       "AddV2+Mul+Mul+Sub+Softmax"},
      {"one link", randomFloats({6, 10}, 5), "Mul", randomFloats({10}, 6), {}, "Mul+Softmax"},
      {"softmax rows wider than a block", randomFloats({3, 2600}, 7), "Sub", randomFloats({3, 1}, 8),
       {{"Mul", floats({}, {3}), true}}, "Sub+Mul+Softmax"},
      {"heads last, rows of 8", randomFloats({5, 7, 1, 8}, 9), "AddV2", randomFloats({5, 7, 1, 8}, 10),
       {{"Mul", randomFloats({5, 7, 1, 1}, 11), true}}, "AddV2+Mul+Softmax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    std::vector<std::string> names;
    const std::string last = chain(c.x, c.op0, c.first, c.links, &names);
    node("probs", "Softmax", {last});
    names.push_back("probs");
    expectFusedMatchesPlain(c.x, names, "probs", c.type);
  }
  // A chain whose result something else reads as well keeps its softmax
  // apart.
  def_.Clear();
  std::vector<std::string> names;
  const Value x = randomFloats({4, 6}, 12);
  const std::string last = chain(x, "AddV2", randomFloats({6}, 13), {{"Mul", floats({}, {2}), true}}, &names);
  node("probs", "Softmax", {last});
  node("other", "Neg", {last});
  node("both", "AddV2", {"probs", "other"});
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  std::vector<std::string> types, plainTypes;
  RunResult r = profiled(x, {"both"}, &types);
  ASSERT_EQ(r.code, TF_OK) << r.message;
  EXPECT_NE(std::find(types.begin(), types.end(), "AddV2+Mul"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "Softmax"), types.end());
  RunResult plain = profiled(x, {"both", names[0], "probs"}, &plainTypes);
  ASSERT_EQ(plain.code, TF_OK) << plain.message;
  expectValue(r.outputs[0], plain.outputs[0], 0);
}

TEST_F(FusedChainTest, AChainThatAlmostMatchesRunsItsNodes) {
  // l0's result is read twice (by l1 and by "other"), so l0 is no part of a
  // chain; l1 -> l2 still is.
  placeholder("x", TF_FLOAT);
  constant("c0", randomFloats({4, 3}, 1));
  constant("c1", randomFloats({3}, 2));
  constant("c2", floats({}, {0.5}));
  node("l0", "AddV2", {"x", "c0"});
  node("l1", "Mul", {"l0", "c1"});
  node("l2", "Sub", {"l1", "c2"});
  node("other", "Neg", {"l0"});
  node("sum", "AddV2", {"l2", "other"});
  const Value x = randomFloats({4, 3}, 3);
  std::vector<std::string> types;
  RunResult r = profiled(x, {"sum"}, &types);
  ASSERT_EQ(r.code, TF_OK) << r.message;
  EXPECT_NE(std::find(types.begin(), types.end(), "AddV2"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "Mul+Sub+AddV2"), types.end());
  std::vector<std::string> plainTypes;
  RunResult plain = profiled(x, {"sum", "l1", "l2"}, &plainTypes);
  ASSERT_EQ(plain.code, TF_OK) << plain.message;
  EXPECT_FALSE(anyFused(plainTypes));
  expectValue(r.outputs[0], plain.outputs[0], 0);
}

// Element-wise nodes write their result over an input that nothing else
// needs: a product's result through BiasAdd, Relu, Square and an Add with
// the value on the right, with one result read twice (which must stay as it
// is). One plan runs feeds that repeat and change one at a time: where a
// node's input is the same as in the run before but another input of the
// node that wrote over its result is not (c after the same x), the result
// must be computed again. Each run is checked against the same graph with
// every node fetched.
TEST_F(FusedChainTest, ElementWiseNodesWriteOverInputsNothingElseNeeds) {
  placeholder("x", TF_FLOAT);
  placeholder("bias", TF_FLOAT);
  placeholder("c", TF_FLOAT);
  constant("w", randomFloats({6, 6}, 1));
  // Steps that read a feed always run; the product reads x through a node.
  node("xn", "Neg", {"x"});
  node("m", "MatMul", {"xn", "w"});
  node("b", "BiasAdd", {"m", "bias"});
  node("r", "Relu", {"b"});
  node("q", "Square", {"r"});
  node("y", "AddV2", {"c", "q"});
  node("n", "Neg", {"y"});
  node("out", "AddV2", {"n", "r"});
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  const std::vector<std::string> all = {"xn", "m", "b", "r", "q", "y", "n", "out"};
  const Value x[] = {randomFloats({4, 6}, 2), randomFloats({4, 6}, 3)};
  const Value bias[] = {randomFloats({6}, 4), randomFloats({6}, 5)};
  const Value c[] = {randomFloats({6}, 6), randomFloats({6}, 7)};
  const int feeds[][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 0}};
  auto feed = [&](const int* f) {
    return std::map<std::string, Value>{{"x", x[f[0]]}, {"bias", bias[f[1]]}, {"c", c[f[2]]}};
  };
  std::vector<Value> got;
  for (const auto& f : feeds) {
    RunResult r = run(feed(f), {"out"});
    ASSERT_EQ(r.code, TF_OK) << r.message;
    got.push_back(r.outputs[0]);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    RunResult plain = run(feed(feeds[i]), all);
    ASSERT_EQ(plain.code, TF_OK) << plain.message;
    expectValue(got[i], plain.outputs.back(), 0);
  }
}

// Attention scores: a product of queries and keys, a chain of arithmetic
// (positions' scores, scale, mask) and a softmax, with a Transpose before
// it where the product lays the heads last. The step computes the product
// a range of rows at a time into the softmax's rows; it must agree exactly
// with the nodes run one by one, over several heads, row ranges with a
// short last one, columns not a multiple of the kernel's panel, a single
// query row (a step), sums the fast kernel does not take, a broadcast batch
// and layouts where only the plain nodes apply.
TEST_F(FusedChainTest, AProductFeedingASoftmaxChainRunsWithIt) {
  struct ScoreCase {
    const char* what;
    const char* op;  // of the product
    std::vector<int64_t> q, k;
    Attrs attrs;
    std::vector<int64_t> scores;    // the product's result
    std::vector<int64_t> perm;      // of a Transpose before the softmax, if any
    bool productRight;              // the product is the first link's right operand
    const char* type;
    std::vector<int64_t> scale = {};  // shape of the scale
    bool shortChain = false;          // only the positions' scores and the keep mask
    std::vector<int64_t> keysPerm = {};  // a Transpose of the fed keys makes the product's right operand
  };
  const Attrs adjY = {{"adj_y", attrBool(true)}};
  const Attrs heads = {{"equation", attrString("ibnd,jbnd->ijbn")}};
  const std::vector<ScoreCase> cases = {
      {"heads first", "BatchMatMul", {1, 8, 40, 32}, {1, 8, 70, 32}, adjY, {1, 8, 40, 70}, {}, false,
       "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax"},
      {"heads last, transposed", "Einsum", {40, 1, 8, 32}, {70, 1, 8, 32}, heads, {40, 70, 1, 8}, {2, 3, 0, 1}, false,
       "Einsum+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"heads last, columns a multiple of 8", "Einsum", {40, 1, 8, 32}, {64, 1, 8, 32}, heads, {40, 64, 1, 8},
       {2, 3, 0, 1}, false, "Einsum+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"one query row", "BatchMatMul", {1, 8, 1, 32}, {1, 8, 70, 32}, adjY, {1, 8, 1, 70}, {}, true,
       "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax"},
      {"one query row, heads last", "Einsum", {1, 1, 8, 32}, {70, 1, 8, 32}, heads, {1, 70, 1, 8}, {2, 3, 0, 1}, false,
       "Einsum+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"short sums", "BatchMatMul", {1, 4, 40, 12}, {1, 4, 33, 12}, adjY, {1, 4, 40, 33}, {}, false,
       "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax"},
      {"keys broadcast over the heads", "BatchMatMulV2", {2, 3, 20, 32}, {2, 1, 40, 32}, adjY, {2, 3, 20, 40}, {},
       true, "BatchMatMulV2+AddV2+Mul+Mul+Sub+Softmax"},
      {"keys not transposed", "BatchMatMul", {2, 24, 64}, {2, 64, 40}, {}, {2, 24, 40}, {}, false,
       "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax"},
      {"the softmax over the rows (plain nodes)", "Einsum", {20, 1, 4, 32}, {36, 1, 4, 32}, heads, {20, 36, 1, 4},
       {2, 3, 1, 0}, false, "Einsum+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"a scale per column", "BatchMatMul", {1, 8, 40, 32}, {1, 8, 70, 32}, adjY, {1, 8, 40, 70}, {}, false,
       "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax", {70}},
      {"another chain", "BatchMatMul", {1, 8, 40, 32}, {1, 8, 70, 32}, adjY, {1, 8, 40, 70}, {}, false,
       "BatchMatMul+AddV2+Mul+Softmax", {}, true},
      {"keys turned by a Transpose", "BatchMatMul", {1, 8, 40, 32}, {1, 70, 8, 32}, adjY, {1, 8, 40, 70}, {}, false,
       "Transpose+BatchMatMul+AddV2+Mul+Mul+Sub+Softmax", {}, false, {0, 2, 1, 3}},
      {"one query row, keys turned", "BatchMatMulV2", {1, 8, 1, 32}, {1, 70, 8, 32}, adjY, {1, 8, 1, 70}, {}, true,
       "Transpose+BatchMatMulV2+AddV2+Mul+Mul+Sub+Softmax", {}, false, {0, 2, 1, 3}},
      {"keys turned, short sums (plain nodes)", "BatchMatMul", {1, 4, 40, 12}, {1, 33, 4, 12}, adjY, {1, 4, 40, 33},
       {}, false, "Transpose+BatchMatMul+AddV2+Mul+Mul+Sub+Softmax", {}, false, {0, 2, 1, 3}},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    placeholder("q", TF_FLOAT);
    placeholder("k", TF_FLOAT);
    // The positions' scores are fed; scale and masks per (row, column).
    placeholder("bd", TF_FLOAT);
    const bool last = c.perm.empty();
    const size_t r = c.scores.size();
    std::vector<int64_t> mask = last ? std::vector<int64_t>{c.scores[r - 2], c.scores[r - 1]}
                                     : std::vector<int64_t>{c.scores[0], c.scores[1], 1, 1};
    constant("scale", c.scale.empty() ? floats({}, {0.125}) : randomFloats(c.scale, 6));
    constant("keep", randomFloats(mask, 1));
    constant("masked", randomFloats(mask, 2));
    std::vector<std::string> names;
    std::string keys = "k";
    if (!c.keysPerm.empty()) {
      constant("keys_perm", ints({4}, std::vector<double>(c.keysPerm.begin(), c.keysPerm.end())));
      keys = names.emplace_back(node("keys", "Transpose", {"k", "keys_perm"}));
    }
    names.push_back(node("scores", c.op, {"q", keys}, c.attrs));
    names.push_back(node("add", "AddV2", c.productRight ? std::vector<std::string>{"bd", "scores"}
                                                          : std::vector<std::string>{"scores", "bd"}));
    if (c.shortChain) {
      names.push_back(node("mul", "Mul", {"add", "keep"}));
    } else {
      names.push_back(node("mul", "Mul", {"add", "scale"}));
      names.push_back(node("mul_1", "Mul", {"mul", "keep"}));
      names.push_back(node("sub", "Sub", {"mul_1", "masked"}));
    }
    if (!last) {
      constant("perm", ints({4}, std::vector<double>(c.perm.begin(), c.perm.end())));
      names.push_back(node("transpose", "Transpose", {names.back(), "perm"}));
    }
    names.push_back(node("probs", "Softmax", {names.back()}));
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    const std::map<std::string, Value> feeds = {
        {"q", randomFloats(c.q, 3)}, {"k", randomFloats(c.k, 4)}, {"bd", randomFloats(c.scores, 5)}};
    expectStepMatchesNodes(feeds, names, {"probs"}, c.type);
  }
  // Without a product, the chain before a Transpose is fused on its own.
  def_.Clear();
  std::vector<std::string> names;
  const Value x = randomFloats({5, 6, 1, 4}, 6);
  const std::string end = chain(x, "AddV2", randomFloats({5, 6, 1, 4}, 7), {{"Mul", floats({}, {2}), true}}, &names);
  constant("perm", ints({4}, {2, 3, 0, 1}));
  node("transpose", "Transpose", {end, "perm"});
  node("probs", "Softmax", {"transpose"});
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  std::vector<std::string> types;
  RunResult r = profiled(x, {"probs"}, &types);
  ASSERT_EQ(r.code, TF_OK) << r.message;
  for (const char* type : {"AddV2+Mul", "Transpose", "Softmax"})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
}

// One plan whose scores step gets inputs that fit the fused form, then
// positions' scores that widen the result (the step runs its nodes), then
// fitting ones again, and other values of the same shapes in a row (the
// layout of the run before serves, over the new inputs): each run gives
// the nodes' own floats, whatever the run before worked out.
TEST_F(FusedChainTest, AStepFollowsItsInputsInAndOutOfTheFusedForm) {
  def_.Clear();
  placeholder("q", TF_FLOAT);
  placeholder("k", TF_FLOAT);
  placeholder("bd", TF_FLOAT);
  constant("scale", floats({}, {0.125}));
  constant("keep", randomFloats({1, 70}, 1));
  constant("masked", randomFloats({1, 70}, 2));
  std::vector<std::string> names;
  names.push_back(node("scores", "BatchMatMul", {"q", "k"}, {{"adj_y", attrBool(true)}}));
  names.push_back(node("add", "AddV2", {"scores", "bd"}));
  names.push_back(node("mul", "Mul", {"add", "scale"}));
  names.push_back(node("mul_1", "Mul", {"mul", "keep"}));
  names.push_back(node("sub", "Sub", {"mul_1", "masked"}));
  names.push_back(node("probs", "Softmax", {"sub"}));
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  const char* type = "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax";
  // The shapes of the positions' scores: fitting, widening, ...
  const std::vector<std::vector<int64_t>> rounds = {{1, 8, 1, 70}, {1, 8, 1, 70}, {1, 8, 5, 70},
                                                     {1, 8, 1, 70}, {1, 8, 5, 70}, {1, 8, 1, 70}};
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    const unsigned seed = static_cast<unsigned>(10 + 3 * i);
    const std::map<std::string, Value> feeds = {{"q", randomFloats({1, 8, 1, 32}, seed)},
                                                {"k", randomFloats({1, 8, 70, 32}, seed + 1)},
                                                {"bd", randomFloats(rounds[i], seed + 2)}};
    std::vector<std::string> plainTypes, types;
    RunResult plain = runProfiled(feeds, names, &plainTypes);
    ASSERT_EQ(plain.code, TF_OK) << plain.message;
    RunResult got = runProfiled(feeds, {"probs"}, &types);
    ASSERT_EQ(got.code, TF_OK) << got.message;
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end());
    expectValue(got.outputs[0], plain.outputs.back(), 0);
  }
}

// The positions' scores of attention as a second product, relatively
// shifted (Pad, Reshape, Slice, Reshape back to the product's shape as its
// Shape gives it), then added to the scores: the score step computes that
// product and the shift as well, and the Shape takes the product's inputs.
TEST_F(FusedChainTest, ThePositionsProductAndItsShiftRunWithTheScores) {
  struct ShiftCase {
    const char* what;
    bool headsLast;  // the einsum form, [rows, columns, 1, heads]
    int64_t heads, rows, cols, depth;
    const char* type;
    bool keysTurned = false;  // the keys come through a Transpose
    bool readElsewhere = false;  // the positions' product is fetched too
    bool scalePerColumn = false;
  };
  const std::vector<ShiftCase> cases = {
      {"heads first", false, 8, 40, 70, 32, "BatchMatMul+BatchMatMulV2+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Softmax"},
      {"heads last", true, 8, 40, 64, 32,
       "Einsum+Einsum+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"heads last, columns not a multiple of 8", true, 8, 37, 70, 32,
       "Einsum+Einsum+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"one query row", false, 8, 1, 70, 32, "BatchMatMul+BatchMatMulV2+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Softmax"},
      {"one query row, heads last", true, 8, 1, 70, 32,
       "Einsum+Einsum+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Transpose+Softmax"},
      {"short sums, whole matrices", false, 4, 40, 33, 12,
       "BatchMatMul+BatchMatMulV2+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Softmax"},
      {"keys turned by a Transpose", false, 8, 48, 96, 32,
       "Transpose+BatchMatMul+BatchMatMulV2+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Softmax", true},
      {"more rows than columns", false, 2, 70, 40, 32,
       "BatchMatMul+BatchMatMulV2+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Softmax"},
      {"the positions' product read elsewhere", false, 8, 40, 70, 32, "BatchMatMul+AddV2+Mul+Mul+Sub+Softmax", false,
       true},
      {"a scale per column", false, 8, 40, 70, 32, "BatchMatMul+BatchMatMulV2+Pad+Reshape+Slice+Reshape+AddV2+Mul+Mul+Sub+Softmax",
       false, false, true},
  };
  const Attrs adjY = {{"adj_y", attrBool(true)}};
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    const int64_t H = c.heads, M = c.rows, K = c.cols, D = c.depth;
    placeholder("q", TF_FLOAT);
    placeholder("k", TF_FLOAT);
    placeholder("qr", TF_FLOAT);
    placeholder("r", TF_FLOAT);
    std::vector<std::string> names;
    std::map<std::string, Value> feeds;
    std::vector<int64_t> scores, mask, paddings, swapped;
    if (c.headsLast) {
      feeds = {{"q", randomFloats({M, 1, H, D}, 1)},
               {"k", randomFloats({K, 1, H, D}, 2)},
               {"qr", randomFloats({M, 1, H, D}, 3)},
               {"r", randomFloats({K, H, D}, 4)}};
      names.push_back(node("ac", "Einsum", {"q", "k"}, {{"equation", attrString("ibnd,jbnd->ijbn")}}));
      names.push_back(node("bd", "Einsum", {"qr", "r"}, {{"equation", attrString("ibnd,jnd->ijbn")}}));
      scores = {M, K, 1, H};
      mask = {M, K, 1, 1};
      paddings = {0, 0, 1, 0, 0, 0, 0, 0};
      swapped = {K + 1, M, 1, H};
    } else {
      feeds = {{"q", randomFloats({1, H, M, D}, 1)},
               {"k", randomFloats(c.keysTurned ? std::vector<int64_t>{1, K, H, D} : std::vector<int64_t>{1, H, K, D}, 2)},
               {"qr", randomFloats({1, H, M, D}, 3)},
               {"r", randomFloats({H, K, D}, 4)}};
      std::string keys = "k";
      if (c.keysTurned) {
        constant("keys_perm", ints({4}, {0, 2, 1, 3}));
        keys = names.emplace_back(node("keys", "Transpose", {"k", "keys_perm"}));
      }
      names.push_back(node("ac", "BatchMatMul", {"q", keys}, adjY));
      names.push_back(node("bd", "BatchMatMulV2", {"qr", "r"}, adjY));
      scores = {1, H, M, K};
      mask = {M, K};
      paddings = {0, 0, 0, 0, 0, 0, 1, 0};
      swapped = {1, H, K + 1, M};
    }
    constant("paddings", ints({4, 2}, std::vector<double>(paddings.begin(), paddings.end())));
    constant("swapped", ints({4}, std::vector<double>(swapped.begin(), swapped.end())));
    const std::vector<double> begin = c.headsLast ? std::vector<double>{1, 0, 0, 0} : std::vector<double>{0, 0, 1, 0};
    constant("begin", ints({4}, begin));
    constant("size", ints({4}, {-1, -1, -1, -1}));
    names.push_back(node("shape", "Shape", {"bd"}));
    names.push_back(node("pad", "Pad", {"bd", "paddings"}));
    names.push_back(node("reshape", "Reshape", {"pad", "swapped"}));
    names.push_back(node("slice", "Slice", {"reshape", "begin", "size"}));
    names.push_back(node("shifted", "Reshape", {"slice", "shape"}));
    constant("scale", c.scalePerColumn ? randomFloats({K}, 7) : floats({}, {0.125}));
    constant("keep", randomFloats(mask, 5));
    constant("masked", randomFloats(mask, 6));
    names.push_back(node("add", "AddV2", {"ac", "shifted"}));
    names.push_back(node("mul", "Mul", {"add", "scale"}));
    names.push_back(node("mul_1", "Mul", {"mul", "keep"}));
    names.push_back(node("sub", "Sub", {"mul_1", "masked"}));
    if (c.headsLast) {
      constant("perm", ints({4}, {2, 3, 0, 1}));
      names.push_back(node("transpose", "Transpose", {"sub", "perm"}));
    }
    names.push_back(node("probs", "Softmax", {names.back()}));
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    expectStepMatchesNodes(feeds, names,
                           c.readElsewhere ? std::vector<std::string>{"probs", "bd"} : std::vector<std::string>{"probs"},
                           c.type);
  }
}

// A layer norm's nodes (two Means, SquaredDifference, AddV2, Rsqrt, then
// Sub, Mul, Mul, AddV2) run as one step, with the nodes' floats.
TEST_F(FusedChainTest, ALayerNormRunsAsOneStep) {
  struct NormCase {
    const char* what;
    std::vector<int64_t> x, gamma, eps;
    std::vector<double> varianceAxes;
    const char* type;
    bool meanFetched = false;
    bool summed = false;  // x is AddV2 of two fed terms
    bool sumFetched = false;
    bool biased = false;  // the first term is a BiasAdd of a fed one
  };
  const char* kNorm = "Mean+SquaredDifference+Mean+AddV2+Rsqrt+Sub+Mul+Mul+AddV2";
  const char* kSummedNorm = "AddV2+Mean+SquaredDifference+Mean+AddV2+Rsqrt+Sub+Mul+Mul+AddV2";
  const std::vector<NormCase> cases = {
      {"rows of 256", {128, 1, 256}, {256}, {}, {-1}, kNorm},
      {"one row", {1, 1, 256}, {256}, {}, {2}, kNorm},
      {"rows of 37, eps and gamma of rank 2", {21, 37}, {1, 37}, {1, 1}, {-1}, kNorm},
      {"the variance over the first axis (plain nodes)", {6, 1, 40}, {40}, {}, {0}, kNorm},
      {"the mean fetched too", {5, 1, 64}, {64}, {}, {-1}, "Sub+Mul+Mul+AddV2", true},
      {"of a residual sum", {128, 1, 256}, {256}, {}, {-1}, kSummedNorm, false, true},
      {"of a residual sum, one row", {1, 1, 256}, {256}, {}, {-1}, kSummedNorm, false, true},
      {"of a residual sum fetched too", {7, 1, 64}, {64}, {}, {-1}, kNorm, false, true, true},
      {"of a biased residual sum", {128, 1, 256}, {256}, {}, {-1},
       "BiasAdd+AddV2+Mean+SquaredDifference+Mean+AddV2+Rsqrt+Sub+Mul+Mul+AddV2", false, true, false, true},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    std::vector<std::string> names;
    if (c.summed) {
      placeholder("a", TF_FLOAT);
      placeholder("b", TF_FLOAT);
      std::string first = "a";
      if (c.biased) {
        constant("bias", randomFloats({c.x.back()}, 5));
        first = names.emplace_back(node("biased", "BiasAdd", {"a", "bias"}));
      }
      names.push_back(node("x", "AddV2", {first, "b"}));
    } else {
      placeholder("x", TF_FLOAT);
    }
    const Attrs keep = {{"keep_dims", attrBool(true)}};
    constant("mean_axes", ints({1}, {-1}));
    constant("variance_axes", ints({1}, c.varianceAxes));
    constant("eps", floats(c.eps, {1e-5}));
    constant("gamma", randomFloats(c.gamma, 1));
    constant("beta", randomFloats(c.gamma, 2));
    names.push_back(node("mean", "Mean", {"x", "mean_axes"}, keep));
    names.push_back(node("squares", "SquaredDifference", {"x", "mean"}));
    names.push_back(node("variance", "Mean", {"squares", "variance_axes"}, keep));
    names.push_back(node("plus_eps", "AddV2", {"variance", "eps"}));
    names.push_back(node("inv", "Rsqrt", {"plus_eps"}));
    names.push_back(node("centred", "Sub", {"x", "mean"}));
    names.push_back(node("normed", "Mul", {"centred", "inv"}));
    names.push_back(node("scaled", "Mul", {"normed", "gamma"}));
    names.push_back(node("out", "AddV2", {"scaled", "beta"}));
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    // Values of some spread around an offset, as a residual stream has.
    Value x = randomFloats(c.x, 3);
    for (double& v : x.data) v = 3.0 + 4.0 * v;
    const std::map<std::string, Value> feeds =
        c.summed ? std::map<std::string, Value>{{"a", x}, {"b", randomFloats(c.x, 4)}}
                 : std::map<std::string, Value>{{"x", x}};
    std::vector<std::string> fetches{"out"};
    if (c.meanFetched) fetches.push_back("mean");
    if (c.sumFetched) fetches.push_back("x");
    expectStepMatchesNodes(feeds, names, fetches, c.type);
  }
}

// Relu(BiasAdd(x, bias)) runs as one step, with the nodes' floats.
TEST_F(FusedChainTest, AReluOfABiasAddRunsAsOneStep) {
  struct ReluCase {
    const char* what;
    std::vector<int64_t> x;
    int64_t channels;
    const char* format;
    const char* type;
    bool sumFetched = false;
  };
  const std::vector<ReluCase> cases = {
      {"rows of 1024", {128, 1024}, 1024, "NHWC", "BiasAdd+Relu"},
      {"rank 3, channels last", {9, 1, 37}, 37, "NHWC", "BiasAdd+Relu"},
      {"channels first, as many as the last axis (plain nodes)", {2, 4, 4}, 4, "NCHW", "BiasAdd+Relu"},
      {"the sum fetched too", {4, 16}, 16, "NHWC", "Relu", true},
  };
  for (const ReluCase& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    placeholder("x", TF_FLOAT);
    constant("bias", randomFloats({c.channels}, 1));
    std::vector<std::string> names;
    names.push_back(node("sum", "BiasAdd", {"x", "bias"}, {{"data_format", attrString(c.format)}}));
    names.push_back(node("out", "Relu", {"sum"}));
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    expectStepMatchesNodes({{"x", randomFloats(c.x, 2)}}, names,
                           c.sumFetched ? std::vector<std::string>{"out", "sum"} : std::vector<std::string>{"out"},
                           c.type);
  }
}

// A batched product whose right operand a Transpose makes (the values of
// attention turned to heads first) reads the Transpose's input in place,
// with the nodes' floats.
TEST_F(FusedChainTest, AProductOfTurnedValuesReadsThemInPlace) {
  struct TurnCase {
    const char* what;
    const char* op;
    int64_t heads, rows, keys, depth;
  };
  const std::vector<TurnCase> cases = {
      {"one row of a step", "BatchMatMul", 8, 1, 257, 64},
      {"one row, few keys", "BatchMatMulV2", 8, 1, 70, 32},
      {"rows of a chunk", "BatchMatMul", 8, 40, 256, 32},
      {"rows of a chunk, narrow heads (plain nodes)", "BatchMatMul", 4, 20, 96, 16},
      {"one row, values rows 8192 floats apart (plain nodes)", "BatchMatMul", 2, 1, 130, 4096},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    placeholder("probs", TF_FLOAT);
    placeholder("v", TF_FLOAT);
    constant("perm", ints({4}, {0, 2, 1, 3}));
    std::vector<std::string> names;
    names.push_back(node("values", "Transpose", {"v", "perm"}));
    names.push_back(node("vec", c.op, {"probs", "values"}));
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    const std::map<std::string, Value> feeds = {{"probs", randomFloats({1, c.heads, c.rows, c.keys}, 1)},
                                                {"v", randomFloats({1, c.keys, c.heads, c.depth}, 2)}};
    expectStepMatchesNodes(feeds, names, {"vec"}, std::string("Transpose+") + c.op);
  }
}

TEST_F(FusedChainTest, AFailureNamesTheNodeItBelongsTo) {
  std::vector<std::string> names;
  const std::string last =
      chain(randomFloats({2, 3}, 1), "AddV2", randomFloats({3}, 2),
            {{"Mul", randomFloats({4}, 3), true}, {"Sub", randomFloats({2, 3}, 4), true}}, &names);
  // Twice: a failed run leaves the plan fit to run again.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> types;
    RunResult r = profiled(randomFloats({2, 3}, 1), {last}, &types);
    EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
    EXPECT_NE(r.message.find("Node 'l1' (op 'Mul'): shapes [2,3] and [4] do not broadcast"), std::string::npos)
        << r.message;
    EXPECT_TRUE(anyFused(types));
  }
}

}  // namespace
}  // namespace tfrt_test
