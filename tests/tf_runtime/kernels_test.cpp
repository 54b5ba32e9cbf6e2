// The remaining kernels, one table of cases each family: inputs, attributes
// and the expected outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/tf_runtime/GraphTestBase.h"

namespace tfrt_test {
namespace {

// Runs one kernel at a time, or a chain of four, through the runtime and compares what comes back
// with values worked out here. The smaller families are tables of cases: one helper of the fixture
// feeds them through a single-node run and compares the outputs, another expects the run to fail
// and looks for a fragment of the message. Transposes, gathers and wide softmax rows are checked
// against plain loops that compute the expected result first. The relative shift builds its own
// graph, which must be built before it is loaded, and runs it with different fetches so that
// separate and joined execution can be compared.
struct OpCase {
  const char* what;
  const char* op;
  std::vector<Value> inputs;
  Attrs attrs;
  std::vector<Value> want;
};

class KernelsTest : public GraphTest {
 public:
  // The length of want doubles as the number of outputs asked of the node, which is how Unpack and
  // Split get all their pieces checked. The assertions return from this helper at the first bad
  // status or count, so later cases of that table do not run, while the calling test carries on.
  void runCases(const std::vector<OpCase>& cases, double tol = 1e-6) {
    for (const OpCase& c : cases) {
      SCOPED_TRACE(c.what);
      RunResult r = runOp(c.op, c.inputs, c.attrs, static_cast<int>(c.want.size()));
      ASSERT_EQ(r.code, TF_OK) << r.message;
      // Checked before the loop, because the loop indexes the outputs by the positions of want.
      ASSERT_EQ(r.outputs.size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) expectValue(r.outputs[i], c.want[i], tol);
    }
  }
  // Pairs cases[i] with messages[i] by position, so both lists must have the same length and
  // order; a case inserted in the middle needs its message at the same place. The want of a case
  // is not read here. Expectations rather than assertions let the remaining cases run after a
  // mismatch.
  void failCases(const std::vector<OpCase>& cases, const std::vector<const char*>& messages) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const OpCase& c = cases[i];
      SCOPED_TRACE(c.what);
      RunResult r = runOp(c.op, c.inputs, c.attrs, 1);
      EXPECT_NE(r.code, TF_OK);
      // The op has to appear in the message as well as the reason, so an error that loses track of
      // its node fails the case even when the reason is right.
      EXPECT_NE(r.message.find(std::string("(op '") + c.op + "')"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(messages[i]), std::string::npos) << r.message;
    }
  }
};

TEST_F(KernelsTest, ShapesAndViews) {
  // Holds 0 to 5 in row-major order. The reshaping ops below keep that order, so their expected
  // value is again a count from 0 in the new shape: with [3, -1] the unknown dimension is 6 / 3 =
  // 2 and the result is the count over [3, 2].
  Value x = iota(TF_FLOAT, {2, 3});
  runCases({
      {"Shape", "Shape", {x}, {}, {ints({2}, {2, 3})}},
      {"Shape int64", "Shape", {x}, {{"out_type", attrType(TF_INT64)}}, {longs({2}, {2, 3})}},
      {"Size", "Size", {x}, {}, {ints({}, {6})}},
      {"Rank", "Rank", {x}, {}, {ints({}, {2})}},
      {"Reshape -1", "Reshape", {x, ints({2}, {3, -1})}, {}, {iota(TF_FLOAT, {3, 2})}},
      {"Reshape int64 shape", "Reshape", {x, longs({1}, {6})}, {}, {iota(TF_FLOAT, {6})}},
      {"Reshape to scalar", "Reshape", {floats({1, 1}, {5}), ints({0}, {})}, {}, {floats({}, {5})}},
      {"Squeeze all", "Squeeze", {iota(TF_FLOAT, {1, 3, 1})}, {}, {iota(TF_FLOAT, {3})}},
      {"Squeeze one", "Squeeze", {iota(TF_FLOAT, {1, 3, 1})}, {{"squeeze_dims", attrInts({-1})}},
       {iota(TF_FLOAT, {1, 3})}},
      {"ExpandDims 0", "ExpandDims", {x, ints({}, {0})}, {}, {iota(TF_FLOAT, {1, 2, 3})}},
      {"ExpandDims -1", "ExpandDims", {x, ints({}, {-1})}, {}, {iota(TF_FLOAT, {2, 3, 1})}},
      {"Identity", "Identity", {x}, {}, {x}},
      {"StopGradient", "StopGradient", {ints({2}, {4, 5})}, {}, {ints({2}, {4, 5})}},
  });
}

// Each request breaks one rule: 6 elements cannot fill [4], two unknown dimensions have no single
// answer, axis 0 has length 2 and so cannot be squeezed, and axis 4 lies outside the -3 to 2 that
// a rank 2 input allows for a new axis.
TEST_F(KernelsTest, ShapeFailures) {
  Value x = iota(TF_FLOAT, {2, 3});
  failCases(
      {
          {"Reshape count", "Reshape", {x, ints({1}, {4})}, {}, {}},
          {"Reshape two unknowns", "Reshape", {x, ints({2}, {-1, -1})}, {}, {}},
          {"Squeeze non-1", "Squeeze", {x}, {{"squeeze_dims", attrInts({0})}}, {}},
          {"ExpandDims range", "ExpandDims", {x, ints({}, {4})}, {}, {}},
      },
      {"cannot reshape [2,3] (6 elements) to [4]", "more than one -1", "cannot squeeze axis 0", "axis 4 out of range"});
}

// Inputs that count from 0 make an expected element equal to its flat source position. In the 3d
// transpose, output [i, j, 0] comes from input [j, 0, i], which is 2 * j + i, giving 0, 2, 1, 3.
// In the slice within one row, begin [1, 2, 1] of [2, 3, 4] is 1 * 12 + 2 * 4 + 1 = 21, and the
// last size of 2 takes 21 and 22.
TEST_F(KernelsTest, ElementMoves) {
  Value x = iota(TF_FLOAT, {2, 3});
  runCases({
      {"Transpose", "Transpose", {x, ints({2}, {1, 0})}, {}, {floats({3, 2}, {0, 3, 1, 4, 2, 5})}},
      {"Transpose 3d", "Transpose", {iota(TF_INT32, {2, 1, 2}), ints({3}, {2, 0, 1})}, {},
       {ints({2, 2, 1}, {0, 2, 1, 3})}},
      {"ConcatV2 axis 1", "ConcatV2", {x, floats({2, 1}, {9, 9}), ints({}, {1})}, {},
       {floats({2, 4}, {0, 1, 2, 9, 3, 4, 5, 9})}},
      {"ConcatV2 axis -2", "ConcatV2", {x, x, ints({}, {-2})}, {}, {floats({4, 3}, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5})}},
      {"Pack axis 0", "Pack", {ints({2}, {1, 2}), ints({2}, {3, 4})}, {}, {ints({2, 2}, {1, 2, 3, 4})}},
      {"Pack axis 1", "Pack", {ints({2}, {1, 2}), ints({2}, {3, 4})}, {{"axis", attrInt(1)}}, {ints({2, 2}, {1, 3, 2, 4})}},
      {"Pack scalars", "Pack", {longs({}, {7}), longs({}, {8})}, {}, {longs({2}, {7, 8})}},
      {"Unpack axis 1", "Unpack", {x}, {{"num", attrInt(3)}, {"axis", attrInt(1)}},
       {floats({2}, {0, 3}), floats({2}, {1, 4}), floats({2}, {2, 5})}},
      {"Split", "Split", {ints({}, {1}), iota(TF_FLOAT, {2, 4})}, {{"num_split", attrInt(2)}},
       {floats({2, 2}, {0, 1, 4, 5}), floats({2, 2}, {2, 3, 6, 7})}},
      {"SplitV with -1", "SplitV", {iota(TF_FLOAT, {5}), ints({2}, {2, -1}), ints({}, {0})}, {{"num_split", attrInt(2)}},
       {floats({2}, {0, 1}), floats({3}, {2, 3, 4})}},
      {"Slice", "Slice", {iota(TF_FLOAT, {3, 4}), ints({2}, {1, 1}), ints({2}, {2, -1})}, {},
       {floats({2, 3}, {5, 6, 7, 9, 10, 11})}},
      {"Slice of whole rows (a view)", "Slice", {iota(TF_FLOAT, {3, 4}), ints({2}, {1, 0}), ints({2}, {2, -1})}, {},
       {floats({2, 4}, {4, 5, 6, 7, 8, 9, 10, 11})}},
      {"Slice within one row (a view)", "Slice", {iota(TF_FLOAT, {2, 3, 4}), ints({3}, {1, 2, 1}), ints({3}, {1, 1, 2})},
       {}, {floats({1, 1, 2}, {21, 22})}},
      {"Pad", "Pad", {floats({1, 2}, {1, 2}), ints({2, 2}, {1, 0, 0, 2})}, {},
       {floats({2, 4}, {0, 0, 0, 0, 1, 2, 0, 0})}},
      {"Tile", "Tile", {floats({1, 2}, {1, 2}), ints({2}, {2, 2})}, {}, {floats({2, 4}, {1, 2, 1, 2, 1, 2, 1, 2})}},
      {"Tile 3d", "Tile", {iota(TF_INT32, {2, 1, 2}), ints({3}, {1, 2, 1})}, {},
       {ints({2, 2, 2}, {0, 1, 0, 1, 2, 3, 2, 3})}},
      {"GatherV2 axis 0", "GatherV2", {iota(TF_FLOAT, {3, 2}), ints({2, 2}, {2, 0, 1, 1}), ints({}, {0})}, {},
       {floats({2, 2, 2}, {4, 5, 0, 1, 2, 3, 2, 3})}},
      {"GatherV2 axis 1", "GatherV2", {iota(TF_FLOAT, {2, 3}), longs({1}, {2}), ints({}, {1})}, {},
       {floats({2, 1}, {2, 5})}},
      {"MatrixBandPart lower", "MatrixBandPart", {floats({3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}), longs({}, {-1}), longs({}, {0})},
       {}, {floats({3, 3}, {1, 0, 0, 1, 1, 0, 1, 1, 1})}},
      {"MatrixBandPart band", "MatrixBandPart", {floats({1, 2, 3}, {1, 1, 1, 1, 1, 1}), ints({}, {0}), ints({}, {1})},
       {}, {floats({1, 2, 3}, {1, 1, 0, 0, 1, 1})}},
  });
}

