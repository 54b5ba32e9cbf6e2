// MatMul (with transpose_a / transpose_b) and BatchMatMul / BatchMatMulV2
// (with adj_x / adj_y; V2 broadcasts the batch dimensions, V1 needs them
// equal). All run on Eigen over the input buffers in place.
#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Gemm.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

class MatMulKernel : public Kernel {
 public:
  MatMulKernel(bool ta, bool tb) : ta_(ta), tb_(tb) {}
  Status prepare(OpContext& ctx) const override {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 1, &dt));
    if (dt == TF_BOOL) return unimplemented("unsupported type bool");
    if (a.rank() != 2 || b.rank() != 2)
      return invalidArgument("inputs must be matrices, are " + shapeText(a.shape()) + " and " + shapeText(b.shape()));
    int64_t k = ta_ ? a.dim(0) : a.dim(1), k2 = tb_ ? b.dim(1) : b.dim(0);
    if (k != k2)
      return invalidArgument("inner sizes differ: " + shapeText(a.shape()) + (ta_ ? "^T" : "") + " x " +
                             shapeText(b.shape()) + (tb_ ? "^T" : ""));
    const int64_t m = ta_ ? a.dim(1) : a.dim(0), n = tb_ ? b.dim(0) : b.dim(1);
    TFRT_RETURN_IF_ERROR(allocateProductOutput(ctx, dt, {m, n}, m, n, k, ta_, tb_));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    Tensor& c = ctx.output(0);
    int64_t k = ta_ ? a.dim(0) : a.dim(1);
    return dispatchNumeric(a.dtype(), [&](auto tag) {
      using T = decltype(tag);
      product(ctx, a.data<T>(), b.data<T>(), c.data<T>(), c.dim(0), c.dim(1), k, ta_, tb_);
      return Status();
    });
  }

 private:
  bool ta_, tb_;
};

class BatchMatMulKernel : public Kernel {
 public:
  BatchMatMulKernel(bool adjX, bool adjY, bool broadcast) : adjX_(adjX), adjY_(adjY), broadcast_(broadcast) {}

  Status prepare(OpContext& ctx) const override {
    Layout l;
    TFRT_RETURN_IF_ERROR(layout(ctx, &l));
    Shape s = l.batch;
    s.push_back(l.m);
    s.push_back(l.n);
    const int64_t rows = oneRightMatrix(l) ? numElements(l.batch) * l.m : 0;
    TFRT_RETURN_IF_ERROR(allocateProductOutput(ctx, ctx.input(0).dtype(), s, rows, l.n, l.k, adjX_, adjY_));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    Layout l;
    TFRT_RETURN_IF_ERROR(layout(ctx, &l));
    return dispatchNumeric(ctx.input(0).dtype(), [&](auto tag) {
      using T = decltype(tag);
      const T* a = ctx.input(0).data<T>();
      const T* b = ctx.input(1).data<T>();
      T* c = ctx.output(0).data<T>();
      if (oneRightMatrix(l)) {
        // Every matrix of A meets the same B: one product of all their rows.
        product(ctx, a, b, c, numElements(l.batch) * l.m, l.n, l.k, adjX_, adjY_);
      } else {
        batchedGemm(a, b, c, l.batch, l.aStrides, l.bStrides, l.m, l.n, l.k, adjX_, adjY_, ctx.pool());
      }
      return Status();
    });
  }
  bool productParts(const OpContext& ctx, ProductParts* p, const Strides* rightStrides) const override {
    Layout l;
    if (ctx.input(0).dtype() != TF_FLOAT || adjX_ || !layout(ctx, &l).ok() || oneRightMatrix(l)) return false;
    p->batch = p->shape = l.batch;
    p->shape.push_back(l.m);
    p->shape.push_back(l.n);
    p->role.clear();
    for (size_t d = 0; d < l.batch.size(); ++d) p->role.push_back(static_cast<int>(d));
    p->role.push_back(ProductParts::kRows);
    p->role.push_back(ProductParts::kCols);
    p->m = l.m;
    p->n = l.n;
    p->k = l.k;
    // B's element strides: per batch dimension (0 where it broadcasts), per
    // row and per column of its matrices.
    const Tensor& right = ctx.input(1);
    const int rb = right.rank();
    const Strides st = rightStrides ? *rightStrides : stridesOf(right.shape());
    const Strides bBatch = broadcastStrides(Shape(right.shape().begin(), right.shape().end() - 2),
                                            Strides(st.begin(), st.end() - 2), l.batch);
    const int64_t bRow = adjY_ ? st[rb - 1] : st[rb - 2], bCol = adjY_ ? st[rb - 2] : st[rb - 1];
    // Each matrix as one thread computes it, as eval does with any number
    // of threads (a batch of matrices shares out whole matrices).
    const bool separable = stridedRowsSeparable(l.m, l.n, l.k, 1, bCol);
    // Over a view, where eval's own call would run on a dense B, only the
    // cases whose sums do not depend on B's layout: the packed kernel; one
    // row against B read across its rows (one dot product per column); and
    // one row against B's rows of adjacent elements, which Eigen's
    // matrix-vector product sums in the same order at any row stride below
    // 8000 floats (the probabilities against the values of one step).
    const bool oneRow = l.m == 1 && (adjY_ || (bCol == 1 && bRow < 8000));
    if (rightStrides && !separable && !oneRow) return false;
    p->separable = separable;
    auto data = std::make_shared<ProductParts::Operands>();
    data->a = ctx.input(0).data<float>();
    data->b = right.data<float>();
    p->operands = data;
    const bool adjY = adjY_, strided = rightStrides != nullptr;
    p->panelFloats = stridedPanelFloats(l.n, l.k);
    p->pack = [=](int64_t h, float* panels) {
      stridedPanels(data->b + batchOffset(h, l.batch, bBatch), bRow, bCol, l.n, l.k, panels);
    };
    p->rows = [=](int64_t h, const float* panels, int64_t r0, int64_t r1, float* c, int64_t ldc) {
      const float* ah = data->a + batchOffset(h, l.batch, l.aStrides) * l.m * l.k;
      const float* bh = data->b + batchOffset(h, l.batch, bBatch);
      if (separable) stridedPanelRows(ah + r0 * l.k, l.k, panels, c, ldc, r1 - r0, l.n, l.k);
      else if (strided) stridedProduct(ah, l.k, 1, bh, bRow, bCol, c, ldc, l.m, l.n, l.k);
      else gemm(ah, bh, c, l.m, l.n, l.k, false, adjY, nullptr);
    };
    return true;
  }

