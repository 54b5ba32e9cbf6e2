// Joining and splitting along one axis: ConcatV2, Pack, Unpack, Split,
// SplitV. Each views its tensors as [outer, axis, inner] and moves
// contiguous blocks of axis * inner elements.
#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

// Multiplies the dimensions in [from, to). An empty range gives 1, so an axis of 0 yields one
// outer block and a last axis yields an inner size of 1 without special cases.
int64_t product(const Shape& s, int from, int to) {
  int64_t n = 1;
  for (int i = from; i < to; ++i) n *= s[i];
  return n;
}

// Concatenates `parts` (each of shape [outer, dims[i] * inner] in bytes)
// into `out`.
void joinBlocks(const std::vector<const Tensor*>& parts, const Dims& blockElems, int64_t outer,
                Tensor& out) {
  size_t es = TF_DataTypeSize(out.dtype());
  char* d = static_cast<char*>(out.raw());
  // The output is written strictly front to back: for each outer index, one block from every part
  // in input order. Joining [2, 3] and [2, 1] on axis 1 gives blocks of 3 and 1 elements and an
  // outer count of 2, so each output row gets 3 elements of part 0, then 1 of part 1.
  for (int64_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < parts.size(); ++i) {
      size_t bytes = blockElems[i] * es;
      std::memcpy(d, static_cast<const char*>(parts[i]->raw()) + o * bytes, bytes);
      d += bytes;
    }
}

// The inverse of joinBlocks: the input is read once from front to back, and block o of part i
// lands at o * bytes in output i. The outputs must already be allocated with room for outer *
// blockElems[i] elements each.
void splitBlocks(const Tensor& in, const Dims& blockElems, int64_t outer, OpContext& ctx) {
  size_t es = TF_DataTypeSize(in.dtype());
  const char* s = static_cast<const char*>(in.raw());
  for (int64_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < blockElems.size(); ++i) {
      size_t bytes = blockElems[i] * es;
      std::memcpy(static_cast<char*>(ctx.output(static_cast<int>(i)).raw()) + o * bytes, s, bytes);
      s += bytes;
    }
}

// The last input is the axis and the ones before it are the values to join. The kernel stores
// nothing, so eval reads the axis again instead of taking it over from prepare.
class ConcatKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    int n = ctx.numInputs() - 1;
    int64_t axisValue;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(n), "axis", &axisValue));
    const Tensor& first = ctx.input(0);
    int axis;
    TFRT_RETURN_IF_ERROR(normalizeAxis(axisValue, first.rank(), &axis));
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, n - 1, &dt));
    Shape s = first.shape();
    // The joined dimension starts at 0 and collects every input's size, including that of input 0,
    // in the loop below: [2, 3] and [2, 5] on axis 1 give [2, 8].
    s[axis] = 0;
    for (int i = 0; i < n; ++i) {
      const Tensor& t = ctx.input(i);
      bool same = t.rank() == first.rank();
      // Ranks are compared first, so dim(d) is never asked of input 0 beyond its rank. The joined
      // axis is the one dimension allowed to differ.
      for (int d = 0; same && d < t.rank(); ++d) same = d == axis || t.dim(d) == first.dim(d);
      if (!same)
        return invalidArgument("input " + std::to_string(i) + " of shape " + shapeText(t.shape()) +
                               " does not fit input 0 of shape " + shapeText(first.shape()) + " on axis " +
                               std::to_string(axis));
      if (!checkedAdd(s[axis], t.dim(axis), &s[axis]))
        return invalidArgument("the joined axis " + std::to_string(axis) + " does not fit in 64 bits");
    }
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, dt, s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    int n = ctx.numInputs() - 1;
    int64_t axisValue;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(n), "axis", &axisValue));
    int axis;
    TFRT_RETURN_IF_ERROR(normalizeAxis(axisValue, ctx.input(0).rank(), &axis));
    std::vector<const Tensor*> parts;
    Dims blocks;
    for (int i = 0; i < n; ++i) {
      parts.push_back(&ctx.input(i));
      // A block spans the axis and everything after it, and is worked out per input because the
      // axis sizes may differ. The outer count can come from input 0 alone, since prepare has
      // checked that the dimensions before the axis agree.
      blocks.push_back(product(ctx.input(i).shape(), axis, ctx.input(i).rank()));
    }
    joinBlocks(parts, blocks, product(ctx.input(0).shape(), 0, axis), ctx.output(0));
    return Status();
  }
};

