// The matrix products against a loop in double precision: every shape class
// the products take (large blocks, rows and columns left over from the
// blocks, a single row, both layouts of B, strided operands, threads).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/tf_runtime/GraphTestBase.h"
#include "tf_runtime/ThreadPool.h"
#include "tf_runtime/kernels/Gemm.h"

namespace {

using tfrt::gemm;

std::vector<float> randomValues(size_t n, uint32_t seed) { return tfrt_test::uniformFloats(n, seed); }

// C = A * op(B) with A [m, k] row-major and B [k, n], or [n, k] when transB.
std::vector<double> reference(const std::vector<float>& a, const std::vector<float>& b, int64_t m, int64_t n,
                              int64_t k, bool transB) {
  std::vector<double> c(static_cast<size_t>(m * n));
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double s = 0;
      for (int64_t q = 0; q < k; ++q) s += double(a[i * k + q]) * (transB ? b[j * k + q] : b[q * n + j]);
      c[i * n + j] = s;
    }
  return c;
}

TEST(GemmTest, ProductsMatchTheLoop) {
  struct Case { int64_t m, n, k; };
  const Case kCases[] = {
      {16, 32, 64}, {128, 1024, 256}, {128, 256, 1024}, {17, 33, 64}, {29, 100, 65}, {12, 64, 256},
      {16, 31, 64}, {16, 47, 300}, {1, 300, 256}, {5, 7, 3}, {64, 64, 63}, {40, 96, 128},
      // Short sums, as one head's attention scores: a B read across its rows
      // is turned in 8 x 8 blocks, and a last panel short of 32 is copied
      // one float at a time.
      {128, 256, 32}, {33, 70, 40}, {16, 32, 36},
  };
  tfrt::ThreadPool three(3);
  for (const Case& c : kCases) {
    for (bool transB : {false, true}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k << " transB " << transB << " threads "
                                        << threads);
        const auto a = randomValues(static_cast<size_t>(c.m * c.k), 1);
        const auto b = randomValues(static_cast<size_t>(c.k * c.n), 2);
        std::vector<float> out(static_cast<size_t>(c.m * c.n), 7.0f);
        gemm(a.data(), b.data(), out.data(), c.m, c.n, c.k, false, transB, threads > 1 ? &three : nullptr);
        const auto want = reference(a, b, c.m, c.n, c.k, transB);
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(out[i] - want[i]));
        EXPECT_LT(worst, 1e-5 * std::sqrt(double(c.k)) * 4) << "worst difference " << worst;
      }
    }
  }
}

// Strided operands read in place: A's rows and C's rows further apart than
// their lengths, B read as a column-major matrix (a transposed view), and
// nothing written between C's rows.
TEST(GemmTest, StridedProductsMatchTheLoop) {
  const int64_t m = 37, n = 70, k = 96, lda = k + 5, ldc = n + 3;
  for (bool bColumnMajor : {false, true}) {
    SCOPED_TRACE(bColumnMajor);
    const auto a = randomValues(static_cast<size_t>(m * lda), 3);
    const auto b = randomValues(static_cast<size_t>(k * n), 4);
    std::vector<float> c(static_cast<size_t>(m * ldc), 9.0f);
    tfrt::StridedMatrices av, bv, cv;
    av.rowStride = lda;
    av.colStride = 1;
    bv.rowStride = bColumnMajor ? 1 : n;
    bv.colStride = bColumnMajor ? k : 1;
    cv.rowStride = ldc;
    cv.colStride = 1;
    tfrt::stridedBatchedGemm(a.data(), av, b.data(), bv, c.data(), cv, tfrt::Shape{}, m, n, k);
    double worst = 0;
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        double s = 0;
        for (int64_t q = 0; q < k; ++q) s += double(a[i * lda + q]) * b[bColumnMajor ? j * k + q : q * n + j];
        worst = std::max(worst, std::abs(c[i * ldc + j] - s));
      }
      for (int64_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], 9.0f) << "row " << i << " column " << j;
    }
    EXPECT_LT(worst, 1e-4) << "worst difference " << worst;
  }
}

}  // namespace
