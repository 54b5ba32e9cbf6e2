#include "tf_runtime/kernels/Quantized.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tf_runtime/kernels/Common.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tfrt {

namespace {

// The kernel of this build. With VNNI (vpdpbusd multiplies unsigned bytes
// by signed ones) and in plain loops a row goes in as unsigned bytes over
// its own range (kRowRange). AVX2 alone has only vpmaddubsw, whose 16-bit
// pair sums would saturate on bytes up to 255 against weights up to 127:
// there a row is quantized symmetrically and the sign of each activation
// goes onto the weight (vpsignb), so both factors stay within 127 and a
// pair within 32258.
#if defined(__AVX512VNNI__) && defined(__AVX512BW__)
#define TFRT_Q_AVX512 1
constexpr int64_t kWidth = 32;  // columns per panel: two vectors of 16 sums
constexpr int kRows = 8;        // rows per block: 16 sums in registers of 32
constexpr bool kRowRange = true;
#elif defined(__AVX2__)
#define TFRT_Q_AVX2 1
constexpr int64_t kWidth = 16;  // two vectors of 8 sums
constexpr int kRows = 4;        // 8 sums in registers of 16
#if defined(__AVXVNNI__)
constexpr bool kRowRange = true;
#else
constexpr bool kRowRange = false;
#endif
#else
constexpr int64_t kWidth = 16;
constexpr int kRows = 4;
constexpr bool kRowRange = true;
#endif

int64_t roundUp4(int64_t k) { return (k + 3) / 4 * 4; }

// How many values a row of k keeps apart at most, asked for `rowOutliers`.
int outliersFor(int rowOutliers, int64_t k) {
  return static_cast<int>(std::min<int64_t>({std::max(rowOutliers, 0), kRowOutliersMost, std::max<int64_t>(k - 1, 0)}));
}

// Widens [lo, hi] to the values x[0, n), and sets nan when one is a NaN
// (min and max pass a NaN by).
void foldRange(const float* x, int64_t n, float* lo, float* hi, bool* nan) {
  int64_t i = 0;
#if defined(__AVX2__)
  if (n >= 8) {
    __m256 mn = _mm256_set1_ps(*lo), mx = _mm256_set1_ps(*hi), unordered = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      mn = _mm256_min_ps(mn, v);
      mx = _mm256_max_ps(mx, v);
      unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    float lows[8], highs[8];
    _mm256_storeu_ps(lows, mn);
    _mm256_storeu_ps(highs, mx);
    for (int l = 0; l < 8; ++l) *lo = std::min(*lo, lows[l]), *hi = std::max(*hi, highs[l]);
    *nan = *nan || _mm256_movemask_ps(unordered) != 0;
  }
#endif
  for (; i < n; ++i) {
    *lo = std::min(*lo, x[i]);
    *hi = std::max(*hi, x[i]);
    *nan = *nan || std::isnan(x[i]);
  }
}

// Row x quantized as quantizeRow says, over the range [lo, hi] (nan: the
// row has a NaN); values outside the range take the nearest byte.
void quantizeOver(const float* x, int64_t k, int64_t kq, float lo, float hi, bool nan, int8_t* q, float* scale,
                  float* zero) {
  const bool finite = !nan && std::isfinite(lo) && std::isfinite(hi);
  float origin, inv, step, limitLo, limitHi;
  if (kRowRange) {
    const float width = hi - lo;
    origin = lo;
    step = width / 255.0f;
    inv = width > 0 && std::isfinite(width) ? 255.0f / width : 0.0f;
    limitLo = 0;
    limitHi = 255;
  } else {
    const float top = std::max(std::fabs(lo), std::fabs(hi));
    origin = 0;
    step = top / 127.0f;
    inv = top > 0 && std::isfinite(top) ? 127.0f / top : 0.0f;
    limitLo = -127;
    limitHi = 127;
  }
  if (!finite) inv = 0, step = std::nanf(""), origin = 0;
  *scale = step;
  *zero = origin;
  int64_t i = 0;
#if defined(__AVX2__)
  const __m256 vinv = _mm256_set1_ps(inv), vorigin = _mm256_set1_ps(origin);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto at = [&](int64_t o) {
    // Rounded to nearest (the default rounding mode), ties to even, as
    // std::nearbyint below.
    return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + o), vorigin), vinv));
  };
  for (; i + 32 <= k; i += 32) {
    const __m256i words0 = _mm256_packs_epi32(at(i), at(i + 8)), words1 = _mm256_packs_epi32(at(i + 16), at(i + 24));
    const __m256i bytes = kRowRange ? _mm256_packus_epi16(words0, words1) : _mm256_packs_epi16(words0, words1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), _mm256_permutevar8x32_epi32(bytes, order));
  }
