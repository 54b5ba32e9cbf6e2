// Softmax and LogSoftmax over the last axis. Each row is shifted by its
// maximum before exponentiation, so large logits do not overflow.
//
// The output softmax over the vocabulary runs on every call over
// [positions, 1, V] rows of tens of thousands of entries, and exponentials
// dominate it, so rows are exponentiated four at a time with SSE2 (part of
// every x86-64 CPU): exp(x) = 2^n * p(r), n = round(x / ln 2),
// r = x - n ln 2 in [-ln2/2, ln2/2], p a degree-6 polynomial (relative error
// about 2e-7). Inputs below -87 give about 1e-38 instead of a denormal.
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/EigenCore.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

using FloatArray = Eigen::Array<float, Eigen::Dynamic, 1>;

// y[i] = exp(x[i] - shift) for i < n; returns the sum of the y[i]. With
// y null only the sum is computed.
float shiftedExp(const float* x, float shift, float* y, int64_t n) {
  int64_t i = 0;
  float total = 0;
#if defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-87.0f), hi = _mm_set1_ps(88.0f), log2e = _mm_set1_ps(1.44269504f);
  const __m128 ln2hi = _mm_set1_ps(0.693145752f), ln2lo = _mm_set1_ps(1.42860677e-06f);
  const __m128 c6 = _mm_set1_ps(1.38888889e-3f), c5 = _mm_set1_ps(8.33333333e-3f), c4 = _mm_set1_ps(4.16666667e-2f);
  const __m128 c3 = _mm_set1_ps(1.66666667e-1f), c2 = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
  const __m128 s = _mm_set1_ps(shift);
  __m128 acc = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_min_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(x + i), s), lo), hi);
    __m128i k = _mm_cvtps_epi32(_mm_mul_ps(v, log2e));  // rounds to nearest
    __m128 fk = _mm_cvtepi32_ps(k);
    __m128 r = _mm_sub_ps(_mm_sub_ps(v, _mm_mul_ps(fk, ln2hi)), _mm_mul_ps(fk, ln2lo));
    __m128 p = _mm_add_ps(_mm_mul_ps(c6, r), c5);
    p = _mm_add_ps(_mm_mul_ps(p, r), c4);
    p = _mm_add_ps(_mm_mul_ps(p, r), c3);
    p = _mm_add_ps(_mm_mul_ps(p, r), c2);
    p = _mm_add_ps(_mm_mul_ps(p, r), one);
    p = _mm_add_ps(_mm_mul_ps(p, r), one);
    __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23));
    __m128 e = _mm_mul_ps(p, scale);
    if (y) _mm_storeu_ps(y + i, e);
    acc = _mm_add_ps(acc, e);
  }
  float part[4];
  _mm_storeu_ps(part, acc);
  total = (part[0] + part[1]) + (part[2] + part[3]);
#endif
  for (; i < n; ++i) {
    float e = std::exp(x[i] - shift);
    if (y) y[i] = e;
    total += e;
  }
  return total;
}

class SoftmaxKernel : public Kernel {
 public:
  explicit SoftmaxKernel(bool log) : log_(log) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    TFRT_RETURN_IF_ERROR(expectType(in, TF_FLOAT, "logits"));
    if (in.rank() < 1) return invalidArgument("logits must have rank 1 or more");
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, TF_FLOAT, in.shape()));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    const int64_t n = in.dim(in.rank() - 1);
    if (n == 0) return Status();
    const int64_t rows = in.numElements() / n;
    for (int64_t r = 0; r < rows; ++r) {
      const float* x = in.data<float>() + r * n;
      float* y = ctx.output(0).data<float>() + r * n;
      const float m = Eigen::Map<const FloatArray>(x, n).maxCoeff();
      Eigen::Map<FloatArray> out(y, n);
      if (log_) {
        // Subtract the two parts one after the other: their float sum would
        // round away the small part when the logits are large.
        const float lse = std::log(shiftedExp(x, m, nullptr, n));
        out = (Eigen::Map<const FloatArray>(x, n) - m) - lse;
      } else {
        out *= 1.0f / shiftedExp(x, m, y, n);
      }
    }
    return Status();
  }

 private:
  bool log_;
};

}  // namespace

Status makeSoftmax(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SoftmaxKernel>(out, false); }
Status makeLogSoftmax(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SoftmaxKernel>(out, true); }

}  // namespace tfrt
