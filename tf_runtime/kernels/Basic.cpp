// Graph plumbing (Placeholder, Const, Identity, NoOp), shape queries (Shape,
// Size, Rank), views that only change the shape (Reshape, Squeeze,
// ExpandDims), and Fill, Range, Cast.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

// A placeholder computes nothing: its value can only come from a feed, which checkFeed tests
// against the declared type and shape. Running the node itself ends in prepare, which fails every
// time.
class PlaceholderKernel : public Kernel {
 public:
  PlaceholderKernel(TF_DataType dtype, bool knownRank, Shape shape)
      : dtype_(dtype), knownRank_(knownRank), shape_(std::move(shape)) {}
  Status checkFeed(int, const Tensor& t) const override {
    if (t.dtype() != dtype_)
      return invalidArgument("fed a " + dtypeName(t.dtype()) + " tensor, expects " + dtypeName(dtype_));
    if (!knownRank_) return Status();
    // The ranks must agree before the sizes are compared, because the loop below indexes the fed
    // tensor by the positions of shape_.
    if (t.rank() != static_cast<int>(shape_.size()))
      return invalidArgument("fed a tensor of rank " + std::to_string(t.rank()) + " (shape " + shapeText(t.shape()) +
                             "), expects rank " + std::to_string(shape_.size()));
    // A negative declared size matches any fed size. With shape_ [-1, 3], a fed [5, 3] passes and
    // [5, 4] is refused.
    for (size_t i = 0; i < shape_.size(); ++i)
      if (shape_[i] >= 0 && shape_[i] != t.dim(static_cast<int>(i)))
        return invalidArgument("fed shape " + shapeText(t.shape()) + " does not match " + shapeText(shape_));
    return Status();
  }
  Status prepare(OpContext&) const override {
    return invalidArgument("You must feed a value for this placeholder");
  }
  Status eval(OpContext&) const override { return Status(); }

 private:
  TF_DataType dtype_;
  // When false, shape_ is not consulted and a feed of any rank passes once its type matches.
  bool knownRank_;
  Shape shape_;
};

// Holds the decoded tensor for as long as the kernel lives and publishes it as output 0 in
// prepare, so no eval is defined here.
class ConstKernel : public ViewKernel {
 public:
  explicit ConstKernel(Tensor value) : value_(std::move(value)) {}
  Status prepare(OpContext& ctx) const override {
    ctx.setOutput(0, value_);
    return Status();
  }
  // The pointer refers to the kernel's own member, so it must not be used after the kernel is
  // destroyed.
  const Tensor* constantValue() const override { return &value_; }

 private:
  Tensor value_;
};

class IdentityKernel : public ViewKernel {
 public:
  Status prepare(OpContext& ctx) const override {
    ctx.setOutput(0, ctx.input(0));
    return Status();
  }
};

class NoOpKernel : public ViewKernel {
 public:
  // With no outputs there is nothing to set in prepare.
  int numOutputs() const override { return 0; }
  Status prepare(OpContext&) const override { return Status(); }
};

// Shape, Size and Rank: what = 0, 1, 2.
class ShapeQueryKernel : public Kernel {
 public:
  ShapeQueryKernel(int what, TF_DataType outType) : what_(what), outType_(outType) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    // Checked before anything is allocated, so that eval can narrow to int32 without a test. Size
    // of a [65536, 65536] tensor is 4294967296 and fails here, while its Shape, two values of
    // 65536, passes.
    if (outType_ == TF_INT32)
      for (int64_t v : values(in))
        if (v > INT32_MAX) return invalidArgument("size " + std::to_string(v) + " does not fit int32");
    // Shape yields a vector with one entry per dimension, which is empty for a scalar input; Size
    // and Rank yield a scalar.
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, outType_, what_ == 0 ? Shape{in.rank()} : Shape{}));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    Dims v = values(ctx.input(0));
    Tensor& out = ctx.output(0);
    for (size_t i = 0; i < v.size(); ++i) {
      if (outType_ == TF_INT32) out.data<int32_t>()[i] = static_cast<int32_t>(v[i]);
      else out.data<int64_t>()[i] = v[i];
    }
    return Status();
  }

 private:
  // The single source of the answer for both prepare and eval. For an input of shape [2, 3, 4] it
  // gives {2, 3, 4}, {24} or {3} for what_ = 0, 1, 2.
  Dims values(const Tensor& in) const {
    if (what_ == 0) return in.shape();
    if (what_ == 1) return {in.numElements()};
    return {in.rank()};
  }
  int what_;
  TF_DataType outType_;
};

