// Softmax and LogSoftmax over the last axis. Each row is shifted by its
// maximum before exponentiation, so large logits do not overflow.
//
// The output softmax over the vocabulary runs on every call over
// [positions, 1, V] rows of tens of thousands of entries, and exponentials
// dominate it, so rows are exponentiated several at a time: sixteen with
// AVX-512 where the build may use it, else four with SSE2 (part of every
// x86-64 CPU): exp(x) = 2^n * p(r), n = round(x / ln 2),
// r = x - n ln 2 in [-ln2/2, ln2/2], p a degree-6 polynomial (relative error
// about 2e-7). Inputs below -87 give about 1e-38 instead of a denormal.
#include <cmath>

#if defined(__AVX512F__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/EigenCore.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

using FloatArray = Eigen::Array<float, Eigen::Dynamic, 1>;

// The vector operations the exponential needs, at the widest width the
// build may use: 16 lanes with AVX-512, 4 with SSE2.
#if defined(__AVX512F__)
#define TFRT_SOFTMAX_LANES 1
// The compiler's AVX-512 headers fill unused lanes from a self-initialised
// variable, which GCC 12 reports as uninitialised where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct Lanes {
  using F = __m512;
  using I = __m512i;
  static constexpr int kWidth = 16;
  static F set(float v) { return _mm512_set1_ps(v); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F clamp(F v, F lo, F hi) { return _mm512_min_ps(_mm512_max_ps(v, lo), hi); }
  static I round(F v) { return _mm512_cvtps_epi32(v); }  // to nearest
  static F toFloat(I k) { return _mm512_cvtepi32_ps(k); }
  static F pow2(I k) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(k, _mm512_set1_epi32(127)), 23)); }
  static float sum(F v) { return _mm512_reduce_add_ps(v); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static float largest(F v) { return _mm512_reduce_max_ps(v); }
};
#elif defined(__SSE2__)
#define TFRT_SOFTMAX_LANES 1
struct Lanes {
  using F = __m128;
  using I = __m128i;
  static constexpr int kWidth = 4;
  static F set(float v) { return _mm_set1_ps(v); }
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F clamp(F v, F lo, F hi) { return _mm_min_ps(_mm_max_ps(v, lo), hi); }
  static I round(F v) { return _mm_cvtps_epi32(v); }  // to nearest
  static F toFloat(I k) { return _mm_cvtepi32_ps(k); }
  static F pow2(I k) { return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23)); }
  static float sum(F v) {
    float part[4];
    _mm_storeu_ps(part, v);
    return (part[0] + part[1]) + (part[2] + part[3]);
  }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static float largest(F v) {
    float part[4];
    _mm_storeu_ps(part, v);
    return std::max(std::max(part[0], part[1]), std::max(part[2], part[3]));
  }
};
#endif

// y[i] = exp(x[i] - shift) for i < n; returns the sum of the y[i]. With
// y null only the sum is computed.
#if defined(TFRT_SOFTMAX_LANES)
// exp(v) of 16 (or 4) lanes, v clamped to [-87, 88].
struct LaneExp {
  using L = Lanes;
  const L::F lo = L::set(-87.0f), hi = L::set(88.0f), log2e = L::set(1.44269504f);
  const L::F ln2hi = L::set(0.693145752f), ln2lo = L::set(1.42860677e-06f);
  const L::F c6 = L::set(1.38888889e-3f), c5 = L::set(8.33333333e-3f), c4 = L::set(4.16666667e-2f);
  const L::F c3 = L::set(1.66666667e-1f), c2 = L::set(0.5f), one = L::set(1.0f);
  L::F operator()(L::F v) const {
    v = L::clamp(v, lo, hi);
    L::I k = L::round(L::mul(v, log2e));
    L::F fk = L::toFloat(k);
    L::F r = L::sub(L::sub(v, L::mul(fk, ln2hi)), L::mul(fk, ln2lo));
    L::F p = L::add(L::mul(c6, r), c5);
    p = L::add(L::mul(p, r), c4);
    p = L::add(L::mul(p, r), c3);
    p = L::add(L::mul(p, r), c2);
    p = L::add(L::mul(p, r), one);
    p = L::add(L::mul(p, r), one);
    return L::mul(p, L::pow2(k));
  }
};
#endif

// y[i] = exp(x[i] - shift) for i < n; returns the sum of the y[i]. With
// y null only the sum is computed.
float shiftedExp(const float* x, float shift, float* y, int64_t n) {
  int64_t i = 0;
  float total = 0;
#if defined(TFRT_SOFTMAX_LANES)
  using L = Lanes;
  const LaneExp expOf;
  const L::F s = L::set(shift);
  L::F acc = L::set(0.0f);
  for (; i + L::kWidth <= n; i += L::kWidth) {
    L::F e = expOf(L::sub(L::load(x + i), s));
    if (y) L::store(y + i, e);
    acc = L::add(acc, e);
  }
  total = L::sum(acc);
#endif
  for (; i < n; ++i) {
    float e = std::exp(x[i] - shift);
    if (y) y[i] = e;
    total += e;
  }
  return total;
}

