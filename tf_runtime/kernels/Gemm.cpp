#include "tf_runtime/kernels/Gemm.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/EigenCore.h"
#include "tf_runtime/kernels/RowReuse.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tfrt {

namespace {

template <class T>
using RowMat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

#if defined(__AVX512F__)
// Products of some size with float operands: C [m, n] = A [m, k] * B, B's
// element (kk, j) at b[kk * bRow + j * bCol], A and C row-major with row
// strides lda and ldc. B is copied 32 columns at a time into a panel that
// stays in the first caches while every row of A passes over it; each 8 x 32
// block of C is summed in sixteen registers over the whole of k, in order,
// so a row's result does not depend on the other rows. On the shapes it
// takes it runs 1.2 to 1.6 times as fast as Eigen's product.
constexpr int64_t kPanel = 32;

// The panel (k x 32 floats per thread) stays below 8 MB. A B read across
// its rows (transposed) is copied in 8 x 8 register transposes where k is a
// multiple of 8, which pays off from sums of 32 (the attention scores of
// one head); otherwise, and for a last panel short of 32 columns, it is
// copied one float at a time, which pays off only for sums of 128 or more.
bool packedProductApplies(int64_t m, int64_t n, int64_t k, bool bAcross) {
  if (m < 16 || n < kPanel || k > (int64_t(1) << 16)) return false;
  if (!bAcross) return k >= 64;
  return k >= 128 || (k >= 32 && k % 8 == 0);
}

template <int R>
inline void packedRows(const float* a, int64_t lda, const float* panel, int64_t k, float* c, int64_t ldc,
                       __mmask16 low, __mmask16 high, const float* next = nullptr) {
  // The lines of C the next block writes are fetched for writing while this
  // block sums: a store to a line not in the caches otherwise waits on it.
  // The loops over the rows are unrolled so that the accumulators stay in
  // registers (at -O2 the compiler otherwise keeps the arrays on the stack
  // and copies them in and out around the sum).
  if (next)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      __builtin_prefetch(next + r * ldc, 1, 3);
      __builtin_prefetch(next + r * ldc + 16, 1, 3);
    }
  __m512 c0[R], c1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
  for (int64_t kk = 0; kk < k; ++kk) {
    const __m512 b0 = _mm512_load_ps(panel + kk * kPanel), b1 = _mm512_load_ps(panel + kk * kPanel + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + kk]);
      c0[r] = _mm512_fmadd_ps(x, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(x, b1, c1[r]);
    }
  }
  if (low == 0xFFFF && high == 0xFFFF) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm512_storeu_ps(c + r * ldc, c0[r]);
      _mm512_storeu_ps(c + r * ldc + 16, c1[r]);
    }
  } else {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(c + r * ldc, low, c0[r]);
      _mm512_mask_storeu_ps(c + r * ldc + 16, high, c1[r]);
    }
  }
}

// Copies columns j0 .. j0 + 31 of B into `panel` (row kk of the panel at
// panel + kk * 32); columns past n are zero.
void packPanel(const float* b, int64_t bRow, int64_t bCol, int64_t n, int64_t k, int64_t j0, float* panel) {
  const int64_t w = std::min(kPanel, n - j0);
  if (bCol == 1 && w == kPanel) {
    for (int64_t kk = 0; kk < k; ++kk) {
      const float* src = b + kk * bRow + j0;
      _mm512_store_ps(panel + kk * kPanel, _mm512_loadu_ps(src));
      _mm512_store_ps(panel + kk * kPanel + 16, _mm512_loadu_ps(src + 16));
    }
  } else if (bRow == 1 && w == kPanel && k % 8 == 0) {
    // Each column of B is a run along k: 8 x 8 blocks turn into panel rows.
    for (int64_t j = 0; j < kPanel; j += 8)
      for (int64_t kk = 0; kk < k; kk += 8)
        transpose8x8(b + (j0 + j) * bCol + kk, bCol, panel + kk * kPanel + j, kPanel);
  } else {
    for (int64_t j = 0; j < kPanel; ++j) {
      const float* src = b + (j0 + j) * bCol;
      for (int64_t kk = 0; kk < k; ++kk) panel[kk * kPanel + j] = j < w ? src[kk * bRow] : 0.0f;
    }
  }
}

