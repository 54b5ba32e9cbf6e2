// Element-wise math: Neg, Square and Relu on every numeric type; Exp, Log,
// Sqrt, Rsqrt, Tanh, Sigmoid, Sin and Cos on floats, vectorised by Eigen.
#include <algorithm>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/EigenCore.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

// Passed as a template argument, so each operation gets its own kernel class and the tests on op
// are settled at compile time.
enum class UnOp { kNeg, kSquare, kRelu, kExp, kLog, kSqrt, kRsqrt, kTanh, kSigmoid, kSin, kCos };

// Splits the operations into those for every numeric type and those for float alone. prepare picks
// its type check and eval its loop by this one test, so the two cannot disagree.
constexpr bool numericOp(UnOp op) { return op == UnOp::kNeg || op == UnOp::kSquare || op == UnOp::kRelu; }

using FloatArray = Eigen::Array<float, Eigen::Dynamic, 1>;

// The maps wrap the caller's buffers without copying. in and out may be the same memory, because
// prepare lets the output take the input's storage; each element depends on its own input alone,
// so that does no harm.
template <UnOp op>
void floatMath(const float* in, float* out, int64_t n) {
  Eigen::Map<const FloatArray> x(in, n);
  Eigen::Map<FloatArray> y(out, n);
  switch (op) {
    case UnOp::kExp: y = x.exp(); break;
    case UnOp::kLog: y = x.log(); break;
    case UnOp::kSqrt: y = x.sqrt(); break;
    case UnOp::kRsqrt: y = x.rsqrt(); break;
    case UnOp::kTanh: y = x.tanh(); break;
    // x = 0 gives 1 / (1 + 1) = 0.5; for very negative x the exponential grows huge and the result
    // goes to 0.
    case UnOp::kSigmoid: y = 1.0f / (1.0f + (-x).exp()); break;
    case UnOp::kSin: y = x.sin(); break;
    case UnOp::kCos: y = x.cos(); break;
    // Reached by the instantiations for Neg, Square and Relu, which eval compiles but does not
    // run.
    default: break;
  }
}

template <UnOp op, class T>
void numericMath(const T* in, T* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    T v = in[i];
    // The argument order of max matters for floats: a NaN compares false with 0, so the first
    // argument, the NaN itself, is returned. Relu turns -3 into 0 and keeps 5.
    out[i] = op == UnOp::kNeg ? wrapNeg(v) : op == UnOp::kSquare ? wrapMul(v, v) : std::max(v, T(0));
  }
}

template <UnOp op>
class UnaryKernel : public Kernel {
 public:
  // The empty lambdas do no work; the dispatch is called for its status, which rejects an element
  // type that eval could not handle.
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    if (numericOp(op)) TFRT_RETURN_IF_ERROR(dispatchNumeric(in.dtype(), [](auto) { return Status(); }));
    else TFRT_RETURN_IF_ERROR(dispatchFloat(in.dtype(), [](auto) { return Status(); }));
    // Element by element: the input's storage can take the result.
    return ctx.outputOver({0}, in.dtype(), in.shape());
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    Tensor& out = ctx.output(0);
    const int64_t n = in.numElements();
    // An ordinary if, so both branches must compile for every operation even though one of them
    // runs.
    if (!numericOp(op)) {
      floatMath<op>(in.data<float>(), out.data<float>(), n);
      return Status();
    }
    // The tag's value is unused; its type names the element type T.
    return dispatchNumeric(in.dtype(), [&](auto tag) {
      using T = decltype(tag);
      numericMath<op, T>(in.data<T>(), out.data<T>(), n);
      return Status();
    });
  }
};

template <UnOp op>
Status makeUnary(std::unique_ptr<Kernel>* out) {
  return makeKernel<UnaryKernel<op>>(out);
}

}  // namespace

Status makeNeg(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kNeg>(out); }
// Gives code outside this unnamed namespace the same loop as the Rsqrt kernel, on bare buffers and
// without a kernel object.
void rsqrtFloats(const float* in, float* out, int64_t n) { floatMath<UnOp::kRsqrt>(in, out, n); }

Status makeExp(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kExp>(out); }
Status makeLog(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kLog>(out); }
Status makeSqrt(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kSqrt>(out); }
Status makeRsqrt(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kRsqrt>(out); }
Status makeSquare(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kSquare>(out); }
Status makeTanh(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kTanh>(out); }
Status makeSigmoid(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kSigmoid>(out); }
Status makeRelu(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kRelu>(out); }
Status makeSin(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kSin>(out); }
Status makeCos(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeUnary<UnOp::kCos>(out); }

}  // namespace tfrt