// The target shape is the value of input 1, not an attribute, so it is read and checked on each
// prepare. The output is the input tensor under new dimensions, with the element count unchanged.
class ReshapeKernel : public ViewKernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    Dims dims;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "shape", &dims));
    // unknown is the position of the -1 entry, or -1 if there is none; known is the product of all
    // the other sizes.
    int unknown = -1;
    int64_t known = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] == -1) {
        if (unknown >= 0) return invalidArgument("shape has more than one -1");
        unknown = static_cast<int>(i);
      } else if (dims[i] < 0) {
        return invalidArgument("shape has a negative size " + std::to_string(dims[i]));
      } else if (!checkedMul(known, dims[i], &known)) {
        return invalidArgument("shape " + shapeText(dims) + " has more elements than fit in 64 bits");
      }
    }
    int64_t n = in.numElements();
    if (unknown >= 0) {
      // Zero is tested first because it would be a division by zero, and no single size could be
      // inferred from it. Reshaping [2, 3, 4] to [4, -1] has known = 4 and n = 24, so the open
      // size becomes 6; [5, -1] fails since 24 % 5 is not 0.
      if (known == 0 || n % known != 0)
        return invalidArgument("cannot reshape " + shapeText(in.shape()) + " to " + shapeText(dims));
      dims[unknown] = n / known;
    } else if (known != n) {
      return invalidArgument("cannot reshape " + shapeText(in.shape()) + " (" + std::to_string(n) +
                             " elements) to " + shapeText(dims));
    }
    // Runs after the -1 has been replaced, so the check sees the final sizes.
    TFRT_RETURN_IF_ERROR(checkShape(dims));
    ctx.setOutput(0, in.reshaped(dims));
    return Status();
  }
};

// With axes given, removes exactly those, each of which must have size 1; with none given, removes
// every dimension of size 1. Shape [1, 3, 1] becomes [3] without axes and [3, 1] with axis 0.
class SqueezeKernel : public ViewKernel {
 public:
  explicit SqueezeKernel(Dims axes) : axes_(std::move(axes)) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    // One flag per input dimension, so an axis listed twice is dropped once and the order of the
    // list does not matter.
    std::vector<bool> drop(in.rank(), false);
    for (int64_t a : axes_) {
      int ax;
      TFRT_RETURN_IF_ERROR(normalizeAxis(a, in.rank(), &ax));
      if (in.dim(ax) != 1)
        return invalidArgument("cannot squeeze axis " + std::to_string(a) + " of shape " + shapeText(in.shape()));
      drop[ax] = true;
    }
    Shape s;
    for (int i = 0; i < in.rank(); ++i)
      if (axes_.empty() ? in.dim(i) != 1 : !drop[i]) s.push_back(in.dim(i));
    ctx.setOutput(0, in.reshaped(s));
    return Status();
  }

 private:
  Dims axes_;
};

class ExpandDimsKernel : public ViewKernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    int64_t dim;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(1), "dim", &dim));
    int ax;
    // The result has one dimension more than the input, so the axis is normalised against rank +
    // 1. That lets the new dimension follow the last one: [3, 4] with axis 2 becomes [3, 4, 1].
    TFRT_RETURN_IF_ERROR(normalizeAxis(dim, in.rank() + 1, &ax));
    Shape s = in.shape();
    s.insert(s.begin() + ax, 1);
    ctx.setOutput(0, in.reshaped(s));
    return Status();
  }
};

