#pragma once
// 8-bit products of float activations with constant float weights.
//
// The weights B [k, n] are quantized once, symmetrically per column (output
// channel): s_j = max_kk |B[kk, j]| / 127 and w[kk, j] = round(B[kk, j] / s_j)
// in [-127, 127] (round to nearest, ties to even; a column of zeros has s_j 0
// and w 0). Each row of the activations A [m, k] is quantized when the
// product runs, a value a as z_r + q t_r: where the kernel multiplies
// unsigned bytes by signed ones (VNNI, and the plain loops), over the row's
// range [lo, hi], t_r = (hi - lo) / 255, z_r = lo and
// q = round((a - lo) / t_r) in [0, 255]; with AVX2 alone symmetrically,
// t_r = max |a| / 127, z_r = 0 and q = round(a / t_r) in [-127, 127]
// (quantizedRowsOverRange says which). The products are summed in 32-bit
// integers, exactly, and
//   C[r, j] = float(sum_kk q[r, kk] w[kk, j]) * (s_j * t_r)
//             + (s_j * float(sum_kk w[kk, j])) * z_r.
// Because the sums are exact, a row's result does not depend on the other
// rows, on the kernel's blocking or on the number of threads.
//
// Error against the float product: with |z + q t - a| <= t / 2 <=
// max |a| / 254 and |w s - b| <= s / 2 per element, and T_r = max |a| / 127,
//   |C[r, j] - (A B)[r, j]| <= T_r / 2 * sum_kk |B[kk, j]| + s_j / 2 *
//                              sum_kk |A[r, kk]| + k T_r s_j / 4
// plus float rounding of the scaling (quantizedErrorBound computes it).
//
// A few large activations stretch a row's range, and so its step, for all
// the others. Weights made with `rowOutliers` N > 0 keep some values of
// each row apart: with L_r the (N + 1)-th largest (the smallest, for N >=
// 8) of the largest |a| of the row's eight strided subsets {a_kk : kk % 8
// = l, kk < k / 8 * 8} (a cheap floor under the row's (N + 1)-th largest
// |a|; 0 for k < 8), those with |a| > kRowOutlierRatio L_r, at most N of
// them (the largest, the first of equals first; N at most k - 1). Most rows
// have none. The row's other values are quantized as above over their own
// range, and each kept value a_i goes in as the byte 0 (the row's zero
// z_r) and adds (a_i - z_r) B[i, j] on the float weights: a_i B[i, j] but
// for z_r's 8-bit product. With N_r kept, T'_r = max' |a| / 127 and the
// sum of |a| over the others (max', sum'),
//   |C[r, j] - (A B)[r, j]| <= T'_r / 2 * sum_kk |B[kk, j]| + s_j / 2 *
//                              (sum' |A[r, kk]| + N_r max' |A[r, kk]|)
//                              + k T'_r s_j / 4
// plus float rounding; with none kept this is the bound above.
//
// The kernel is chosen when the runtime is compiled: AVX-512 VNNI, AVX-VNNI
// or AVX2 (the weights are packed for it), else plain loops.
//
// Weights whose results a softmax ranks (the output table of a language
// model: next to nothing in a row's error decides its order but the
// results near the top) may be made `ranked`, with the bias added before
// the softmax (n values, or none). A row's results are then each within
//   E_r = t_r / 2 * max_j sum_kk |B[kk, j]| + max_j s_j / 2 * sum_kk |A[r, kk]|
//         + k t_r max_j s_j / 4
// (plus float rounding) of the float ones, so the float product's largest
// result (bias added) is among those within 2 E_r of the 8-bit largest:
// these, at most kRankedRefinedMost of them (the largest), are computed
// again on the float weights, so that the row's top ranks as the float
// product ranks it. A row's result still depends on that row alone.
// Ranked weights keep no activations apart (their top is on floats
// already).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tf_runtime/ThreadPool.h"

namespace tfrt {

class QuantizedWeights {
 public:
  // B [k, n] row-major, or B [n, k] row-major read transposed when transB.
  // With `rankBias` (null: not ranked), the results are ranked as above,
  // after adding rankBias (empty: no bias; else n values). Unranked, rows
  // keep values apart with N = `rowOutliers`, as above (at most
  // kRowOutliersMost). The float weights b must outlive the weights made
  // from them when ranked or rowOutliers() > 0.
  QuantizedWeights(const float* b, int64_t n, int64_t k, bool transB, const std::vector<float>* rankBias = nullptr,
                   int rowOutliers = 0);