#endif
  for (; i < k; ++i) {
    const float v = std::max(limitLo, std::min(limitHi, std::nearbyint((x[i] - origin) * inv)));
    q[i] = static_cast<int8_t>(static_cast<uint8_t>(static_cast<int>(v) & 0xFF));
  }
  for (; i < kq; ++i) q[i] = 0;
}

// Row r of A quantized into kq bytes (the padding past k is 0), with its
// scale t_r and zero z_r: a value x is z_r + q t_r. Over the row's range
// [lo, hi], q = round((x - lo) / t_r) in [0, 255] with t_r = (hi - lo) / 255
// and z_r = lo; symmetrically, q = round(x / t_r) in [-127, 127] with
// t_r = max |x| / 127 and z_r = 0. A row holding an infinity or NaN has no
// finite scale: its bytes are 0 and its results NaN.
void quantizeRow(const float* x, int64_t k, int64_t kq, int8_t* q, float* scale, float* zero) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  bool nan = false;
  foldRange(x, k, &lo, &hi, &nan);
  quantizeOver(x, k, kq, lo, hi, nan, q, scale, zero);
}

// Sorts eight values, largest first (a sorting network of min and max).
void sortEight(float* v) {
  static constexpr int kPairs[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6},
                                        {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5},
                                        {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
  for (const auto& p : kPairs) {
    const float a = v[p[0]], b = v[p[1]];
    v[p[0]] = std::max(a, b);
    v[p[1]] = std::min(a, b);
  }
}

// One pass over x[0, k): the largest |value| of each of the eight strided
// subsets of its first k / 8 * 8 values (0 for k < 8), largest first, the
// largest |value| of all, and the row's range as foldRange makes it. NaNs
// are passed by.
void scanRow(const float* x, int64_t k, float* lanes, float* largest, float* lo, float* hi, bool* nan) {
  *lo = std::numeric_limits<float>::infinity();
  *hi = -*lo;
  *nan = false;
  int64_t i = 0;
#if defined(__AVX2__)
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 most = _mm256_setzero_ps(), mn = _mm256_set1_ps(*lo), mx = _mm256_set1_ps(*hi), unordered = most;
  for (; i + 8 <= k; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    most = _mm256_max_ps(_mm256_andnot_ps(sign, v), most);
    mn = _mm256_min_ps(mn, v);
    mx = _mm256_max_ps(mx, v);
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  }
  _mm256_storeu_ps(lanes, most);
  float lows[8], highs[8];
  _mm256_storeu_ps(lows, mn);
  _mm256_storeu_ps(highs, mx);
  for (int l = 0; l < 8; ++l) *lo = std::min(*lo, lows[l]), *hi = std::max(*hi, highs[l]);
  *nan = _mm256_movemask_ps(unordered) != 0;
#else
  for (int l = 0; l < 8; ++l) lanes[l] = 0;
  for (; i + 8 <= k; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = std::max(lanes[l], std::fabs(x[i + l]));
  i = 0;
#endif
  foldRange(x + i, k - i, lo, hi, nan);
  sortEight(lanes);
  *largest = lanes[0];
  for (int64_t j = k / 8 * 8; j < k; ++j) *largest = std::max(*largest, std::fabs(x[j]));
}

// The |value| above which a row's values are kept apart, given scanRow's
// lanes, for `count` at most (as the header says).
float apartFloor(const float* lanes, int count) { return kRowOutlierRatio * lanes[std::min(count, 7)]; }

// Writes to at[] the positions of the values of x[0, k) whose |value| is
// above `floor`, at most `count` of them (the largest, the first of
// equals first), largest first; returns how many. NaNs are never above.
// When no more than `count` are above, [lo, hi] becomes the range of the
// others (NaNs passed by) and *ranged true; else *ranged is false.
int selectAbove(const float* x, int64_t k, int count, float floor, int64_t* at, float* lo, float* hi, bool* ranged) {
  float kept[kRowOutliersMost];
  int held = 0, above = 0;
  auto offer = [&](int64_t i) {
    const float v = std::fabs(x[i]);
    ++above;
    if (held == count && !(v > kept[count - 1])) return;
    int p = held < count ? held++ : count - 1;
    for (; p > 0 && kept[p - 1] < v; --p) kept[p] = kept[p - 1], at[p] = at[p - 1];
    kept[p] = v;
    at[p] = i;
  };
  float least = std::numeric_limits<float>::infinity(), most = -least;
  int64_t i = 0;
#if defined(__AVX2__)
  const __m256 sign = _mm256_set1_ps(-0.0f), level = _mm256_set1_ps(floor);
  const __m256 none = _mm256_set1_ps(least);
  __m256 mn = none, mx = _mm256_set1_ps(most);
  for (; i + 8 <= k; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 out = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), level, _CMP_GT_OQ);
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(out));
    // The others' range, the values above taking the place of +-infinity.
    mn = _mm256_min_ps(mn, _mm256_blendv_ps(v, none, out));
    mx = _mm256_max_ps(mx, _mm256_blendv_ps(v, _mm256_sub_ps(_mm256_setzero_ps(), none), out));
    for (; mask; mask &= mask - 1) offer(i + __builtin_ctz(mask));
  }
  float lows[8], highs[8];
  _mm256_storeu_ps(lows, mn);
  _mm256_storeu_ps(highs, mx);
  for (int l = 0; l < 8; ++l) least = std::min(least, lows[l]), most = std::max(most, highs[l]);
