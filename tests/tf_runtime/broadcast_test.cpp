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

}  // namespace
}  // namespace tfrt_test