// The output shape comes from the value of input 0, so prepare must read it before it can
// allocate. An empty dims vector gives a scalar.
class FillKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    Dims dims;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(0), "dims", &dims));
    for (int64_t d : dims)
      if (d < 0) return invalidArgument("dims has a negative size");
    const Tensor& value = ctx.input(1);
    if (value.rank() != 0) return invalidArgument("value must be a scalar, has shape " + shapeText(value.shape()));
    // An empty callback is dispatched only for its status: an element type that eval could not
    // handle is refused before the output is allocated.
    TFRT_RETURN_IF_ERROR(dispatchAll(value.dtype(), [](auto) { return Status(); }));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, value.dtype(), dims));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& value = ctx.input(1);
    Tensor& out = ctx.output(0);
    return dispatchAll(value.dtype(), [&](auto tag) {
      using T = decltype(tag);
      std::fill_n(out.data<T>(), out.numElements(), value.data<T>()[0]);
      return Status();
    });
  }
};

// Range: start, start + delta, ... up to limit (excluded). Integer ranges
// are counted and stepped in unsigned 64-bit arithmetic: every value lies
// between start and limit, so it is exact even where start + i * delta would
// overflow the element type.
class RangeKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 2, &dt));
    // Counts elements rather than rank, so a tensor of shape [1] is accepted as well as a true
    // scalar.
    for (int i = 0; i < 3; ++i)
      if (ctx.input(i).numElements() != 1) return invalidArgument("start, limit and delta must be scalars");
    return dispatchNumeric(dt, [&](auto tag) {
      using T = decltype(tag);
      const T start = ctx.input(0).data<T>()[0], limit = ctx.input(1).data<T>()[0], delta = ctx.input(2).data<T>()[0];
      // Must precede the counting below, which divides by delta.
      if (delta == 0) return invalidArgument("delta must not be 0");
      // Equal start and limit pass with either sign of delta and produce an empty output.
      if ((delta > 0 && start > limit) || (delta < 0 && start < limit))
        return invalidArgument("start and limit do not agree with the sign of delta");
      int64_t n;
      if constexpr (std::is_floating_point<T>::value) {
        // Rounding up counts a last partial step. From 0 to 1 by 0.3 the quotient is about 3.33,
        // so there are 4 values: 0, 0.3, 0.6 and 0.9.
        const double count = std::ceil(std::fabs((static_cast<double>(limit) - static_cast<double>(start)) /
                                                 static_cast<double>(delta)));
        // Written as a negated <= so that a NaN count, from a NaN or infinite input, is refused
        // too. The bound also keeps the conversion to int64 in range.
        if (!(count <= double(int64_t(1) << 62)))
          return invalidArgument("range of " + std::to_string(count) + " values");
        n = static_cast<int64_t>(count);
      } else {
        // Widening to int64 first keeps the sign, and the unsigned difference then holds distances
        // that the element type cannot. For int8, -100 to 100 gives a span of 200.
        const uint64_t span = delta > 0 ? uint64_t(int64_t(limit)) - uint64_t(int64_t(start))
                                        : uint64_t(int64_t(start)) - uint64_t(int64_t(limit));
        // The size of the step without its sign. Negating in unsigned arithmetic also works for
        // the most negative int64, whose positive counterpart does not exist in int64.
        const uint64_t step = delta > 0 ? uint64_t(int64_t(delta)) : uint64_t(0) - uint64_t(int64_t(delta));
        // Division rounded up without an addition that could overflow. Span 10 and step 3 give 9 /
        // 3 + 1 = 4 values: 0, 3, 6, 9. A span of 0 is handled apart because span - 1 would wrap.
        const uint64_t count = span == 0 ? 0 : (span - 1) / step + 1;
        if (count > uint64_t(INT64_MAX)) return invalidArgument("range of " + std::to_string(count) + " values");
        n = static_cast<int64_t>(count);
      }
      TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, dt, {n}));
      return Status();
    });
  }
  Status eval(OpContext& ctx) const override {
    return dispatchNumeric(ctx.input(0).dtype(), [&](auto tag) {
      using T = decltype(tag);
      const T start = ctx.input(0).data<T>()[0], delta = ctx.input(2).data<T>()[0];
      Tensor& out = ctx.output(0);
      T* o = out.data<T>();
      const int64_t n = out.dim(0);
      if constexpr (std::is_floating_point<T>::value) {
        // Each value is computed from start rather than from its predecessor, so rounding errors
        // do not build up along the range.
        for (int64_t i = 0; i < n; ++i) o[i] = static_cast<T>(start + static_cast<T>(i) * delta);
      } else {
        // A negative delta becomes a large unsigned number and the sum wraps back to the right
        // value: with start 5 and delta -2, i = 2 gives 1.
        const uint64_t s = uint64_t(int64_t(start)), d = uint64_t(int64_t(delta));
        for (int64_t i = 0; i < n; ++i) o[i] = static_cast<T>(static_cast<int64_t>(s + uint64_t(i) * d));
      }
      return Status();
    });
  }
};