// 0, 1, 2, ... of `shape`; for bools, every third one true.
Value distinctElements(TF_DataType dtype, const std::vector<int64_t>& shape) {
  // Bools are counted as int32 first and retagged afterwards, because the loop below needs the
  // running numbers to decide which become true: positions 0, 3, 6 and so on.
  Value v = iota(dtype == TF_BOOL ? TF_INT32 : dtype, shape);
  v.dtype = dtype;
  if (dtype == TF_BOOL)
    for (double& x : v.data) x = static_cast<int64_t>(x) % 3 == 0;
  return v;
}

// Transposes against an index loop, on layouts that take each of the copy
// loops: a plain run, a short written dimension in tiles, a long one in
// blocks of 8 x 8 or, from fewer than 8 rows, sixteen at a time (with
// edges and remainders), for four-byte and other elements.
TEST_F(KernelsTest, TransposesMatchTheIndexLoop) {
  // Entry d of perm names the input axis that becomes output axis d, as the op itself reads it.
  struct Case {
    const char* what;
    TF_DataType dtype;
    std::vector<int64_t> shape;
    std::vector<int> perm;
  };
  const std::vector<Case> cases = {
      {"runs", TF_FLOAT, {4, 3, 5}, {1, 0, 2}},
      {"long written dimension", TF_FLOAT, {37, 5}, {1, 0}},
      {"blocks of 8 with edges", TF_FLOAT, {19, 11}, {1, 0}},
      {"blocks of 8 over an outer dimension", TF_INT32, {3, 16, 8}, {0, 2, 1}},
      {"scores to heads first", TF_FLOAT, {6, 11, 1, 8}, {2, 3, 0, 1}},
      {"heads first to scores", TF_INT32, {1, 8, 9, 20}, {2, 3, 0, 1}},
      {"heads first to scores, edges both ways", TF_FLOAT, {1, 12, 5, 7}, {2, 3, 0, 1}},
      {"three dimensions", TF_INT32, {3, 40, 6}, {2, 0, 1}},
      {"eight-byte elements", TF_INT64, {3, 40, 6}, {2, 0, 1}},
      {"one-byte elements", TF_BOOL, {17, 3}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value in = distinctElements(c.dtype, c.shape);
    Value want;
    want.dtype = c.dtype;
    const size_t r = c.shape.size();
    // The output shape has to be complete before the element loop, which uses it as the limits of
    // its index.
    for (int p : c.perm) want.shape.push_back(c.shape[p]);
    std::vector<int64_t> inStrides(r, 1);
    // Row-major strides, filled from the last axis backwards; the innermost stays 1. The loop
    // starts at axis r - 2, so the rank must be at least 1. For [3, 40, 6] the strides are 240, 6,
    // 1.
    for (size_t d = r - 1; d-- > 0;) inStrides[d] = inStrides[d + 1] * c.shape[d + 1];
    std::vector<int64_t> idx(r, 0);
    for (size_t n = 0; n < in.data.size(); ++n) {
      int64_t from = 0;
      // Walks the output index but steps with the stride of the input axis behind each output
      // axis. For [3, 40, 6] with perm {2, 0, 1}, output [i, j, k] reads input position i * 1 + j
      // * 240 + k * 6.
      for (size_t d = 0; d < r; ++d) from += idx[d] * inStrides[c.perm[d]];
      want.data.push_back(in.data[from]);
      // Advances the output index like an odometer, last axis fastest: an axis that reaches its
      // length goes back to 0 and carries into the one before. After the last element all axes
      // wrap to 0, so it is the element count of the outer loop that ends the walk.
      for (size_t d = r; d-- > 0;) {
        if (++idx[d] < want.shape[d]) break;
        idx[d] = 0;
      }
    }
    std::vector<double> perm(c.perm.begin(), c.perm.end());
    RunResult res = runOp("Transpose", {in, ints({static_cast<int64_t>(r)}, perm)}, {});
    ASSERT_EQ(res.code, TF_OK) << res.message;
    // A tolerance of 0, since a transpose moves elements and has no rounding to excuse.
    expectValue(res.outputs[0], want, 0);
  }
}

// Gathers against an index loop: picks of one element along the last axis
// (each element type), rows of a table (runs of adjacent indices, repeats,
// rows long enough to be fetched ahead), a middle axis, scalar and
// two-dimensional indices, and empty results.
TEST_F(KernelsTest, GathersMatchTheIndexLoop) {
  // The indices are listed flat, in row-major order of indexShape, and their number must match
  // that shape; a scalar index has an empty shape and one entry. The axis may be negative and is
  // passed to the op as written.
  struct Case {
    const char* what;
    TF_DataType dtype;
    std::vector<int64_t> shape;
    int axis;
    TF_DataType indexType;
    std::vector<int64_t> indexShape;
    std::vector<double> indices;
  };
  std::vector<double> rows;  // runs of adjacent rows, a repeat, a step back
  for (int i : {3, 4, 5, 6, 6, 0, 1, 9, 8, 7, 2, 3, 11, 10, 11}) rows.push_back(i);
  std::vector<double> pieces;
  // Scattered picks that stay within 0 to 210 thanks to the remainder: 0, 38, 75, 111, 149 and so
  // on. With 300 picks from 211 columns some column must be picked more than once.
  for (int i = 0; i < 300; ++i) pieces.push_back((i * 37 + (i % 3 == 0 ? 0 : 1)) % 211);
  const std::vector<Case> cases = {
      {"last axis, floats, one row", TF_FLOAT, {1, 211}, 1, TF_INT32, {300}, pieces},
      {"last axis, floats, three rows", TF_FLOAT, {3, 211}, -1, TF_INT64, {300}, pieces},
      {"last axis, four-byte ints", TF_INT32, {2, 1, 13}, 2, TF_INT32, {4}, {12, 0, 1, 2}},
      {"last axis, eight-byte elements", TF_INT64, {2, 13}, 1, TF_INT32, {2, 3}, {5, 5, 6, 12, 0, 3}},
      {"last axis, one-byte elements", TF_BOOL, {3, 17}, 1, TF_INT64, {5}, {16, 0, 1, 2, 7}},
      {"rows of three", TF_FLOAT, {12, 3}, 0, TF_INT32, {15}, rows},
      {"rows of 80 (fetched ahead)", TF_FLOAT, {12, 80}, 0, TF_INT64, {15}, rows},
      {"rows of 80 of eight bytes", TF_INT64, {12, 80}, 0, TF_INT32, {3, 5}, rows},
      {"the whole table in order", TF_INT32, {12, 5}, 0, TF_INT32, {12}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a middle axis, blocks of 4", TF_FLOAT, {3, 12, 4}, 1, TF_INT32, {15}, rows},
      {"a middle axis, one index", TF_INT32, {2, 12, 2, 3}, 1, TF_INT64, {1}, {11}},
      {"a scalar index drops the axis", TF_FLOAT, {4, 12, 2}, 1, TF_INT32, {}, {7}},
      {"no indices", TF_FLOAT, {4, 6}, 1, TF_INT32, {0}, {}},
      {"no indices, rows", TF_FLOAT, {4, 6}, 0, TF_INT64, {2, 0}, {}},
      {"no indices into an empty axis", TF_FLOAT, {3, 0}, 1, TF_INT32, {0}, {}},
      {"no outer rows", TF_FLOAT, {0, 5}, 1, TF_INT32, {2}, {4, 0}},
      {"empty rows", TF_INT32, {5, 0}, 0, TF_INT32, {3}, {4, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value params = distinctElements(c.dtype, c.shape);
    Value indices{c.indexType, c.indexShape, c.indices};
    // The negative axis is resolved for the reference loop alone, so -1 on a rank 2 table becomes
    // 1 here while the kernel still has to resolve -1 by itself.
    const int r = static_cast<int>(c.shape.size()), axis = c.axis < 0 ? c.axis + r : c.axis;
    // The table is seen as [outer, axis length, inner], which reduces any rank to three loops. For
    // [3, 12, 4] and axis 1 that is outer 3 and inner 4, so row o = 1 with index 3 starts at (1 *
    // 12 + 3) * 4 = 60. An axis at either end leaves its product at 1.
    int64_t outer = 1, inner = 1;
    for (int d = 0; d < axis; ++d) outer *= c.shape[d];
    for (int d = axis + 1; d < r; ++d) inner *= c.shape[d];
    Value want;
    want.dtype = c.dtype;
    // The gathered axis is replaced by the whole index shape: [3, 12, 4] with 15 indices becomes
    // [3, 15, 4], and a scalar index adds nothing, so [4, 12, 2] becomes [4, 2].
    want.shape.assign(c.shape.begin(), c.shape.begin() + axis);
    want.shape.insert(want.shape.end(), c.indexShape.begin(), c.indexShape.end());
    want.shape.insert(want.shape.end(), c.shape.begin() + axis + 1, c.shape.end());
    // A zero in the outer size, the inner size or the index list leaves the data empty, while the
    // shape built above still says where the zero is. The kernel has to return that same shape.
    for (int64_t o = 0; o < outer; ++o)
      for (double k : c.indices)
        for (int64_t i = 0; i < inner; ++i)
          want.data.push_back(params.data[(o * c.shape[axis] + static_cast<int64_t>(k)) * inner + i]);
    RunResult res = runOp("GatherV2", {params, indices, ints({}, {static_cast<double>(c.axis)})});
    ASSERT_EQ(res.code, TF_OK) << res.message;
    expectValue(res.outputs[0], want, 0);
  }
}

// The index messages give the value, its flat position in the index list and the length of the
// axis. In the run 1, 2, 3, 4 over four rows the first three are adjacent and valid, so the bad
// one must still be caught at position 3. The slice asks for 2 elements from position 2 of 3,
// which would end at 4.
TEST_F(KernelsTest, ElementMoveFailures) {
  failCases(
      {
          {"GatherV2 index", "GatherV2", {iota(TF_FLOAT, {3}), ints({1}, {3}), ints({}, {0})}, {}, {}},
          {"GatherV2 negative index", "GatherV2", {iota(TF_FLOAT, {2, 3}), longs({3}, {0, 2, -1}), ints({}, {1})}, {}, {}},
          {"GatherV2 index past a run", "GatherV2", {iota(TF_INT64, {4, 80}), ints({4}, {1, 2, 3, 4}), ints({}, {0})},
           {}, {}},
          {"GatherV2 index into an empty axis", "GatherV2", {iota(TF_FLOAT, {3, 0}), ints({1}, {0}), ints({}, {1})}, {},
           {}},
          {"GatherV2 batch_dims", "GatherV2", {iota(TF_FLOAT, {2, 3}), ints({2, 1}, {0, 1}), ints({}, {1})},
           {{"batch_dims", attrInt(1)}}, {}},
          {"ConcatV2 shapes", "ConcatV2", {iota(TF_FLOAT, {2, 2}), iota(TF_FLOAT, {3, 3}), ints({}, {0})}, {}, {}},
          {"Slice bounds", "Slice", {iota(TF_FLOAT, {3}), ints({1}, {2}), ints({1}, {2})}, {}, {}},
          {"Transpose perm", "Transpose", {iota(TF_FLOAT, {2, 2}), ints({2}, {0, 0})}, {}, {}},
          {"Split uneven", "Split", {ints({}, {0}), iota(TF_FLOAT, {3})}, {{"num_split", attrInt(2)}}, {}},
      },
      {"index 3 (at 0) is not in [0, 3)", "index -1 (at 2) is not in [0, 3)", "index 4 (at 3) is not in [0, 4)",
       "index 0 (at 0) is not in [0, 0)", "'batch_dims' other than 0 is not supported", "does not fit input 0", "out of dimension 0", "not a permutation",
       "does not split into 2"});
}

// A range holds the distance divided by the step, rounded up: 0 to 5 by 2 is 2.5, so three values,
// and equal ends give shape [0]. A cast from float to int drops the fraction towards zero, which
// is why -1.7 becomes -1 and not -2.
TEST_F(KernelsTest, FillRangeCast) {
  runCases({
      {"Fill", "Fill", {ints({2}, {2, 2}), floats({}, {1.5})}, {}, {floats({2, 2}, {1.5, 1.5, 1.5, 1.5})}},
      {"Range int", "Range", {ints({}, {0}), ints({}, {5}), ints({}, {2})}, {}, {ints({3}, {0, 2, 4})}},
      {"Range down", "Range", {ints({}, {5}), ints({}, {0}), ints({}, {-2})}, {}, {ints({3}, {5, 3, 1})}},
      {"Range float", "Range", {floats({}, {0}), floats({}, {1}), floats({}, {0.25})}, {},
       {floats({4}, {0, 0.25, 0.5, 0.75})}},
      {"Range empty", "Range", {longs({}, {3}), longs({}, {3}), longs({}, {1})}, {}, {longs({0}, {})}},
      {"Cast float to int", "Cast", {floats({3}, {1.7, -1.7, 0})}, {{"DstT", attrType(TF_INT32)}}, {ints({3}, {1, -1, 0})}},
      {"Cast int to float", "Cast", {longs({2}, {3, -4})}, {{"DstT", attrType(TF_FLOAT)}}, {floats({2}, {3, -4})}},
      {"Cast bool to float", "Cast", {bools({2}, {1, 0})}, {{"DstT", attrType(TF_FLOAT)}}, {floats({2}, {1, 0})}},
      {"Cast float to bool", "Cast", {floats({2}, {0.5, 0})}, {{"DstT", attrType(TF_BOOL)}}, {bools({2}, {1, 0})}},
  });
}

TEST_F(KernelsTest, UnaryMath) {
  // All positive, so that each value can also be tried with its sign flipped and the functions
  // without a real result below zero can skip that second pass as a whole.
  const std::vector<double> xs = {0.1, 0.5, 1.0, 2.5, 3.9};
  struct Fn {
    const char* op;
    double (*f)(double);
  };
  const Fn kFns[] = {
      {"Neg", [](double v) { return -v; }},
      {"Exp", [](double v) { return std::exp(v); }},
      {"Log", [](double v) { return std::log(v); }},
      {"Sqrt", [](double v) { return std::sqrt(v); }},
      {"Rsqrt", [](double v) { return 1 / std::sqrt(v); }},
      {"Square", [](double v) { return v * v; }},
      {"Tanh", [](double v) { return std::tanh(v); }},
      {"Sigmoid", [](double v) { return 1 / (1 + std::exp(-v)); }},
      {"Relu", [](double v) { return v > 0 ? v : 0; }},
      {"Sin", [](double v) { return std::sin(v); }},
      {"Cos", [](double v) { return std::cos(v); }},
  };
  for (const Fn& fn : kFns)
    for (double sign : {1.0, -1.0}) {
      SCOPED_TRACE(std::string(fn.op) + (sign < 0 ? " negative" : ""));
      std::string op = fn.op;
      if (sign < 0 && (op == "Log" || op == "Sqrt" || op == "Rsqrt")) continue;
      std::vector<double> in, want;
      for (double v : xs) {
        in.push_back(sign * v);
        // The input is rounded to float before the double precision function is applied, because
        // that is the value the kernel receives. Without the cast the rounding of an input such as
        // 0.1 would count as an error of the kernel.
        want.push_back(fn.f(static_cast<float>(sign * v)));
      }
      RunResult r = runOp(fn.op, {floats({5}, in)});
      ASSERT_EQ(r.code, TF_OK) << r.message;
      expectValue(r.outputs[0], floats({5}, want), 1e-5);
    }
  runCases({
      {"Neg int", "Neg", {ints({2}, {3, -4})}, {}, {ints({2}, {-3, 4})}},
      {"Relu int64", "Relu", {longs({2}, {3, -4})}, {}, {longs({2}, {3, 0})}},
  });
  failCases({{"Exp of int", "Exp", {ints({1}, {1})}, {}, {}}}, {"unsupported type int32"});
}

TEST_F(KernelsTest, SoftmaxAndReductions) {
  // Subtracts the largest entry before taking exponentials, so the largest term is exactly 1 and
  // the sum cannot overflow. For [1000, 1000, -1000] the terms are 1, 1 and exp(-2000), which is 0
  // in a double, and the row becomes 0.5, 0.5, 0; exp(1000) itself would be infinite.
  auto softmax = [](std::vector<double> row) {
    double m = row[0], s = 0;
    for (double v : row) m = std::max(m, v);
    // Replaces the entry by its exponential and adds that new value to the sum in one expression,
    // so the division below works on the exponentials.
    for (double& v : row) s += (v = std::exp(v - m));
    for (double& v : row) v /= s;
    return row;
  };
  std::vector<double> r0 = softmax({1, 2, 3}), r1 = softmax({1000, 1000, -1000});
  std::vector<double> both = r0;
  both.insert(both.end(), r1.begin(), r1.end());
  // Computed in log space, so the entry whose probability underflows still
  // has its exact value.
  std::vector<double> logs = {1 - 3 - std::log(std::exp(-2) + std::exp(-1) + 1),
                              2 - 3 - std::log(std::exp(-2) + std::exp(-1) + 1),
                              3 - 3 - std::log(std::exp(-2) + std::exp(-1) + 1),
                              -std::log(2.0), -std::log(2.0), -2000 - std::log(2.0)};
  Value x = floats({2, 3}, {1, 2, 3, 1000, 1000, -1000});
  // Element [i, j, k] is 6 * i + 2 * j + k. Summing over axes 0 and 2 at j = 0 gives 0 + 1 + 6 + 7
  // = 14, and the mean of all twelve is 66 / 12 = 5.5. The integer mean further down drops its
  // fraction, 7 / 3 to 2, and ArgMax settles the tie in 7, 0, 7 on the first position.
  Value y = iota(TF_FLOAT, {2, 3, 2});
  runCases(
      {
          {"Softmax", "Softmax", {x}, {}, {floats({2, 3}, both)}},
          {"LogSoftmax", "LogSoftmax", {x}, {}, {floats({2, 3}, logs)}},
          {"Sum last", "Sum", {y, ints({}, {-1})}, {}, {floats({2, 3}, {1, 5, 9, 13, 17, 21})}},
          {"Sum middle keep", "Sum", {y, ints({1}, {1})}, {{"keep_dims", attrBool(true)}},
           {floats({2, 1, 2}, {6, 9, 24, 27})}},
          {"Sum outer axes", "Sum", {y, ints({2}, {0, 2})}, {}, {floats({3}, {14, 22, 30})}},
          {"Sum none", "Sum", {y, ints({0}, {})}, {}, {y}},
          {"Mean all keep", "Mean", {y, ints({3}, {0, 1, 2})}, {{"keep_dims", attrBool(true)}},
           {floats({1, 1, 1}, {5.5})}},
          {"Mean int", "Mean", {ints({3}, {1, 2, 4}), ints({}, {0})}, {}, {ints({}, {2})}},
          {"Mean of long last rows, keep", "Mean", {iota(TF_FLOAT, {2, 19}), ints({}, {-1})},
           {{"keep_dims", attrBool(true)}}, {floats({2, 1}, {9, 28})}},
          {"Sum of long int rows", "Sum", {iota(TF_INT32, {2, 11}), ints({}, {1})}, {}, {ints({2}, {55, 176})}},
          {"Max", "Max", {floats({2, 2}, {1, -5, -2, -3}), ints({}, {1})}, {}, {floats({2}, {1, -2})}},
          {"Prod", "Prod", {floats({2, 2}, {1, 2, 3, 4}), ints({}, {0})}, {}, {floats({2}, {3, 8})}},
          {"ArgMax", "ArgMax", {floats({2, 3}, {1, 5, 2, 7, 0, 7}), ints({}, {1})}, {}, {longs({2}, {1, 0})}},
          {"ArgMax axis 0 int32 out", "ArgMax", {floats({2, 2}, {1, 5, 2, 0}), ints({}, {0})},
           {{"output_type", attrType(TF_INT32)}}, {ints({2}, {1, 0})}},
      },
      1e-6);
}

TEST_F(KernelsTest, SoftmaxOverAWideVocabularyMatchesDoubles) {
  // Wide rows with logits spread over [-60, 60], odd lengths included, so
  // both the vector path (four or sixteen at a time) and its tail are
  // checked, as are attention-sized rows. Relative error stays within what
  // float rounding of the shifted logits allows.
  for (int64_t width : {20000, 20003, 3, 256, 37}) {
    SCOPED_TRACE(width);
    Value logits = randomFloats({3, 1, width}, 5);
    // Rounded to float after scaling, so the reference below starts from exactly the logits that
    // are fed.
    for (double& v : logits.data) v = static_cast<float>(v * 60);
    Value want = logits, wantLog = logits;
    for (int row = 0; row < 3; ++row) {
      // Starts below any possible logit, so the first entry of the row replaces it.
      double m = -1e300, s = 0;
      for (int64_t i = 0; i < width; ++i) m = std::max(m, logits.data[row * width + i]);
      for (int64_t i = 0; i < width; ++i) s += std::exp(logits.data[row * width + i] - m);
      for (int64_t i = 0; i < width; ++i) {
        double x = logits.data[row * width + i];
        want.data[row * width + i] = std::exp(x - m) / s;
        // Taken from the logit and the log of the sum rather than as the log of the probability,
        // which keeps it finite and accurate where the probability is tiny.
        wantLog.data[row * width + i] = x - m - std::log(s);
      }
    }
    RunResult r = runOp("Softmax", {logits});
    ASSERT_EQ(r.code, TF_OK) << r.message;
    ASSERT_EQ(r.outputs[0].shape, want.shape);
    // The bound is relative to the expected probability, so small entries are held to the same
    // precision as large ones. The added 1e-30 covers those too small for a float: a logit 120
    // below the largest gives at most about 8e-53, which the kernel may return as 0.
    for (size_t i = 0; i < want.data.size(); ++i)
      ASSERT_NEAR(r.outputs[0].data[i], want.data[i], 1e-5 * want.data[i] + 1e-30) << i;
    r = runOp("LogSoftmax", {logits});
    ASSERT_EQ(r.code, TF_OK) << r.message;
    expectValue(r.outputs[0], wantLog, 1e-5);
  }
}


// The relative shift of attention scores (Pad, Reshape, Slice, Reshape),
// which the planner hands to one step, against the same four nodes run one
// by one (each result fetched keeps every node a step of its own).
class RelativeShiftTest : public GraphTest {
 public:
  // One chain in the order its nodes use the values: paddings for the Pad, shape for the first
  // Reshape, begin and size for the Slice, and back for the last Reshape. A size of -1 takes all
  // that is left of an axis, and a -1 in a shape is worked out from the element count.
  struct Case {
    const char* what;
    Value x;
    std::vector<double> paddings;  // [rank, 2]
    std::vector<double> shape, begin, size, back;
  };
  // Builds the four nodes over -x (x fed), whose shape is read as well (as
  // the graphs' shifts read it); returns the last node's name.
  std::string build(const Case& c) {
    // The node names are the same for each case, so the previous graph has to be dropped before
    // they are added again.
    def_.Clear();
    const int64_t r = static_cast<int64_t>(c.x.shape.size());
    placeholder("x", c.x.dtype);
    node("negated", "Neg", {"x"});
    node("xshape", "Shape", {"negated"});
    constant("paddings", ints({r, 2}, c.paddings));
    constant("shape", ints({static_cast<int64_t>(c.shape.size())}, c.shape));
    constant("begin", ints({r}, c.begin));
    constant("size", ints({r}, c.size));
    constant("back", ints({static_cast<int64_t>(c.back.size())}, c.back));
    node("pad", "Pad", {"negated", "paddings"});
    node("swapped", "Reshape", {"pad", "shape"});
    node("rows", "Slice", {"swapped", "begin", "size"});
    return node("shifted", "Reshape", {"rows", "back"});
  }
};

TEST_F(RelativeShiftTest, TheShiftAgreesWithItsFourNodes) {
  // The near misses each change one thing. With two zeros padded, [4, 6] becomes [4, 8], is read
  // as [8, 4], loses its first row and ends as 28 elements in one dimension. They still expect the
  // joined step's type in the profile below, so a mismatch has to be handled inside that step and
  // give the plain result.
  const std::vector<Case> cases = {
      {"scores [i, j, b, n], shifted along i and j", randomFloats({5, 7, 1, 3}, 1), {0, 0, 1, 0, 0, 0, 0, 0},
       {8, 5, 1, 3}, {1, 0, 0, 0}, {-1, -1, -1, -1}, {5, 7, 1, 3}},
      {"scores [b, n, i, j], shifted along i and j", randomFloats({1, 2, 5, 7}, 2), {0, 0, 0, 0, 0, 0, 1, 0},
       {1, 2, 8, 5}, {0, 0, 1, 0}, {-1, -1, -1, -1}, {1, 2, 5, 7}},
      {"more rows than columns, sizes and shapes spelt out", randomFloats({9, 4}, 3), {0, 0, 1, 0}, {5, -1},
       {1, 0}, {4, 9}, {-1, 4}},
      {"int32", iota(TF_INT32, {3, 6, 2}), {0, 0, 1, 0, 0, 0}, {7, 3, 2}, {1, 0, 0}, {-1, -1, -1}, {3, 6, 2}},
      // Near misses, which run the four nodes.
      {"two zeros padded", randomFloats({4, 6}, 4), {0, 0, 2, 0}, {8, 4}, {1, 0}, {-1, -1}, {-1}},
      {"the zero padded after", randomFloats({4, 6}, 5), {0, 0, 0, 1}, {7, 4}, {1, 0}, {-1, -1}, {4, 6}},
      {"axes not swapped", randomFloats({4, 6}, 6), {0, 0, 1, 0}, {4, 7}, {1, 0}, {-1, -1}, {-1}},
      {"two rows sliced off", randomFloats({4, 6}, 7), {0, 0, 1, 0}, {7, 4}, {2, 0}, {-1, -1}, {-1}},
      {"another shape at the end", randomFloats({4, 6}, 8), {0, 0, 1, 0}, {7, 4}, {1, 0}, {-1, -1}, {6, 4}},
      {"padding along the first axis", randomFloats({4, 6}, 9), {1, 0, 0, 0}, {6, 5}, {1, 0}, {-1, -1}, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string last = build(c);
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    std::vector<std::string> plainTypes, types;
    RunResult plain = runProfiled({{"x", c.x}}, {"xshape", "pad", "swapped", "rows", last}, &plainTypes);
    ASSERT_EQ(plain.code, TF_OK) << plain.message;
    // Makes sure the reference really came from separate steps; comparing the joined step with
    // itself would prove nothing.
    EXPECT_FALSE(anyFused(plainTypes));
    // Run twice on the same loaded graph, so that a result which is right just the first time is
    // noticed.
    for (int round = 0; round < 2; ++round) {
      RunResult r = runProfiled({{"x", c.x}}, {"xshape", last}, &types);
      ASSERT_EQ(r.code, TF_OK) << r.message;
      EXPECT_TRUE(std::find(types.begin(), types.end(), "Pad+Reshape+Slice+Reshape") != types.end());
      // Outputs follow the order of the fetches: the shifted result is second here and last in the
      // plain run. The tolerance is 0 because the chain moves values and pads zeros, and both runs
      // negate the same input.
      expectValue(r.outputs[1], plain.outputs.back(), 0);
      expectValue(r.outputs[0], plain.outputs[0], 0);
    }
  }
}

TEST_F(RelativeShiftTest, TheShiftedScoresOfOneRow) {
  // x [2, 3]: row i of the result is row i of the padded [2, 4] view read
  // from element i * 3 + 2 on.
  Case c{"", floats({2, 3}, {1, 2, 3, 4, 5, 6}), {0, 0, 1, 0}, {4, 2}, {1, 0}, {-1, -1}, {2, 3}};
  // Reading the padded [2, 4] as [4, 2] and dropping the first row removes two elements, and the
  // six that remain are read as [2, 3].
  const std::string last = build(c);
  RunResult r = run({{"x", c.x}}, {last});
  ASSERT_EQ(r.code, TF_OK) << r.message;
  // Of -x, padded: [0 -1 -2 -3 | 0 -4 -5 -6]; from element 2 on.
  expectValue(r.outputs[0], floats({2, 3}, {-2, -3, 0, -4, -5, -6}), 0);
  // A failure inside names its node.
  Case bad{"", floats({2, 3}, {1, 2, 3, 4, 5, 6}), {0, 0, 1, 0}, {4, 2}, {1, 0}, {-1, -1}, {5}};
  // The Slice leaves 6 elements, which cannot take the shape [5], so the fourth node of the chain
  // is the one at fault. The graph still loads, and the error at run time has to name that node
  // and its own op rather than the joined step.
  const std::string badLast = build(bad);
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  RunResult f = run({{"x", bad.x}}, {badLast});
  EXPECT_NE(f.code, TF_OK);
  EXPECT_NE(f.message.find("Node 'shifted' (op 'Reshape')"), std::string::npos) << f.message;
}

}  // namespace
}  // namespace tfrt_test
