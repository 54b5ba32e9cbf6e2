// Einsum over two operands, e.g. "ibnd,jbnd->ijbn". Equation text: two
// operand subscripts separated by ',', then "->" and the output subscripts
// (without "->" the output is the ellipsis followed by the letters used
// once, in alphabetical order). Subscripts are letters a-z, A-Z; "..."
// stands for the leading dimensions not named, aligned from the right and
// broadcast like NumPy.
//
// Letters fall into four kinds: batch (both operands and the output; a size
// of 1 broadcasts), contracted (both operands, not the output), and free
// letters of either operand (one operand and the output). The product runs
// as batched matrix products on Eigen. Where each operand's free letters and
// its contracted letters each read as one strided index, one of them with
// adjacent elements (as the heads of "ibnd,jbnd->ijbn" do), the operands are
// read in place and the product goes straight into the output when the
// output's layout allows it; otherwise an operand is copied as [batch, rows,
// contracted] and the result is permuted into the output's order.
#include <algorithm>
#include <map>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Gemm.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

constexpr int kEllipsis = -1;
constexpr int kEllipsisBase = 1000;  // labels of ellipsis dimensions: kEllipsisBase + j

using Subscripts = std::vector<int>;  // letters as chars, kEllipsis for "..."

Status parseSubscripts(const std::string& text, Subscripts* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (text.compare(i, 3, "...") != 0) return invalidArgument("'.' outside an ellipsis");
      if (std::count(out->begin(), out->end(), kEllipsis)) return invalidArgument("more than one ellipsis");
      out->push_back(kEllipsis);
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      if (std::count(out->begin(), out->end(), c))
        return unimplemented(std::string("repeated subscript '") + c + "' within one operand");
      out->push_back(c);
    } else if (c != ' ') {
      return invalidArgument(std::string("bad character '") + c + "'");
    }
  }
  return Status();
}

struct Equation {
  Subscripts in[2];
  Subscripts out;
  bool explicitOut = false;
};

Status parseEquation(const std::string& eq, Equation* e) {
  size_t arrow = eq.find("->");
  std::string lhs = arrow == std::string::npos ? eq : eq.substr(0, arrow);
  size_t comma = lhs.find(',');
  if (comma == std::string::npos || lhs.find(',', comma + 1) != std::string::npos)
    return unimplemented("only equations of two operands are supported");
  TFRT_RETURN_IF_ERROR(parseSubscripts(lhs.substr(0, comma), &e->in[0]));
  TFRT_RETURN_IF_ERROR(parseSubscripts(lhs.substr(comma + 1), &e->in[1]));
  if (arrow != std::string::npos) {
    e->explicitOut = true;
    TFRT_RETURN_IF_ERROR(parseSubscripts(eq.substr(arrow + 2), &e->out));
    for (int c : e->out)
      if (c != kEllipsis && !std::count(e->in[0].begin(), e->in[0].end(), c) &&
          !std::count(e->in[1].begin(), e->in[1].end(), c))
        return invalidArgument(std::string("output subscript '") + static_cast<char>(c) + "' names no input");
  }
  return Status();
}

// The product layout for one pair of input shapes.
struct Spec {
  std::vector<int> perm[2];  // operand -> canonical layout
  bool copy[2] = {false, false};
  bool trans[2] = {false, false};
  Shape canon[2];            // canonical shapes after perm
  Shape batchA, batchB, batch;
  Strides aStrides, bStrides;
  int64_t m = 1, n = 1, k = 1;
  Shape resultShape;         // [batch..., M..., N...]
  std::vector<int> outPerm;  // result -> output
  bool outCopy = false;
  Shape outShape;
  // Operands read in place as strided matrices; the result goes to the
  // output in place when outStrided, else to [batch, M, N] and is permuted.
  bool strided = false, outStrided = false;
  StridedMatrices view[2], outView;
  // Per output dimension: its index among the batch letters, or
  // ProductParts::kRows / kCols for the free letter of operand 0 / 1, or
  // kOne for another free letter of size 1; empty when an operand has two
  // free letters of other sizes.
  std::vector<int> outRole;
  // The operands it was worked out for (kept by prepare): it depends on
  // their types and shapes alone.
  InputsKey key;
};

