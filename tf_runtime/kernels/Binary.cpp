// Broadcasting arithmetic: Add/AddV2, Sub, Mul, RealDiv, Maximum, Minimum,
// Pow, SquaredDifference, and BiasAdd (an Add of a channel vector). The ops
// differ only in their scalar functor.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tf_runtime/kernels/Broadcast.h"
#include "tf_runtime/kernels/Fused.h"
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
    // Each element of an operand of the result's shape is read before the
    // same element of the result is written, so its storage can take the
    // result.
    return ctx.outputOver({0, 1}, dt, s);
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
    return ctx.outputOver({0}, dt, ctx.input(0).shape());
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

 public:
  // Whether the bias goes along the last axis of a value of `rank`.
  bool alongLastAxis(int rank) const { return !channelsFirst_ || rank == 2; }
};

template <BinOp op>
Status makeBinary(std::unique_ptr<Kernel>* out) {
  return makeKernel<BinaryKernel<op>>(out);
}

// The links a fused chain may hold.
bool chainOp(const std::string& name, BinOp* op) {
  if (name == "Add" || name == "AddV2") *op = BinOp::kAdd;
  else if (name == "Sub") *op = BinOp::kSub;
  else if (name == "Mul") *op = BinOp::kMul;
  else return false;
  return true;
}