class PackKernel : public Kernel {
 public:
  explicit PackKernel(int64_t axis) : axis_(axis) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& first = ctx.input(0);
    int axis;
    // The result has one axis more than the inputs, so the valid range is that of rank + 1. For
    // inputs of rank 2, -1 means axis 2, behind the last existing one.
    TFRT_RETURN_IF_ERROR(normalizeAxis(axis_, first.rank() + 1, &axis));
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, ctx.numInputs() - 1, &dt));
    for (int i = 1; i < ctx.numInputs(); ++i)
      if (ctx.input(i).shape() != first.shape())
        return invalidArgument("input " + std::to_string(i) + " has shape " + shapeText(ctx.input(i).shape()) +
                               ", input 0 has " + shapeText(first.shape()));
    Shape s = first.shape();
    s.insert(s.begin() + axis, ctx.numInputs());
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, dt, s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& first = ctx.input(0);
    // The range was checked by prepare, so only the shift of a negative axis is repeated here.
    int axis = static_cast<int>(axis_ < 0 ? axis_ + first.rank() + 1 : axis_);
    std::vector<const Tensor*> parts;
    Dims blocks;
    for (int i = 0; i < ctx.numInputs(); ++i) {
      parts.push_back(&ctx.input(i));
      // Each input counts as size 1 along the new axis, so its block is just the elements from
      // that position on. Two [2, 3] inputs packed at axis 1 give blocks of 3 and an outer count
      // of 2, for an output of [2, 2, 3].
      blocks.push_back(product(first.shape(), axis, first.rank()));
    }
    joinBlocks(parts, blocks, product(first.shape(), 0, axis), ctx.output(0));
    return Status();
  }

 private:
  int64_t axis_;
};

