// 8-bit products: the kernel against a quantization written out here and
// against the float product within the stated bound, and the switch that
// puts a session's layer products on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/tf_runtime/GraphTestBase.h"
#include "tf_runtime/Limits.h"
#include "tf_runtime/Plan.h"
#include "tf_runtime/ThreadPool.h"
#include "tf_runtime/kernels/Quantized.h"

namespace tfrt_test {
namespace {


// Symmetric quantization of n values `stride` apart, as the runtime
// documents it: scale max |x| / 127, round to nearest (ties to even).
void quantize(const float* x, int64_t n, int64_t stride, std::vector<int>* q, float* scale) {
  float top = 0;
  for (int64_t i = 0; i < n; ++i) top = std::max(top, std::fabs(x[i * stride]));
  const float inv = top > 0 ? 127.0f / top : 0.0f;
  *scale = top / 127.0f;
  q->resize(n);
  for (int64_t i = 0; i < n; ++i) (*q)[i] = static_cast<int>(std::nearbyint(x[i * stride] * inv));
}

// A row of activations quantized as the runtime documents it for this
// build: over the row's range into [0, 255] (x = zero + q scale), or
// symmetrically.
void quantizeRow(const float* x, int64_t n, std::vector<int>* q, float* scale, float* zero) {
  if (!tfrt::quantizedRowsOverRange()) {
    *zero = 0;
    quantize(x, n, 1, q, scale);
    return;
  }
  const float lo = *std::min_element(x, x + n), hi = *std::max_element(x, x + n);
  const float inv = hi > lo ? 255.0f / (hi - lo) : 0.0f;
  *scale = (hi - lo) / 255.0f;
  *zero = lo;
  q->resize(n);
  for (int64_t i = 0; i < n; ++i) (*q)[i] = static_cast<int>(std::nearbyint((x[i] - lo) * inv));
}

// The positions a row keeps apart on floats, as the runtime documents it:
// with L the (count + 1)-th largest (the smallest, past 8) of the largest
// |values| of the eight strided subsets of the row's first k / 8 * 8
// values, those larger than kRowOutlierRatio L, at most count of them (the
// largest, the first of equals first; count at most k - 1).
std::vector<int64_t> keptApart(const float* x, int64_t k, int count) {
  count = static_cast<int>(std::min<int64_t>({int64_t(count), int64_t(tfrt::kRowOutliersMost), k - 1}));
  if (count <= 0) return {};
  std::vector<float> lanes(8, 0.0f);
  for (int64_t i = 0; i < k / 8 * 8; ++i)
    if (std::fabs(x[i]) > lanes[i % 8]) lanes[i % 8] = std::fabs(x[i]);
  std::sort(lanes.begin(), lanes.end(), [](float u, float v) { return u > v; });
  const float floor = tfrt::kRowOutlierRatio * lanes[std::min(count, 7)];
  std::vector<int64_t> above;
  for (int64_t i = 0; i < k; ++i)
    if (std::fabs(x[i]) > floor) above.push_back(i);
  std::stable_sort(above.begin(), above.end(), [&](int64_t u, int64_t v) { return std::fabs(x[u]) > std::fabs(x[v]); });
  if (static_cast<int>(above.size()) > count) above.resize(count);
  return above;
}

// A row quantized with the values at `kept` apart: the others as
// quantizeRow does over their own range, the kept ones as the byte 0.
void quantizeRowApart(const float* x, int64_t n, const std::vector<int64_t>& kept, std::vector<int>* q, float* scale,
                      float* zero) {
  std::vector<float> rest(x, x + n);
  int64_t other = 0;
  while (std::find(kept.begin(), kept.end(), other) != kept.end()) ++other;
  for (int64_t i : kept) rest[i] = x[other];
  quantizeRow(rest.data(), n, q, scale, zero);
  for (int64_t i : kept) (*q)[i] = 0;
}

struct Shape3 {
  int64_t m, n, k;
};
// Sizes around the vector widths (16 and 32 columns, 4 rows of a sum, 8
// and 4 rows of a block) and the layer shapes of a model.
const Shape3 kShapes[] = {
    {1, 32, 16},   {1, 37, 300},   {3, 100, 257},  {8, 64, 64},   {13, 33, 129}, {4, 15, 3},
    {17, 1, 1000}, {9, 48, 1024},  {128, 768, 256}, {1, 6220, 256}, {12, 17, 31},  {5, 16, 4},
};

TEST(QuantizedProductTest, MatchesTheQuantizationAndStaysWithinTheBoundOfTheFloatProduct) {
  tfrt::ThreadPool pool(3);
  for (const Shape3& s : kShapes) {
    for (bool transB : {false, true}) {
     for (int apart : {0, tfrt::kLayerRowOutliers}) {
      SCOPED_TRACE("m " + std::to_string(s.m) + " n " + std::to_string(s.n) + " k " + std::to_string(s.k) +
                   (transB ? " transposed" : "") + " apart " + std::to_string(apart));
      std::vector<float> a = uniformFloats(s.m * s.k, 11 + s.n), b = uniformFloats(s.n * s.k, 7 + s.k);
      // Rows and columns of other magnitudes, a zero row and a zero column,
      // and a column with one large weight.
      for (int64_t i = 0; i < s.k; ++i) a[i] *= 40.0f;
      if (s.m > 2)
        for (int64_t i = 0; i < s.k; ++i) a[2 * s.k + i] = 0;
      // Rows with a few large values: one far out, one nearly as far, and
      // one too close to the others to be kept apart (1.2 against up to 1),
      // a row of equal values but one, a row of two values but zeros, and
      // a row with more values far out than are kept.
      for (int64_t r = 3; r < s.m; ++r) {
        float* row = &a[r * s.k];
        if (r == 5) {
          std::fill(row, row + s.k, 0.25f);
          row[s.k - 1] = -3.0f;
          continue;
        }
        if (r == 6) {
          std::fill(row, row + s.k, 0.0f);
          row[s.k / 3] = 2.0f;
          row[s.k - 1] = 5.0f;
          continue;
        }
        if (r == 7 && s.k >= 48) {
          // More far out than are kept, all equal.
          for (int64_t i = 0; i < 48; i += 8) row[i] = -10.0f;
          continue;
        }
        row[(r * 5) % s.k] = r % 2 ? 9.0f : -9.0f;
        row[(r * 11 + 3) % s.k] = -7.5f;
        row[(r * 13 + 1) % s.k] = 1.2f;
      }
      auto bAt = [&](int64_t kk, int64_t j) -> float& { return transB ? b[j * s.k + kk] : b[kk * s.n + j]; };
      if (s.n > 3) {
        for (int64_t kk = 0; kk < s.k; ++kk) bAt(kk, 1) = 0, bAt(kk, 3) *= 0.01f;
        bAt(s.k / 2, 2) = 25.0f;
      }
      tfrt::QuantizedWeights w(b.data(), s.n, s.k, transB, nullptr, apart);
      std::vector<float> c(s.m * s.n, -1.0f), threaded(s.m * s.n, -2.0f);
      tfrt::quantizedProduct(a.data(), w, c.data(), s.m, nullptr);
      tfrt::quantizedProduct(a.data(), w, threaded.data(), s.m, &pool);
      EXPECT_EQ(0, std::memcmp(c.data(), threaded.data(), c.size() * sizeof(float)));

      std::vector<std::vector<int>> qa(s.m), qb(s.n);
      std::vector<std::vector<int64_t>> kept(s.m);
      std::vector<float> ta(s.m), za(s.m), sb(s.n);
      for (int64_t r = 0; r < s.m; ++r) {
        kept[r] = keptApart(&a[r * s.k], s.k, apart);
        EXPECT_EQ(tfrt::rowValuesApart(&a[r * s.k], s.k, apart), kept[r]) << "row " << r;
        quantizeRowApart(&a[r * s.k], s.k, kept[r], &qa[r], &ta[r], &za[r]);
      }
      if (apart > 0 && s.m > 7 && s.k >= 64) {
        // The rows with values far out keep them apart, the ones close to
        // the others stay in.
        EXPECT_EQ(kept[3].size(), 2u);
        EXPECT_EQ(kept[5].size(), 1u);
        EXPECT_EQ(kept[6].size(), 2u);
        EXPECT_EQ(kept[7], (std::vector<int64_t>{0, 8, 16, 24}));
      }
      for (int64_t j = 0; j < s.n; ++j) quantize(&bAt(0, j), s.k, transB ? 1 : s.n, &qb[j], &sb[j]);
      int wrong = 0, outside = 0;
      for (int64_t j = 0; j < s.n && wrong + outside < 5; ++j) {
        ASSERT_EQ(w.scale(j), sb[j]);
        for (int64_t kk = 0; kk < s.k; ++kk) ASSERT_EQ(w.weight(kk, j), qb[j][kk]) << kk << ", " << j;
      }
      for (int64_t r = 0; r < s.m && wrong + outside < 5; ++r) {
        for (int64_t j = 0; j < s.n; ++j) {
          int64_t sum = 0, weights = 0;
          double exact = 0, floats = 0, floatSizes = 0;
          for (int64_t kk = 0; kk < s.k; ++kk) {
            sum += int64_t(qa[r][kk]) * qb[j][kk];
            weights += qb[j][kk];
            exact += double(a[r * s.k + kk]) * bAt(kk, j);
          }
          // The values kept apart, less the row's zero, on the float weights.
          for (int64_t kk : kept[r]) {
            floats += (double(a[r * s.k + kk]) - za[r]) * bAt(kk, j);
            floatSizes += std::fabs((double(a[r * s.k + kk]) - za[r]) * bAt(kk, j));
          }
          const double products = double(sum) * ta[r] * sb[j], zeros = double(za[r]) * sb[j] * double(weights);
          const double want = products + zeros + floats;
          const double got = c[r * s.n + j];
          // Five float roundings of the scaling, and one for each value
          // kept apart.
          const double roundings = 6e-7 * (std::fabs(products) + std::fabs(zeros)) +
                                   1.2e-7 * kept[r].size() * (std::fabs(products) + std::fabs(zeros) + floatSizes);
          if (std::fabs(got - want) > roundings + 1e-30) {
            ADD_FAILURE() << "row " << r << " column " << j << ": " << got << ", quantized sum gives " << want;
            ++wrong;
          }
          const double bound = tfrt::quantizedErrorBound(&a[r * s.k], &bAt(0, j), transB ? 1 : s.n, s.k, apart);
          if (std::fabs(got - exact) > bound) {
            ADD_FAILURE() << "row " << r << " column " << j << ": " << got << " against " << exact << ", bound "
                          << bound;
            ++outside;
          }
        }
      }
     }
    }
  }
}

TEST(QuantizedProductTest, LayerSizedProductsStayWithinAPercentOfTheLargestResult) {
  // The bound above is per element and pessimistic; on a layer's shapes the
  // error seen is far below it. Over rows of activations and weights of
  // similar size the largest error stays under 1 % of the largest result.
  for (const Shape3& s : {Shape3{128, 768, 256}, Shape3{128, 256, 1024}, Shape3{1, 6220, 256}}) {
    SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k));
    const std::vector<float> a = uniformFloats(s.m * s.k, 3), b = uniformFloats(s.n * s.k, 4);
    tfrt::QuantizedWeights w(b.data(), s.n, s.k, false);
    std::vector<float> c(s.m * s.n);
    tfrt::quantizedProduct(a.data(), w, c.data(), s.m, nullptr);
    double worst = 0, top = 0;
    for (int64_t r = 0; r < s.m; ++r)
      for (int64_t j = 0; j < s.n; ++j) {
        double exact = 0;
        for (int64_t kk = 0; kk < s.k; ++kk) exact += double(a[r * s.k + kk]) * b[kk * s.n + j];
        worst = std::max(worst, std::fabs(exact - c[r * s.n + j]));
        top = std::max(top, std::fabs(exact));
      }
    EXPECT_LT(worst, 0.01 * top);
  }
}

