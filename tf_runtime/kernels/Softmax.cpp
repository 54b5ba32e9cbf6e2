// Softmax and LogSoftmax over the last axis. Each row is shifted by its
// maximum before exponentiation, so large logits do not overflow; rows are
// processed with Eigen's vectorised exp, because the output softmax over the
// vocabulary runs on every step.
#include <Eigen/Core>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

using FloatArray = Eigen::Array<float, Eigen::Dynamic, 1>;

class SoftmaxKernel : public Kernel {
 public:
  explicit SoftmaxKernel(bool log) : log_(log) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    TFRT_RETURN_IF_ERROR(expectType(in, TF_FLOAT, "logits"));
    if (in.rank() < 1) return invalidArgument("logits must have rank 1 or more");
    ctx.allocateOutput(0, TF_FLOAT, in.shape());
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    const int64_t n = in.dim(in.rank() - 1);
    if (n == 0) return Status();
    const int64_t rows = in.numElements() / n;
    for (int64_t r = 0; r < rows; ++r) {
      Eigen::Map<const FloatArray> x(in.data<float>() + r * n, n);
      Eigen::Map<FloatArray> y(ctx.output(0).data<float>() + r * n, n);
      const float m = x.maxCoeff();
      if (log_) {
        y = x - m;
        const float lse = std::log(y.exp().sum());
        y -= lse;
      } else {
        y = (x - m).exp();
        y *= 1.0f / y.sum();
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
