#pragma once
// Element-wise loops over NumPy-broadcast operands, shared by the binary
// arithmetic, comparison and selection kernels.
#include <type_traits>
#include <vector>

#include "tf_runtime/kernels/Common.h"

namespace tfrt {

// The iteration space of a broadcast: the output shape with adjacent
// dimensions merged where every operand is laid out contiguously (or is
// broadcast) across them, and each operand's element strides.
struct BroadcastSpace {
  Shape dims;
  std::vector<Strides> strides;  // one per operand
};

BroadcastSpace broadcastSpace(const std::vector<const Shape*>& operands, const Shape& out);

// out[i] = f(a[.], b[.]) over the broadcast; `out` is dense over outShape.
template <class A, class B, class R, class F>
void broadcastBinary(const A* a, const Shape& as, const B* b, const Shape& bs, R* out, const Shape& outShape, F f) {
  const int64_t total = numElements(outShape);
  if (total == 0) return;
  if (numElements(as) == total && numElements(bs) == total) {
    for (int64_t i = 0; i < total; ++i) out[i] = f(a[i], b[i]);
    return;
  }
  BroadcastSpace sp = broadcastSpace({&as, &bs}, outShape);
  const int r = static_cast<int>(sp.dims.size());
  const int64_t inner = sp.dims[r - 1], ia = sp.strides[0][r - 1], ib = sp.strides[1][r - 1];
  // One run of the innermost dimension, from offsets into a and b.
  auto run = [&](R* o, int64_t offA, int64_t offB) {
    const A* pa = a + offA;
    const B* pb = b + offB;
    if (ia && ib) {
      for (int64_t i = 0; i < inner; ++i) o[i] = f(pa[i], pb[i]);
    } else if (ia) {
      const B vb = *pb;
      for (int64_t i = 0; i < inner; ++i) o[i] = f(pa[i], vb);
    } else if (ib) {
      const A va = *pa;
      for (int64_t i = 0; i < inner; ++i) o[i] = f(va, pb[i]);
    } else {
      const R v = f(*pa, *pb);
      for (int64_t i = 0; i < inner; ++i) o[i] = v;
    }
  };
  if (r == 1) {
    run(out, 0, 0);
    return;
  }
  // Two dimensions (the common case once merged, such as attention scores
  // [positions, heads] times a mask per position) go without the general
  // index carry, which costs more than a short inner run itself.
  if (r == 2) {
    const int64_t rows = sp.dims[0], sa = sp.strides[0][0], sb = sp.strides[1][0];
    // A short run of one operand against one value of the other per row
    // (scores of a few heads times a mask per position): with the run's
    // length known to the compiler, each row is a single vector operation.
    auto fixed = [&](auto width) {
      constexpr int64_t w = decltype(width)::value;
      if (ia == 1 && ib == 0 && sa == w) {
        for (int64_t row = 0; row < rows; ++row) {
          const B vb = b[row * sb];
          for (int64_t i = 0; i < w; ++i) out[row * w + i] = f(a[row * w + i], vb);
        }
        return true;
      }
      if (ia == 0 && ib == 1 && sb == w) {
        for (int64_t row = 0; row < rows; ++row) {
          const A va = a[row * sa];
          for (int64_t i = 0; i < w; ++i) out[row * w + i] = f(va, b[row * w + i]);
        }
        return true;
      }
      return false;
    };
    if (inner == 4 && fixed(std::integral_constant<int64_t, 4>())) return;
    if (inner == 8 && fixed(std::integral_constant<int64_t, 8>())) return;
    if (inner == 16 && fixed(std::integral_constant<int64_t, 16>())) return;
    for (int64_t row = 0; row < rows; ++row) run(out + row * inner, row * sa, row * sb);
    return;
  }
  std::vector<int64_t> idx(r, 0);
  int64_t offA = 0, offB = 0;
  R* o = out;
  while (true) {
    run(o, offA, offB);
    o += inner;
    int k = r - 2;
    for (; k >= 0; --k) {
      offA += sp.strides[0][k];
      offB += sp.strides[1][k];
      if (++idx[k] < sp.dims[k]) break;
      offA -= sp.strides[0][k] * sp.dims[k];
      offB -= sp.strides[1][k] * sp.dims[k];
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

// out[i] = f(a[.], b[.], c[.]) over the broadcast of three operands.
template <class A, class B, class C, class R, class F>
void broadcastTernary(const A* a, const Shape& as, const B* b, const Shape& bs, const C* c, const Shape& cs, R* out,
                      const Shape& outShape, F f) {
  const int64_t total = numElements(outShape);
  if (total == 0) return;
  BroadcastSpace sp = broadcastSpace({&as, &bs, &cs}, outShape);
  const int r = static_cast<int>(sp.dims.size());
  std::vector<int64_t> idx(r, 0);
  int64_t off[3] = {0, 0, 0};
  for (int64_t i = 0; i < total; ++i) {
    out[i] = f(a[off[0]], b[off[1]], c[off[2]]);
    for (int k = r - 1; k >= 0; --k) {
      for (int j = 0; j < 3; ++j) off[j] += sp.strides[j][k];
      if (++idx[k] < sp.dims[k]) break;
      for (int j = 0; j < 3; ++j) off[j] -= sp.strides[j][k] * sp.dims[k];
      idx[k] = 0;
    }
  }
}

}  // namespace tfrt