TEST(QuantizedProductTest, KeepsApartTheValuesThatStandFarOutOfTheirRow) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kRatio = tfrt::kRowOutlierRatio;  // the rows below have 1 in every strided eighth
  auto row = [](int64_t k, std::vector<std::pair<int64_t, float>> set) {
    std::vector<float> x(k);
    for (int64_t i = 0; i < k; ++i) x[i] = 0.5f + 0.25f * float(i % 3);  // up to 1
    for (const auto& p : set) x[p.first] = p.second;
    return x;
  };
  struct Case {
    const char* what;
    std::vector<float> x;
    int count;
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      {"nothing stands out", row(64, {}), 4, {}},
      {"one far out", row(64, {{17, 9.0f}}), 4, {17}},
      {"by size, either sign", row(64, {{3, kRatio + 0.5f}, {40, -3 * kRatio}, {9, 2 * kRatio}}), 4, {40, 9, 3}},
      {"just above the ratio", row(64, {{5, kRatio * 1.01f}}), 4, {5}},
      {"at the ratio", row(64, {{5, kRatio}}), 4, {}},
      {"at most count, the first of equals", row(64, {{0, 7.0f}, {8, 7.0f}, {16, 7.0f}, {24, 7.0f}, {32, 7.0f}}), 3,
       {0, 8, 16}},
      {"in the last values past the eights", row(67, {{66, -5.0f}}), 4, {66}},
      {"a NaN never", row(64, {{10, kNan}, {11, 8.0f}}), 4, {11}},
      {"an infinity", row(64, {{12, std::numeric_limits<float>::infinity()}}), 4, {12}},
      {"none asked", row(64, {{17, 9.0f}}), 0, {}},
      {"a short row: every value but one at most", std::vector<float>{3.0f, -1.0f, 2.0f}, 4, {0, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tfrt::rowValuesApart(c.x.data(), static_cast<int64_t>(c.x.size()), c.count), c.want);
    EXPECT_EQ(keptApart(c.x.data(), static_cast<int64_t>(c.x.size()), c.count), c.want);
  }
}