// Every row of A [m, k] times one packed panel, into the w <= 32 columns of
// C from c on. With `next`, the k rows of 32 floats bRow apart from there
// (the next panel's part of a B read along its rows) are fetched a share
// per block of rows: they lie a row of B apart, which the processor's own
// prefetching does not follow across pages, and a B that the caches do not
// hold (the weights of a layer) would otherwise be waited for when packed.
void panelProduct(const float* a, int64_t lda, const float* panel, int64_t k, float* c, int64_t ldc, int64_t m,
                  int64_t w, const float* next = nullptr, int64_t bRow = 0) {
  const __mmask16 low = w >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << w) - 1);
  const __mmask16 high = w >= kPanel ? 0xFFFF : w <= 16 ? 0 : static_cast<__mmask16>((1u << (w - 16)) - 1);
  const int64_t share = next ? (k + m / 8) / std::max<int64_t>(1, m / 8) : 0;
  int64_t fetched = 0;
  int64_t i = 0;
  for (; i + 8 <= m; i += 8) {
    for (const int64_t to = std::min(k, fetched + share); fetched < to; ++fetched) {
      __builtin_prefetch(next + fetched * bRow, 0, 2);
      __builtin_prefetch(next + fetched * bRow + 16, 0, 2);
    }
    packedRows<8>(a + i * lda, lda, panel, k, c + i * ldc, ldc, low, high, i + 16 <= m ? c + (i + 8) * ldc : nullptr);
  }
  if (i + 4 <= m) {
    packedRows<4>(a + i * lda, lda, panel, k, c + i * ldc, ldc, low, high);
    i += 4;
  }
  for (; i < m; ++i) packedRows<1>(a + i * lda, lda, panel, k, c + i * ldc, ldc, low, high);
}

void packedProduct(const float* a, int64_t lda, const float* b, int64_t bRow, int64_t bCol, float* c, int64_t ldc,
                   int64_t m, int64_t n, int64_t k) {
  thread_local std::vector<float, Eigen::aligned_allocator<float>> panelStore;
  panelStore.resize(static_cast<size_t>(k * kPanel));
  float* panel = panelStore.data();
  for (int64_t j0 = 0; j0 < n; j0 += kPanel) {
    packPanel(b, bRow, bCol, n, k, j0, panel);
    const bool fetch = bCol == 1 && j0 + 2 * kPanel <= n;
    panelProduct(a, lda, panel, k, c + j0, ldc, m, std::min(kPanel, n - j0), fetch ? b + j0 + kPanel : nullptr, bRow);
  }
}
#endif

// C[r0:r1, c0:c1] = op(A)[r0:r1, :] * op(B)[:, c0:c1].
template <class T>
void gemmBlock(const T* a, const T* b, T* c, int64_t m, int64_t n, int64_t k, bool transA, bool transB, int64_t r0,
               int64_t r1, int64_t c0, int64_t c1) {
  Eigen::Map<const RowMat<T>> A(a, transA ? k : m, transA ? m : k);
  Eigen::Map<const RowMat<T>> B(b, transB ? n : k, transB ? k : n);
#if defined(__AVX512F__)
  if constexpr (std::is_same<T, float>::value) {
    if (!transA && packedProductApplies(r1 - r0, c1 - c0, k, transB)) {
      // op(B)'s element (kk, j): B [k, n] row-major, or B [n, k] row-major read transposed.
      packedProduct(a + r0 * k, k, transB ? b + c0 * k : b + c0, transB ? 1 : n, transB ? k : 1, c + r0 * n + c0, n,
                    r1 - r0, c1 - c0, k);
      return;
    }
  }
#endif
  Eigen::Map<RowMat<T>> C(c, m, n);
  auto dst = C.block(r0, c0, r1 - r0, c1 - c0);
  if (!transA && !transB) dst.noalias() = A.middleRows(r0, r1 - r0) * B.middleCols(c0, c1 - c0);
  else if (!transA && transB) dst.noalias() = A.middleRows(r0, r1 - r0) * B.middleRows(c0, c1 - c0).transpose();
  else if (transA && !transB) dst.noalias() = A.middleCols(r0, r1 - r0).transpose() * B.middleCols(c0, c1 - c0);
  else dst.noalias() = A.middleCols(r0, r1 - r0).transpose() * B.middleRows(c0, c1 - c0).transpose();
}

