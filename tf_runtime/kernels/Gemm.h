#pragma once
// Matrix products on Eigen over row-major storage, without copying the
// operands: Eigen maps view the buffers in place.
#include <cstdint>

#include "tf_runtime/kernels/Common.h"

namespace tfrt {

// C = op(A) * op(B) with C [m, n] row-major. A is [m, k], or [k, m] when
// transA; B is [k, n], or [n, k] when transB. With threads > 1 the rows (or,
// for a single row, the columns) of C are shared out over that many threads.
template <class T>
void gemm(const T* a, const T* b, T* c, int64_t m, int64_t n, int64_t k, bool transA, bool transB, ThreadPool* pool);

// A batch of products over broadcast batch dimensions: for every index i of
// `batch`, C[i] = op(A[i . aStrides]) * op(B[i . bStrides]), strides counted
// in whole matrices (0 along broadcast axes).
template <class T>
void batchedGemm(const T* a, const T* b, T* c, const Shape& batch, const Strides& aStrides, const Strides& bStrides,
                 int64_t m, int64_t n, int64_t k, bool transA, bool transB, ThreadPool* pool);

// A batch of matrices read in place from a strided layout: element (r, c) of
// matrix i lies at data[i . batchStrides + r * rowStride + c * colStride]
// (strides in elements; batchStrides per batch dimension, 0 where it is
// broadcast). rowStride or colStride is 1.
struct StridedMatrices {
  int64_t rowStride = 1, colStride = 1;
  Strides batchStrides;
};

// For every index i of `batch`: C[i] [m, n] = A[i] [m, k] * B[i] [k, n],
// all three strided (C's colStride must be 1). No operand is copied.
template <class T>
void stridedBatchedGemm(const T* a, const StridedMatrices& av, const T* b, const StridedMatrices& bv, T* c,
                        const StridedMatrices& cv, const Shape& batch, int64_t m, int64_t n, int64_t k);

// One strided float product as stridedBatchedGemm computes each matrix of
// it: C [m, n] = A [m, k] * B [k, n], element (r, c) of A at
// a[r * aRow + c * aCol] (one of the two is 1), of B likewise, rows of C
// cRow apart.
void stridedProduct(const float* a, int64_t aRow, int64_t aCol, const float* b, int64_t bRow, int64_t bCol, float* c,
                    int64_t cRow, int64_t m, int64_t n, int64_t k);
// Whether a range of rows of such a product, computed on its own by
// stridedPanelRows, has the values the whole product gives: with A's rows
// of adjacent elements, on the kernel that sums every row of C apart.
bool stridedRowsSeparable(int64_t m, int64_t n, int64_t k, int64_t aCol, int64_t bCol);
// B of such a product packed for stridedPanelRows, into
// stridedPanelFloats(n, k) floats at 64-byte alignment.
int64_t stridedPanelFloats(int64_t n, int64_t k);
void stridedPanels(const float* b, int64_t bRow, int64_t bCol, int64_t n, int64_t k, float* panels);
// `rows` rows of the product over B's panels: a points at the first of them
// in A, c at its place in C. REQUIRES: stridedRowsSeparable for the whole
// product.
void stridedPanelRows(const float* a, int64_t aRow, const float* panels, float* c, int64_t cRow, int64_t rows,
                      int64_t n, int64_t k);

// Products whose left operand repeats rows of the node's previous run keep a
// row cache (RowReuse.h). One applies to C [m, n] = A [m, k] * op(B) when the
// type is float, A is not transposed, input 1 (B) is a constant and C has
// more than one row.
bool rowReuseApplies(const OpContext& ctx, TF_DataType dtype, int64_t m, bool transA);
// Sizes output 0 of such a product (`shape` holds m x n values), with A the
// data of input 0 and B that of input 1 as they are: in the node's row cache
// when one applies and its budget allows, else as an ordinary output. Fails
// as OpContext::allocateOutput fails.
Status allocateProductOutput(OpContext& ctx, TF_DataType dtype, const Shape& shape, int64_t m, int64_t n, int64_t k,
                             bool transA, bool transB);
// The product into c, the data of output 0 as allocateProductOutput sized
// it; rows are reused when it lies in the row cache.
template <class T>
void product(OpContext& ctx, const T* a, const T* b, T* c, int64_t m, int64_t n, int64_t k, bool transA, bool transB);

// Batch shapes and per-matrix strides for broadcasting the batch dimensions
// `a` and `b` against each other; fails naming both when they do not fit.
Status broadcastBatch(const Shape& a, const Shape& b, Shape* batch, Strides* aStrides, Strides* bStrides);

}  // namespace tfrt