TEST(QuantizedProductTest, KeepingFarOutValuesApartCutsTheirRowsError) {
  // Activations with a few channels far out of the others, as a layer
  // normalisation's output often has: their rows' step shrinks to the
  // others' range, and the float part keeps their own products exact.
  for (const Shape3& s : {Shape3{1, 768, 256}, Shape3{64, 1024, 256}, Shape3{3, 256, 1024}}) {
    SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k));
    std::vector<float> a = uniformFloats(s.m * s.k, 5);
    const std::vector<float> b = uniformFloats(s.n * s.k, 6);
    for (int64_t r = 0; r < s.m; ++r) {
      a[r * s.k + 33] = 12.0f;
      a[r * s.k + 100 + r % 7] = -8.0f;
    }
    double worst[2] = {0, 0};
    for (int apart : {0, tfrt::kLayerRowOutliers}) {
      tfrt::QuantizedWeights w(b.data(), s.n, s.k, false, nullptr, apart);
      std::vector<float> c(s.m * s.n);
      tfrt::quantizedProduct(a.data(), w, c.data(), s.m, nullptr);
      for (int64_t r = 0; r < s.m; ++r)
        for (int64_t j = 0; j < s.n; ++j) {
          double exact = 0;
          for (int64_t kk = 0; kk < s.k; ++kk) exact += double(a[r * s.k + kk]) * b[kk * s.n + j];
          const double error = std::fabs(exact - c[r * s.n + j]);
          worst[apart > 0] = std::max(worst[apart > 0], error);
          ASSERT_LE(error, tfrt::quantizedErrorBound(&a[r * s.k], &b[j], s.n, s.k, apart)) << r << ", " << j;
        }
    }
    EXPECT_LT(worst[1], worst[0] / 4);
  }
}