// y[r] = dot(B row r, x) for rows [r0, r1) of B [n, k] row-major. This is
// the product of one row with a transposed matrix (the output projection of
// a single step), bound by reading B: one row at a time is a single stream,
// which runs at about twice the speed of Eigen's row-major matrix-vector
// product (that interleaves several rows). Four accumulators of the widest
// vectors the build allows keep the loads in flight.
// Rows of B lie `ld` floats apart.
void rowDots(const float* B, int64_t ld, const float* x, float* y, int64_t k, int64_t r0, int64_t r1) {
  // The rows about 8 KB of reading ahead are fetched while this one is
  // summed: on rows of 1 KB (the output layer of a small model) that reads
  // the matrix a quarter faster than the hardware's own fetching ahead. Rows
  // that lie apart (one head's keys within all heads' rows) count by what
  // is read of them, not by their distance.
  const int64_t ahead = std::max<int64_t>(1, 8192 / (std::max<int64_t>(1, k) * int64_t(sizeof(float))));
  for (int64_t r = r0; r < r1; ++r) {
    const float* b = B + r * ld;
    if (r + ahead < r1)
      for (int64_t o = 0; o < k; o += 16) __builtin_prefetch(b + ahead * ld + o, 0, 3);
    int64_t i = 0;
    float acc = 0;
#if defined(__AVX512F__)
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    for (; i + 64 <= k; i += 64) {
      s0 = _mm512_fmadd_ps(_mm512_loadu_ps(b + i), _mm512_loadu_ps(x + i), s0);
      s1 = _mm512_fmadd_ps(_mm512_loadu_ps(b + i + 16), _mm512_loadu_ps(x + i + 16), s1);
      s2 = _mm512_fmadd_ps(_mm512_loadu_ps(b + i + 32), _mm512_loadu_ps(x + i + 32), s2);
      s3 = _mm512_fmadd_ps(_mm512_loadu_ps(b + i + 48), _mm512_loadu_ps(x + i + 48), s3);
    }
    for (; i + 16 <= k; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(b + i), _mm512_loadu_ps(x + i), s0);
    acc = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
#elif defined(__SSE2__)
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    for (; i + 16 <= k; i += 16) {
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(b + i), _mm_loadu_ps(x + i)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(b + i + 4), _mm_loadu_ps(x + i + 4)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(b + i + 8), _mm_loadu_ps(x + i + 8)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(b + i + 12), _mm_loadu_ps(x + i + 12)));
    }
    for (; i + 4 <= k; i += 4) s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(b + i), _mm_loadu_ps(x + i)));
    float part[4];
    _mm_storeu_ps(part, _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)));
    acc = (part[0] + part[1]) + (part[2] + part[3]);
#endif
    for (; i < k; ++i) acc += b[i] * x[i];
    y[r] = acc;
  }
}

template <class T>
using ColMat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

// One strided product C [m, n] = A [m, k] * B [k, n]. Eigen reads an
// operand in place when one of its strides is 1 (as a row- or column-major
// matrix with an outer stride); C's columns are adjacent.
template <class T>
void stridedGemm(const T* a, int64_t aRow, int64_t aCol, const T* b, int64_t bRow, int64_t bCol, T* c, int64_t cRow,
                 int64_t m, int64_t n, int64_t k) {
  if constexpr (std::is_same<T, float>::value) {
    // One row times a matrix whose columns are contiguous: the single
    // stream of rowDots.
    if (m == 1 && aCol == 1 && bRow == 1) {
      rowDots(b, bCol, a, c, k, 0, n);
      return;
    }
#if defined(__AVX512F__)
    if (aCol == 1 && packedProductApplies(m, n, k, bCol != 1)) {
      packedProduct(a, std::max(aRow, k), b, bRow, bCol, c, std::max(cRow, n), m, n, k);
      return;
    }
#endif
  }
  using RowMap = Eigen::Map<const RowMat<T>, 0, Eigen::OuterStride<>>;
  using ColMap = Eigen::Map<const ColMat<T>, 0, Eigen::OuterStride<>>;
  Eigen::Map<RowMat<T>, 0, Eigen::OuterStride<>> C(c, m, n, Eigen::OuterStride<>(std::max(cRow, n)));
  auto times = [&](const auto& A) {
    if (bCol == 1) C.noalias() = A * RowMap(b, k, n, Eigen::OuterStride<>(std::max(bRow, n)));
    else C.noalias() = A * ColMap(b, k, n, Eigen::OuterStride<>(std::max(bCol, k)));
  };
  if (aCol == 1) times(RowMap(a, m, k, Eigen::OuterStride<>(std::max(aRow, k))));
  else times(ColMap(a, m, k, Eigen::OuterStride<>(std::max(aCol, m))));
}

}  // namespace