#endif
  for (; i < k; ++i) {
    if (std::fabs(x[i]) > floor) {
      offer(i);
    } else {
      least = std::min(least, x[i]);
      most = std::max(most, x[i]);
    }
  }
  *ranged = above <= count;
  if (*ranged) *lo = least, *hi = most;
  return held;
}

// Row x quantized as quantizeRow does, but for the values it keeps apart
// with `count` (as the header says): their positions go to at[], their
// differences from the row's zero to by[], and their bytes are 0; the
// others' range sets the row's step. Returns how many are kept.
int quantizeRowApart(const float* x, int64_t k, int64_t kq, int8_t* q, float* scale, float* zero, int count,
                     int64_t* at, float* by) {
  if (count == 0) {
    quantizeRow(x, k, kq, q, scale, zero);
    return 0;
  }
  float lanes[8], largest, lo, hi;
  bool nan;
  scanRow(x, k, lanes, &largest, &lo, &hi, &nan);
  const float floor = apartFloor(lanes, count);
  // Mostly nothing stands out.
  int kept = 0;
  if (largest > floor) {
    bool ranged = false;
    kept = selectAbove(x, k, count, floor, at, &lo, &hi, &ranged);
    if (!ranged) {
      // More were above than are kept: the others' range, a piece at a
      // time between the kept ones.
      int64_t skip[kRowOutliersMost];
      std::copy(at, at + kept, skip);
      std::sort(skip, skip + kept);
      lo = std::numeric_limits<float>::infinity();
      hi = -lo;
      int64_t from = 0;
      for (int o = 0; o <= kept; ++o) {
        const int64_t to = o < kept ? skip[o] : k;
        foldRange(x + from, to - from, &lo, &hi, &nan);
        from = to + 1;
      }
    }
  }
  quantizeOver(x, k, kq, lo, hi, nan, q, scale, zero);
  for (int o = 0; o < kept; ++o) {
    q[at[o]] = 0;
    by[o] = x[at[o]] - *zero;
  }
  return kept;
}

// Adds to columns [j0, j1) of C's m rows (n apart) the float part of the
// values kept apart, `count` a row (at and by as quantizeRowApart wrote
// them, row after row): each result takes one rounded multiply-add per
// value, in the order kept.
void addApart(const QuantizedWeights& w, const int64_t* at, const float* by, const int* counts, int stride, float* c,
              int64_t m, int64_t j0, int64_t j1) {
  const int64_t n = w.n(), k = w.k();
  if (w.transB()) {
    for (int64_t r = 0; r < m; ++r)
      for (int o = 0; o < counts[r]; ++o) {
        const float d = by[r * stride + o];
        const float* b = w.source() + at[r * stride + o];
        for (int64_t j = j0; j < j1; ++j) c[r * n + j] = std::fma(d, b[j * k], c[r * n + j]);
      }
    return;
  }
  // In blocks of columns, so that the rows of B the block's rows keep
  // apart (often the same few) are read from memory once.
  constexpr int64_t kBlock = 256;
  const float* rows[kRowOutliersMost];
  for (int64_t jb = j0; jb < j1; jb += kBlock) {
    const int64_t je = std::min(j1, jb + kBlock);
    for (int64_t r = 0; r < m; ++r) {
      const int count = counts[r];
      if (count == 0) continue;
      float* out = c + r * n;
      const float* d = by + r * stride;
      for (int o = 0; o < count; ++o) rows[o] = w.source() + at[r * stride + o] * n;
      int64_t j = jb;
#if defined(__AVX512F__)
      for (; j + 16 <= je; j += 16) {
        __m512 v = _mm512_loadu_ps(out + j);
        for (int o = 0; o < count; ++o) v = _mm512_fmadd_ps(_mm512_set1_ps(d[o]), _mm512_loadu_ps(rows[o] + j), v);
        _mm512_storeu_ps(out + j, v);
      }
#endif
#if defined(__AVX2__) && defined(__FMA__)
      for (; j + 8 <= je; j += 8) {
        __m256 v = _mm256_loadu_ps(out + j);
        for (int o = 0; o < count; ++o) v = _mm256_fmadd_ps(_mm256_set1_ps(d[o]), _mm256_loadu_ps(rows[o] + j), v);
        _mm256_storeu_ps(out + j, v);
      }
#endif
      for (; j < je; ++j)
        for (int o = 0; o < count; ++o) out[j] = std::fma(d[o], rows[o][j], out[j]);
    }
  }
}