// Weights [k, n] (as B, or B read transposed) where pairs of columns are
// the same but for one small weight that rounds to the same 8 bits: the
// 8-bit results of a pair tie while the float ones differ, by a sign that
// the rows choose. The later column of a pair is the larger on floats for
// rows with a positive value at that weight; the 8-bit product, tied,
// ranks the earlier first. Other columns have no weight there.
std::vector<float> tiedPairs(int64_t n, int64_t k, bool transB, uint32_t seed) {
  std::vector<float> b = uniformFloats(n * k, seed);
  auto at = [&](int64_t kk, int64_t j) -> float& { return transB ? b[j * k + kk] : b[kk * n + j]; };
  for (int64_t j = 0; j < n; ++j) at(1, j) = 0;
  for (int64_t j = 0; j + 1 < n; j += 7) {
    for (int64_t kk = 0; kk < k; ++kk) at(kk, j + 1) = at(kk, j);
    at(0, j) = 2.0f;  // the column's largest weight sets its scale
    at(0, j + 1) = 2.0f;
    at(1, j) = 0.5f;
    at(1, j + 1) = 0.5f + 1e-3f;  // within half a step (2 / 127 / 2)
  }
  return b;
}

// A bias for tiedPairs' columns, the same on both of a pair.
std::vector<float> pairedBias(int64_t n, uint32_t seed) {
  std::vector<float> bias = uniformFloats(n, seed);
  for (int64_t j = 0; j + 1 < n; j += 7) bias[j + 1] = bias[j];
  return bias;
}