// Reads the dimensions at `dims` of a layout (outermost first) as one index:
// false when their strides do not allow it. Dimensions of size 1 do not
// count.
bool mergedStride(const Shape& shape, const Strides& strides, const std::vector<int>& dims, int64_t* size,
                  int64_t* stride) {
  *size = 1;
  *stride = 0;
  for (auto d = dims.rbegin(); d != dims.rend(); ++d) {
    if (shape[*d] == 1) continue;
    if (*size > 1 && strides[*d] != *stride * *size) return false;
    if (*size == 1) *stride = strides[*d];
    *size *= shape[*d];
  }
  return true;
}

// The strides of a matrix whose rows are the merged dimensions `rows` and
// whose columns are `cols`; false unless both merge and one of them has
// adjacent elements. A side of size 1 takes a stride that keeps the other
// one usable.
bool matrixView(const Shape& shape, const Strides& strides, const std::vector<int>& rows,
                const std::vector<int>& cols, StridedMatrices* view) {
  int64_t rowSize, colSize;
  if (!mergedStride(shape, strides, rows, &rowSize, &view->rowStride) ||
      !mergedStride(shape, strides, cols, &colSize, &view->colStride))
    return false;
  if (rowSize == 1) view->rowStride = view->colStride == 1 ? std::max<int64_t>(colSize, 1) : 1;
  if (colSize == 1) view->colStride = view->rowStride == 1 ? std::max<int64_t>(rowSize, 1) : 1;
  return view->rowStride == 1 || view->colStride == 1;
}

bool isIdentity(const std::vector<int>& p) {
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != static_cast<int>(i)) return false;
  return true;
}

class EinsumKernel : public Kernel {
 public:
  explicit EinsumKernel(Equation eq) : eq_(std::move(eq)) {}

  Status prepare(OpContext& ctx) const override {
    // The layout of the node's last run serves again for operands of the
    // same types and shapes (a model's steps).
    const Spec* last = ctx.lastPrepared<Spec>(this);
    Spec planned;
    const bool again = last && last->key.matches(ctx);
    if (!again) {
      TFRT_RETURN_IF_ERROR(plan(ctx, &planned));
      planned.key.take(ctx);
    }
    const Spec& s = again ? *last : planned;
    TFRT_RETURN_IF_ERROR(
        allocateProductOutput(ctx, ctx.input(0).dtype(), s.outShape, plainProduct(s) && !s.copy[1] ? s.m : 0, s.n,
                              s.k, s.trans[0], s.trans[1]));
    if (again) ctx.keepPreparedAgain(this);
    else ctx.keepPrepared(this, std::move(planned));
    return Status();
  }

