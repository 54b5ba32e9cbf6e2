#pragma once
// Helpers shared by the kernels: reading shape-like input tensors, axes,
// strides, element copies over strided layouts, broadcasting, and dtype
// dispatch (a switch over the dtype calling a template).
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tf_runtime/Checked.h"
#include "tf_runtime/Kernel.h"

namespace tfrt {

// Integer arithmetic of the kernels wraps around (two's complement) where
// the exact result does not fit, as the hardware does; it never overflows.
// Floats are computed as they are.
template <class T>
constexpr bool kWrapsAround = std::is_integral<T>::value && !std::is_same<T, bool>::value;

template <class T>
T wrapAdd(T a, T b) {
  using U = std::make_unsigned_t<std::conditional_t<kWrapsAround<T>, T, int>>;
  if constexpr (kWrapsAround<T>) return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  else return a + b;
}
template <class T>
T wrapSub(T a, T b) {
  using U = std::make_unsigned_t<std::conditional_t<kWrapsAround<T>, T, int>>;
  if constexpr (kWrapsAround<T>) return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  else return a - b;
}
template <class T>
T wrapMul(T a, T b) {
  using U = std::make_unsigned_t<std::conditional_t<kWrapsAround<T>, T, int>>;
  if constexpr (kWrapsAround<T>) return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
  else return a * b;
}
template <class T>
T wrapNeg(T a) {
  return wrapSub(T(0), a);
}

// Converts between element types without undefined behaviour: a float that
// is NaN becomes 0, one outside an integer type's range becomes its nearest
// end; everything else is static_cast.
template <class D, class S>
D convertElement(S v) {
  if constexpr (std::is_floating_point<S>::value && kWrapsAround<D>) {
    if (v != v) return D(0);
    // The limits as floats: the lower one is exact (a power of two); the
    // upper one rounds up to the next power of two, so compare with >=.
    if (v <= static_cast<S>(std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
    if (v >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
    return static_cast<D>(v);
  } else {
    return static_cast<D>(v);
  }
}

using Strides = Dims;

// Row-major element strides of `shape`.
Strides stridesOf(const Shape& shape);

// Calls fn(offsets) for every index of `shape` in row-major order, where
// offsets[j] is the index's offset under *strides[j] (in elements); once
// for a shape of rank 0, never for one with a dimension of 0.
template <size_t N, class Fn>
void forEachOffset(const Shape& shape, const std::array<const Strides*, N>& strides, Fn fn) {
  for (int64_t d : shape)
    if (d == 0) return;
  const int r = static_cast<int>(shape.size());
  Dims idx(r, 0);
  std::array<int64_t, N> off{};
  while (true) {
    fn(off);
    int k = r - 1;
    for (; k >= 0; --k) {
      for (size_t j = 0; j < N; ++j) off[j] += (*strides[j])[k];
      if (++idx[k] < shape[k]) break;
      for (size_t j = 0; j < N; ++j) off[j] -= (*strides[j])[k] * shape[k];
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

// The offset of element `index` (row major) of a batch of this shape, per
// dimension `strides` apart.
inline int64_t batchOffset(int64_t index, const Shape& batch, const Strides& strides) {
  int64_t off = 0;
  for (size_t d = batch.size(); d-- > 0;) {
    off += index % batch[d] * strides[d];
    index /= batch[d];
  }
  return off;
}

// Work over `count` independent items (the matrices of a batch) on the
// session's threads: the number of ranges it is split into, one per thread
// (one without a pool), and a call of fn(part, from, to) for each range
// [from, to) of part < shareParts(pool, count); a single range runs
// directly on the calling thread. Every part runs on one thread, so
// per-part work space needs no lock.
int shareParts(const ThreadPool* pool, int64_t count);
template <class Fn>
void shareOut(ThreadPool* pool, int64_t count, const Fn& fn) {
  const int parts = shareParts(pool, count);
  if (parts == 1) {
    fn(0, int64_t(0), count);
    return;
  }
  pool->run(parts, [&](int p) { fn(p, count * p / parts, count * (p + 1) / parts); });
}

// Reads an int32 or int64 tensor of rank 0 or 1 into `out`; `what` names the
// input in the failure message.
Status readIntVector(const Tensor& t, const char* what, Dims* out);
// Reads an int32 or int64 tensor holding exactly one element.
Status readIntScalar(const Tensor& t, const char* what, int64_t* out);
// Maps axis in [-rank, rank) to [0, rank).
Status normalizeAxis(int64_t axis, int rank, int* out);

// Copies the elements of a strided layout: for every index i of `shape`,
// dst[sum i_d * dstStrides_d] = src[sum i_d * srcStrides_d] (strides in
// elements, srcStrides may be negative or zero).
void copyStrided(void* dst, const Strides& dstStrides, const void* src, const Strides& srcStrides, const Shape& shape,
                 size_t elemSize);
// Same, with a dense row-major destination.
void copyStridedDense(void* dst, const void* src, const Strides& srcStrides, const Shape& shape, size_t elemSize);

// Whether the elements of `shape` laid out with `strides` (in elements) are
// one dense row-major run, so that the region can be viewed in place.
bool isDenseRun(const Shape& shape, const Strides& strides);
// A view of the region of `in` starting `offset` elements in, of `shape`;
// REQUIRES: isDenseRun for the region and in.holder() set.
Tensor viewOf(const Tensor& in, int64_t offset, const Shape& shape);

#if defined(__AVX2__)
// dst row j = column j of the 8 x 8 block of four-byte elements whose row i
// is src + i * srcStride (rows of 8 adjacent elements each way; strides in
// elements).
void transpose8x8(const void* src, int64_t srcStride, void* dst, int64_t dstStride);
#endif

// Permutes the axes of `in` into `out` (out dim d = in dim perm[d]).
// REQUIRES: perm is a permutation of the axes; out sized accordingly.
void transposeInto(const Tensor& in, const std::vector<int>& perm, void* out);

// NumPy broadcast of two shapes; fails naming both when incompatible.
Status broadcastShapes(const Shape& a, const Shape& b, Shape* out);
// Element strides of `in` seen through the broadcast to `out` (0 along
// broadcast axes). REQUIRES: in broadcasts to out.
Strides broadcastStrides(const Shape& in, const Shape& out);
// The same for `in` laid out with strides `own` (a view) instead of densely.
Strides broadcastStrides(const Shape& in, const Strides& own, const Shape& out);

// Dispatch over the element types the kernels support. `fn` is a generic
// lambda taking a value of the element type as a tag.
template <class Fn>
Status dispatchAll(TF_DataType dt, Fn&& fn) {
  switch (dt) {
    case TF_FLOAT: return fn(float());
    case TF_INT32: return fn(int32_t());
    case TF_INT64: return fn(int64_t());
    case TF_BOOL: return fn(bool());
    default: return unimplemented("unsupported type " + dtypeName(dt));
  }
}

template <class Fn>
Status dispatchNumeric(TF_DataType dt, Fn&& fn) {
  switch (dt) {
    case TF_FLOAT: return fn(float());
    case TF_INT32: return fn(int32_t());
    case TF_INT64: return fn(int64_t());
    default: return unimplemented("unsupported type " + dtypeName(dt));
  }
}

template <class Fn>
Status dispatchFloat(TF_DataType dt, Fn&& fn) {
  if (dt == TF_FLOAT) return fn(float());
  return unimplemented("unsupported type " + dtypeName(dt));
}

// Fails unless `t` has type `want`.
Status expectType(const Tensor& t, TF_DataType want, const char* what);
// Fails unless all inputs from `first` on share one type; stores it.
Status commonType(const OpContext& ctx, int first, int last, TF_DataType* out);

// Makes a kernel of class K from `args`; for factories without checks.
template <class K, class... Args>
Status makeKernel(std::unique_ptr<Kernel>* out, Args&&... args) {
  *out = std::make_unique<K>(std::forward<Args>(args)...);
  return Status();
}

// Reads an optional type attribute and checks it is one we support.
Status readTypeAttr(const NodeAttrs& attrs, const char* key, TF_DataType dflt, TF_DataType* out);

}  // namespace tfrt
