// Reductions over a set of axes: Sum, Mean, Max, Prod (keep_dims keeps the
// reduced axes as size 1), and ArgMax over one axis. The input is viewed as
// [outer, reduced, inner] when the reduced axes are adjacent; otherwise it is
// first permuted so that they are.
#include <algorithm>
#include <limits>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

// Passed as a template argument throughout, so the tests on the operation inside the inner loops
// are settled at compile time.
enum class RedOp { kSum, kMean, kMax, kProd };

// How one reduction walks its input. Without permute, element (o, r, i) lies at (o * count + r) *
// inner + i of the input itself; with it, the same holds of the copy transposed by perm, where
// inner stays 1.
struct ReduceLayout {
  std::vector<bool> reduced;  // per input axis
  bool permute = false;
  std::vector<int> perm;      // kept axes, then reduced axes
  int64_t outer = 1, count = 1, inner = 1;
  Shape outShape;
};

// Adds to outShape and multiplies into the sizes, so l must be freshly constructed. An axis listed
// twice just sets its flag twice. For shape [2, 3, 4], axis 1 gives outer 2, count 3, inner 4 with
// no permute.
Status reduceLayout(const Tensor& in, const Tensor& axesTensor, bool keepDims, ReduceLayout* l) {
  Dims axes;
  TFRT_RETURN_IF_ERROR(readIntVector(axesTensor, "reduction indices", &axes));
  l->reduced.assign(in.rank(), false);
  for (int64_t a : axes) {
    int ax;
    TFRT_RETURN_IF_ERROR(normalizeAxis(a, in.rank(), &ax));
    l->reduced[ax] = true;
  }
  int first = -1, last = -1;
  for (int i = 0; i < in.rank(); ++i) {
    if (l->reduced[i]) {
      if (first < 0) first = i;
      last = i;
      // outShape follows the input's axis order, whether or not the data is permuted later.
      if (keepDims) l->outShape.push_back(1);
    } else {
      l->outShape.push_back(in.dim(i));
    }
  }
  if (first < 0) {  // nothing to reduce: every element is its own group
    // count and inner stay 1, so each element is reduced alone and comes out unchanged.
    l->outer = in.numElements();
    return Status();
  }
  // A kept axis between two reduced ones breaks their adjacency. For shape [2, 3, 4] and axes {0,
  // 2}, axis 1 does so: perm becomes [1, 0, 2], outer 3 and count 8.
  for (int i = first; i <= last; ++i) l->permute = l->permute || !l->reduced[i];
  if (!l->permute) {
    for (int i = 0; i < first; ++i) l->outer *= in.dim(i);
    for (int i = first; i <= last; ++i) l->count *= in.dim(i);
    for (int i = last + 1; i < in.rank(); ++i) l->inner *= in.dim(i);
    return Status();
  }
  for (int i = 0; i < in.rank(); ++i)
    if (!l->reduced[i]) {
      l->perm.push_back(i);
      l->outer *= in.dim(i);
    }
  for (int i = 0; i < in.rank(); ++i)
    if (l->reduced[i]) {
      l->perm.push_back(i);
      l->count *= in.dim(i);
    }
  return Status();
}

// The sum of `count` contiguous values in eight partial sums, so that the
// additions pipeline instead of waiting on each other.
template <class T>
T sumContiguous(const T* x, int64_t count) {
  T part[8] = {};
  int64_t i = 0;
  for (; i + 8 <= count; i += 8)
    for (int l = 0; l < 8; ++l) part[l] = wrapAdd(part[l], x[i + l]);
  // The partial sums are joined in a fixed order, so a float result depends only on the values and
  // count. With count 19, two blocks of 8 go through the parts and the last 3 values are added
  // singly below.
  T sum = wrapAdd(wrapAdd(wrapAdd(part[0], part[4]), wrapAdd(part[1], part[5])),
                  wrapAdd(wrapAdd(part[2], part[6]), wrapAdd(part[3], part[7])));
  for (; i < count; ++i) sum = wrapAdd(sum, x[i]);
  return sum;
}

template <RedOp op, class T>
void reduceRows(const T* in, T* out, int64_t outer, int64_t count, int64_t inner) {
  // The other operations, and sums with inner above 1, take the general loop below.
  if ((op == RedOp::kSum || op == RedOp::kMean) && inner == 1) {
    // Over the last axis, as a layer norm's moments are.
    for (int64_t o = 0; o < outer; ++o) {
      const T sum = sumContiguous(in + o * count, count);
      // An empty group has mean T() instead of a division by zero. Integer means truncate: 7 over
      // 2 values gives 3.
      out[o] = op == RedOp::kSum ? sum : count ? static_cast<T>(sum / static_cast<T>(count)) : T();
    }
    return;
  }
  // This is also the result of a max, product or sum over an empty group. lowest() is needed
  // because min() of a floating type is its smallest positive normal value.
  const T init = op == RedOp::kMax ? std::numeric_limits<T>::lowest() : op == RedOp::kProd ? T(1) : T(0);
  for (int64_t o = 0; o < outer; ++o) {
    T* dst = out + o * inner;
    std::fill_n(dst, inner, init);
    const T* src = in + o * count * inner;
    // Accumulates a whole run of inner results at a time, so the input is read in memory order
    // rather than in strides of inner.
    for (int64_t r = 0; r < count; ++r, src += inner)
      for (int64_t i = 0; i < inner; ++i) {
        if (op == RedOp::kMax) dst[i] = std::max(dst[i], src[i]);
        else if (op == RedOp::kProd) dst[i] = wrapMul(dst[i], src[i]);
        else dst[i] = wrapAdd(dst[i], src[i]);
      }
    if (op == RedOp::kMean)
      for (int64_t i = 0; i < inner; ++i) dst[i] = count ? static_cast<T>(dst[i] / static_cast<T>(count)) : T();
  }
}