// Starts reading the float weights of the values kept apart, for a few
// rows: their rows of B are read while the 8-bit product runs.
void prefetchApart(const QuantizedWeights& w, const int64_t* at, const int* counts, int stride, int64_t m) {
  if (w.transB() || m * stride > 16) return;
  const int64_t bytes = w.n() * static_cast<int64_t>(sizeof(float));
  for (int64_t r = 0; r < m; ++r)
    for (int o = 0; o < counts[r]; ++o) {
      const char* row = reinterpret_cast<const char*>(w.source() + at[r * stride + o] * w.n());
      for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
    }
}

#if defined(TFRT_Q_AVX512)
// R rows of quantized A (lda bytes apart) against one panel of `groups`
// groups of 4 rows, into columns [0, w) of C's rows (ldc apart).
template <int R>
void panelRows(const int8_t* a, int64_t lda, const float* rowScales, const float* rowZeros, const int8_t* panel,
               int64_t groups, const float* offsets, const float* scales, float* c, int64_t ldc, int64_t w) {
  __m512i c0[R], c1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm512_setzero_si512();
  int64_t g = 0;
  if (R == 1) {
    // One row (a step) has only two sums per panel, each waiting on its
    // last step: four groups at a time into sums of their own keep eight
    // in flight. The sums are of integers, so splitting them changes
    // nothing.
    __m512i d0[3], d1[3];
    for (int i = 0; i < 3; ++i) d0[i] = d1[i] = _mm512_setzero_si512();
    for (; g + 4 <= groups; g += 4) {
      int32_t four[4];
      std::memcpy(four, a + g * 4, 16);
      const int8_t* at = panel + g * 128;
      const __m512i x0 = _mm512_set1_epi32(four[0]), x1 = _mm512_set1_epi32(four[1]);
      const __m512i x2 = _mm512_set1_epi32(four[2]), x3 = _mm512_set1_epi32(four[3]);
      asm("vpdpbusd %2, %1, %0" : "+v"(c0[0]) : "v"(x0), "v"(_mm512_load_si512(at)));
      asm("vpdpbusd %2, %1, %0" : "+v"(c1[0]) : "v"(x0), "v"(_mm512_load_si512(at + 64)));
      asm("vpdpbusd %2, %1, %0" : "+v"(d0[0]) : "v"(x1), "v"(_mm512_load_si512(at + 128)));
      asm("vpdpbusd %2, %1, %0" : "+v"(d1[0]) : "v"(x1), "v"(_mm512_load_si512(at + 192)));
      asm("vpdpbusd %2, %1, %0" : "+v"(d0[1]) : "v"(x2), "v"(_mm512_load_si512(at + 256)));
      asm("vpdpbusd %2, %1, %0" : "+v"(d1[1]) : "v"(x2), "v"(_mm512_load_si512(at + 320)));
      asm("vpdpbusd %2, %1, %0" : "+v"(d0[2]) : "v"(x3), "v"(_mm512_load_si512(at + 384)));
      asm("vpdpbusd %2, %1, %0" : "+v"(d1[2]) : "v"(x3), "v"(_mm512_load_si512(at + 448)));
    }
    c0[0] = _mm512_add_epi32(_mm512_add_epi32(c0[0], d0[0]), _mm512_add_epi32(d0[1], d0[2]));
    c1[0] = _mm512_add_epi32(_mm512_add_epi32(c1[0], d1[0]), _mm512_add_epi32(d1[1], d1[2]));
  }
  for (; g < groups; ++g) {
    const __m512i w0 = _mm512_load_si512(panel + g * 128), w1 = _mm512_load_si512(panel + g * 128 + 64);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      int32_t four;
      std::memcpy(&four, a + r * lda + g * 4, 4);
      const __m512i x = _mm512_set1_epi32(four);
      // GCC 12 compiles _mm512_dpbusd_epi32 on these arrays into a copy of
      // every accumulator per step (and spills some); the instruction
      // written out keeps each in its register and runs the product 1.6
      // times as fast.
      asm("vpdpbusd %2, %1, %0" : "+v"(c0[r]) : "v"(x), "v"(w0));
      asm("vpdpbusd %2, %1, %0" : "+v"(c1[r]) : "v"(x), "v"(w1));
    }
  }
  const __m512 o0 = _mm512_loadu_ps(offsets), o1 = _mm512_loadu_ps(offsets + 16);
  const __m512 s0 = _mm512_loadu_ps(scales), s1 = _mm512_loadu_ps(scales + 16);
  const __mmask16 low = w >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << w) - 1);
  const __mmask16 high = w >= 32 ? 0xFFFF : w <= 16 ? 0 : static_cast<__mmask16>((1u << (w - 16)) - 1);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512 t = _mm512_set1_ps(rowScales[r]), z = _mm512_set1_ps(rowZeros[r]);
    // (The zero-masked conversion: GCC 12 warns of the unmasked one's
    // undefined source register.)
    const __m512 v0 = _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, c0[r]), _mm512_mul_ps(s0, t)),
                                    _mm512_mul_ps(o0, z));
    const __m512 v1 = _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, c1[r]), _mm512_mul_ps(s1, t)),
                                    _mm512_mul_ps(o1, z));
    _mm512_mask_storeu_ps(c + r * ldc, low, v0);
    _mm512_mask_storeu_ps(c + r * ldc + 16, high, v1);
  }
}
#elif defined(TFRT_Q_AVX2)
// acc += the four-byte dot products of x and w per 32-bit lane. The
// accumulating instruction is written out: GCC 12 otherwise copies every
// accumulator per step (as with the 512-bit form above).
inline void dot4(__m256i& acc, __m256i x, __m256i w) {
#if defined(__AVXVNNI__)
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(x), "x"(w));
#else
  const __m256i pairs = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(w, x)),
                                          _mm256_set1_epi16(1));
  asm("vpaddd %1, %0, %0" : "+x"(acc) : "x"(pairs));
