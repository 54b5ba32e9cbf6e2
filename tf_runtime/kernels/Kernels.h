#pragma once
// Factories of every kernel, grouped by family file. Registry.cpp lists
// them by op name.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tf_runtime/Kernel.h"
#include "tf_runtime/kernels/Fused.h"

namespace tfrt {

#define TFRT_FACTORY(name) Status name(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out)

// Basic.cpp: graph plumbing and shape queries.
TFRT_FACTORY(makePlaceholder);
TFRT_FACTORY(makeConst);
TFRT_FACTORY(makeIdentity);
TFRT_FACTORY(makeNoOp);
TFRT_FACTORY(makeShape);
TFRT_FACTORY(makeSize);
TFRT_FACTORY(makeRank);
// A shape query (the kernel `query` of a Shape, Size or Rank node) of the
// result of a product (`product`, a kernel that gives its ProductParts)
// that a fused step computes itself: its inputs are the product's two, and
// `plain` is the product node and then the query node, run where the
// product gives no ProductParts.
std::unique_ptr<Kernel> makeQueryOfProduct(const Kernel* product, const Kernel* query, PlainNodes plain);
TFRT_FACTORY(makeReshape);
TFRT_FACTORY(makeSqueeze);
TFRT_FACTORY(makeExpandDims);
TFRT_FACTORY(makeFill);
TFRT_FACTORY(makeRange);
TFRT_FACTORY(makeCast);

// Layout.cpp: element moves.
TFRT_FACTORY(makeTranspose);
TFRT_FACTORY(makeSlice);
TFRT_FACTORY(makePad);
TFRT_FACTORY(makeTile);
TFRT_FACTORY(makeMatrixBandPart);
// The relative shift of attention scores, Pad -> Reshape -> Slice ->
// Reshape, as one copy where the nodes' inputs make exactly that shift (the
// planner fuses the nodes, Plan.cpp); `plain` runs them otherwise. Inputs:
// the Pad's two, the first Reshape's shape, the Slice's begin and size, the
// second Reshape's shape.
std::unique_ptr<Kernel> makeRelativeShift(PlainNodes plain);
// Whether those five inputs shift an x of shape `x` exactly so, along its
// axes *axis - 1 (rows) and *axis (columns): output row i, column j is
// element i * columns + j + rows of x padded with one column of zeros in
// front, read row by row.
bool relativeShiftAxis(const Shape& x, const Tensor& paddings, const Tensor& shape1, const Tensor& begin,
                       const Tensor& size, const Tensor& shape2, int* axis);
// Row i of such a shift of x [A, B] as runs, in order: fn(j, n, row, col)
// for output columns [j, j + n) taken from x's row `row` from column col
// on, or for the one zero of the pad at column j when row is -1 (n 1).
template <class Fn>
void forEachShiftRun(int64_t A, int64_t B, int64_t i, Fn fn) {
  // Output row i, column j is element p = i * B + j + A of the padded
  // [B + 1] rows: padded row p / (B + 1), column p % (B + 1), which is 0
  // (the pad) or input column p % (B + 1) - 1.
  int64_t p = i * B + A;
  for (int64_t j = 0; j < B;) {
    const int64_t row = p / (B + 1), col = p % (B + 1);
    const int64_t n = col == 0 ? 1 : std::min(B - j, B + 1 - col);
    fn(j, n, col == 0 ? int64_t(-1) : row, col - 1);
    j += n;
    p += n;
  }
}
// Row i of such a shift of x [A, B] (elements of `unit` bytes) into `to`,
// with x's rows from row firstRow on at `in`. It reads no row before
// firstRowOfShift(A, B, i) and none after lastRowOfShift(A, B, i).
void shiftedRow(const char* in, int64_t firstRow, int64_t A, int64_t B, int64_t i, size_t unit, char* to);
inline int64_t firstRowOfShift(int64_t A, int64_t B, int64_t i) { return (i * B + A) / (B + 1); }
inline int64_t lastRowOfShift(int64_t A, int64_t B, int64_t i) {
  return std::min(A - 1, (i * B + A + B - 1) / (B + 1));
}

// Concat.cpp: joining and splitting.
TFRT_FACTORY(makeConcatV2);
TFRT_FACTORY(makePack);
TFRT_FACTORY(makeUnpack);
TFRT_FACTORY(makeSplit);
TFRT_FACTORY(makeSplitV);

// StridedSlice.cpp.
TFRT_FACTORY(makeStridedSlice);

// Gather.cpp.
TFRT_FACTORY(makeGatherV2);

// MatMul.cpp and Einsum.cpp: products on Eigen.
TFRT_FACTORY(makeMatMul);
TFRT_FACTORY(makeBatchMatMul);
TFRT_FACTORY(makeBatchMatMulV2);
TFRT_FACTORY(makeEinsum);

// Binary.cpp: broadcasting arithmetic.
TFRT_FACTORY(makeAdd);
TFRT_FACTORY(makeSub);
TFRT_FACTORY(makeMul);
TFRT_FACTORY(makeRealDiv);
TFRT_FACTORY(makeMaximum);
TFRT_FACTORY(makeMinimum);
TFRT_FACTORY(makePow);
TFRT_FACTORY(makeSquaredDifference);
TFRT_FACTORY(makeBiasAdd);

// A chain of element-wise arithmetic evaluated in one pass, as the planner
// fuses it (Plan.cpp): link 0 is ops[0] of inputs 0 and 1; link i > 0 is
// ops[i] of the chain's value so far and input i + 1, the value on the left
// when valueLeft[i]; with `softmax`, a softmax over the last axis of the
// chain's result follows. Float chains whose operands are laid out simply
// run fused; any other runs `plain`, the chain's nodes (and the softmax).
// Whether `op` may be a link of such a chain.
bool fusableArithmetic(const std::string& op);
std::unique_ptr<Kernel> makeFusedArithmetic(const std::vector<std::string>& ops, std::vector<bool> valueLeft,
                                            bool softmax, PlainNodes plain);
// A product (of a kernel that gives its ProductParts) whose result only
// such a chain reads, followed by a softmax over the last axis, with a
// Transpose in between when `transposed`: the scores of attention. Inputs:
// the product's two (with `turnedRight`, its left one, then the input and
// perm of the Transpose that makes its right one), then per link the
// operand that is not the chain's value (the product's result for link 0;
// valueLeft[i] as above), then the Transpose's perm. Each matrix of the
// product is computed a range of rows at a time into the output, where the
// chain and the softmax go over those rows while they are in the caches;
// where the inputs do not allow it, `plain` runs the nodes.
// With `shifted`, link 0's operand is the relative shift (as
// makeRelativeShift takes it) of a second product's result, computed here a
// range of rows at a time too, of that product's kernel: its inputs, in
// place of that operand, are the product's two, then the shift's five.
std::unique_ptr<Kernel> makeProductSoftmax(const Kernel* product, const std::vector<std::string>& ops,
                                           std::vector<bool> valueLeft, bool turnedRight, const Kernel* shifted,
                                           bool transposed, PlainNodes plain);

// A batched product (of a kernel that gives its ProductParts) whose right
// operand only a Transpose makes, reading the Transpose's input in place
// where the product's sums do not depend on that operand's layout; `plain`
// runs the two nodes otherwise. Inputs: the product's left one, then the
// Transpose's input and perm.
std::unique_ptr<Kernel> makeTurnedRightProduct(const Kernel* product, PlainNodes plain);
// Relu(BiasAdd(x, bias)) (`biasAdd` the BiasAdd node's kernel) in one pass
// where the bias goes along x's last axis; elsewhere `plain` runs the two
// nodes. Inputs: the BiasAdd's two.
std::unique_ptr<Kernel> makeBiasRelu(const Kernel* biasAdd, PlainNodes plain);
// A layer norm as its nodes compute it, ((x - mean) * Rsqrt(variance +
// eps)) * gamma + beta, with mean and variance Means over x's last axis
// (`mean` and `variance` the two Mean nodes' kernels) and the variance of
// SquaredDifference(x, mean). Inputs: x; or with kSum, the two terms of the
// AddV2 that makes x; or with kBiasedSum, the inputs of a BiasAdd (of
// kernel `biasAdd`) that makes the first term, then the second; then the
// two Means' axes, eps, gamma, beta. Row by row in two passes where gamma
// and beta are vectors over the last axis and eps one value; elsewhere
// `plain` runs the nodes.
enum class LayerNormInput { kX, kSum, kBiasedSum };
std::unique_ptr<Kernel> makeLayerNorm(const Kernel* mean, const Kernel* variance, const Kernel* biasAdd,
                                      LayerNormInput input, PlainNodes plain);

// Compare.cpp: comparisons, logic and selection.
TFRT_FACTORY(makeLess);
TFRT_FACTORY(makeGreater);
TFRT_FACTORY(makeEqual);
TFRT_FACTORY(makeLogicalAnd);
TFRT_FACTORY(makeLogicalNot);
TFRT_FACTORY(makeSelect);
TFRT_FACTORY(makeSelectV2);

// Unary.cpp: element-wise math.
TFRT_FACTORY(makeNeg);
TFRT_FACTORY(makeExp);
TFRT_FACTORY(makeLog);
TFRT_FACTORY(makeSqrt);
TFRT_FACTORY(makeRsqrt);
TFRT_FACTORY(makeSquare);
TFRT_FACTORY(makeTanh);
TFRT_FACTORY(makeSigmoid);
TFRT_FACTORY(makeRelu);
TFRT_FACTORY(makeSin);
TFRT_FACTORY(makeCos);
// What Rsqrt computes for n floats (`out` 64-byte aligned, as a tensor's
// data is: the vectorised part depends on where the output lies).
void rsqrtFloats(const float* in, float* out, int64_t n);

// Softmax.cpp.
TFRT_FACTORY(makeSoftmax);
TFRT_FACTORY(makeLogSoftmax);
// (Log-)softmax of `rows` rows of n > 0 floats each; out may be in (each
// row is read before it is written).
void softmaxRows(const float* in, float* out, int64_t rows, int64_t n, bool log);

// Reduce.cpp: reductions.
TFRT_FACTORY(makeMean);
TFRT_FACTORY(makeSum);
TFRT_FACTORY(makeMax);
TFRT_FACTORY(makeProd);
TFRT_FACTORY(makeArgMax);
// Whether `kernel` is a Mean that keeps the reduced dimensions and `axes`
// name only the last of `rank`.
bool meansLastAxis(const Kernel* kernel, const Tensor& axes, int rank);
// What such a Mean gives for one row of n floats.
float meanOfRow(const float* x, int64_t n);

#undef TFRT_FACTORY

}  // namespace tfrt
