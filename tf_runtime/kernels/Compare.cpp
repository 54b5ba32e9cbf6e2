// Comparisons (Less, Greater, Equal) giving bool, the logic ops
// (LogicalAnd, LogicalNot), and selection (Select, SelectV2). All broadcast
// like NumPy, except Select, whose condition is either of the value shape or
// a vector over the first dimension.
#include "tf_runtime/kernels/Broadcast.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

enum class CmpOp { kLess, kGreater, kEqual, kAnd };

// The operator is a template argument, so the switch is on a constant in each instantiation and
// can fold away inside the element loops.
template <CmpOp op>
struct CmpFn {
  template <class T>
  bool operator()(T a, T b) const {
    switch (op) {
      case CmpOp::kLess: return a < b;
      case CmpOp::kGreater: return a > b;
      // For floats this is IEEE equality: NaN differs from itself, and 0.0 equals -0.0.
      case CmpOp::kEqual: return a == b;
      case CmpOp::kAnd: return a && b;
    }
    return false;
  }
};

template <CmpOp op>
class CompareKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 1, &dt));
    // Less and Greater refuse bool and LogicalAnd takes nothing else, while Equal accepts whatever
    // dispatchAll handles. Other element types pass this point for the comparisons and are turned
    // down in eval.
    if (op == CmpOp::kAnd) TFRT_RETURN_IF_ERROR(expectType(ctx.input(0), TF_BOOL, "input 0"));
    else if (op != CmpOp::kEqual && dt == TF_BOOL) return unimplemented("unsupported type bool");
    Shape s;
    TFRT_RETURN_IF_ERROR(broadcastShapes(ctx.input(0).shape(), ctx.input(1).shape(), &s));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, TF_BOOL, s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    Tensor& out = ctx.output(0);
    // Dispatching on the first operand alone is enough because prepare has checked that both
    // inputs share one type. The output is read as bool whatever T is, matching the allocation in
    // prepare.
    return dispatchAll(a.dtype(), [&](auto tag) {
      using T = decltype(tag);
      broadcastBinary(a.data<T>(), a.shape(), b.data<T>(), b.shape(), out.data<bool>(), out.shape(), CmpFn<op>());
      return Status();
    });
  }
};

class LogicalNotKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    TFRT_RETURN_IF_ERROR(expectType(ctx.input(0), TF_BOOL, "input"));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, TF_BOOL, ctx.input(0).shape()));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const bool* s = ctx.input(0).data<bool>();
    bool* d = ctx.output(0).data<bool>();
    for (int64_t i = 0, n = ctx.input(0).numElements(); i < n; ++i) d[i] = !s[i];
    return Status();
  }
};

// Both phases derive the shapes through layout, so the output size allocated in prepare and the
// loops in eval follow the same rule.
class SelectKernel : public Kernel {
 public:
  explicit SelectKernel(bool broadcast) : broadcast_(broadcast) {}
  Status prepare(OpContext& ctx) const override {
    Shape condShape, outShape;
    TFRT_RETURN_IF_ERROR(layout(ctx, &condShape, &outShape));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, ctx.input(1).dtype(), outShape));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    Shape condShape, outShape;
    // Worked out again because the kernel is const and keeps no per-call shapes.
    TFRT_RETURN_IF_ERROR(layout(ctx, &condShape, &outShape));
    const Tensor& c = ctx.input(0);
    const Tensor& t = ctx.input(1);
    const Tensor& e = ctx.input(2);
    Tensor& out = ctx.output(0);
    return dispatchAll(t.dtype(), [&](auto tag) {
      using T = decltype(tag);
      // The condition goes in with condShape, not its own shape: a condition [2] over values [2,3]
      // arrives as [2,1], which gives strides {1,0}, so each flag covers one row of three.
      broadcastTernary(c.data<bool>(), condShape, t.data<T>(), t.shape(), e.data<T>(), e.shape(), out.data<T>(),
                       out.shape(), [](bool k, T x, T y) { return k ? x : y; });
      return Status();
    });
  }

 private:
  Status layout(const OpContext& ctx, Shape* condShape, Shape* outShape) const {
    const Tensor& c = ctx.input(0);
    const Tensor& t = ctx.input(1);
    const Tensor& e = ctx.input(2);
    TFRT_RETURN_IF_ERROR(expectType(c, TF_BOOL, "condition"));
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 1, 2, &dt));
    *condShape = c.shape();
    if (broadcast_) {
      Shape te;
      // Shapes combine pairwise: condition [2,1], then [3] and a scalar else give te = [3] and an
      // output of [2,3].
      TFRT_RETURN_IF_ERROR(broadcastShapes(t.shape(), e.shape(), &te));
      return broadcastShapes(c.shape(), te, outShape);
    }
    if (t.shape() != e.shape())
      return invalidArgument("then and else shapes differ: " + shapeText(t.shape()) + " and " + shapeText(e.shape()));
    *outShape = t.shape();
    // A scalar condition keeps its empty shape; broadcastStrides then pads it with zeros, so the
    // one flag decides every element.
    if (c.shape() == t.shape() || c.rank() == 0) return Status();
    if (c.rank() == 1 && t.rank() >= 1 && c.dim(0) == t.dim(0)) {
      // Trailing ones pin the vector to the first dimension. Left as [2], it would line up with
      // the last dimension of [2,3] and not broadcast. The element count stays the same, so the
      // data needs no copy.
      condShape->assign(t.rank(), 1);
      (*condShape)[0] = c.dim(0);
      return Status();
    }
    return invalidArgument("condition of shape " + shapeText(c.shape()) + " for values of shape " +
                           shapeText(t.shape()));
  }

  // True lets all three inputs broadcast together; false requires equal then and else shapes and
  // restricts the condition.
  bool broadcast_;
};

}  // namespace

Status makeLess(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<CompareKernel<CmpOp::kLess>>(out); }
Status makeGreater(const NodeAttrs&, std::unique_ptr<Kernel>* out) {
  return makeKernel<CompareKernel<CmpOp::kGreater>>(out);
}
Status makeEqual(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  bool strict;
  TFRT_RETURN_IF_ERROR(attrs.getBool("incompatible_shape_error", true, &strict));
  return makeKernel<CompareKernel<CmpOp::kEqual>>(out);
}
Status makeLogicalAnd(const NodeAttrs&, std::unique_ptr<Kernel>* out) {
  return makeKernel<CompareKernel<CmpOp::kAnd>>(out);
}
Status makeLogicalNot(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<LogicalNotKernel>(out); }
Status makeSelect(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SelectKernel>(out, false); }
Status makeSelectV2(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SelectKernel>(out, true); }

}  // namespace tfrt