// o[i] = a[i] op b[i]; o may be a or b (then each element is read before
// it is written, in a loop the compiler vectorises without a check).
template <BinOp op>
void firstLink(const float* a, const float* b, float* o, int64_t n) {
  const BinFn<op, float> f;
  if (o == a) {
    for (int64_t i = 0; i < n; ++i) o[i] = f(o[i], b[i]);
  } else if (o == b) {
    for (int64_t i = 0; i < n; ++i) o[i] = f(a[i], o[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
  }
}

// o[i] = o[i] op x[i], or x[i] op o[i].
template <BinOp op>
void nextLink(const float* x, float* o, int64_t n, bool valueLeft) {
  const BinFn<op, float> f;
  if (valueLeft) {
    for (int64_t i = 0; i < n; ++i) o[i] = f(o[i], x[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) o[i] = f(x[i], o[i]);
  }
}

// firstLink and nextLink of a link's op (one that chainOp gives).
void firstLinkOf(BinOp op, const float* a, const float* b, float* o, int64_t n) {
  switch (op) {
    case BinOp::kAdd: firstLink<BinOp::kAdd>(a, b, o, n); break;
    case BinOp::kSub: firstLink<BinOp::kSub>(a, b, o, n); break;
    default: firstLink<BinOp::kMul>(a, b, o, n); break;
  }
}
void nextLinkOf(BinOp op, const float* x, float* o, int64_t n, bool valueLeft) {
  switch (op) {
    case BinOp::kAdd: nextLink<BinOp::kAdd>(x, o, n, valueLeft); break;
    case BinOp::kSub: nextLink<BinOp::kSub>(x, o, n, valueLeft); break;
    default: nextLink<BinOp::kMul>(x, o, n, valueLeft); break;
  }
}

// The links of a chain of these op names.
std::vector<BinOp> chainOps(const std::vector<std::string>& ops) {
  std::vector<BinOp> kinds(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) chainOp(ops[i], &kinds[i]);
  return kinds;
}

// Rows of `width` copies of one value per row: the row values lie `stride`
// apart. A short fixed width (the heads of an attention score against a mask
// per position) is one vector store per row.
template <int64_t width>
void fillRows(const float* src, int64_t stride, float* dst, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < width; ++i) dst[r * width + i] = src[r * stride];
}

class FusedArithmeticKernel : public Kernel {
 public:
  FusedArithmeticKernel(std::vector<BinOp> ops, std::vector<bool> valueLeft, bool softmax, PlainNodes plain)
      : ops_(std::move(ops)), valueLeft_(std::move(valueLeft)), softmax_(softmax), plain_(std::move(plain)) {}

  Status prepare(OpContext& ctx) const override {
    Shape shape;
    if (!fusedShape(ctx, &shape)) return plain_.prepare(ctx, 0);
    // The first link reads both its operands element by element before it
    // writes, so either one's storage can take the result.
    Status s = ctx.outputOver({0, 1}, TF_FLOAT, shape);
    return s.ok() ? s : plain_.named(plain_.size() - 1, s);
  }

  Status eval(OpContext& ctx) const override {
    Shape shape;
    if (!fusedShape(ctx, &shape)) return plain_.eval(ctx, 0);
    std::vector<const Shape*> shapes;
    for (int i = 0; i < ctx.numInputs(); ++i) shapes.push_back(&ctx.input(i).shape());
    const BroadcastSpace sp = broadcastSpace(shapes, shape);
    // The space as rows x width, every operand with a row and an element
    // stride; the output is dense.
    const bool flat = sp.dims.size() == 1;
    const int64_t rows = flat ? 1 : sp.dims[0], width = sp.dims.back();
    const int n = ctx.numInputs();
    Dims rs(n), es(n);
    for (int j = 0; j < n; ++j) {
      rs[j] = flat ? 0 : sp.strides[j][0];
      es[j] = sp.strides[j].back();
    }
    float* out = ctx.output(0).data<float>();
    // Ranges of about kBlock output elements (whole rows of the space, or
    // part of one, and whole softmax rows) go through every link, and the
    // softmax, while they stay in the first-level cache.
    constexpr int64_t kBlock = 2048;
    const int64_t total = rows * width, last = shape.back();
    const int64_t span = softmax_ ? std::max<int64_t>(1, kBlock / last) * last
                                  : width < kBlock ? kBlock / width * width : kBlock;
    std::vector<float> spare(2 * static_cast<size_t>(span));
    // Operand j over the block: in place when it is one run there, else
    // laid out densely in the spare room `slot`.
    auto operand = [&](int j, int slot, int64_t r0, int64_t nr, int64_t c0, int64_t nc) -> const float* {
      const float* base = ctx.input(j).data<float>() + r0 * rs[j] + c0 * es[j];
      if (es[j] == 1 && (nr == 1 || rs[j] == nc)) return base;
      float* d = spare.data() + slot * span;
      if (es[j] == 0 && (nr == 1 || rs[j] == 0)) {
        std::fill_n(d, nr * nc, *base);
      } else if (es[j] == 0 && nc == 4) {
        fillRows<4>(base, rs[j], d, nr);
      } else if (es[j] == 0 && nc == 8) {
        fillRows<8>(base, rs[j], d, nr);
      } else if (es[j] == 0 && nc == 16) {
        fillRows<16>(base, rs[j], d, nr);
      } else if (es[j] == 0) {
        for (int64_t r = 0; r < nr; ++r) std::fill_n(d + r * nc, nc, base[r * rs[j]]);
      } else if (es[j] == 1) {
        // Rows of the operand (one row repeated where rs is 0, as a
        // LayerNorm's scale and offset are).
        for (int64_t r = 0; r < nr; ++r) std::copy_n(base + r * rs[j], nc, d + r * nc);
      } else {
        for (int64_t r = 0; r < nr; ++r)
          for (int64_t c = 0; c < nc; ++c) d[r * nc + c] = base[r * rs[j] + c * es[j]];
      }
      return d;
    };
    auto block = [&](int64_t r0, int64_t nr, int64_t c0, int64_t nc) {
      float* o = out + r0 * width + c0;
      const int64_t count = nr * nc;
      const float* a = operand(0, 0, r0, nr, c0, nc);
      const float* b = operand(1, 1, r0, nr, c0, nc);
      firstLinkOf(ops_[0], a, b, o, count);
      for (size_t l = 1; l < ops_.size(); ++l)
        nextLinkOf(ops_[l], operand(static_cast<int>(l) + 1, 0, r0, nr, c0, nc), o, count, valueLeft_[l]);
    };
    for (int64_t from = 0; from < total; from += span) {
      const int64_t to = std::min(total, from + span);
      // The range as blocks: the rest of a row, whole rows, part of a row.
      for (int64_t at = from; at < to;) {
        const int64_t r = at / width, c = at % width;
        if (c != 0 || to - at < width) {
          const int64_t nc = std::min(width - c, to - at);
          block(r, 1, c, nc);
          at += nc;
        } else {
          const int64_t nr = (to - at) / width;
          block(r, nr, 0, width);
          at += nr * width;
        }
      }
      if (softmax_) softmaxRows(out + from, out + from, (to - from) / last, last, false);
    }
    return Status();
  }

 private:
  // Whether the chain runs fused: float operands that broadcast together
  // over a space of at most two merged dimensions, and something to
  // compute; then `shape` is the result's.
  bool fusedShape(const OpContext& ctx, Shape* shape) const {
    for (int i = 0; i < ctx.numInputs(); ++i)
      if (ctx.input(i).dtype() != TF_FLOAT) return false;
    *shape = ctx.input(0).shape();
    for (int i = 1; i < ctx.numInputs(); ++i) {
      Shape next;
      if (!broadcastShapes(*shape, ctx.input(i).shape(), &next).ok()) return false;
      *shape = std::move(next);
    }
    if (numElements(*shape) == 0 || (softmax_ && shape->empty())) return false;
    std::vector<const Shape*> shapes;
    for (int i = 0; i < ctx.numInputs(); ++i) shapes.push_back(&ctx.input(i).shape());
    return broadcastSpace(shapes, *shape).dims.size() <= 2;
  }

  std::vector<BinOp> ops_;
  std::vector<bool> valueLeft_;
  bool softmax_;
  PlainNodes plain_;
};

// Whether t holds a permutation of `rank` axes, read into perm.
bool readPermutation(const Tensor& t, size_t rank, Dims* perm) {
  Dims axes(rank);
  for (size_t d = 0; d < rank; ++d) axes[d] = static_cast<int64_t>(d);
  return readIntVector(t, "perm", perm).ok() && perm->size() == rank &&
         std::is_permutation(perm->begin(), perm->end(), axes.begin());
}

// A float x as the Transpose by `perm` would lay it out, as a view of x's
// storage with x's strides permuted; false unless perm permutes x's axes.
bool turnedView(const Tensor& x, const Tensor& perm, Tensor* turned, Strides* strides) {
  Dims axes;
  if (x.dtype() != TF_FLOAT || !readPermutation(perm, static_cast<size_t>(x.rank()), &axes)) return false;
  const Strides xs = stridesOf(x.shape());
  Shape shape;
  strides->clear();
  for (int64_t d : axes) {
    shape.push_back(x.dim(static_cast<int>(d)));
    strides->push_back(xs[d]);
  }
  *turned = Tensor::wrap(TF_FLOAT, shape, x.holder(), const_cast<void*>(x.raw()));
  return true;
}

// A batched product whose right operand a Transpose alone makes (the values
// of attention turned to heads first), reading the Transpose's input in
// place where the product's sums do not depend on that operand's layout
// (its ProductParts over the view); elsewhere the two nodes run. Inputs: the
// product's left one, the Transpose's input and perm.
class TurnedRightProductKernel : public Kernel {
 public:
  TurnedRightProductKernel(const Kernel* product, PlainNodes plain) : product_(product), plain_(std::move(plain)) {}

  Status prepare(OpContext& ctx) const override {
    // As ProductSoftmaxKernel's layout, the parts of the last run serve
    // again for inputs of the same types, shapes and perm.
    Kept* last = ctx.lastPrepared<Kept>(this);
    const bool again = last && last->key.matches(ctx);
    Kept k;
    Tensor turned;
    if (!again && !parts(ctx, &k.parts, &turned)) return plain_.prepare(ctx, 0);
    if (again) {
      // The right operand is a view of the Transpose's input.
      last->parts.operands->a = ctx.input(0).data<float>();
      last->parts.operands->b = ctx.input(1).data<float>();
    }
    Status s = ctx.allocateOutput(0, TF_FLOAT, again ? last->parts.shape : k.parts.shape);
    if (!s.ok()) return plain_.named(plain_.size() - 1, s);
    if (again) {
      ctx.keepPreparedAgain(this);
    } else {
      k.key.take(ctx);
      ctx.keepPrepared(this, std::move(k));
    }
    return s;
  }

  Status eval(OpContext& ctx) const override {
    ProductParts computed;
    Tensor turned;
    const Kept* kept = ctx.prepared<Kept>(this);
    if (!kept && !parts(ctx, &computed, &turned)) return plain_.eval(ctx, 0);
    const ProductParts& p = kept ? kept->parts : computed;
    const int64_t matrices = numElements(p.batch);
    // The matrices shared out over the session's threads, with panels per
    // thread.
    const int parts = shareParts(ctx.pool(), matrices);
    float* panels = nullptr;
    if (p.separable) {
      TFRT_RETURN_IF_ERROR(ctx.allocateScratch(0, TF_FLOAT, {parts * p.panelFloats}));
      panels = ctx.scratch(0).data<float>();
    }
    float* out = ctx.output(0).data<float>();
    shareOut(ctx.pool(), matrices, [&](int part, int64_t from, int64_t to) {
      float* own = panels ? panels + part * p.panelFloats : nullptr;
      for (int64_t h = from; h < to; ++h) {
        if (own) p.pack(h, own);
        p.rows(h, own, 0, p.m, out + h * p.m * p.n, p.n);
      }
    });
    return Status();
  }

 private:
  struct Kept {
    InputsKey key;  // the inputs they were worked out for
    ProductParts parts;
  };

  // The product's parts over the view, of a result laid out as the batch
  // of its matrices one after the other.
  bool parts(const OpContext& ctx, ProductParts* p, Tensor* turned) const {
    Strides strides;
    if (!turnedView(ctx.input(1), ctx.input(2), turned, &strides)) return false;
    std::vector<const Tensor*> in{&ctx.input(0), turned};
    std::vector<Tensor> noOutputs, noScratch;
    if (!product_->productParts(ctx.borrowed(in, noOutputs, noScratch), p, &strides) || p->m <= 0 || p->n <= 0)
      return false;
    const size_t rank = p->shape.size();
    for (size_t d = 0; d < rank; ++d)
      if (p->role[d] != (d + 2 == rank ? ProductParts::kRows : d + 1 == rank ? ProductParts::kCols : int(d)))
        return false;
    return true;
  }

  const Kernel* product_;
  PlainNodes plain_;
};

// A link's operand as the chain of a ProductSoftmaxKernel sees it: per
// batch dimension, per row and per column of the product, its stride (0
// where it broadcasts).
struct ChainOperand {
  const float* data;
  Strides batch;
  int64_t row, col;
};

class ProductSoftmaxKernel : public Kernel {
 public:
  ProductSoftmaxKernel(const Kernel* product, std::vector<BinOp> ops, std::vector<bool> valueLeft, bool turnedRight,
                       const Kernel* shifted, bool transposed, PlainNodes plain)
      : product_(product),
        shifted_(shifted),
        ops_(std::move(ops)),
        valueLeft_(std::move(valueLeft)),
        turnedRight_(turnedRight),
        transposed_(transposed),
        plain_(std::move(plain)) {
    scoreChain_ = ops_ == std::vector<BinOp>{BinOp::kAdd, BinOp::kMul, BinOp::kMul, BinOp::kSub} &&
                  valueLeft_ == std::vector<bool>{true, true, true, true};
  }

  Status prepare(OpContext& ctx) const override {
    // The layout of the node's last fused run serves again, pointed at
    // this run's inputs, when they have its types, shapes and small integer
    // values (a model's steps): the layout depends on nothing else.
    Layout* last = ctx.lastPrepared<Layout>(this);
    const bool again = last && last->key.matches(ctx);
    Layout l;
    if (!again && !fused(ctx, &l)) return plain_.prepare(ctx, 0);
    if (again) pointAt(ctx, last);
    // Not over an input: the product's rows are written before the chain
    // reads the operands' elements at their places.
    Status s = ctx.allocateOutput(0, TF_FLOAT, again ? last->out : l.out);
    if (!s.ok()) return plain_.named(plain_.size() - 1, s);
    if (again) {
      ctx.keepPreparedAgain(this);
    } else {
      l.key.take(ctx);
      ctx.keepPrepared(this, std::move(l));
    }
    return s;
  }

  Status eval(OpContext& ctx) const override {
    Layout computed;
    const Layout* kept = ctx.prepared<Layout>(this);
    if (!kept && !fused(ctx, &computed)) return plain_.eval(ctx, 0);
    const Layout& l = kept ? *kept : computed;
    const ProductParts& p = l.parts;
    const int64_t matrices = numElements(p.batch), n = p.n;
    float* out = ctx.output(0).data<float>();
    const ProductParts& q = l.shifted;
    // The matrices go to the session's threads in ranges when each has a
    // shifted product of its own (whose rows it keeps while it goes).
    const int64_t count = shifted_ ? numElements(q.batch) : 0;
    bool own = true;
    if (shifted_) {
      std::vector<bool> taken(static_cast<size_t>(count), false);
      for (int64_t h = 0; h < matrices && own; ++h) {
        const int64_t g = batchOffset(h, p.batch, l.shiftedBatch);
        own = !taken[g];
        taken[g] = true;
      }
    }
    ThreadPool* pool = own ? ctx.pool() : nullptr;
    const int parts = shareParts(pool, matrices);
    std::vector<float> spare(parts * ops_.size() * static_cast<size_t>(n));
    // Every matrix's right operand packed once, for all its row ranges, in
    // a work tensor the step keeps (64-byte aligned like every tensor).
    float* panels = nullptr;
    if (p.separable) {
      TFRT_RETURN_IF_ERROR(ctx.allocateScratch(0, TF_FLOAT, {matrices * p.panelFloats}));
      panels = ctx.scratch(0).data<float>();
    }
    const int64_t step = p.separable ? kRowBlock : p.m;
    // Link 0's operand as the relative shift of a second product computed
    // here: per matrix of it, the rows that a range of output rows reaches
    // (one more than the range), or every row where that product cannot
    // compute ranges of rows.
    const int64_t shiftedCap = q.separable ? step + 1 : q.m;
    float* shiftedPanels = nullptr;
    float* shiftedRows = nullptr;
    Dims haveFrom, haveTo;  // per matrix, its rows at shiftedRows
    if (shifted_) {
      if (q.separable) {
        TFRT_RETURN_IF_ERROR(ctx.allocateScratch(kShiftedPanels, TF_FLOAT, {count * q.panelFloats}));
        shiftedPanels = ctx.scratch(kShiftedPanels).data<float>();
      }
      TFRT_RETURN_IF_ERROR(ctx.allocateScratch(kShiftedRows, TF_FLOAT, {count * shiftedCap * n}));
      shiftedRows = ctx.scratch(kShiftedRows).data<float>();
      haveFrom.assign(static_cast<size_t>(count), 0);
      haveTo.assign(static_cast<size_t>(count), 0);
    }
    // Operands with the heads last ([rows, columns, 8 heads], the einsum
    // form's positions' scores when they are an input) are turned, a range
    // of rows at a time, into rows per head by 8 x 8 register transposes
    // instead of being read 8 apart per head.
    std::vector<float*> turned(ops_.size(), nullptr);
    bool anyTurned = false;
    for (size_t j = 0; j < ops_.size(); ++j) {
      if (!headsLast(l.operands[j], p, n)) continue;
      TFRT_RETURN_IF_ERROR(ctx.allocateScratch(1 + static_cast<int>(j), TF_FLOAT, {matrices * step * n}));
      turned[j] = ctx.scratch(1 + static_cast<int>(j)).data<float>();
      anyTurned = true;
    }
    // Matrices [from, to)'s panels, and their shifted products' (all of
    // those when matrices share them).
    auto pack = [&](int64_t from, int64_t to) {
      for (int64_t h = from; h < to; ++h) {
        if (panels) p.pack(h, panels + h * p.panelFloats);
        if (shiftedPanels && own) {
          const int64_t g = batchOffset(h, p.batch, l.shiftedBatch);
          q.pack(g, shiftedPanels + g * q.panelFloats);
        }
      }
      if (shiftedPanels && !own)
        for (int64_t g = 0; g < count; ++g) q.pack(g, shiftedPanels + g * q.panelFloats);
    };
    // Rows [r0, r1) of matrix h: the product's rows, the chain over each,
    // the softmax over them; `spare` holds a row per link.
    auto range = [&](int64_t h, int64_t r0, int64_t r1, float* spare) {
      float* o = out + batchOffset(h, p.batch, l.outBatch) + r0 * n;
      p.rows(h, panels ? panels + h * p.panelFloats : nullptr, r0, r1, o, n);
      const float* base[kScoreLinks];
      for (size_t j = 0; j < ops_.size(); ++j) {
        const ChainOperand& x = l.operands[j];
        base[j] = x.data ? x.data + batchOffset(h, p.batch, x.batch) : nullptr;
      }
      // The shifted product's rows [lo, hi) that the range reaches. Those
      // already there move to the front: a range mostly needs the last row
      // of the one before.
      const int64_t lo = q.separable ? firstRowOfShift(q.m, n, r0) : 0;
      const char* shiftedMatrix = nullptr;
      if (shifted_) {
        const int64_t g = batchOffset(h, p.batch, l.shiftedBatch);
        const int64_t hi = q.separable ? lastRowOfShift(q.m, n, r1 - 1) + 1 : q.m;
        float* rows = shiftedRows + g * shiftedCap * n;
        int64_t& from = haveFrom[g];
        int64_t& to = haveTo[g];
        if (lo != from || hi != to) {
          const int64_t kept = from <= lo && lo < to ? std::min(hi, to) : lo;
          if (kept != lo) std::memmove(rows, rows + (lo - from) * n, (kept - lo) * n * sizeof(float));
          q.rows(g, shiftedPanels ? shiftedPanels + g * q.panelFloats : nullptr, kept, hi, rows + (kept - lo) * n, n);
          from = lo;
          to = hi;
        }
        shiftedMatrix = reinterpret_cast<const char*>(rows);
      }
      for (int64_t r = r0; r < r1; ++r) {
        float* value = o + (r - r0) * n;
        // Each operand's row, in place when its elements are adjacent.
        const float* rows[kScoreLinks];
        for (size_t j = 0; j < ops_.size(); ++j) {
          const ChainOperand& x = l.operands[j];
          if (!base[j]) {
            rows[j] = nullptr;  // the shifted product's row, below
            continue;
          }
          const float* row = base[j] + r * x.row;
          if (turned[j]) {
            row = turned[j] + (h * (r1 - r0) + r - r0) * n;
          } else if (x.col != 1 && !(scoreChain_ && j == 1 && x.col == 0)) {
            float* d = spare + j * n;
            if (x.col == 0) std::fill_n(d, n, *row);
            else
              for (int64_t c = 0; c < n; ++c) d[c] = row[c * x.col];
            row = d;
          }
          rows[j] = row;
        }
        if (shifted_ && scoreChain_) {
          // The shifted row in its runs, read where they lie (the pad as a
          // zero): the chain is element-wise, so these are its floats.
          const bool scaleOne = l.operands[1].col == 0;
          const float* matrix = reinterpret_cast<const float*>(shiftedMatrix);
          static const float kZero = 0.0f;
          forEachShiftRun(q.m, n, r, [&](int64_t c, int64_t count, int64_t row, int64_t col) {
            const float* part[4] = {row < 0 ? &kZero : matrix + (row - lo) * n + col,
                                    scaleOne ? rows[1] : rows[1] + c, rows[2] + c, rows[3] + c};
            scoreRow(value + c, part, scaleOne, count);
          });
        } else if (scoreChain_) {
          scoreRow(value, rows, l.operands[1].col == 0, n);
        } else {
          if (shifted_) {
            shiftedRow(shiftedMatrix, lo, q.m, n, r, sizeof(float), reinterpret_cast<char*>(spare));
            rows[0] = spare;
          }
          // Link 0 computes value op x or x op value in place, the same
          // floats as from two operands.
          firstLinkOf(ops_[0], valueLeft_[0] ? value : rows[0], valueLeft_[0] ? rows[0] : value, value, n);
          for (size_t j = 1; j < ops_.size(); ++j) nextLinkOf(ops_[j], rows[j], value, n, valueLeft_[j]);
        }
      }
      softmaxRows(o, o, r1 - r0, n, false);
    };
    auto spareOf = [&](int part) { return spare.data() + part * ops_.size() * n; };
    if (anyTurned) {
      // A range of rows of every matrix at a time, so that the turned rows
      // of that range serve all the matrices.
      shareOut(pool, matrices, [&](int, int64_t from, int64_t to) { pack(from, to); });
      for (int64_t r0 = 0; r0 < p.m; r0 += step) {
        const int64_t r1 = std::min(p.m, r0 + step);
        for (size_t j = 0; j < ops_.size(); ++j)
          if (turned[j]) turnHeads(l.operands[j], r0, r1, n, turned[j]);
        shareOut(pool, matrices, [&](int part, int64_t from, int64_t to) {
          for (int64_t h = from; h < to; ++h) range(h, r0, r1, spareOf(part));
        });
      }
    } else {
      // One matrix at a time, so that its panels (and the shifted
      // product's) stay in the caches over all its ranges.
      shareOut(pool, matrices, [&](int part, int64_t from, int64_t to) {
        pack(from, to);
        for (int64_t h = from; h < to; ++h)
          for (int64_t r0 = 0; r0 < p.m; r0 += step) range(h, r0, std::min(p.m, r0 + step), spareOf(part));
      });
    }
    return Status();
  }

 private:
  // Rows per range: with 8 heads of 256 columns, the range's result and
  // operand rows take about 200 KB, which stays in the second-level cache.
  static constexpr int64_t kRowBlock = 16;
  static constexpr size_t kScoreLinks = 8;
  // Work tensors of the shifted product: its packed right operands, and
  // its rows.
  static constexpr int kShiftedPanels = 1 + static_cast<int>(kScoreLinks), kShiftedRows = kShiftedPanels + 1;
  // Inputs of a shifted operand: the second product's two, the Pad's
  // paddings, the first Reshape's shape, the Slice's begin and size, and
  // the second Reshape's shape.
  static constexpr int kShiftInputs = 7;

  // The input of link 0's operand (the first of the shift's inputs): after
  // the product's two, or after its left one and the Transpose's input and
  // perm.
  int first() const { return turnedRight_ ? 3 : 2; }
  // The input of link j's operand, and that of the Transpose's perm.
  int operandInput(size_t j) const {
    return first() + static_cast<int>(j) + (shifted_ && j > 0 ? kShiftInputs - 1 : 0);
  }
  int permInput() const { return operandInput(ops_.size()); }

  // The usual chain of scores, ((value + positions) * scale) * keep - masked,
  // in one pass over the row; the scale is one value when scaleOne. The
  // file is compiled without contracting a product and a sum into one
  // rounding, so these are the floats of the links one after the other.
  static void scoreRow(float* o, const float* const* x, bool scaleOne, int64_t n) {
    const float* pos = x[0];
    const float* keep = x[2];
    const float* masked = x[3];
    if (scaleOne) {
      const float s = *x[1];
      for (int64_t c = 0; c < n; ++c) o[c] = (o[c] + pos[c]) * s * keep[c] - masked[c];
    } else {
      const float* s = x[1];
      for (int64_t c = 0; c < n; ++c) o[c] = (o[c] + pos[c]) * s[c] * keep[c] - masked[c];
    }
  }

  // Whether operand x holds each (row, column) as a run of the 8 matrices:
  // element (h, r, c) at r * row + c * 8 + h.
  static bool headsLast(const ChainOperand& x, const ProductParts& p, int64_t n) {
#if defined(__AVX2__)
    if (numElements(p.batch) != 8 || x.col != 8 || n % 8 != 0) return false;
    for (size_t d = 0; d < p.batch.size(); ++d)
      if (p.batch[d] > 1 && (p.batch[d] != 8 || x.batch[d] != 1)) return false;
    return true;
#else
    (void)x, (void)p, (void)n;
    return false;
#endif
  }
  // Rows [r0, r1) of such an operand as rows per matrix: row r of matrix h
  // at out + (h * (r1 - r0) + r - r0) * n.
  static void turnHeads(const ChainOperand& x, int64_t r0, int64_t r1, int64_t n, float* out) {
#if defined(__AVX2__)
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t c = 0; c < n; c += 8)
        transpose8x8(x.data + r * x.row + c * 8, 8, out + (r - r0) * n + c, (r1 - r0) * n);
#else
    (void)x, (void)r0, (void)r1, (void)n, (void)out;
#endif
  }

  struct Layout {
    InputsKey key;  // the inputs it was worked out for
    ProductParts parts;
    Shape out;  // the result's shape
    Strides outBatch;  // per batch dimension of the product, its stride in the result
    std::vector<ChainOperand> operands;
    // The product whose relative shift is link 0's operand, and per batch
    // dimension of `parts`, the stride of its matrices there.
    ProductParts shifted;
    Strides shiftedBatch;
  };

  // Points a layout that fused worked out for inputs of the same types,
  // shapes and small values at this run's inputs: the products' operands
  // (the right one of a turned product is a view of the Transpose's input)
  // and the links' operands.
  void pointAt(const OpContext& ctx, Layout* l) const {
    l->parts.operands->a = ctx.input(0).data<float>();
    l->parts.operands->b = ctx.input(1).data<float>();
    if (shifted_) {
      l->shifted.operands->a = ctx.input(first()).data<float>();
      l->shifted.operands->b = ctx.input(first() + 1).data<float>();
    }
    for (size_t j = 0; j < ops_.size(); ++j)
      if (!(shifted_ && j == 0)) l->operands[j].data = ctx.input(operandInput(j)).data<float>();
  }

  // Whether the step runs fused: a product of float matrices (ProductParts)
  // with k > 0, float operands that broadcast to its result without
  // widening it, and a result (after the transpose) whose last axis is the
  // product's columns, with each matrix's rows n apart.
  bool fused(const OpContext& ctx, Layout* l) const {
    std::vector<const Tensor*> in{&ctx.input(0), &ctx.input(1)};
    // The right operand as the Transpose would lay it out: a view of the
    // Transpose's input with that input's strides, permuted.
    Tensor turned;
    Strides turnedStrides;
    if (turnedRight_) {
      if (!turnedView(ctx.input(1), ctx.input(2), &turned, &turnedStrides)) return false;
      in[1] = &turned;
    }
    std::vector<Tensor> noOutputs, noScratch;
    ProductParts& p = l->parts;
    if (!product_->productParts(ctx.borrowed(in, noOutputs, noScratch), &p, turnedRight_ ? &turnedStrides : nullptr))
      return false;
    const int rank = static_cast<int>(p.shape.size());
    if (p.m <= 0 || p.n <= 0 || p.k <= 0 || rank == 0 || ops_.size() > kScoreLinks) return false;
    Dims perm(rank);
    for (int d = 0; d < rank; ++d) perm[d] = d;
    if (transposed_ && !readPermutation(ctx.input(permInput()), perm.size(), &perm)) return false;
    l->out.clear();
    for (int64_t d : perm) l->out.push_back(p.shape[d]);
    if (p.role[perm.back()] != ProductParts::kCols) return false;
    // Strides in the result of the product's dimensions.
    const Strides dense = stridesOf(l->out);
    Strides at(rank);
    for (int d = 0; d < rank; ++d) at[perm[d]] = dense[d];
    l->outBatch.assign(p.batch.size(), 0);
    int rowsDim = -1, colsDim = -1;
    for (int d = 0; d < rank; ++d) {
      if (p.role[d] >= 0) l->outBatch[p.role[d]] = at[d];
      else if (p.role[d] == ProductParts::kRows) rowsDim = d;
      else if (p.role[d] == ProductParts::kCols) colsDim = d;
    }
    if (rowsDim >= 0 && p.m > 1 && at[rowsDim] != p.n) return false;
    l->operands.clear();
    if (shifted_ && !shiftedFits(ctx, l)) return false;
    for (size_t j = 0; j < ops_.size(); ++j) {
      if (shifted_ && j == 0) {
        l->operands.push_back({nullptr, Strides(p.batch.size(), 0), p.n, 1});
        continue;
      }
      const Tensor& x = ctx.input(operandInput(j));
      Shape joint;
      if (x.dtype() != TF_FLOAT || !broadcastShapes(p.shape, x.shape(), &joint).ok() || joint != p.shape) return false;
      const Strides st = broadcastStrides(x.shape(), p.shape);
      ChainOperand o{x.data<float>(), Strides(p.batch.size(), 0), rowsDim >= 0 ? st[rowsDim] : 0, st[colsDim]};
      for (int d = 0; d < rank; ++d)
        if (p.role[d] >= 0) o.batch[p.role[d]] = st[d];
      l->operands.push_back(o);
    }
    return true;
  }

  // Whether the shifted product's result is that of the shift's inputs, of
  // matrices of the product's size, and broadcasts to the product's result
  // with the shift's rows and columns on the product's: then its parts and
  // batch strides are in `l`.
  bool shiftedFits(const OpContext& ctx, Layout* l) const {
    const ProductParts& p = l->parts;
    ProductParts& q = l->shifted;
    std::vector<const Tensor*> in{&ctx.input(first()), &ctx.input(first() + 1)};
    std::vector<Tensor> noOutputs, noScratch;
    if (!shifted_->productParts(ctx.borrowed(in, noOutputs, noScratch), &q) || q.m != p.m || q.n != p.n ||
        q.separable != p.separable)
      return false;
    int a;
    const int b = first() + 2;
    Shape joint;
    if (!relativeShiftAxis(q.shape, ctx.input(b), ctx.input(b + 1), ctx.input(b + 2), ctx.input(b + 3),
                           ctx.input(b + 4), &a) ||
        !broadcastShapes(p.shape, q.shape, &joint).ok() || joint != p.shape)
      return false;
    const int off = static_cast<int>(p.shape.size() - q.shape.size());
    if (q.role[a - 1] != ProductParts::kRows || q.role[a] != ProductParts::kCols ||
        p.role[off + a - 1] != ProductParts::kRows || p.role[off + a] != ProductParts::kCols)
      return false;
    const Strides matrices = stridesOf(q.batch);
    l->shiftedBatch.assign(p.batch.size(), 0);
    for (size_t d = 0; d < q.shape.size(); ++d) {
      if (q.role[d] < 0 || q.shape[d] == 1) continue;
      const int pd = p.role[off + static_cast<int>(d)];
      if (pd < 0) return false;
      l->shiftedBatch[pd] = matrices[q.role[d]];
    }
    return true;
  }

  const Kernel* product_;
  const Kernel* shifted_;
  std::vector<BinOp> ops_;
  std::vector<bool> valueLeft_;
  bool turnedRight_;
  bool transposed_;
  bool scoreChain_;
  PlainNodes plain_;
};

// A fused step whose float result has input 0's shape and is computed row
// by row, each row read before it is written, so that it can go over input
// 0's storage; where `fused` does not hold, the nodes run.
class RowsInPlaceKernel : public Kernel {
 public:
  explicit RowsInPlaceKernel(PlainNodes plain) : plain_(std::move(plain)) {}

  Status prepare(OpContext& ctx) const override {
    if (!fused(ctx)) return plain_.prepare(ctx, 0);
    Status s = ctx.outputOver({0}, TF_FLOAT, ctx.input(0).shape());
    return s.ok() ? s : plain_.named(plain_.size() - 1, s);
  }
  Status eval(OpContext& ctx) const override { return fused(ctx) ? compute(ctx) : plain_.eval(ctx, 0); }

 protected:
  virtual bool fused(const OpContext& ctx) const = 0;
  virtual Status compute(OpContext& ctx) const = 0;

 private:
  PlainNodes plain_;
};

// Relu(BiasAdd(x, bias)) in one pass: max(x + bias, 0) per element, as the
// two nodes compute it, where the bias goes along x's last axis.
class BiasReluKernel : public RowsInPlaceKernel {
 public:
  BiasReluKernel(const Kernel* biasAdd, PlainNodes plain) : RowsInPlaceKernel(std::move(plain)), biasAdd_(biasAdd) {}

 private:
  Status compute(OpContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const int64_t n = ctx.input(1).numElements(), rows = x.numElements() / n;
    const float* in = x.data<float>();
    const float* bias = ctx.input(1).data<float>();
    float* out = ctx.output(0).data<float>();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < n; ++c) out[r * n + c] = std::max(wrapAdd(in[r * n + c], bias[c]), 0.0f);
    return Status();
  }

  // Float x of rank 2 or more and a float bias vector of its last axis'
  // size, added along that axis.
  bool fused(const OpContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& b = ctx.input(1);
    const auto* biasAdd = dynamic_cast<const BiasAddKernel*>(biasAdd_);
    return biasAdd && x.dtype() == TF_FLOAT && b.dtype() == TF_FLOAT && x.rank() >= 2 && b.rank() == 1 &&
           x.numElements() > 0 && b.dim(0) == x.dim(x.rank() - 1) && biasAdd->alongLastAxis(x.rank());
  }

  const Kernel* biasAdd_;
};