void stridedProduct(const float* a, int64_t aRow, int64_t aCol, const float* b, int64_t bRow, int64_t bCol, float* c,
                    int64_t cRow, int64_t m, int64_t n, int64_t k) {
  stridedGemm(a, aRow, aCol, b, bRow, bCol, c, cRow, m, n, k);
}

bool stridedRowsSeparable(int64_t m, int64_t n, int64_t k, int64_t aCol, int64_t bCol) {
#if defined(__AVX512F__)
  // The case stridedGemm gives to the packed kernel.
  return aCol == 1 && packedProductApplies(m, n, k, bCol != 1);
#else
  (void)m, (void)n, (void)k, (void)aCol, (void)bCol;
  return false;
#endif
}

int64_t stridedPanelFloats(int64_t n, int64_t k) { return (n + 31) / 32 * 32 * k; }

void stridedPanels(const float* b, int64_t bRow, int64_t bCol, int64_t n, int64_t k, float* panels) {
#if defined(__AVX512F__)
  for (int64_t j0 = 0; j0 < n; j0 += kPanel) packPanel(b, bRow, bCol, n, k, j0, panels + j0 * k);
#else
  (void)b, (void)bRow, (void)bCol, (void)n, (void)k, (void)panels;
#endif
}

void stridedPanelRows(const float* a, int64_t aRow, const float* panels, float* c, int64_t cRow, int64_t rows,
                      int64_t n, int64_t k) {
#if defined(__AVX512F__)
  for (int64_t j0 = 0; j0 < n; j0 += kPanel)
    panelProduct(a, std::max(aRow, k), panels + j0 * k, k, c + j0, std::max(cRow, n), rows, std::min(kPanel, n - j0));
#else
  (void)a, (void)aRow, (void)panels, (void)c, (void)cRow, (void)rows, (void)n, (void)k;
#endif
}

template <class T>
void stridedBatchedGemm(const T* a, const StridedMatrices& av, const T* b, const StridedMatrices& bv, T* c,
                        const StridedMatrices& cv, const Shape& batch, int64_t m, int64_t n, int64_t k) {
  if (m == 0 || n == 0) return;
  forEachOffset<3>(batch, {&av.batchStrides, &bv.batchStrides, &cv.batchStrides},
                   [&](const std::array<int64_t, 3>& off) {
                     if (k == 0) {
                       for (int64_t row = 0; row < m; ++row) std::fill_n(c + off[2] + row * cv.rowStride, n, T());
                     } else {
                       stridedGemm(a + off[0], av.rowStride, av.colStride, b + off[1], bv.rowStride, bv.colStride,
                                   c + off[2], cv.rowStride, m, n, k);
                     }
                   });
}

template <class T>
void gemm(const T* a, const T* b, T* c, int64_t m, int64_t n, int64_t k, bool transA, bool transB, ThreadPool* pool) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill_n(c, m * n, T());
    return;
  }
  // Threads pay off only for products of some size.
  ThreadPool* shared = m * n * k >= (int64_t(1) << 18) ? pool : nullptr;
  const bool byRows = m >= (shared ? shared->threads() : 1) * 4;
  // One row times a transposed matrix: a (either way round) is a vector.
  const bool rowDotsCase = std::is_same<T, float>::value && m == 1 && transB;
  shareOut(shared, byRows ? m : n, [&](int, int64_t from, int64_t to) {
    if (rowDotsCase) {
      rowDots(reinterpret_cast<const float*>(b), k, reinterpret_cast<const float*>(a), reinterpret_cast<float*>(c), k,
              from, to);
    } else if (byRows) {
      gemmBlock(a, b, c, m, n, k, transA, transB, from, to, 0, n);
    } else {
      gemmBlock(a, b, c, m, n, k, transA, transB, 0, m, from, to);
    }
  });
}