#endif
}

template <int R>
void panelRows(const int8_t* a, int64_t lda, const float* rowScales, const float* rowZeros, const int8_t* panel,
               int64_t groups, const float* offsets, const float* scales, float* c, int64_t ldc, int64_t w) {
  __m256i c0[R], c1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_si256();
  for (int64_t g = 0; g < groups; ++g) {
    const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + g * 64));
    const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + g * 64 + 32));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      int32_t four;
      std::memcpy(&four, a + r * lda + g * 4, 4);
      const __m256i x = _mm256_set1_epi32(four);
      dot4(c0[r], x, w0);
      dot4(c1[r], x, w1);
    }
  }
  const __m256 o0 = _mm256_loadu_ps(offsets), o1 = _mm256_loadu_ps(offsets + 8);
  const __m256 s0 = _mm256_loadu_ps(scales), s1 = _mm256_loadu_ps(scales + 8);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m256 t = _mm256_set1_ps(rowScales[r]), z = _mm256_set1_ps(rowZeros[r]);
    const __m256 v0 = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(c0[r]), _mm256_mul_ps(s0, t)), _mm256_mul_ps(o0, z));
    const __m256 v1 = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(c1[r]), _mm256_mul_ps(s1, t)), _mm256_mul_ps(o1, z));
    if (w == kWidth) {
      _mm256_storeu_ps(c + r * ldc, v0);
      _mm256_storeu_ps(c + r * ldc + 8, v1);
    } else {
      float row[kWidth];
      _mm256_storeu_ps(row, v0);
      _mm256_storeu_ps(row + 8, v1);
      std::memcpy(c + r * ldc, row, w * sizeof(float));
    }
  }
}
#else
template <int R>
void panelRows(const int8_t* a, int64_t lda, const float* rowScales, const float* rowZeros, const int8_t* panel,
               int64_t groups, const float* offsets, const float* scales, float* c, int64_t ldc, int64_t w) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(a);  // the row's bytes are unsigned here
  for (int r = 0; r < R; ++r) {
    int32_t acc[kWidth] = {};
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t j = 0; j < kWidth; ++j)
        for (int t = 0; t < 4; ++t) acc[j] += int32_t(u[r * lda + g * 4 + t]) * int32_t(panel[g * kWidth * 4 + j * 4 + t]);
    for (int64_t j = 0; j < w; ++j)
      c[r * ldc + j] = static_cast<float>(acc[j]) * (scales[j] * rowScales[r]) + offsets[j] * rowZeros[r];
  }
}
#endif