class LayerNormKernel : public RowsInPlaceKernel {
 public:
  LayerNormKernel(const Kernel* mean, const Kernel* variance, const Kernel* biasAdd, LayerNormInput input,
                  PlainNodes plain)
      : RowsInPlaceKernel(std::move(plain)), mean_(mean), variance_(variance), biasAdd_(biasAdd), input_(input) {}

 private:
  // Inputs before the Means' axes: x; or the sum's two terms; or the
  // BiasAdd's two, then the sum's other term.
  int terms() const { return input_ == LayerNormInput::kX ? 1 : input_ == LayerNormInput::kSum ? 2 : 3; }

  Status compute(OpContext& ctx) const override {
    const Tensor& in = ctx.input(0);
    const int64_t n = in.dim(in.rank() - 1), rows = in.numElements() / n;
    const int at = terms() - 1;
    const float eps = *ctx.input(at + 3).data<float>();
    const float* gamma = ctx.input(at + 4).data<float>();
    const float* beta = ctx.input(at + 5).data<float>();
    float* out = ctx.output(0).data<float>();
    // x, or the sum written to the output first.
    const float* x = in.data<float>();
    if (input_ == LayerNormInput::kSum) {
      const float* b = ctx.input(1).data<float>();
      for (int64_t i = 0; i < rows * n; ++i) out[i] = x[i] + b[i];
      x = out;
    } else if (input_ == LayerNormInput::kBiasedSum) {
      const float* bias = ctx.input(1).data<float>();
      const float* other = ctx.input(2).data<float>();
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < n; ++c) out[r * n + c] = (x[r * n + c] + bias[c]) + other[r * n + c];
      x = out;
    }
    // Per row its mean and variance + eps, then the Rsqrt of all of them at
    // once, as the Rsqrt node takes them (work tensors, aligned as tensors).
    TFRT_RETURN_IF_ERROR(ctx.allocateScratch(0, TF_FLOAT, {2 * rows}));
    float* mean = ctx.scratch(0).data<float>();
    TFRT_RETURN_IF_ERROR(ctx.allocateScratch(1, TF_FLOAT, {rows}));
    float* inv = ctx.scratch(1).data<float>();
    float* variance = mean + rows;
    std::vector<float> squares(static_cast<size_t>(n));
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = x + r * n;
      const float m = mean[r] = meanOfRow(row, n);
      for (int64_t c = 0; c < n; ++c) squares[c] = BinFn<BinOp::kSqDiff, float>()(row[c], m);
      variance[r] = meanOfRow(squares.data(), n) + eps;
    }
    rsqrtFloats(variance, inv, rows);
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = x + r * n;
      float* o = out + r * n;
      const float m = mean[r], s = inv[r];
      for (int64_t c = 0; c < n; ++c) o[c] = (row[c] - m) * s * gamma[c] + beta[c];
    }
    return Status();
  }

  // Float x with a last axis (two float terms of its shape when summed,
  // the first with a bias along that axis when biased), both Means over
  // that axis alone keeping it, one float eps of no higher rank, and gamma
  // and beta of n floats along the last axis only.
  bool fused(const OpContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const int rank = x.rank();
    const int at = terms() - 1;
    if (input_ != LayerNormInput::kX &&
        (ctx.input(at).dtype() != TF_FLOAT || ctx.input(at).shape() != x.shape()))
      return false;
    if (input_ == LayerNormInput::kBiasedSum) {
      const Tensor& bias = ctx.input(1);
      const auto* biasAdd = dynamic_cast<const BiasAddKernel*>(biasAdd_);
      if (!biasAdd || rank < 2 || !biasAdd->alongLastAxis(rank) || bias.dtype() != TF_FLOAT || bias.rank() != 1 ||
          bias.dim(0) != x.dim(rank - 1))
        return false;
    }
    if (x.dtype() != TF_FLOAT || rank < 1 || x.numElements() == 0 || !meansLastAxis(mean_, ctx.input(at + 1), rank) ||
        !meansLastAxis(variance_, ctx.input(at + 2), rank))
      return false;
    const Tensor& eps = ctx.input(at + 3);
    if (eps.dtype() != TF_FLOAT || eps.numElements() != 1 || eps.rank() > rank) return false;
    for (int i : {at + 4, at + 5}) {
      const Tensor& v = ctx.input(i);
      if (v.dtype() != TF_FLOAT || v.rank() < 1 || v.rank() > rank || v.numElements() != x.dim(rank - 1) ||
          v.dim(v.rank() - 1) != x.dim(rank - 1))
        return false;
    }
    return true;
  }

  const Kernel* mean_;
  const Kernel* variance_;
  const Kernel* biasAdd_;
  LayerNormInput input_;
};

}  // namespace