 private:
  struct Layout {
    Shape batch;
    Strides aStrides, bStrides;
    int64_t m, n, k;
  };

  // Whether B is a single matrix broadcast over a batch of A matrices that
  // lie one after the other.
  bool oneRightMatrix(const Layout& l) const {
    for (size_t d = 0; d < l.batch.size(); ++d)
      if (l.batch[d] > 1 && (l.bStrides[d] != 0 || l.aStrides[d] == 0)) return false;
    return !adjX_;
  }

  Status layout(const OpContext& ctx, Layout* l) const {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 1, &dt));
    if (dt == TF_BOOL) return unimplemented("unsupported type bool");
    if (a.rank() < 2 || b.rank() < 2)
      return invalidArgument("inputs must have rank 2 or more, are " + shapeText(a.shape()) + " and " +
                             shapeText(b.shape()));
    const int ra = a.rank(), rb = b.rank();
    l->m = adjX_ ? a.dim(ra - 1) : a.dim(ra - 2);
    l->k = adjX_ ? a.dim(ra - 2) : a.dim(ra - 1);
    l->n = adjY_ ? b.dim(rb - 2) : b.dim(rb - 1);
    int64_t k2 = adjY_ ? b.dim(rb - 1) : b.dim(rb - 2);
    if (l->k != k2)
      return invalidArgument("inner sizes differ: " + shapeText(a.shape()) + " and " + shapeText(b.shape()));
    Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
    if (!broadcast_ && ba != bb)
      return invalidArgument("batch dimensions differ: " + shapeText(a.shape()) + " and " + shapeText(b.shape()));
    return broadcastBatch(ba, bb, &l->batch, &l->aStrides, &l->bStrides);
  }

  bool adjX_, adjY_, broadcast_;
};

Status makeBatch(const NodeAttrs& attrs, bool broadcast, std::unique_ptr<Kernel>* out) {
  bool x, y;
  TFRT_RETURN_IF_ERROR(attrs.getBool("adj_x", false, &x));
  TFRT_RETURN_IF_ERROR(attrs.getBool("adj_y", false, &y));
  return makeKernel<BatchMatMulKernel>(out, x, y, broadcast);
}

}  // namespace

Status makeMatMul(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  bool a, b;
  TFRT_RETURN_IF_ERROR(attrs.getBool("transpose_a", false, &a));
  TFRT_RETURN_IF_ERROR(attrs.getBool("transpose_b", false, &b));
  return makeKernel<MatMulKernel>(out, a, b);
}

Status makeBatchMatMul(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeBatch(attrs, false, out); }
Status makeBatchMatMulV2(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) { return makeBatch(attrs, true, out); }

}  // namespace tfrt