template <class T>
void batchedGemm(const T* a, const T* b, T* c, const Shape& batch, const Strides& aStrides, const Strides& bStrides,
                 int64_t m, int64_t n, int64_t k, bool transA, bool transB, ThreadPool* pool) {
  // Whole matrices to each thread, each computed as on one thread, so that
  // a matrix's values do not depend on the number of threads; a single
  // matrix shares out its own rows or columns.
  const int64_t matrices = numElements(batch);
  ThreadPool* inner = shareParts(pool, matrices) > 1 ? nullptr : pool;
  shareOut(pool, matrices, [&](int, int64_t from, int64_t to) {
    for (int64_t h = from; h < to; ++h)
      gemm(a + batchOffset(h, batch, aStrides) * m * k, b + batchOffset(h, batch, bStrides) * k * n, c + h * m * n, m,
           n, k, transA, transB, inner);
  });
}

bool rowReuseApplies(const OpContext& ctx, TF_DataType dtype, int64_t m, bool transA) {
  return dtype == TF_FLOAT && !transA && m > 1 && ctx.constantInput(1);
}

Status allocateProductOutput(OpContext& ctx, TF_DataType dtype, const Shape& shape, int64_t m, int64_t n, int64_t k,
                             bool transA, bool transB) {
  if (rowReuseApplies(ctx, dtype, m, transA)) {
    if (RowReuse* reuse = ctx.rowReuse()) {
      Tensor out;
      auto allocate = [&ctx](Tensor& t, const Shape& s) { return ctx.allocateKept(t, TF_FLOAT, s); };
      const bool sameRows = ctx.nodeState() && ctx.nodeState()->inputsUnchanged;
      TFRT_RETURN_IF_ERROR(reuse->prepare(ctx.input(0).data<float>(), ctx.input(1).data<float>(), m, n, k, transB,
                                          shape, allocate, &out, sameRows));
      if (out.valid()) {
        ctx.setOutput(0, out);
        return Status();
      }
    }
  }
  return ctx.allocateOutput(0, dtype, shape);
}

template <class T>
void product(OpContext& ctx, const T* a, const T* b, T* c, int64_t m, int64_t n, int64_t k, bool transA, bool transB) {
  if constexpr (std::is_same<T, float>::value) {
    const QuantizedWeights* quantized = transA ? nullptr : ctx.quantizedWeights(b, n, k, transB);
    if (rowReuseApplies(ctx, TF_FLOAT, m, transA)) {
      if (RowReuse* reuse = ctx.rowReuse()) {
        if (reuse->multiply(a, b, c, m, n, k, transB, ctx.pool(), quantized)) {
          // Rows carried over are known only against the run just before.
          NodeState* st = ctx.nodeState();
          if (st->lastCachedRun + 1 == st->runs) reuse->carried(&st->carriedShift, &st->carriedRows);
          st->lastCachedRun = st->runs;
        }
        return;
      }
    }
    if (quantized) {
      quantizedProduct(a, *quantized, c, m, ctx.pool());
      return;
    }
  }
  gemm(a, b, c, m, n, k, transA, transB, ctx.pool());
}

Status broadcastBatch(const Shape& a, const Shape& b, Shape* batch, Strides* aStrides, Strides* bStrides) {
  TFRT_RETURN_IF_ERROR(broadcastShapes(a, b, batch));
  *aStrides = broadcastStrides(a, *batch);
  *bStrides = broadcastStrides(b, *batch);
  return Status();
}

#define TFRT_GEMM_TYPES(T)                                                                                     \
  template void gemm<T>(const T*, const T*, T*, int64_t, int64_t, int64_t, bool, bool, ThreadPool*);         \
  template void batchedGemm<T>(const T*, const T*, T*, const Shape&, const Strides&, const Strides&, int64_t, \
                               int64_t, int64_t, bool, bool, ThreadPool*);                                      \
  template void product<T>(OpContext&, const T*, const T*, T*, int64_t, int64_t, int64_t, bool, bool);         \
  template void stridedBatchedGemm<T>(const T*, const StridedMatrices&, const T*, const StridedMatrices&, T*,     \
                                      const StridedMatrices&, const Shape&, int64_t, int64_t, int64_t);
TFRT_GEMM_TYPES(float)
TFRT_GEMM_TYPES(int32_t)
TFRT_GEMM_TYPES(int64_t)
#undef TFRT_GEMM_TYPES

}  // namespace tfrt