template <RedOp op>
class ReduceKernel : public Kernel {
 public:
  explicit ReduceKernel(bool keepDims) : keepDims_(keepDims) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    // The empty visitor is run only for its status: a type the dispatch refuses fails here, before
    // the output is allocated.
    TFRT_RETURN_IF_ERROR(dispatchNumeric(in.dtype(), [](auto) { return Status(); }));
    ReduceLayout l;
    TFRT_RETURN_IF_ERROR(reduceLayout(in, ctx.input(1), keepDims_, &l));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), l.outShape));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    ReduceLayout l;
    // Worked out again because the kernel keeps nothing from prepare but keepDims_; the axes must
    // still be those the output was allocated for.
    TFRT_RETURN_IF_ERROR(reduceLayout(in, ctx.input(1), keepDims_, &l));
    const void* src = in.raw();
    if (l.permute) {
      TFRT_RETURN_IF_ERROR(ctx.allocateScratch(0, in.dtype(), {in.numElements()}));
      // Kept axes go first, so each output's values become contiguous and the copy reads as
      // [outer, count, 1].
      transposeInto(in, l.perm, ctx.scratch(0).raw());
      src = ctx.scratch(0).raw();
    }
    return dispatchNumeric(in.dtype(), [&](auto tag) {
      using T = decltype(tag);
      reduceRows<op, T>(static_cast<const T*>(src), ctx.output(0).data<T>(), l.outer, l.count, l.inner);
      return Status();
    });
  }
  bool keepsDims() const { return keepDims_; }

 private:
  bool keepDims_;
};

class ArgMaxKernel : public Kernel {
 public:
  explicit ArgMaxKernel(TF_DataType outType) : outType_(outType) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    TFRT_RETURN_IF_ERROR(dispatchNumeric(in.dtype(), [](auto) { return Status(); }));
    int axis;
    TFRT_RETURN_IF_ERROR(readAxis(ctx, &axis));
    // There is no index to return for an empty axis; the search in eval starts at 0 and would
    // report that.
    if (in.dim(axis) == 0) return invalidArgument("cannot take the arg max of an empty axis");
    Shape s = in.shape();
    s.erase(s.begin() + axis);
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, outType_, s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    int axis;
    TFRT_RETURN_IF_ERROR(readAxis(ctx, &axis));
    int64_t outer = 1, inner = 1, count = in.dim(axis);
    for (int i = 0; i < axis; ++i) outer *= in.dim(i);
    for (int i = axis + 1; i < in.rank(); ++i) inner *= in.dim(i);
    Tensor& out = ctx.output(0);
    return dispatchNumeric(in.dtype(), [&](auto tag) {
      using T = decltype(tag);
      const T* x = in.data<T>();
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) {
          int64_t best = 0;
          // The strict comparison keeps the first of equal values: [3, 7, 7] gives 1.
          for (int64_t r = 1; r < count; ++r)
            if (x[(o * count + r) * inner + i] > x[(o * count + best) * inner + i]) best = r;
          // makeArgMax admits only int32 and int64, so the other branch is int64.
          if (outType_ == TF_INT32) out.data<int32_t>()[o * inner + i] = static_cast<int32_t>(best);
          else out.data<int64_t>()[o * inner + i] = best;
        }
      return Status();
    });
  }

 private:
  static Status readAxis(const OpContext& ctx, int* axis) {
    int64_t a;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(1), "dimension", &a));
    return normalizeAxis(a, ctx.input(0).rank(), axis);
  }
  TF_DataType outType_;
};

template <RedOp op>
Status makeReduce(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  bool keep;
  TFRT_RETURN_IF_ERROR(attrs.getBool("keep_dims", false, &keep));
  return makeKernel<ReduceKernel<op>>(out, keep);
}

}  // namespace

// True only for a mean that keeps its dimensions and has exactly one axis, written as -1 or rank -
// 1. A null kernel, another operation or unreadable axes give false, and so does the last axis
// listed twice.
bool meansLastAxis(const Kernel* kernel, const Tensor& axes, int rank) {
  const auto* mean = dynamic_cast<const ReduceKernel<RedOp::kMean>*>(kernel);
  Dims a;
  if (!mean || !mean->keepsDims() || rank < 1 || !readIntVector(axes, "reduction indices", &a).ok() || a.size() != 1)
    return false;
  return a[0] == -1 || a[0] == rank - 1;
}

// Runs the same instantiation as the float Mean kernel over a last axis, so the additions happen
// in the same order and the rounding agrees. With n 0 the result is 0.
float meanOfRow(const float* x, int64_t n) {
  float out;
  reduceRows<RedOp::kMean, float>(x, &out, 1, n, 1);
  return out;
}

Status makeMean(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeReduce<RedOp::kMean>(attrs, out); }
Status makeSum(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeReduce<RedOp::kSum>(attrs, out); }
Status makeMax(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeReduce<RedOp::kMax>(attrs, out); }
Status makeProd(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeReduce<RedOp::kProd>(attrs, out); }

Status makeArgMax(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  TF_DataType t;
  TFRT_RETURN_IF_ERROR(attrs.getType("output_type", TF_INT64, &t));
  // eval picks its output type by testing for int32 alone, so other types have to be refused here.
  if (t != TF_INT32 && t != TF_INT64) return invalidArgument("attribute 'output_type' must be int32 or int64");
  return makeKernel<ArgMaxKernel>(out, t);
}

}  // namespace tfrt