// Converts element by element, except when source and target types are equal. Then prepare passes
// the input on as the output, and eval must make the same test and leave it alone.
class CastKernel : public Kernel {
 public:
  explicit CastKernel(TF_DataType to) : to_(to) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    TFRT_RETURN_IF_ERROR(dispatchAll(in.dtype(), [](auto) { return Status(); }));
    if (in.dtype() == to_) ctx.setOutput(0, in);
    else TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, to_, in.shape()));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    if (in.dtype() == to_) return Status();
    Tensor& out = ctx.output(0);
    const int64_t n = in.numElements();
    // Two nested dispatches, the outer on the source type and the inner on the target, give the
    // loop both types at compile time.
    return dispatchAll(in.dtype(), [&](auto from) {
      using S = decltype(from);
      return dispatchAll(to_, [&](auto to) {
        using D = decltype(to);
        const S* s = in.data<S>();
        D* d = out.data<D>();
        for (int64_t i = 0; i < n; ++i) d[i] = convertElement<D>(s[i]);
        return Status();
      });
    });
  }

 private:
  TF_DataType to_;
};

// A Shape, Size or Rank of a product's result that a fused step computes
// itself, so that the plan does not (Plan.cpp): the inputs are the
// product's, and its ProductParts give the result's shape without
// computing it. Where they give none, `plain` computes the product, then
// the query.
class QueryOfProductKernel : public Kernel {
 public:
  QueryOfProductKernel(const Kernel* product, const Kernel* query, PlainNodes plain)
      : product_(product), query_(query), plain_(std::move(plain)) {}

  // The whole query is answered here, in either form; eval has nothing
  // left to do. The product's result shape depends on its inputs' types
  // and shapes alone, so the node's state keeps it for inputs like the last
  // ones.
  Status prepare(OpContext& ctx) const override {
    // The key lists type, rank and sizes for each input in turn. Including the rank marks where
    // each input's sizes end, so that different sets of shapes cannot produce the same key.
    Dims key;
    for (int i = 0; i < ctx.numInputs(); ++i) {
      const Tensor& t = ctx.input(i);
      key.push_back(t.dtype());
      key.push_back(t.rank());
      key.insert(key.end(), t.shape().begin(), t.shape().end());
    }
    NodeState* state = ctx.nodeState();
    Shape shape;
    // The node state may be null; the shape is then derived anew on each call and nothing is
    // stored.
    if (state && state->shapeMemoKey == key) {
      shape = state->shapeMemo;
    } else {
      ProductParts p;
      // In the fallback both the product and the query are prepared and evaluated right here,
      // because this kernel's own eval does nothing. No shape is stored, so the next call asks for
      // the parts again.
      if (!product_->productParts(ctx, &p)) {
        Status s = plain_.prepare(ctx, 0);
        return s.ok() ? plain_.eval(ctx, 0) : s;
      }
      shape = p.shape;
      if (state) {
        state->shapeMemoKey = std::move(key);
        state->shapeMemo = shape;
      }
    }
    // The result as its shape alone, with no elements: the query reads none.
    static char nothing;
    // The storage handle points at a static byte and its deleter is empty, so dropping the tensor
    // frees nothing. TF_FLOAT is only a filler: the shape queries look at dimensions, never at the
    // element type.
    const Tensor result = Tensor::wrap(TF_FLOAT, shape, std::shared_ptr<void>(&nothing, [](void*) {}), nullptr);
    std::vector<const Tensor*> in{&result};
    std::vector<Tensor> out(1), none;
    // The real output slot is lent to the query for the nested call and must be moved back on
    // failure as well as success, hence the move before the status is looked at.
    out[0] = std::move(ctx.output(0));
    OpContext sub = ctx.borrowed(in, out, none);
    Status s = query_->prepare(sub);
    if (s.ok()) s = query_->eval(sub);
    ctx.output(0) = std::move(out[0]);
    // A failure is reported under the last of the plain nodes, which is the query, and not under
    // the product.
    return s.ok() ? s : plain_.named(plain_.size() - 1, s);
  }
  Status eval(OpContext&) const override { return Status(); }