// Rows [0, m) of quantized A against panels [p0, p1).
void panelRange(const int8_t* qa, int64_t kq, const float* rowScales, const float* rowZeros,
                const QuantizedWeights& wt, float* c, int64_t m, int64_t p0, int64_t p1) {
  const int64_t n = wt.n(), groups = kq / 4;
  for (int64_t p = p0; p < p1; ++p) {
    const int8_t* panel = wt.packed() + p * kq * kWidth;
    const int64_t j0 = p * kWidth, w = std::min(kWidth, n - j0);
    const float* offsets = wt.columnOffsets() + j0;
    const float* scales = wt.scales() + j0;
    auto rows = [&](auto count, int64_t i) {
      panelRows<decltype(count)::value>(qa + i * kq, kq, rowScales + i, rowZeros + i, panel, groups, offsets, scales,
                                        c + i * n + j0, n, w);
    };
    int64_t i = 0;
    for (; i + kRows <= m; i += kRows) rows(std::integral_constant<int, kRows>(), i);
    if (kRows > 4 && i + 4 <= m) {
      rows(std::integral_constant<int, 4>(), i);
      i += 4;
    }
    for (; i < m; ++i) rows(std::integral_constant<int, 1>(), i);
  }
}

// E_r of a row whose quantization step is `step`, float rounding
// included (as quantizedErrorBound counts it); NaN without a finite step.
double rowBound(const float* x, const QuantizedWeights& w, float step) {
  if (!std::isfinite(step)) return std::nan("");
  const int64_t k = w.k();
  double sum = 0, top = 0;
  for (int64_t i = 0; i < k; ++i) sum += std::fabs(x[i]), top = std::max(top, double(std::fabs(x[i])));
  const double t = step, s = w.largestScale(), columns = w.largestColumnSum();
  const double rounding = 8 * std::ldexp(1.0, -24) * (sum + k * top + t * k) * (columns + s * k);
  return t / 2 * columns + s / 2 * sum + k * t * s / 4 + rounding;
}

// Result j of row x on the float weights.
float floatResult(const float* x, const QuantizedWeights& w, int64_t j) {
  const int64_t k = w.k(), stride = w.transB() ? 1 : w.n();
  const float* b = w.source() + (w.transB() ? j * k : j);
  int64_t i = 0;
  float sum = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (stride == 1 && k >= 32) {
    // A column of B [n, k] lies in place: four sums of eight.
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (; i + 32 <= k; i += 32) {
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(b + i), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(b + i + 8), s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(b + i + 16), s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(b + i + 24), s3);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (float v : lanes) sum += v;
  }
#endif
  for (; i < k; ++i) sum += x[i] * b[i * stride];
  return sum;
}

// Row x's results c (bias added, as ranked) within 2 E_r of the largest,
// at most kRankedRefinedMost of them, computed again on floats.
void refineTop(const float* x, const QuantizedWeights& w, float step, float* c) {
  const double bound = rowBound(x, w, step);
  if (!(bound >= 0)) return;  // no finite scale: the row's results are NaN
  const int64_t n = w.n();
  const float* bias = w.rankBias().empty() ? nullptr : w.rankBias().data();
  auto value = [&](int64_t j) { return bias ? c[j] + bias[j] : c[j]; };
  float top = value(0);
  int64_t j = 0;
#if defined(__AVX2__)
  auto values = [&](int64_t at) {
    const __m256 v = _mm256_loadu_ps(c + at);
    return bias ? _mm256_add_ps(v, _mm256_loadu_ps(bias + at)) : v;
  };
  if (n >= 8) {
    __m256 most = values(0);
    for (j = 8; j + 8 <= n; j += 8) most = _mm256_max_ps(most, values(j));
    float lanes[8];
    _mm256_storeu_ps(lanes, most);
    for (float v : lanes) top = std::max(top, v);
  }
#endif
  for (; j < n; ++j) top = std::max(top, value(j));
  if (!std::isfinite(top)) return;
  // The sum with the bias rounds once more, on either side.
  const float floor = static_cast<float>(top - 2 * bound - 4 * std::ldexp(std::fabs(double(top)), -24));
  thread_local std::vector<int64_t> near;
  near.clear();
  j = 0;
#if defined(__AVX2__)
  const __m256 least = _mm256_set1_ps(floor);
  for (; j + 8 <= n; j += 8) {
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(values(j), least, _CMP_GE_OQ)));
    for (; mask; mask &= mask - 1) near.push_back(j + __builtin_ctz(mask));
  }