  int64_t n() const { return n_; }
  int64_t k() const { return k_; }
  // What the weights were made from, for checking that they still apply.
  const float* source() const { return source_; }
  bool transB() const { return transB_; }
  bool madeFrom(const float* b, int64_t n, int64_t k, bool transB) const {
    return b == source_ && n == n_ && k == k_ && transB == transB_;
  }
  // The quantized weight (kk, j) and column j's scale.
  int8_t weight(int64_t kk, int64_t j) const;
  float scale(int64_t j) const { return scales_[j]; }
  // Bytes held.
  size_t bytes() const;

  // The packed form the kernel reads: column panels of panelWidth() columns,
  // each k rounded up to 4 rows, 4 rows of one column adjacent.
  static int64_t panelWidth();
  const int8_t* packed() const { return packed_; }
  int64_t paddedK() const { return kq_; }
  int64_t panels() const { return (n_ + panelWidth() - 1) / panelWidth(); }
  // Per column, the scale times the sum of its quantized weights: what a
  // row's zero adds to each result, per unit.
  const float* columnOffsets() const { return offsets_.data(); }
  const float* scales() const { return scales_.data(); }

  // N above (0: none are kept apart).
  int rowOutliers() const { return rowOutliers_; }
  bool ranked() const { return ranked_; }
  // The bias the ranking adds (empty: none).
  const std::vector<float>& rankBias() const { return rankBias_; }
  // The largest column scale and column sum of |B|, for E_r above.
  float largestScale() const { return largestScale_; }
  double largestColumnSum() const { return largestColumnSum_; }

 private:
  const float* source_;
  int64_t n_, k_, kq_;
  bool transB_;
  std::unique_ptr<int8_t[]> store_;
  int8_t* packed_ = nullptr;  // 64-byte aligned, within store_
  std::vector<float> scales_;   // per column, padded to whole panels with 0
  std::vector<float> offsets_;  // padded as scales_
  int rowOutliers_ = 0;
  bool ranked_ = false;
  std::vector<float> rankBias_;
  float largestScale_ = 0;
  double largestColumnSum_ = 0;
};

// The most values of a row that weights keep apart, how many a layer
// product planned on 8 bits keeps at most (the planner's choice), and how
// far out of the row's others a value must stand, as above.
constexpr int kRowOutliersMost = 16;
constexpr int kLayerRowOutliers = 4;
constexpr float kRowOutlierRatio = 2.0f;

// The most results of a row a ranked product computes again on floats.
constexpr int64_t kRankedRefinedMost = 256;

// Whether a product whose constant right operand is [k, n] is planned as an
// 8-bit product when a session asks for them: weights of at least
// kQuantizedMinWeights values, and sums of at least 16.
constexpr int64_t kQuantizedMinWeights = 16384;
bool quantizedProductApplies(int64_t n, int64_t k);

// C [m, n] (row-major) = A [m, k] (row-major) times the weights, as above.
// With a pool, the column panels are shared out when the product is large
// enough. The result does not depend on the pool.
// Weights made ranked refine each row's top as above.
void quantizedProduct(const float* a, const QuantizedWeights& w, float* c, int64_t m, ThreadPool* pool);

// E_r above for a row of A (k values) against the weights, float rounding
// included; NaN when the row has no finite scale.
double rankedRowBound(const float* aRow, const QuantizedWeights& w);

// The bound on |C[r, j] - (A B)[r, j]| above for one element, given row r of
// A and column j of B (k values each, B's `bStride` apart) and the values
// of the row kept apart (as rowOutliers() says); it adds the float
// rounding of the scaling and of the float part.
double quantizedErrorBound(const float* aRow, const float* bColumn, int64_t bStride, int64_t k, int rowOutliers = 0);

// The positions of the values of a row (k values) that weights made with
// `rowOutliers` keep apart, as above, largest first.
std::vector<int64_t> rowValuesApart(const float* x, int64_t k, int rowOutliers);

// Whether rows are quantized over their range (else symmetrically), as
// above.
bool quantizedRowsOverRange();

// The name of the kernel this build uses ("avx512-vnni", "avx-vnni", "avx2",
// "plain").
const char* quantizedKernelName();

}  // namespace tfrt
