// Broadcasting arithmetic: Add/AddV2, Sub, Mul, RealDiv, Maximum, Minimum,
// Pow, SquaredDifference, and BiasAdd (an Add of a channel vector). The ops
// differ only in their scalar functor.
#include <algorithm>
#include <cmath>

#include "tf_runtime/kernels/Broadcast.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

enum class BinOp { kAdd, kSub, kMul, kDiv, kMax, kMin, kPow, kSqDiff };

template <BinOp op, class T>
struct BinFn {
  T operator()(T a, T b) const {
    switch (op) {
      case BinOp::kAdd: return wrapAdd(a, b);
      case BinOp::kSub: return wrapSub(a, b);
      case BinOp::kMul: return wrapMul(a, b);
      case BinOp::kDiv: return a / b;
      case BinOp::kMax: return std::max(a, b);
      case BinOp::kMin: return std::min(a, b);
      case BinOp::kPow: return std::pow(a, b);
      case BinOp::kSqDiff: return wrapMul(wrapSub(a, b), wrapSub(a, b));
    }
    return T();
  }
};

// Division and powers are defined on floats only; the rest on every numeric type.
constexpr bool floatOnly(BinOp op) { return op == BinOp::kDiv || op == BinOp::kPow; }

template <BinOp op>
class BinaryKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 1, &dt));
    Shape s;
    TFRT_RETURN_IF_ERROR(broadcastShapes(ctx.input(0).shape(), ctx.input(1).shape(), &s));
    TFRT_RETURN_IF_ERROR(floatOnly(op) ? dispatchFloat(dt, [](auto) { return Status(); })
                                       : dispatchNumeric(dt, [](auto) { return Status(); }));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, dt, s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    Tensor& out = ctx.output(0);
    auto run = [&](auto tag) {
      using T = decltype(tag);
      broadcastBinary(a.data<T>(), a.shape(), b.data<T>(), b.shape(), out.data<T>(), out.shape(), BinFn<op, T>());
      return Status();
    };
    if (floatOnly(op)) return dispatchFloat(a.dtype(), run);
    return dispatchNumeric(a.dtype(), run);
  }
};

// BiasAdd: value [..., C] (NHWC) or [N, C, ...] (NCHW) plus bias [C].
class BiasAddKernel : public Kernel {
 public:
  explicit BiasAddKernel(bool channelsFirst) : channelsFirst_(channelsFirst) {}
  Status prepare(OpContext& ctx) const override {
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 1, &dt));
    TFRT_RETURN_IF_ERROR(dispatchNumeric(dt, [](auto) { return Status(); }));
    Shape biasShape;
    TFRT_RETURN_IF_ERROR(biasView(ctx, &biasShape));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, dt, ctx.input(0).shape()));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& v = ctx.input(0);
    const Tensor& b = ctx.input(1);
    Shape biasShape;
    TFRT_RETURN_IF_ERROR(biasView(ctx, &biasShape));
    Tensor& out = ctx.output(0);
    return dispatchNumeric(v.dtype(), [&](auto tag) {
      using T = decltype(tag);
      broadcastBinary(v.data<T>(), v.shape(), b.data<T>(), biasShape, out.data<T>(), out.shape(),
                      BinFn<BinOp::kAdd, T>());
      return Status();
    });
  }

 private:
  Status biasView(const OpContext& ctx, Shape* shape) const {
    const Tensor& v = ctx.input(0);
    const Tensor& b = ctx.input(1);
    if (v.rank() < 2) return invalidArgument("value must have rank 2 or more, has shape " + shapeText(v.shape()));
    if (b.rank() != 1) return invalidArgument("bias must be a vector, has shape " + shapeText(b.shape()));
    int channel = channelsFirst_ ? 1 : v.rank() - 1;
    if (b.dim(0) != v.dim(channel))
      return invalidArgument("bias of size " + std::to_string(b.dim(0)) + " for channel dimension " +
                             std::to_string(v.dim(channel)) + " of " + shapeText(v.shape()));
    shape->assign(v.rank() - channel, 1);
    (*shape)[0] = b.dim(0);
    return Status();
  }

  bool channelsFirst_;
};

template <BinOp op>
Status makeBinary(std::unique_ptr<Kernel>* out) {
  return makeKernel<BinaryKernel<op>>(out);
}

}  // namespace

Status makeAdd(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kAdd>(out); }
Status makeSub(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kSub>(out); }
Status makeMul(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kMul>(out); }
Status makeRealDiv(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kDiv>(out); }
Status makeMaximum(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kMax>(out); }
Status makeMinimum(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kMin>(out); }
Status makePow(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeBinary<BinOp::kPow>(out); }
Status makeSquaredDifference(const NodeAttrs&, std::unique_ptr<Kernel>* out) {
  return makeBinary<BinOp::kSqDiff>(out);
}

Status makeBiasAdd(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  std::string format;
  TFRT_RETURN_IF_ERROR(attrs.getString("data_format", "NHWC", &format));
  if (format != "NHWC" && format != "NCHW")
    return invalidArgument("attribute 'data_format' must be NHWC or NCHW, is '" + format + "'");
  return makeKernel<BiasAddKernel>(out, format == "NCHW");
}

}  // namespace tfrt