#endif
  for (; j < n; ++j)
    if (value(j) >= floor) near.push_back(j);
  if (static_cast<int64_t>(near.size()) > kRankedRefinedMost) {
    std::nth_element(near.begin(), near.begin() + kRankedRefinedMost, near.end(),
                     [&](int64_t u, int64_t v) { return value(u) > value(v) || (value(u) == value(v) && u < v); });
    near.resize(kRankedRefinedMost);
  }
  const int64_t k = w.k();
  for (size_t i = 0; i < near.size(); ++i) {
    if (w.transB() && i + 2 < near.size()) {
      // The column after next, line by line, while this one is summed.
      const char* ahead = reinterpret_cast<const char*>(w.source() + near[i + 2] * k);
      for (int64_t at = 0; at < k * int64_t(sizeof(float)); at += 64) __builtin_prefetch(ahead + at);
    }
    c[near[i]] = floatResult(x, w, near[i]);
  }
}

}  // namespace

int64_t QuantizedWeights::panelWidth() { return kWidth; }

QuantizedWeights::QuantizedWeights(const float* b, int64_t n, int64_t k, bool transB,
                                   const std::vector<float>* rankBias, int rowOutliers)
    : source_(b), n_(n), k_(k), kq_(roundUp4(k)), transB_(transB) {
  if (rankBias && (rankBias->empty() || static_cast<int64_t>(rankBias->size()) == n)) {
    ranked_ = true;
    rankBias_ = *rankBias;
  }
  if (!ranked_) rowOutliers_ = outliersFor(rowOutliers, k);
  const int64_t panels = (n + kWidth - 1) / kWidth;
  const size_t packedBytes = static_cast<size_t>(panels * kWidth * kq_);
  store_.reset(new int8_t[packedBytes + 64]());
  int8_t* base = store_.get();
  base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
  scales_.assign(static_cast<size_t>(panels * kWidth), 0.0f);
  offsets_.assign(static_cast<size_t>(panels * kWidth), 0.0f);
  auto at = [&](int64_t kk, int64_t j) { return transB ? b[j * k + kk] : b[kk * n + j]; };
  for (int64_t j = 0; j < n; ++j) {
    float top = 0;
    double sum = 0;
    for (int64_t kk = 0; kk < k; ++kk) top = std::max(top, std::fabs(at(kk, j))), sum += std::fabs(at(kk, j));
    largestColumnSum_ = std::max(largestColumnSum_, sum);
    const bool finite = std::isfinite(top);
    const float inv = top > 0 && finite ? 127.0f / top : 0.0f;
    scales_[j] = top > 0 && finite ? top / 127.0f : (top == 0 ? 0.0f : std::nanf(""));
    largestScale_ = std::max(largestScale_, scales_[j]);
    int8_t* column = base + (j / kWidth) * kq_ * kWidth + (j % kWidth) * 4;
    int32_t weights = 0;
    for (int64_t kk = 0; kk < k; ++kk) {
      const float v = std::nearbyint(at(kk, j) * inv);
      const int8_t q = static_cast<int8_t>(std::max(-127.0f, std::min(127.0f, v)));
      column[(kk / 4) * kWidth * 4 + kk % 4] = q;
      weights += q;
    }
    offsets_[j] = scales_[j] * static_cast<float>(weights);
  }
  packed_ = base;
}

int8_t QuantizedWeights::weight(int64_t kk, int64_t j) const {
  return packed_[(j / kWidth) * kq_ * kWidth + (kk / 4) * kWidth * 4 + (j % kWidth) * 4 + kk % 4];
}

size_t QuantizedWeights::bytes() const {
  return static_cast<size_t>(panels() * kWidth * kq_) + 64 + scales_.size() * sizeof(float) +
         offsets_.size() * sizeof(float);
}

bool quantizedProductApplies(int64_t n, int64_t k) { return k >= 16 && n * k >= kQuantizedMinWeights; }