class UnpackKernel : public Kernel {
 public:
  UnpackKernel(int64_t num, int64_t axis) : num_(static_cast<int>(num)), axis_(axis) {}
  int numOutputs() const override { return num_; }
  Status prepare(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    int axis;
    TFRT_RETURN_IF_ERROR(normalizeAxis(axis_, in.rank(), &axis));
    // The number of outputs is fixed by the attribute when the kernel is made, so the dimension
    // has to match it exactly.
    if (in.dim(axis) != num_)
      return invalidArgument("axis " + std::to_string(axis) + " of " + shapeText(in.shape()) + " is not of size " +
                             std::to_string(num_));
    Shape s = in.shape();
    s.erase(s.begin() + axis);
    for (int i = 0; i < num_; ++i) TFRT_RETURN_IF_ERROR(ctx.allocateOutput(i, in.dtype(), s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    int axis = static_cast<int>(axis_ < 0 ? axis_ + in.rank() : axis_);
    // The axis disappears from the outputs, so each one takes a single slice of inner elements per
    // outer index.
    Dims blocks(num_, product(in.shape(), axis + 1, in.rank()));
    splitBlocks(in, blocks, product(in.shape(), 0, axis), ctx);
    return Status();
  }

 private:
  int num_;
  int64_t axis_;
};

// Split (sizes empty: equal parts) and SplitV.
class SplitKernel : public Kernel {
 public:
  SplitKernel(int64_t num, bool withSizes) : num_(static_cast<int>(num)), withSizes_(withSizes) {}
  int numOutputs() const override { return num_; }

  Status prepare(OpContext& ctx) const override {
    const Tensor* in;
    int axis;
    Dims sizes;
    TFRT_RETURN_IF_ERROR(layout(ctx, &in, &axis, &sizes));
    // Outputs placed over kept rows need no allocation. If prepareSliding leaves kept false,
    // control falls through to ordinary outputs.
    if (slides(ctx, *in, axis)) {
      bool kept = false;
      TFRT_RETURN_IF_ERROR(prepareSliding(ctx, *in, sizes, &kept));
      if (kept) return Status();
    }
    Shape s = in->shape();
    for (int i = 0; i < num_; ++i) {
      s[axis] = sizes[i];
      TFRT_RETURN_IF_ERROR(ctx.allocateOutput(i, in->dtype(), s));
    }
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor* in;
    int axis;
    Dims sizes;
    TFRT_RETURN_IF_ERROR(layout(ctx, &in, &axis, &sizes));
    // Non-empty keptRows is the sign that prepare placed the outputs over the kept buffers;
    // otherwise the plain block copy below fills them.
    if (slides(ctx, *in, axis) && !ctx.nodeState()->keptRows.empty()) {
      evalSliding(ctx, *in, sizes);
      return Status();
    }
    int64_t inner = product(in->shape(), axis + 1, in->rank());
    // Turns sizes along the axis into block lengths in elements: [2, 6, 4] split in three on axis
    // 1 has sizes of 2, hence blocks of 8, with an outer count of 2.
    for (int64_t& v : sizes) v *= inner;
    splitBlocks(*in, sizes, product(in->shape(), 0, axis), ctx);
    return Status();
  }

 private:
  // The parts of a split along the last axis of a product's result that
  // only this node reads are kept between runs, each in a buffer with room
  // for half as many rows again: rows the product reports carried over from
  // the run before (a memory moving up by a row) are taken where they lie,
  // by placing the outputs over them, and only the other rows are copied.
  bool slides(OpContext& ctx, const Tensor& in, int axis) const { return source(ctx) && axis == in.rank() - 1; }
  // The state of the node whose result this split alone reads, or null.
  const NodeState* source(OpContext& ctx) const {
    const NodeState* st = ctx.nodeState();
    // The index of the value input: SplitV has it first, while Split has the axis first. It must
    // agree with layout.
    const size_t value = withSizes_ ? 0 : 1;
    return st && value < st->soleSources.size() ? st->soleSources[value] : nullptr;
  }

  // Sets *kept unless the plan's reuse budget has no room for the parts
  // (then they are copied the ordinary way and nothing is kept).
  Status prepareSliding(OpContext& ctx, const Tensor& in, const Dims& sizes, bool* kept) const {
    NodeState& st = *ctx.nodeState();
    const NodeState& source = *this->source(ctx);
    const int64_t rows = product(in.shape(), 0, in.rank() - 1);
    const size_t es = TF_DataTypeSize(in.dtype());
    // The buffers serve again only with the same part count, type and widths, enough rows, and no
    // other holder. An output of an earlier run that is still alive shares the holder, and writing
    // here would change its contents.
    bool fits = st.keptRows.size() == sizes.size();
    for (size_t i = 0; fits && i < sizes.size(); ++i) {
      const Tensor& t = st.keptRows[i];
      fits = t.dtype() == in.dtype() && t.dim(1) == sizes[i] && t.dim(0) >= rows && t.holder().use_count() == 1;
    }
    int64_t carried = 0, start = 0;
    // Rows may be taken over only if the last eval finished, the kept rows stem from the source's
    // run directly before this one, and the carried range lies within them. Otherwise carried and
    // start stay 0 and eval copies every row.
    if (fits && st.keptValid && st.keptSourceRun + 1 == source.runs && source.carriedRows > 0 &&
        source.carriedShift + source.carriedRows <= st.keptCount) {
      carried = std::min(source.carriedRows, rows);
      // With 8 rows kept from row 0, a shift of 1 and 7 rows carried, start becomes 1: buffer rows
      // 1 to 7 serve as rows 0 to 6, and only row 7 is copied. The capacity is then 13, so the
      // window slides up to start 5; at 6 it would need 14 rows and moves back to the front.
      start = st.keptStart + source.carriedShift;
      if (start + rows > st.keptRows[0].dim(0)) {
        // Back to the start of the buffers; the rows may overlap.
        for (size_t i = 0; i < sizes.size(); ++i) {
          char* base = static_cast<char*>(st.keptRows[i].raw());
          const size_t rowBytes = static_cast<size_t>(sizes[i]) * es;
          std::memmove(base, base + start * rowBytes, carried * rowBytes);
        }
        start = 0;
      }
    } else if (!fits) {
      st.dropKeptRows();
      // The added 1 leaves a spare row even where half the rows rounds down to 0.
      const int64_t capacity = rows + rows / 2 + 1;
      size_t bytes = 0;
      for (int64_t w : sizes) bytes += static_cast<size_t>(capacity) * static_cast<size_t>(w) * es;
      if (!st.reuseBudget || !st.reuseBudget->take(bytes)) return Status();
      st.keptBytes = bytes;
      st.keptRows.assign(sizes.size(), Tensor());
      for (size_t i = 0; i < sizes.size(); ++i) {
        Status s = ctx.allocateKept(st.keptRows[i], in.dtype(), {capacity, sizes[i]});
        if (!s.ok()) {
          // Partly allocated buffers must not stay behind, because eval takes non-empty keptRows
          // to mean that the outputs lie over them.
          st.dropKeptRows();
          return s;
        }
      }
    }
    // If the run stops before eval completes, the next prepare finds this false and carries
    // nothing over.
    st.keptValid = false;  // until eval has written the rows
    st.keptStart = start;
    st.keptCount = rows;
    st.keptCarried = carried;
    st.keptSourceRun = source.runs;
    Shape s = in.shape();
    for (size_t i = 0; i < sizes.size(); ++i) {
      s.back() = sizes[i];
      const Tensor& t = st.keptRows[i];
      // The output shares the buffer's holder and begins at row start, so eval can index its rows
      // from 0.
      ctx.setOutput(static_cast<int>(i),
                    Tensor::wrap(in.dtype(), s, t.holder(), static_cast<char*>(t.raw()) + start * sizes[i] * es));
    }
    *kept = true;
    return Status();
  }

  void evalSliding(OpContext& ctx, const Tensor& in, const Dims& sizes) const {
    NodeState& st = *ctx.nodeState();
    const size_t es = TF_DataTypeSize(in.dtype());
    int64_t width = 0;
    for (int64_t v : sizes) width += v;
    const char* src = static_cast<const char*>(in.raw());
    int64_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const size_t rowBytes = static_cast<size_t>(sizes[i]) * es;
      char* dst = static_cast<char*>(ctx.output(static_cast<int>(i)).raw());
      // Rows below keptCarried already hold their values. Source rows are width elements apart and
      // part i begins at offset within them: with sizes {2, 4}, part 1 reads row r from element r
      // * 6 + 2.
      for (int64_t r = st.keptCarried; r < st.keptCount; ++r)
        std::memcpy(dst + r * rowBytes, src + (r * width + offset) * es, rowBytes);
      offset += sizes[i];
    }
    st.keptValid = true;
  }

  // Finds the value input, the axis and the size of each part, for prepare and eval alike. Split
  // takes (axis, value), SplitV (value, sizes, axis).
  Status layout(const OpContext& ctx, const Tensor** in, int* axis, Dims* sizes) const {
    *in = &ctx.input(withSizes_ ? 0 : 1);
    int64_t a;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(withSizes_ ? 2 : 0), "split_dim", &a));
    TFRT_RETURN_IF_ERROR(normalizeAxis(a, (*in)->rank(), axis));
    int64_t dim = (*in)->dim(*axis);
    if (!withSizes_) {
      // num_ is at least 1, as positiveCount ensures, so the division is defined.
      if (dim % num_ != 0)
        return invalidArgument("dimension " + std::to_string(dim) + " does not split into " + std::to_string(num_));
      sizes->assign(num_, dim / num_);
      return Status();
    }
    TFRT_RETURN_IF_ERROR(readIntVector(ctx.input(1), "size_splits", sizes));
    if (static_cast<int>(sizes->size()) != num_) return invalidArgument("size_splits must have num_split entries");
    int unknown = -1;
    int64_t total = 0;
    for (int i = 0; i < num_; ++i) {
      // One -1 stands for whatever the other sizes leave over; a second one falls into the next
      // branch and fails. For a dimension of 10, {3, -1, 2} totals 5 and the open part becomes 5;
      // it may also become 0.
      if ((*sizes)[i] == -1 && unknown < 0) unknown = i;
      else if ((*sizes)[i] < 0) return invalidArgument("size_splits has a bad size");
      else if (!checkedAdd(total, (*sizes)[i], &total)) return invalidArgument("size_splits do not fit in 64 bits");
    }
    if (unknown >= 0) {
      if (total > dim) return invalidArgument("size_splits exceed the dimension");
      (*sizes)[unknown] = dim - total;
    } else if (total != dim) {
      return invalidArgument("size_splits add up to " + std::to_string(total) + ", the dimension is " +
                             std::to_string(dim));
    }
    return Status();
  }

  int num_;
  bool withSizes_;
};

