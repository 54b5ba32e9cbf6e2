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
  const Shape outer(sp.dims.begin(), sp.dims.end() - 1);
  const Strides oa(sp.strides[0].begin(), sp.strides[0].end() - 1), ob(sp.strides[1].begin(), sp.strides[1].end() - 1);
  R* o = out;
  forEachOffset<2>(outer, {&oa, &ob}, [&](const std::array<int64_t, 2>& off) {
    run(o, off[0], off[1]);
    o += inner;
  });
}

// out[i] = f(a[.], b[.], c[.]) over the broadcast of three operands.
template <class A, class B, class C, class R, class F>
void broadcastTernary(const A* a, const Shape& as, const B* b, const Shape& bs, const C* c, const Shape& cs, R* out,
                      const Shape& outShape, F f) {
  const int64_t total = numElements(outShape);
  if (total == 0) return;
  BroadcastSpace sp = broadcastSpace({&as, &bs, &cs}, outShape);
  R* o = out;
  forEachOffset<3>(sp.dims, {&sp.strides[0], &sp.strides[1], &sp.strides[2]},
                   [&](const std::array<int64_t, 3>& off) { *o++ = f(a[off[0]], b[off[1]], c[off[2]]); });
}

}  // namespace tfrt