std::unique_ptr<Kernel> makeTurnedRightProduct(const Kernel* product, PlainNodes plain) {
  return std::make_unique<TurnedRightProductKernel>(product, std::move(plain));
}

std::unique_ptr<Kernel> makeBiasRelu(const Kernel* biasAdd, PlainNodes plain) {
  return std::make_unique<BiasReluKernel>(biasAdd, std::move(plain));
}

std::unique_ptr<Kernel> makeLayerNorm(const Kernel* mean, const Kernel* variance, const Kernel* biasAdd,
                                      LayerNormInput input, PlainNodes plain) {
  return std::make_unique<LayerNormKernel>(mean, variance, biasAdd, input, std::move(plain));
}

bool fusableArithmetic(const std::string& op) {
  BinOp unused;
  return chainOp(op, &unused);
}

std::unique_ptr<Kernel> makeFusedArithmetic(const std::vector<std::string>& ops, std::vector<bool> valueLeft,
                                            bool softmax, PlainNodes plain) {
  return std::make_unique<FusedArithmeticKernel>(chainOps(ops), std::move(valueLeft), softmax, std::move(plain));
}

std::unique_ptr<Kernel> makeProductSoftmax(const Kernel* product, const std::vector<std::string>& ops,
                                           std::vector<bool> valueLeft, bool turnedRight, const Kernel* shifted,
                                           bool transposed, PlainNodes plain) {
  return std::make_unique<ProductSoftmaxKernel>(product, chainOps(ops), std::move(valueLeft), turnedRight, shifted,
                                                transposed, std::move(plain));
}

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