// Accepts 1 to 1048576, which lets the kernels narrow the count to int without loss.
Status positiveCount(const NodeAttrs& attrs, const char* key, int64_t* n) {
  TFRT_RETURN_IF_ERROR(attrs.requireInt(key, n));
  if (*n < 1 || *n > 1 << 20) return invalidArgument(std::string("attribute '") + key + "' must be positive");
  return Status();
}

}  // namespace

Status makeConcatV2(const NodeAttrs&, std::unique_ptr<Kernel>* out) { return makeKernel<ConcatKernel>(out); }

Status makePack(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  int64_t axis;
  TFRT_RETURN_IF_ERROR(attrs.getInt("axis", 0, &axis));
  return makeKernel<PackKernel>(out, axis);
}

Status makeUnpack(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  int64_t num, axis;
  TFRT_RETURN_IF_ERROR(positiveCount(attrs, "num", &num));
  TFRT_RETURN_IF_ERROR(attrs.getInt("axis", 0, &axis));
  return makeKernel<UnpackKernel>(out, num, axis);
}

Status makeSplit(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  int64_t num;
  TFRT_RETURN_IF_ERROR(positiveCount(attrs, "num_split", &num));
  return makeKernel<SplitKernel>(out, num, false);
}

Status makeSplitV(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  int64_t num;
  TFRT_RETURN_IF_ERROR(positiveCount(attrs, "num_split", &num));
  return makeKernel<SplitKernel>(out, num, true);
}

}  // namespace tfrt