  Status eval(OpContext& ctx) const override {
    Spec planned;
    const Spec* kept = ctx.prepared<Spec>(this);
    if (!kept) TFRT_RETURN_IF_ERROR(plan(ctx, &planned));
    const Spec& s = kept ? *kept : planned;
    return dispatchNumeric(ctx.input(0).dtype(), [&](auto tag) {
      using T = decltype(tag);
      if (s.strided) {
        Tensor& out = ctx.output(0);
        T* result = out.data<T>();
        if (!s.outStrided) {
          TFRT_RETURN_IF_ERROR(ctx.allocateScratch(2, out.dtype(), s.resultShape));
          result = ctx.scratch(2).data<T>();
        }
        stridedBatchedGemm(ctx.input(0).data<T>(), s.view[0], ctx.input(1).data<T>(), s.view[1], result, s.outView,
                           s.batch, s.m, s.n, s.k);
        if (!s.outStrided) transposeInto(ctx.scratch(2), s.outPerm, out.raw());
        return Status();
      }
      const T* ops[2];
      for (int i = 0; i < 2; ++i) {
        const Tensor& in = ctx.input(i);
        if (s.copy[i]) {
          TFRT_RETURN_IF_ERROR(ctx.allocateScratch(i, in.dtype(), s.canon[i]));
          transposeInto(in, s.perm[i], ctx.scratch(i).raw());
          ops[i] = ctx.scratch(i).data<T>();
        } else {
          ops[i] = in.data<T>();
        }
      }
      Tensor& out = ctx.output(0);
      T* result = out.data<T>();
      if (s.outCopy) {
        TFRT_RETURN_IF_ERROR(ctx.allocateScratch(2, out.dtype(), s.resultShape));
        result = ctx.scratch(2).data<T>();
      }
      if (plainProduct(s)) {
        product(ctx, ops[0], ops[1], result, s.m, s.n, s.k, s.trans[0], s.trans[1]);
      } else {
        batchedGemm(ops[0], ops[1], result, s.batch, s.aStrides, s.bStrides, s.m, s.n, s.k, s.trans[0], s.trans[1],
                    ctx.pool());
      }
      if (s.outCopy) transposeInto(ctx.scratch(2), s.outPerm, out.raw());
      return Status();
    });
  }
  bool productParts(const OpContext& ctx, ProductParts* p, const Strides* rightStrides) const override {
    Spec s;
    if (rightStrides || ctx.input(0).dtype() != TF_FLOAT || !plan(ctx, &s).ok() || !s.strided ||
        s.outRole.size() != s.outShape.size())
      return false;
    p->batch = s.batch;
    p->shape = s.outShape;
    p->role = s.outRole;
    p->m = s.m;
    p->n = s.n;
    p->k = s.k;
    const StridedMatrices va = s.view[0], vb = s.view[1];
    const bool separable = stridedRowsSeparable(s.m, s.n, s.k, va.colStride, vb.colStride);
    p->separable = separable;
    auto data = std::make_shared<ProductParts::Operands>();
    data->a = ctx.input(0).data<float>();
    data->b = ctx.input(1).data<float>();
    p->operands = data;
    const Shape batch = s.batch;
    const int64_t m = s.m, n = s.n, k = s.k;
    p->panelFloats = stridedPanelFloats(n, k);
    p->pack = [=](int64_t h, float* panels) {
      stridedPanels(data->b + batchOffset(h, batch, vb.batchStrides), vb.rowStride, vb.colStride, n, k, panels);
    };
    p->rows = [=](int64_t h, const float* panels, int64_t r0, int64_t r1, float* c, int64_t ldc) {
      const float* ah = data->a + batchOffset(h, batch, va.batchStrides);
      if (separable) stridedPanelRows(ah + r0 * va.rowStride, va.rowStride, panels, c, ldc, r1 - r0, n, k);
      else stridedProduct(ah, va.rowStride, va.colStride, data->b + batchOffset(h, batch, vb.batchStrides),
                          vb.rowStride, vb.colStride, c, ldc, m, n, k);
    };
    return true;
  }