void quantizedProduct(const float* a, const QuantizedWeights& w, float* c, int64_t m, ThreadPool* pool) {
  if (m <= 0 || w.n() <= 0) return;
  const int64_t k = w.k(), kq = w.paddedK();
  const int apart = w.rowOutliers();
  thread_local std::vector<int8_t> rows;
  thread_local std::vector<float> rowScales, rowZeros, apartBy;
  thread_local std::vector<int64_t> apartAt;
  thread_local std::vector<int> apartCounts;
  rows.resize(static_cast<size_t>(m * kq));
  rowScales.resize(static_cast<size_t>(m));
  rowZeros.resize(static_cast<size_t>(m));
  apartAt.resize(static_cast<size_t>(m * apart));
  apartBy.resize(static_cast<size_t>(m * apart));
  apartCounts.resize(static_cast<size_t>(m));
  for (int64_t r = 0; r < m; ++r)
    apartCounts[r] = quantizeRowApart(a + r * k, k, kq, rows.data() + r * kq, &rowScales[r], &rowZeros[r], apart,
                                      apartAt.data() + r * apart, apartBy.data() + r * apart);
  if (apart > 0) prefetchApart(w, apartAt.data(), apartCounts.data(), apart, m);
  // (Pointers, not the thread's own buffers, go to the pool's threads.)
  const int8_t* qa = rows.data();
  const float* ts = rowScales.data();
  const float* zs = rowZeros.data();
  const int64_t* apartPositions = apartAt.data();
  const float* apartDifferences = apartBy.data();
  const int* apartKept = apartCounts.data();
  ThreadPool* shared = m * w.n() * k >= (int64_t(1) << 20) ? pool : nullptr;
  shareOut(shared, w.panels(), [&](int, int64_t from, int64_t to) {
    panelRange(qa, kq, ts, zs, w, c, m, from, to);
    if (apart > 0)
      addApart(w, apartPositions, apartDifferences, apartKept, apart, c, m, from * kWidth,
               std::min(w.n(), to * kWidth));
  });
  if (w.ranked()) {
    shareOut(m * w.n() >= (int64_t(1) << 16) ? pool : nullptr, m, [&](int, int64_t from, int64_t to) {
      for (int64_t r = from; r < to; ++r) refineTop(a + r * k, w, ts[r], c + r * w.n());
    });
  }
}

double rankedRowBound(const float* aRow, const QuantizedWeights& w) {
  // The row's step as the product quantizes it (NaN without a finite one).
  std::vector<int8_t> q(static_cast<size_t>(w.paddedK()));
  float step = 0, zero = 0;
  quantizeRow(aRow, w.k(), w.paddedK(), q.data(), &step, &zero);
  return rowBound(aRow, w, step);
}

double quantizedErrorBound(const float* aRow, const float* bColumn, int64_t bStride, int64_t k, int rowOutliers) {
  const std::vector<int64_t> kept = rowValuesApart(aRow, k, rowOutliers);
  const int apart = static_cast<int>(kept.size());
  std::vector<char> isApart(static_cast<size_t>(k), 0);
  for (int64_t i : kept) isApart[i] = 1;
  double topA = 0, topRest = 0, topB = 0, sumA = 0, sumRest = 0, sumB = 0;
  for (int64_t i = 0; i < k; ++i) {
    const double x = std::fabs(aRow[i]), y = std::fabs(bColumn[i * bStride]);
    topA = std::max(topA, x);
    topB = std::max(topB, y);
    sumA += x;
    sumB += y;
    if (!isApart[i]) topRest = std::max(topRest, x), sumRest += x;
  }
  const double t = topRest / 127, s = topB / 127;
  // The integer sum is exact; its conversion to float, the products of the
  // scaling and the sum with the zero's term round five times, and each
  // value kept apart adds a rounding, each by at most 2^-24 of a term no
  // larger than (sumA + k max |a| + t k)(sumB + s k) (the row's values less
  // its zero, times the weights).
  const double rounding = (8 + 2 * apart) * std::ldexp(1.0, -24) * (sumA + k * topA + t * k) * (sumB + s * k);
  return t / 2 * sumB + s / 2 * (sumRest + apart * topRest) + k * t * s / 4 + rounding;
}

std::vector<int64_t> rowValuesApart(const float* x, int64_t k, int rowOutliers) {
  const int count = outliersFor(rowOutliers, k);
  std::vector<int64_t> at(static_cast<size_t>(count));
  if (count == 0) return at;
  float lanes[8], largest, lo, hi;
  bool nan;
  scanRow(x, k, lanes, &largest, &lo, &hi, &nan);
  bool ranged = false;
  at.resize(static_cast<size_t>(selectAbove(x, k, count, apartFloor(lanes, count), at.data(), &lo, &hi, &ranged)));
  return at;
}

bool quantizedRowsOverRange() { return kRowRange; }

const char* quantizedKernelName() {
#if defined(TFRT_Q_AVX512)
  return "avx512-vnni";
#elif defined(TFRT_Q_AVX2) && defined(__AVXVNNI__)
  return "avx-vnni";
#elif defined(TFRT_Q_AVX2)
  return "avx2";
#else
  return "plain";
#endif
}

}  // namespace tfrt