// The index of the largest of v (the first of equals).
int64_t largest(const std::vector<double>& v) {
  return static_cast<int64_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

TEST(RankedProductTest, ResultsNearTheTopAreTheFloatOnesSoTheTopRanksAsOnFloats) {
  tfrt::ThreadPool pool(3);
  const Shape3 shapes[] = {{1, 37, 300}, {3, 100, 257}, {6, 6448, 256}, {2, 33, 64}, {1, 700, 17}};
  int flipped = 0;     // rows whose plain 8-bit top is not the float one
  int cappedRows = 0;  // rows with more near the top than are refined
  for (const Shape3& s : shapes) {
    for (bool transB : {false, true}) {
      for (bool withBias : {false, true}) {
        SCOPED_TRACE("m " + std::to_string(s.m) + " n " + std::to_string(s.n) + " k " + std::to_string(s.k) +
                     (transB ? " transposed" : "") + (withBias ? " bias" : ""));
        const std::vector<float> b = tiedPairs(s.n, s.k, transB, 5 + s.n);
        std::vector<float> a = uniformFloats(s.m * s.k, 9 + s.k), bias;
        // Activations of a model's last layer: small next to the one
        // weight that tells a pair apart.
        for (int64_t r = 0; r < s.m; ++r) {
          for (int64_t kk = 0; kk < s.k; ++kk) a[r * s.k + kk] *= 0.05f;
          a[r * s.k + 1] = r % 2 ? -3.0f : 3.0f;
        }
        if (withBias) bias = pairedBias(s.n, 3);
        auto bAt = [&](int64_t kk, int64_t j) { return transB ? b[j * s.k + kk] : b[kk * s.n + j]; };
        const tfrt::QuantizedWeights plainW(b.data(), s.n, s.k, transB), rankedW(b.data(), s.n, s.k, transB, &bias);
        ASSERT_TRUE(rankedW.ranked());
        std::vector<float> plain(s.m * s.n), ranked(s.m * s.n), threaded(s.m * s.n);
        tfrt::quantizedProduct(a.data(), plainW, plain.data(), s.m, nullptr);
        tfrt::quantizedProduct(a.data(), rankedW, ranked.data(), s.m, nullptr);
        tfrt::quantizedProduct(a.data(), rankedW, threaded.data(), s.m, &pool);
        EXPECT_EQ(0, std::memcmp(ranked.data(), threaded.data(), ranked.size() * sizeof(float)));
        for (int64_t r = 0; r < s.m; ++r) {
          const float* x = &a[r * s.k];
          const double bound = tfrt::rankedRowBound(x, rankedW);
          ASSERT_GT(bound, 0.0);
          std::vector<double> exact(s.n), got(s.n), eight(s.n);
          double top = -1e300;
          for (int64_t j = 0; j < s.n; ++j) {
            const double add = withBias ? bias[j] : 0.0;
            for (int64_t kk = 0; kk < s.k; ++kk) exact[j] += double(x[kk]) * bAt(kk, j);
            exact[j] += add;
            got[j] = ranked[r * s.n + j] + add;
            eight[j] = plain[r * s.n + j] + add;
            top = std::max(top, eight[j]);
            // Each 8-bit result is within the bound of the float one.
            ASSERT_LE(std::fabs(eight[j] - exact[j]), bound) << "column " << j;
          }
          // Those within 2 E_r of the top, or the largest kRankedRefinedMost
          // of them (the first of equals), are the float ones; the others
          // stay as they were.
          const double floor = top - 2 * bound;
          std::vector<int64_t> near;
          for (int64_t j = 0; j < s.n; ++j)
            if (eight[j] >= floor) near.push_back(j);
          const bool capped = static_cast<int64_t>(near.size()) > tfrt::kRankedRefinedMost;
          if (capped) {
            std::stable_sort(near.begin(), near.end(), [&](int64_t u, int64_t v) { return eight[u] > eight[v]; });
            // Equals across the cut may go either way.
            const double cut = eight[near[tfrt::kRankedRefinedMost]];
            near.resize(tfrt::kRankedRefinedMost);
            while (!near.empty() && eight[near.back()] == cut) near.pop_back();
            ++cappedRows;
          }
          std::vector<char> isNear(s.n, 0);
          for (int64_t j : near) isNear[j] = 1;
          int wrong = 0;
          for (int64_t j = 0; j < s.n && wrong < 5; ++j) {
            const bool onEdge = std::fabs(eight[j] - floor) < 1e-4 * (1 + std::fabs(floor)) ||
                                (capped && !isNear[j] && eight[j] >= eight[near.back()]);
            if (onEdge) continue;
            if (isNear[j]) {
              if (std::fabs(got[j] - exact[j]) > 1e-5 * (1 + std::fabs(exact[j]))) {
                ADD_FAILURE() << "row " << r << " column " << j << " near the top: " << got[j] << ", float "
                              << exact[j];
                ++wrong;
              }
            } else if (ranked[r * s.n + j] != plain[r * s.n + j]) {
              ADD_FAILURE() << "row " << r << " column " << j << " far from the top changed";
              ++wrong;
            }
          }
          EXPECT_FALSE(near.empty());
          if (!capped) {
            EXPECT_EQ(largest(got), largest(exact)) << "row " << r;
          }
          flipped += largest(eight) != largest(exact);
        }
      }
    }
  }
  // The pairs do fool the plain 8-bit product, and the widest rows have
  // more near the top than are refined.
  EXPECT_GT(flipped, 10);
  EXPECT_GT(cappedRows, 0);
}

TEST(RankedProductTest, OnlyABiasOfTheProductsWidthOrNoneRanks) {
  const std::vector<float> b = uniformFloats(40 * 64, 1), none, wide(40, 0.5f), narrow(39, 0.5f);
  EXPECT_FALSE(tfrt::QuantizedWeights(b.data(), 40, 64, false).ranked());
  EXPECT_TRUE(tfrt::QuantizedWeights(b.data(), 40, 64, false, &none).ranked());
  EXPECT_TRUE(tfrt::QuantizedWeights(b.data(), 40, 64, false, &wide).ranked());
  EXPECT_FALSE(tfrt::QuantizedWeights(b.data(), 40, 64, false, &narrow).ranked());
  // A row with no finite scale keeps its NaN results.
  std::vector<float> a(64, 1.0f), c(40);
  a[5] = std::nanf("");
  tfrt::quantizedProduct(a.data(), tfrt::QuantizedWeights(b.data(), 40, 64, false, &wide), c.data(), 1, nullptr);
  for (float v : c) EXPECT_TRUE(std::isnan(v));
}

// Graphs whose layer product runs on 8-bit weights when the session's
// switch is on.
class EightBitSwitchTest : public GraphTest {
 protected:
  // x [rows, k] times a constant [k, n] (or [n, k] with transposed), in the
  // form `form`, then a bias and a Relu (which the planner fuses).
  void build(const std::string& form, int64_t k, int64_t n, bool transposed = false) {
    def_.Clear();
    k_ = k;
    n_ = n;
    w_ = randomFloats(transposed ? std::vector<int64_t>{n, k} : std::vector<int64_t>{k, n}, 5);
    placeholder("x", TF_FLOAT);
    constant("w", w_);
    constant("bias", randomFloats({n}, 6));
    std::string product;
    if (form == "MatMul") {
      product = node("product", "MatMul", {"x", "w"},
                     {{"T", attrType(TF_FLOAT)}, {"transpose_a", attrBool(false)}, {"transpose_b", attrBool(transposed)}});
    } else if (form == "BatchMatMulV2") {
      product = node("product", "BatchMatMulV2", {"x", "w"},
                     {{"T", attrType(TF_FLOAT)}, {"adj_x", attrBool(false)}, {"adj_y", attrBool(transposed)}});
    } else {
      product = node("product", "Einsum", {"x", "w"},
                     {{"T", attrType(TF_FLOAT)}, {"N", attrInt(2)}, {"equation", attrString("ih,hk->ik")}});
    }
    node("biased", "BiasAdd", {product, "bias"}, {{"T", attrType(TF_FLOAT)}});
    node("out", "Relu", {"biased"}, {{"T", attrType(TF_FLOAT)}});
  }
  // The output "out" for x under the switch's value (null: unset); empty
  // when the graph fails.
  std::vector<double> outputOn(const char* setting, const Value& x) {
    ScopedEnv env("VELLPORT_TF_INT8", setting);
    EXPECT_EQ(load(), TF_OK) << importMessage_;
    RunResult r = run({{"x", x}}, {"out"});
    EXPECT_EQ(r.code, TF_OK) << r.message;
    return r.code == TF_OK ? r.outputs[0].data : std::vector<double>();
  }
  // The same for `rows` random rows of x.
  std::vector<double> outputFor(const char* setting, int64_t rows, unsigned seed) {
    return outputOn(setting, randomFloats({rows, k_}, seed));
  }
  int64_t k_ = 0, n_ = 0;
  Value w_;
};

TEST_F(EightBitSwitchTest, LayerProductsRunOnEightBitsOnlyWhenTheSwitchIsOn) {
  struct Case {
    const char* form;
    int64_t k, n;
    bool transposed;
    bool quantized;  // whether the weights are large enough
  };
  const Case kCases[] = {
      {"MatMul", 256, 300, false, true},       {"MatMul", 64, 1000, true, true},
      {"BatchMatMulV2", 128, 130, false, true}, {"Einsum", 256, 96, false, true},
      {"MatMul", 16, 64, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.form) + " " + std::to_string(c.k) + "x" + std::to_string(c.n));
    build(c.form, c.k, c.n, c.transposed);
    for (int64_t rows : {int64_t(1), int64_t(37)}) {
      const std::vector<double> unset = outputFor(nullptr, rows, 9), off = outputFor("0", rows, 9),
                                on = outputFor("1", rows, 9);
      ASSERT_EQ(on.size(), unset.size());
      EXPECT_EQ(off, unset);
      double worst = 0, top = 0;
      for (size_t i = 0; i < on.size(); ++i) {
        worst = std::max(worst, std::fabs(on[i] - unset[i]));
        top = std::max(top, std::fabs(unset[i]));
      }
      if (c.quantized) {
        EXPECT_GT(worst, 0.0);
        EXPECT_LT(worst, 0.01 * top);
      } else {
        EXPECT_EQ(worst, 0.0);
      }
    }
  }
}