 private:
  // Both kernels are borrowed, not owned, and must outlive this one.
  const Kernel* product_;
  const Kernel* query_;
  PlainNodes plain_;
};

}  // namespace

Status makePlaceholder(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  TF_DataType dt;
  TFRT_RETURN_IF_ERROR(attrs.requireType("dtype", &dt));
  if (!isSupportedDtype(dt)) return invalidArgument("placeholder of unsupported type " + dtypeName(dt));
  bool known;
  Shape shape;
  TFRT_RETURN_IF_ERROR(attrs.getShape("shape", &known, &shape));
  *out = std::make_unique<PlaceholderKernel>(dt, known, shape);
  return Status();
}

// The value is decoded once, when the kernel is built, within the limits carried by the
// attributes; runs only hand it out.
Status makeConst(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  const vellport::tf::TensorProto* proto;
  TFRT_RETURN_IF_ERROR(attrs.requireTensor("value", &proto));
  Tensor value;
  TFRT_RETURN_IF_ERROR(decodeTensorProto(*proto, attrs.limits(), &value));
  TF_DataType dt;
  // The value's own type serves as the default, so a node without dtype passes the comparison
  // below and only a stated, different type fails.
  TFRT_RETURN_IF_ERROR(attrs.getType("dtype", value.dtype(), &dt));
  if (dt != value.dtype())
    return invalidArgument("attribute 'dtype' is " + dtypeName(dt) + ", the value is " + dtypeName(value.dtype()));
  *out = std::make_unique<ConstKernel>(std::move(value));
  return Status();
}

Status makeIdentity(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<IdentityKernel>(out); }

Status makeNoOp(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<NoOpKernel>(out); }

std::unique_ptr<Kernel> makeQueryOfProduct(const Kernel* product, const Kernel* query, PlainNodes plain) {
  return std::make_unique<QueryOfProductKernel>(product, query, std::move(plain));
}

namespace {

Status makeShapeQuery(const NodeAttrs& attrs, int what, std::unique_ptr<Kernel>* out) {
  TF_DataType t = TF_INT32;
  // Rank (what = 2) does not read out_type and stays int32; Shape and Size default to int32 when
  // the attribute is absent.
  if (what != 2) TFRT_RETURN_IF_ERROR(attrs.getType("out_type", TF_INT32, &t));
  if (t != TF_INT32 && t != TF_INT64) return invalidArgument("attribute 'out_type' must be int32 or int64");
  *out = std::make_unique<ShapeQueryKernel>(what, t);
  return Status();
}
}  // namespace

Status makeShape(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeShapeQuery(attrs, 0, out); }
Status makeSize(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeShapeQuery(attrs, 1, out); }
Status makeRank(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeShapeQuery(attrs, 2, out); }

Status makeReshape(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<ReshapeKernel>(out); }

Status makeSqueeze(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  std::vector<int64_t> axes;
  TFRT_RETURN_IF_ERROR(attrs.getIntList("squeeze_dims", &axes));
  *out = std::make_unique<SqueezeKernel>(Dims(axes));
  return Status();
}

Status makeExpandDims(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<ExpandDimsKernel>(out); }

Status makeFill(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<FillKernel>(out); }

Status makeRange(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<RangeKernel>(out); }

Status makeCast(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  TF_DataType to;
  TFRT_RETURN_IF_ERROR(attrs.requireType("DstT", &to));
  // Rejecting the target type here means that at run time the kernel's prepare has only the
  // input's type left to check.
  if (!isSupportedDtype(to)) return invalidArgument("attribute 'DstT' names unsupported type " + dtypeName(to));
  *out = std::make_unique<CastKernel>(to);
  return Status();
}

}  // namespace tfrt
