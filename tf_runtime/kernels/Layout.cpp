// Kernels that move elements without arithmetic: Transpose, Slice, Pad,
// Tile, and MatrixBandPart (which zeroes outside a band).
#include <algorithm>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

class TransposeKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    std::vector<int64_t> p;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "perm", &p));
    if (static_cast<int>(p.size()) != in.rank())
      return invalidArgument("perm has " + std::to_string(p.size()) + " entries for rank " + std::to_string(in.rank()));
    std::vector<bool> seen(p.size(), false);
    Shape s(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      int ax;
      TFRT_RETURN_IF_ERROR(normalizeAxis(p[i], in.rank(), &ax));
      if (seen[ax]) return invalidArgument("perm is not a permutation");
      seen[ax] = true;
      s[i] = in.dim(ax);
    }
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    std::vector<int64_t> p;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "perm", &p));
    std::vector<int> perm(p.size());
    for (size_t i = 0; i < p.size(); ++i) perm[i] = static_cast<int>(p[i] < 0 ? p[i] + in.rank() : p[i]);
    transposeInto(in, perm, ctx.output(0).raw());
    return Status();
  }
};

// Reads begin and size of Slice; size -1 means up to the end.
Status sliceBounds(const OpContext& ctx, std::vector<int64_t>* begin, Shape* size) {
  const Tensor& in = ctx.input(0);
  TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "begin", begin));
  TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(2), "size", size));
  if (static_cast<int>(begin->size()) != in.rank() || static_cast<int>(size->size()) != in.rank())
    return invalidArgument("begin and size must have one entry per dimension of " + shapeText(in.shape()));
  for (int i = 0; i < in.rank(); ++i) {
    int64_t b = (*begin)[i], &n = (*size)[i];
    const bool inside = b >= 0 && b <= in.dim(i);
    if (inside && n == -1) n = in.dim(i) - b;
    if (!inside || n < 0 || n > in.dim(i) - b)
      return invalidArgument("slice [" + std::to_string(b) + ", +" + std::to_string(n) + ") out of dimension " +
                             std::to_string(i) + " of " + shapeText(in.shape()));
  }
  return Status();
}

// A slice that is one run of the input's elements is a view of the input.
class SliceKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    std::vector<int64_t> begin;
    Shape size;
    TFRT_RETURN_IF_ERROR(sliceBounds(ctx, &begin, &size));
    if (isView(in, size)) {
      ctx.setOutput(0, viewOf(in, elementOffset(in, begin), size));
      return Status();
    }
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), size));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    std::vector<int64_t> begin;
    Shape size;
    TFRT_RETURN_IF_ERROR(sliceBounds(ctx, &begin, &size));
    if (isView(in, size)) return Status();
    size_t es = TF_DataTypeSize(in.dtype());
    copyStridedDense(ctx.output(0).raw(), static_cast<const char*>(in.raw()) + elementOffset(in, begin) * es,
                     stridesOf(in.shape()), size, es);
    return Status();
  }

 private:
  static bool isView(const Tensor& in, const Shape& size) {
    return in.holder() && numElements(size) > 0 && isDenseRun(size, stridesOf(in.shape()));
  }
  static int64_t elementOffset(const Tensor& in, const std::vector<int64_t>& begin) {
    Strides st = stridesOf(in.shape());
    int64_t off = 0;
    for (int i = 0; i < in.rank(); ++i) off += begin[i] * st[i];
    return off;
  }
};

Status readPaddings(const OpContext& ctx, std::vector<int64_t>* pads) {
  const Tensor& in = ctx.input(0);
  const Tensor& p = ctx.input(1);
  if (p.rank() != 2 || p.dim(0) != in.rank() || p.dim(1) != 2)
    return invalidArgument("paddings must have shape [" + std::to_string(in.rank()) + ",2], has " + shapeText(p.shape()));
  TFRT_RETURN_IF_ERROR(readIntVector(p.reshaped({p.numElements()}), "paddings", pads));
  for (int64_t v : *pads)
    if (v < 0) return invalidArgument("paddings must not be negative");
  return Status();
}

class PadKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    std::vector<int64_t> pads;
    TFRT_RETURN_IF_ERROR(readPaddings(ctx, &pads));
    Shape s = in.shape();
    for (int i = 0; i < in.rank(); ++i)
      if (!checkedAdd(s[i], pads[2 * i], &s[i]) || !checkedAdd(s[i], pads[2 * i + 1], &s[i]))
        return invalidArgument("padded dimension " + std::to_string(i) + " does not fit in 64 bits");
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    Tensor& out = ctx.output(0);
    std::vector<int64_t> pads;
    TFRT_RETURN_IF_ERROR(readPaddings(ctx, &pads));
    std::memset(out.raw(), 0, out.byteSize());
    Strides os = stridesOf(out.shape());
    int64_t off = 0;
    for (int i = 0; i < in.rank(); ++i) off += pads[2 * i] * os[i];
    size_t es = TF_DataTypeSize(in.dtype());
    copyStrided(static_cast<char*>(out.raw()) + off * es, os, in.raw(), stridesOf(in.shape()), in.shape(), es);
    return Status();
  }
};

class TileKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    std::vector<int64_t> m;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "multiples", &m));
    if (static_cast<int>(m.size()) != in.rank()) return invalidArgument("multiples must have one entry per dimension");
    Shape s = in.shape();
    for (int i = 0; i < in.rank(); ++i) {
      if (m[i] < 0) return invalidArgument("multiples must not be negative");
      if (!checkedMul(s[i], m[i], &s[i]))
        return invalidArgument("tiled dimension " + std::to_string(i) + " does not fit in 64 bits");
    }
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    Tensor& out = ctx.output(0);
    if (out.numElements() == 0) return Status();
    // View the output as [m0, d0, m1, d1, ...] and copy the input into every
    // repetition at once: the input's strides along the m axes are 0.
    Shape shape;
    Strides src, dst;
    Strides is = stridesOf(in.shape()), os = stridesOf(out.shape());
    for (int i = 0; i < in.rank(); ++i) {
      int64_t mult = in.dim(i) ? out.dim(i) / in.dim(i) : 0;
      shape.push_back(mult);
      src.push_back(0);
      dst.push_back(in.dim(i) * os[i]);
      shape.push_back(in.dim(i));
      src.push_back(is[i]);
      dst.push_back(os[i]);
    }
    copyStrided(out.raw(), dst, in.raw(), src, shape, TF_DataTypeSize(in.dtype()));
    return Status();
  }
};

class MatrixBandPartKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    if (in.rank() < 2) return invalidArgument("input must have rank 2 or more, has shape " + shapeText(in.shape()));
    int64_t lo, hi;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(1), "num_lower", &lo));
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(2), "num_upper", &hi));
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, in.dtype(), in.shape()));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    int64_t lo, hi;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(1), "num_lower", &lo));
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(2), "num_upper", &hi));
    const int64_t rows = in.dim(in.rank() - 2), cols = in.dim(in.rank() - 1);
    const int64_t mats = rows > 0 && cols > 0 ? in.numElements() / (rows * cols) : 0;
    return dispatchAll(in.dtype(), [&](auto tag) {
      using T = decltype(tag);
      const T* s = in.data<T>();
      T* d = ctx.output(0).data<T>();
      for (int64_t m = 0; m < mats; ++m)
        for (int64_t i = 0; i < rows; ++i)
          for (int64_t j = 0; j < cols; ++j) {
            int64_t k = (m * rows + i) * cols + j;
            bool keep = (lo < 0 || i - j <= lo) && (hi < 0 || j - i <= hi);
            d[k] = keep ? s[k] : T();
          }
      return Status();
    });
  }
};

}  // namespace

Status makeTranspose(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<TransposeKernel>(out); }
Status makeSlice(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SliceKernel>(out); }
Status makePad(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<PadKernel>(out); }
Status makeTile(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<TileKernel>(out); }
Status makeMatrixBandPart(const NodeAttrs&, std::unique_ptr<Kernel>* out) {
  return makeKernel<MatrixBandPartKernel>(out);
}

}  // namespace tfrt