TEST_F(EightBitSwitchTest, AProductASoftmaxRanksKeepsTheFloatTopOnEightBits) {
  // x [rows, k] times tied pairs of columns (transposed, as a tied output
  // table), a bias, then a softmax: the same distribution's top on 8 bits
  // as on floats. With a Relu instead, the product is not ranked and the
  // pairs stay tied: larger values on weights of zero take the places of a
  // row that an unranked product keeps apart on floats.
  constexpr int64_t k = 128, n = 300, rows = 6;
  std::vector<float> table = tiedPairs(n, k, true, 8);
  auto takesAPlaceApart = [](int64_t kk) { return kk >= 2 && kk < 2 + tfrt::kLayerRowOutliers; };
  for (int64_t j = 0; j < n; ++j)
    for (int64_t kk = 0; kk < k; ++kk)
      if (takesAPlaceApart(kk)) table[j * k + kk] = 0;
  Value w{TF_FLOAT, {n, k}, std::vector<double>(table.begin(), table.end())};
  Value x{TF_FLOAT, {rows, k}, {}};
  const std::vector<float> xs = uniformFloats(rows * k, 4);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t kk = 0; kk < k; ++kk)
      x.data.push_back(takesAPlaceApart(kk) ? 4.0 : kk == 1 ? (r % 2 ? -3.0 : 3.0) : 0.05 * xs[r * k + kk]);
  const std::vector<float> bias = pairedBias(n, 6);
  for (const char* last : {"Softmax", "Relu"}) {
    SCOPED_TRACE(last);
    def_.Clear();
    placeholder("x", TF_FLOAT);
    constant("w", w);
    constant("bias", Value{TF_FLOAT, {n}, std::vector<double>(bias.begin(), bias.end())});
    node("product", "MatMul", {"x", "w"},
         {{"T", attrType(TF_FLOAT)}, {"transpose_a", attrBool(false)}, {"transpose_b", attrBool(true)}});
    node("biased", "BiasAdd", {"product", "bias"}, {{"T", attrType(TF_FLOAT)}});
    node("out", last, {"biased"}, {{"T", attrType(TF_FLOAT)}});
    std::vector<double> out[2];
    for (int on = 0; on < 2; ++on) {
      out[on] = outputOn(on ? "1" : "0", x);
      ASSERT_EQ(out[on].size(), size_t(rows * n));
    }
    int same = 0;
    for (int64_t r = 0; r < rows; ++r) {
      const std::vector<double> f(out[0].begin() + r * n, out[0].begin() + (r + 1) * n);
      const std::vector<double> e(out[1].begin() + r * n, out[1].begin() + (r + 1) * n);
      same += largest(f) == largest(e);
      if (std::string(last) == "Softmax") {
        EXPECT_NEAR(e[largest(f)], f[largest(f)], 1e-2 * f[largest(f)]);
      }
    }
    if (std::string(last) == "Softmax") {
      EXPECT_EQ(same, rows);
    } else {
      EXPECT_LT(same, rows);
    }
  }
}