// shiftedExp of two rows at once, each with the same operations in the same
// order as alone: the two rows' chains of dependent operations interleave
// (a few percent on rows of a few hundred, the attention scores).
void shiftedExpPair(const float* x0, float s0, float* y0, const float* x1, float s1, float* y1, int64_t n,
                    float* total0, float* total1) {
  int64_t i = 0;
  float t0 = 0, t1 = 0;
#if defined(TFRT_SOFTMAX_LANES)
  using L = Lanes;
  const LaneExp expOf;
  const L::F a = L::set(s0), b = L::set(s1);
  L::F acc0 = L::set(0.0f), acc1 = L::set(0.0f);
  for (; i + L::kWidth <= n; i += L::kWidth) {
    const L::F e0 = expOf(L::sub(L::load(x0 + i), a));
    const L::F e1 = expOf(L::sub(L::load(x1 + i), b));
    L::store(y0 + i, e0);
    L::store(y1 + i, e1);
    acc0 = L::add(acc0, e0);
    acc1 = L::add(acc1, e1);
  }
  t0 = L::sum(acc0);
  t1 = L::sum(acc1);
#endif
  for (int64_t j = i; j < n; ++j) {
    y0[j] = std::exp(x0[j] - s0);
    t0 += y0[j];
  }
  for (int64_t j = i; j < n; ++j) {
    y1[j] = std::exp(x1[j] - s1);
    t1 += y1[j];
  }
  *total0 = t0;
  *total1 = t1;
}

// The largest of x[0 .. n) (a row holding a NaN gives NaN or another value;
// the softmax of such a row is NaN either way).
float largest(const float* x, int64_t n) {
#if defined(TFRT_SOFTMAX_LANES)
  using L = Lanes;
  if (n >= L::kWidth) {
    L::F m = L::load(x);
    int64_t i = L::kWidth;
    for (; i + L::kWidth <= n; i += L::kWidth) m = L::max(m, L::load(x + i));
    float r = L::largest(m);
    for (; i < n; ++i) r = std::max(r, x[i]);
    return r;
  }
#endif
  return Eigen::Map<const FloatArray>(x, n).maxCoeff();
}

// y[i] *= f for i < n.
void scaleRow(float* y, float f, int64_t n) {
  int64_t i = 0;
#if defined(TFRT_SOFTMAX_LANES)
  using L = Lanes;
  const L::F v = L::set(f);
  for (; i + L::kWidth <= n; i += L::kWidth) L::store(y + i, L::mul(L::load(y + i), v));
#endif
  for (; i < n; ++i) y[i] *= f;
}
#if defined(__AVX512F__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

void softmaxRows(const float* in, float* out, int64_t rows, int64_t n, bool log) {
  // Rows of a few hundred (attention scores) spend as long on what each
  // row needs once (its maximum, the sums, the scale) as on their
  // exponentials, so the softmax goes over two rows at a time.
  int64_t r = 0;
  if (!log) {
    for (; r + 2 <= rows; r += 2) {
      const float* x = in + r * n;
      float* y = out + r * n;
      const float m0 = largest(x, n), m1 = largest(x + n, n);
      float t0, t1;
      shiftedExpPair(x, m0, y, x + n, m1, y + n, n, &t0, &t1);
      scaleRow(y, 1.0f / t0, n);
      scaleRow(y + n, 1.0f / t1, n);
    }
  }
  for (; r < rows; ++r) {
    const float* x = in + r * n;
    float* y = out + r * n;
    const float m = largest(x, n);
    if (log) {
      // Subtract the two parts one after the other: their float sum would
      // round away the small part when the logits are large.
      const float lse = std::log(shiftedExp(x, m, nullptr, n));
      Eigen::Map<FloatArray>(y, n) = (Eigen::Map<const FloatArray>(x, n) - m) - lse;
    } else {
      scaleRow(y, 1.0f / shiftedExp(x, m, y, n), n);
    }
  }
}

namespace {

class SoftmaxKernel : public Kernel {
 public:
  explicit SoftmaxKernel(bool log) : log_(log) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    TFRT_RETURN_IF_ERROR(expectType(in, TF_FLOAT, "logits"));
    if (in.rank() < 1) return invalidArgument("logits must have rank 1 or more");
    // Each row is read (for its maximum) before it is written, and then
    // element by element, so the logits' storage can take the result.
    return ctx.outputOver({0}, TF_FLOAT, in.shape());
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    const int64_t n = in.dim(in.rank() - 1);
    if (n == 0) return Status();
    softmaxRows(in.data<float>(), ctx.output(0).data<float>(), in.numElements() / n, n, log_);
    return Status();
  }

 private:
  bool log_;
};

}  // namespace

Status makeSoftmax(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SoftmaxKernel>(out, false); }
Status makeLogSoftmax(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SoftmaxKernel>(out, true); }

}  // namespace tfrt
