// Kernels that move elements without arithmetic: Transpose, Slice, Pad,
// Tile, MatrixBandPart (which zeroes outside a band), and the relative
// shift that the planner makes of Pad, Reshape and Slice.
#include <algorithm>
#include <cstring>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Fused.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

class TransposeKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    Dims p;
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
    Dims p;
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "perm", &p));
    std::vector<int> perm(p.size());
    for (size_t i = 0; i < p.size(); ++i) perm[i] = static_cast<int>(p[i] < 0 ? p[i] + in.rank() : p[i]);
    transposeInto(in, perm, ctx.output(0).raw());
    return Status();
  }
};

// Reads begin and size of Slice; size -1 means up to the end.
Status sliceBounds(const OpContext& ctx, Dims* begin, Shape* size) {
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
    Dims begin;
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
    Dims begin;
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
  static int64_t elementOffset(const Tensor& in, const Dims& begin) {
    Strides st = stridesOf(in.shape());
    int64_t off = 0;
    for (int i = 0; i < in.rank(); ++i) off += begin[i] * st[i];
    return off;
  }
};

Status readPaddings(const OpContext& ctx, Dims* pads) {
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
    Dims pads;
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
    Dims pads;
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
    Dims m;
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

// The relative shift of attention scores, written as Pad (one zero before
// axis a), Reshape (axes a-1 and a swapped), Slice (the first row along
// a-1 dropped) and Reshape (back to the input's shape): the result is the
// input skewed by one position per row, with a zero where a row wraps. The
// planner hands the four nodes to one step (found from op types and edges);
// when their attributes and shapes are exactly that shift, the step copies
// each output row in at most three runs, else it runs the four nodes.
class RelativeShiftKernel : public Kernel {
 public:
  explicit RelativeShiftKernel(PlainNodes plain) : plain_(std::move(plain)) {}

  Status prepare(OpContext& ctx) const override {
    int axis;
    if (!isShift(ctx, &axis)) return plain_.prepare(ctx, 0);
    // Each output element comes from the same or a later input element, so
    // a forward copy can go over the input's storage.
    Status s = ctx.outputOver({0}, ctx.input(0).dtype(), ctx.input(0).shape());
    return s.ok() ? s : plain_.named(plain_.size() - 1, s);
  }

  Status eval(OpContext& ctx) const override {
    int a;
    if (!isShift(ctx, &a)) return plain_.eval(ctx, 0);
    const Tensor& x = ctx.input(0);
    const int64_t A = x.dim(a - 1), B = x.dim(a);
    int64_t outer = 1, inner = 1;
    for (int d = 0; d < a - 1; ++d) outer *= x.dim(d);
    for (int d = a + 1; d < x.rank(); ++d) inner *= x.dim(d);
    const size_t unit = static_cast<size_t>(inner) * TF_DataTypeSize(x.dtype());
    const char* src = static_cast<const char*>(x.raw());
    char* dst = static_cast<char*>(ctx.output(0).raw());
    // Each output element comes at or before the input element it copies,
    // so rows are written in order (with memmove, for an output over the
    // input).
    for (int64_t o = 0; o < outer; ++o) {
      const char* in = src + o * A * B * unit;
      char* out = dst + o * A * B * unit;
      for (int64_t i = 0; i < A; ++i) shiftedRow(in, 0, A, B, i, unit, out + i * B * unit);
    }
    return Status();
  }

 private:
  // Whether the inputs (x, paddings, the first shape, begin, size, the
  // second shape) make exactly the shift along axes a-1 and a of x.
  static bool isShift(const OpContext& ctx, int* axis) {
    const Tensor& x = ctx.input(0);
    return x.numElements() > 0 && isSupportedDtype(x.dtype()) &&
           relativeShiftAxis(x.shape(), ctx.input(1), ctx.input(2), ctx.input(3), ctx.input(4), ctx.input(5), axis);
  }

  PlainNodes plain_;
};

// Whether a Reshape to `spec` (at most one -1) gives `shape`.
bool reshapesTo(const Dims& spec, const Shape& shape) {
  if (spec.size() != shape.size()) return false;
  int unknown = 0;
  for (size_t d = 0; d < spec.size(); ++d) {
    if (spec[d] == -1 && shape[d] > 0) ++unknown;
    else if (spec[d] != shape[d]) return false;
  }
  return unknown <= 1;
}

}  // namespace

void shiftedRow(const char* in, int64_t firstRow, int64_t A, int64_t B, int64_t i, size_t unit, char* to) {
  forEachShiftRun(A, B, i, [&](int64_t j, int64_t n, int64_t row, int64_t col) {
    if (row < 0) std::memset(to + j * unit, 0, unit);
    else std::memmove(to + j * unit, in + ((row - firstRow) * B + col) * unit, n * unit);
  });
}

bool relativeShiftAxis(const Shape& x, const Tensor& paddings, const Tensor& shape1, const Tensor& begin,
                       const Tensor& size, const Tensor& shape2, int* axis) {
  const int r = static_cast<int>(x.size());
  if (r < 2) return false;
  Dims pads, first, from, count, second;
  if (paddings.rank() != 2 || paddings.dim(0) != r || paddings.dim(1) != 2 ||
      !readIntVector(paddings.reshaped({paddings.numElements()}), "paddings", &pads).ok() ||
      !readIntVector(shape1, "shape", &first).ok() || !readIntVector(begin, "begin", &from).ok() ||
      !readIntVector(size, "size", &count).ok() || !readIntVector(shape2, "shape", &second).ok())
    return false;
  int a = -1;
  for (int d = 0; d < r; ++d) {
    if (pads[2 * d] == 0 && pads[2 * d + 1] == 0) continue;
    if (a >= 0 || pads[2 * d] != 1 || pads[2 * d + 1] != 0) return false;
    a = d;
  }
  if (a < 1) return false;
  Shape swapped = x;
  swapped[a] += 1;
  std::swap(swapped[a - 1], swapped[a]);
  if (!reshapesTo(first, swapped) || !reshapesTo(second, x) || static_cast<int>(from.size()) != r ||
      static_cast<int>(count.size()) != r)
    return false;
  for (int d = 0; d < r; ++d) {
    const int64_t at = d == a - 1 ? 1 : 0;
    if (from[d] != at || (count[d] != -1 && count[d] != swapped[d] - at)) return false;
  }
  *axis = a;
  return true;
}

std::unique_ptr<Kernel> makeRelativeShift(PlainNodes plain) {
  return std::make_unique<RelativeShiftKernel>(std::move(plain));
}

Status makeTranspose(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<TransposeKernel>(out); }
Status makeSlice(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<SliceKernel>(out); }
Status makePad(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<PadKernel>(out); }
Status makeTile(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<TileKernel>(out); }
Status makeMatrixBandPart(const NodeAttrs&, std::unique_ptr<Kernel>* out) {
  return makeKernel<MatrixBandPartKernel>(out);
}

}  // namespace tfrt