 private:
  Status plan(const OpContext& ctx, Spec* s) const {
    TF_DataType dt;
    TFRT_RETURN_IF_ERROR(commonType(ctx, 0, 1, &dt));
    if (dt == TF_BOOL) return unimplemented("unsupported type bool");

    // Expand the ellipses into labels and record each label's size.
    std::vector<int> labels[2];
    int ellipsisDims[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const Subscripts& sub = eq_.in[i];
      int named = static_cast<int>(std::count_if(sub.begin(), sub.end(), [](int c) { return c != kEllipsis; }));
      bool hasEllipsis = named != static_cast<int>(sub.size());
      int rank = ctx.input(i).rank();
      ellipsisDims[i] = rank - named;
      if (ellipsisDims[i] < 0 || (!hasEllipsis && ellipsisDims[i] != 0))
        return invalidArgument("operand " + std::to_string(i) + " of shape " + shapeText(ctx.input(i).shape()) +
                               " does not match its " + std::to_string(named) + " subscripts");
    }
    const int E = std::max(ellipsisDims[0], ellipsisDims[1]);
    std::map<int, int64_t> size[2];
    for (int i = 0; i < 2; ++i) {
      int d = 0;
      for (int c : eq_.in[i]) {
        if (c == kEllipsis) {
          for (int j = 0; j < ellipsisDims[i]; ++j) {
            int label = kEllipsisBase + (E - ellipsisDims[i]) + j;
            labels[i].push_back(label);
            size[i][label] = ctx.input(i).dim(d++);
          }
        } else {
          labels[i].push_back(c);
          size[i][c] = ctx.input(i).dim(d++);
        }
      }
    }
    std::vector<int> outLabels;
    if (eq_.explicitOut) {
      for (int c : eq_.out) {
        if (c == kEllipsis)
          for (int j = 0; j < E; ++j) outLabels.push_back(kEllipsisBase + j);
        else
          outLabels.push_back(c);
      }
    } else {
      for (int j = 0; j < E; ++j) outLabels.push_back(kEllipsisBase + j);
      std::vector<int> once;
      for (int i = 0; i < 2; ++i)
        for (int c : eq_.in[i])
          if (c != kEllipsis && !size[1 - i].count(c)) once.push_back(c);
      std::sort(once.begin(), once.end());
      outLabels.insert(outLabels.end(), once.begin(), once.end());
    }
    auto inOut = [&](int c) { return std::count(outLabels.begin(), outLabels.end(), c) > 0; };
    for (int i = 0; i < 2; ++i)
      for (int c : labels[i])
        if (!inOut(c) && !size[1 - i].count(c)) {
          if (c >= kEllipsisBase) return invalidArgument("the output drops the ellipsis dimensions");
          return unimplemented(std::string("subscript '") + static_cast<char>(c) + "' is summed within one operand");
        }

    std::vector<int> batch, freeA, freeB, contract;
    for (int c : outLabels) {
      bool a = size[0].count(c), b = size[1].count(c);
      if (a && b) batch.push_back(c);
      else if (a) freeA.push_back(c);
      else freeB.push_back(c);
    }
    for (int c : labels[0])
      if (!inOut(c)) contract.push_back(c);
    for (int c : batch) {
      int64_t x = size[0][c], y = size[1][c];
      if (x != y && x != 1 && y != 1) return invalidArgument(sizeMismatch(c, x, y));
    }
    for (int c : contract)
      if (size[0][c] != size[1][c]) return invalidArgument(sizeMismatch(c, size[0][c], size[1][c]));

    // Canonical operand layouts: [batch, rows, contracted] or, as a view of
    // the transposed matrix, [batch, contracted, rows].
    auto position = [](const std::vector<int>& ls, int c) {
      return static_cast<int>(std::find(ls.begin(), ls.end(), c) - ls.begin());
    };
    const std::vector<int>* rows[2] = {&freeA, &freeB};
    for (int i = 0; i < 2; ++i) {
      std::vector<int> plain, transposed;
      for (int c : batch) plain.push_back(position(labels[i], c));
      transposed = plain;
      // Operand A is [rows, contracted]; operand B is [contracted, rows].
      const std::vector<int>& first = i == 0 ? *rows[i] : contract;
      const std::vector<int>& second = i == 0 ? contract : *rows[i];
      for (int c : first) plain.push_back(position(labels[i], c));
      for (int c : second) plain.push_back(position(labels[i], c));
      for (int c : second) transposed.push_back(position(labels[i], c));
      for (int c : first) transposed.push_back(position(labels[i], c));
      s->trans[i] = !isIdentity(plain) && isIdentity(transposed);
      s->perm[i] = s->trans[i] ? transposed : plain;
      s->copy[i] = !isIdentity(s->perm[i]);
      if (s->copy[i]) s->perm[i] = plain;
      for (int p : s->perm[i]) s->canon[i].push_back(ctx.input(i).dim(p));
    }
    for (int c : batch) {
      s->batchA.push_back(size[0][c]);
      s->batchB.push_back(size[1][c]);
    }
    TFRT_RETURN_IF_ERROR(broadcastBatch(s->batchA, s->batchB, &s->batch, &s->aStrides, &s->bStrides));
    for (int c : freeA) s->m *= size[0][c];
    for (int c : freeB) s->n *= size[1][c];
    for (int c : contract) s->k *= size[0][c];

    std::vector<int> resultLabels = batch;
    resultLabels.insert(resultLabels.end(), freeA.begin(), freeA.end());
    resultLabels.insert(resultLabels.end(), freeB.begin(), freeB.end());
    s->resultShape = s->batch;
    for (int c : freeA) s->resultShape.push_back(size[0][c]);
    for (int c : freeB) s->resultShape.push_back(size[1][c]);
    for (int c : outLabels) {
      int p = position(resultLabels, c);
      s->outPerm.push_back(p);
      s->outShape.push_back(s->resultShape[p]);
    }
    s->outCopy = !isIdentity(s->outPerm);
    // Each operand's free letters are its matrices' rows (columns) when at
    // most one of them has a size other than 1: that one, or else the
    // first, and the others are dimensions of size 1.
    auto freeLetter = [&](const std::vector<int>& letters, int i) {
      int chosen = -1, wide = 0;
      for (int c : letters) {
        if (size[i][c] == 1) continue;
        chosen = c;
        ++wide;
      }
      if (wide > 1) return -2;
      return chosen >= 0 ? chosen : letters.empty() ? -1 : letters[0];
    };
    const int rowLetter = freeLetter(freeA, 0), colLetter = freeLetter(freeB, 1);
    if (rowLetter != -2 && colLetter != -2)
      for (int c : outLabels)
        s->outRole.push_back(std::count(batch.begin(), batch.end(), c) ? position(batch, c)
                             : c == rowLetter                           ? ProductParts::kRows
                             : c == colLetter                           ? ProductParts::kCols
                                                                        : ProductParts::kOne);

    // In-place views of the operands and, if it allows, the output.
    if (!plainProduct(*s) && numElements(s->outShape) > 0) {
      auto positions = [&](const std::vector<int>& ls, const std::vector<int>& letters) {
        std::vector<int> p;
        for (int c : letters) p.push_back(position(ls, c));
        return p;
      };
      bool viewable = true;
      for (int i = 0; i < 2 && viewable; ++i) {
        const Shape& shape = ctx.input(i).shape();
        const Strides st = stridesOf(shape);
        const std::vector<int>& first = i == 0 ? freeA : contract;
        const std::vector<int>& second = i == 0 ? contract : freeB;
        viewable = matrixView(shape, st, positions(labels[i], first), positions(labels[i], second), &s->view[i]);
        for (int c : batch) s->view[i].batchStrides.push_back(size[i][c] == 1 ? 0 : st[position(labels[i], c)]);
      }
      s->strided = viewable;
      const Strides outSt = stridesOf(s->outShape);
      s->outStrided = matrixView(s->outShape, outSt, positions(outLabels, freeA), positions(outLabels, freeB),
                                 &s->outView) &&
                      s->outView.colStride == 1;
      if (s->outStrided) {
        for (int c : batch) s->outView.batchStrides.push_back(outSt[position(outLabels, c)]);
      } else {
        s->outView = StridedMatrices();
        s->outView.rowStride = s->n;
        for (int64_t st : stridesOf(s->batch)) s->outView.batchStrides.push_back(st * s->m * s->n);
      }
    }
    return Status();
  }

  // Whether the equation is one matrix product written straight into the
  // output, as "ibh,hk->ibk" is: no batch, operand 0 in place.
  static bool plainProduct(const Spec& s) { return numElements(s.batch) == 1 && !s.copy[0] && !s.outCopy; }

  static std::string sizeMismatch(int c, int64_t x, int64_t y) {
    std::string name = c >= kEllipsisBase ? std::string("...") : std::string(1, static_cast<char>(c));
    return "subscript '" + name + "' has size " + std::to_string(x) + " in operand 0 and " + std::to_string(y) +
           " in operand 1";
  }

  Equation eq_;
};

}  // namespace

Status makeEinsum(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  std::string text;
  TFRT_RETURN_IF_ERROR(attrs.requireString("equation", &text));
  Equation eq;
  Status s = parseEquation(text, &eq);
  if (!s.ok()) return Status(s.code, "attribute 'equation' \"" + text + "\": " + s.message);
  return makeKernel<EinsumKernel>(out, std::move(eq));
}

}  // namespace tfrt