TEST_F(EightBitSwitchTest, ALayerProductKeepsItsRowsFarOutValuesApart) {
  // A layer product (no softmax ranks it) planned on 8 bits keeps a row's
  // far-out values apart: its results stay within the bound that holds only
  // with them taken out (with them in, each row's step is 500 times as
  // large). Bias and Relu move no result further from the float one.
  for (bool transposed : {false, true}) {
    SCOPED_TRACE(transposed ? "transposed" : "as is");
    constexpr int64_t k = 256, n = 300, rows = 5;
    build("MatMul", k, n, transposed);
    const std::vector<float> xs = uniformFloats(rows * k, 12);
    Value x{TF_FLOAT, {rows, k}, std::vector<double>(xs.begin(), xs.end())};
    for (int64_t r = 0; r < rows; ++r) x.data[r * k + 33 + r] = 500.0;
    std::vector<double> out[2];
    for (int on = 0; on < 2; ++on) {
      out[on] = outputOn(on ? "1" : "0", x);
      ASSERT_EQ(out[on].size(), size_t(rows * n));
    }
    const std::vector<float> w(w_.data.begin(), w_.data.end());
    int outside = 0;
    for (int64_t r = 0; r < rows; ++r) {
      const std::vector<float> row(x.data.begin() + r * k, x.data.begin() + (r + 1) * k);
      for (int64_t j = 0; j < n; ++j) {
        const double bound = tfrt::quantizedErrorBound(row.data(), transposed ? &w[j * k] : &w[j],
                                                       transposed ? 1 : n, k, tfrt::kLayerRowOutliers);
        outside += std::fabs(out[1][r * n + j] - out[0][r * n + j]) > bound;
      }
    }
    EXPECT_EQ(outside, 0);
  }
}

