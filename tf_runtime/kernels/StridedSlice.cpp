// StridedSlice: NumPy-style basic indexing. The begin, end and strides
// vectors form a sparse index spec; bit i of a mask applies to entry i:
//  - begin_mask / end_mask: ignore begin[i] / end[i], take the full range;
//  - ellipsis_mask: entry i stands for as many full dimensions as needed;
//  - new_axis_mask: entry i inserts a dimension of size 1;
//  - shrink_axis_mask: entry i takes the single element begin[i] and drops
//    the dimension.
// Dimensions past the spec are taken whole. Negative begin/end count from the
// end; out-of-range bounds are clamped, except for a shrunk index.
#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

struct SliceLayout {
  int64_t offset = 0;  // in elements
  Shape shape;         // of the copied region, before shrinking
  Strides strides;     // of the input, per region dimension
  Shape outShape;      // final shape
};

class StridedSliceKernel : public Kernel {
 public:
  StridedSliceKernel(int64_t b, int64_t e, int64_t ell, int64_t na, int64_t sh)
      : beginMask_(b), endMask_(e), ellipsisMask_(ell), newAxisMask_(na), shrinkMask_(sh) {}

  // A region that is one run of the input's elements (the memory's last
  // rows) is a view of the input.
  Status prepare(OpContext& ctx) const override {
    SliceLayout l;
    TFRT_RETURN_IF_ERROR(layout(ctx, &l));
    const Tensor& in = ctx.input(0);
    if (isView(in, l)) {
      ctx.setOutput(0, viewOf(in, l.offset, l.outShape));
      return Status();
    }
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), l.outShape));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    SliceLayout l;
    TFRT_RETURN_IF_ERROR(layout(ctx, &l));
    const Tensor& in = ctx.input(0);
    if (isView(in, l)) return Status();
    size_t es = TF_DataTypeSize(in.dtype());
    copyStridedDense(ctx.output(0).raw(), static_cast<const char*>(in.raw()) + l.offset * es, l.strides, l.shape, es);
    return Status();
  }

 private:
  static bool isView(const Tensor& in, const SliceLayout& l) {
    return in.holder() && numElements(l.shape) > 0 && isDenseRun(l.shape, l.strides);
  }

  Status layout(const OpContext& ctx, SliceLayout* l) const {
    const Tensor& in = ctx.input(0);
    Dims begin, end, strides;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "begin", &begin));
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(2), "end", &end));
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(3), "strides", &strides));
    const int n = static_cast<int>(begin.size());
    if (static_cast<int>(end.size()) != n || static_cast<int>(strides.size()) != n)
      return invalidArgument("begin, end and strides must have the same length");
    if (n > 62) return invalidArgument("index spec too long");

    // How many input dimensions the ellipsis covers.
    int ellipsisAt = -1, consuming = 0;
    for (int i = 0; i < n; ++i) {
      if ((ellipsisMask_ >> i) & 1) {
        if (ellipsisAt < 0) ellipsisAt = i;
        else return invalidArgument("more than one ellipsis");
      } else if (!((newAxisMask_ >> i) & 1)) {
        ++consuming;
      }
    }
    if (consuming > in.rank())
      return invalidArgument("index spec of " + std::to_string(consuming) + " dimensions for shape " +
                             shapeText(in.shape()));
    const int ellipsisDims = in.rank() - consuming;

    Strides inStrides = stridesOf(in.shape());
    int dim = 0;  // next input dimension
    auto takeWhole = [&]() {
      l->shape.push_back(in.dim(dim));
      l->strides.push_back(inStrides[dim]);
      l->outShape.push_back(in.dim(dim));
      ++dim;
    };
    for (int i = 0; i < n; ++i) {
      if ((ellipsisMask_ >> i) & 1) {
        for (int k = 0; k < ellipsisDims; ++k) takeWhole();
        continue;
      }
      if ((newAxisMask_ >> i) & 1) {
        l->shape.push_back(1);
        l->strides.push_back(0);
        l->outShape.push_back(1);
        continue;
      }
      const int64_t size = in.dim(dim), stride = strides[i];
      if (stride == 0) return invalidArgument("stride " + std::to_string(i) + " is 0");
      if ((shrinkMask_ >> i) & 1) {
        int64_t b = begin[i] < 0 ? begin[i] + size : begin[i];
        if (b < 0 || b >= size)
          return invalidArgument("index " + std::to_string(begin[i]) + " out of bounds for dimension " +
                                 std::to_string(dim) + " of size " + std::to_string(size));
        l->offset += b * inStrides[dim];
        ++dim;
        continue;
      }
      int64_t b, e;
      if (stride > 0) {
        b = ((beginMask_ >> i) & 1) ? 0 : begin[i];
        e = ((endMask_ >> i) & 1) ? size : end[i];
        if (!((beginMask_ >> i) & 1) && b < 0) b += size;
        if (!((endMask_ >> i) & 1) && e < 0) e += size;
        b = std::min(std::max(b, int64_t(0)), size);
        e = std::min(std::max(e, int64_t(0)), size);
      } else {
        b = ((beginMask_ >> i) & 1) ? size - 1 : begin[i];
        e = ((endMask_ >> i) & 1) ? -1 : end[i];
        if (!((beginMask_ >> i) & 1) && b < 0) b += size;
        if (!((endMask_ >> i) & 1) && e < 0) e += size;
        b = std::min(std::max(b, int64_t(-1)), size - 1);
        if (!((endMask_ >> i) & 1)) e = std::min(std::max(e, int64_t(-1)), size - 1);
      }
      // b and e lie in [-1, size], so their difference fits; the step may be
      // as large as int64 allows, so it is taken as an unsigned magnitude.
      const uint64_t step = stride > 0 ? uint64_t(stride) : uint64_t(0) - uint64_t(stride);
      const int64_t span = stride > 0 ? e - b : b - e;
      const int64_t count = span > 0 ? static_cast<int64_t>((uint64_t(span) - 1) / step + 1) : 0;
      if (count > 0) l->offset += b * inStrides[dim];
      l->shape.push_back(count);
      // With more than one element the step is below size, so this fits.
      l->strides.push_back(count > 1 ? stride * inStrides[dim] : inStrides[dim]);
      l->outShape.push_back(count);
      ++dim;
    }
    while (dim < in.rank()) takeWhole();
    return Status();
  }

  int64_t beginMask_, endMask_, ellipsisMask_, newAxisMask_, shrinkMask_;
};

}  // namespace

Status makeStridedSlice(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  int64_t b, e, ell, na, sh;
  TFRT_RETURN_IF_ERROR(attrs.getInt("begin_mask", 0, &b));
  TFRT_RETURN_IF_ERROR(attrs.getInt("end_mask", 0, &e));
  TFRT_RETURN_IF_ERROR(attrs.getInt("ellipsis_mask", 0, &ell));
  TFRT_RETURN_IF_ERROR(attrs.getInt("new_axis_mask", 0, &na));
  TFRT_RETURN_IF_ERROR(attrs.getInt("shrink_axis_mask", 0, &sh));
  return makeKernel<StridedSliceKernel>(out, b, e, ell, na, sh);
}

}  // namespace tfrt