TEST_F(EightBitSwitchTest, AValueOtherThanOneOrZeroFailsTheSession) {
  build("MatMul", 256, 300);
  for (const char* bad : {"", "yes", "2", "1 "}) {
    SCOPED_TRACE(std::string("'") + bad + "'");
    ScopedEnv env("VELLPORT_TF_INT8", bad);
    EXPECT_EQ(load(), TF_INVALID_ARGUMENT);
    bool on = true;
    const tfrt::Status st = tfrt::eightBitFromEnvironment(&on);
    EXPECT_NE(st.message.find("VELLPORT_TF_INT8 must be 1"), std::string::npos) << st.message;
  }
}

// Reused rows equal recomputed ones exactly on 8 bits: each row's sums are
// exact integers, whatever rows it is computed with.
TEST(EightBitRowReuseTest, AMemoryMovingUpTakesItsRowsAndMatchesAFreshProduct) {
  constexpr int64_t k = 128, n = 192, m = 24;
  vellport::tf::GraphDef def;
  auto* x = def.add_node();
  x->set_name("x");
  x->set_op("Placeholder");
  (*x->mutable_attr())["dtype"] = attrType(TF_FLOAT);
  auto* w = def.add_node();
  w->set_name("w");
  w->set_op("Const");
  (*w->mutable_attr())["dtype"] = attrType(TF_FLOAT);
  auto* t = (*w->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(vellport::tf::DT_FLOAT);
  t->mutable_tensor_shape()->add_dim()->set_size(k);
  t->mutable_tensor_shape()->add_dim()->set_size(n);
  const std::vector<float> weights = uniformFloats(k * n, 21);
  t->set_tensor_content(std::string(reinterpret_cast<const char*>(weights.data()), weights.size() * sizeof(float)));
  auto* p = def.add_node();
  p->set_name("p");
  p->set_op("MatMul");
  p->add_input("x");
  p->add_input("w");
  (*p->mutable_attr())["T"] = attrType(TF_FLOAT);
  // What is fetched is handed out and never reused: the product is fetched
  // through an op with storage of its own.
  auto* neg = def.add_node();
  neg->set_name("neg");
  neg->set_op("Neg");
  neg->add_input("p");
  (*neg->mutable_attr())["T"] = attrType(TF_FLOAT);
  const std::string bytes = def.SerializeAsString();
  TF_Graph* graph = TF_NewGraph();
  TF_Status* status = TF_NewStatus();
  TF_Buffer* buffer = TF_NewBufferFromString(bytes.data(), bytes.size());
  TF_ImportGraphDefOptions* options = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, buffer, options, status);
  ASSERT_EQ(TF_GetCode(status), TF_OK) << TF_Message(status);
  TF_Operation* xOp = TF_GraphOperationByName(graph, "x");
  TF_Operation* pOp = TF_GraphOperationByName(graph, "neg");

  const std::vector<float> stream = uniformFloats((m + 8) * k, 22);
  auto runOn = [&](tfrt::Plan& plan, int64_t from, std::vector<float>* out) {
    tfrt::Tensor in;
    ASSERT_TRUE(tfrt::Tensor::allocate(TF_FLOAT, {m, k}, &in).ok());
    std::memcpy(in.raw(), stream.data() + from * k, m * k * sizeof(float));
    std::vector<tfrt::Tensor> fetched;
    ASSERT_TRUE(plan.run({&in}, nullptr, tfrt::defaultAllocationLimits(), &fetched).ok());
    out->assign(fetched[0].data<float>(), fetched[0].data<float>() + m * n);
  };
  std::unique_ptr<tfrt::Plan> moving;
  ASSERT_TRUE(tfrt::Plan::build({{xOp, 0}}, {{pOp, 0}}, {}, &moving, true).ok());
  std::vector<float> got, fresh, asFloat;
  for (int64_t from = 0; from < 6; ++from) {
    SCOPED_TRACE(from);
    runOn(*moving, from, &got);
    if (from > 0) {
      EXPECT_EQ(moving->reusedRows(), m - 1);
    }
    std::unique_ptr<tfrt::Plan> once, floats;
    ASSERT_TRUE(tfrt::Plan::build({{xOp, 0}}, {{pOp, 0}}, {}, &once, true).ok());
    ASSERT_TRUE(tfrt::Plan::build({{xOp, 0}}, {{pOp, 0}}, {}, &floats, false).ok());
    runOn(*once, from, &fresh);
    runOn(*floats, from, &asFloat);
    EXPECT_EQ(got, fresh);
    EXPECT_NE(got, asFloat);
  }
  TF_DeleteImportGraphDefOptions(options);
  TF_DeleteBuffer(buffer);
  TF_DeleteStatus(status);
  TF_DeleteGraph(graph);
}

}  // namespace
}  // namespace tfrt_test
