/*
 * Turns shapes into element strides and moves tensor elements between strided layouts, with small
 * helpers that validate inputs, axes, types and broadcast shapes for kernels. Strides here count
 * elements, not bytes; bytes appear only where raw pointers are formed. Transposes and dense
 * copies narrow down to copyStrided, which picks an element width and hands over to copyLoop,
 * where the loop is chosen from the merged layout. InputsKey keeps a snapshot of a call's inputs,
 * filled by take and compared by matches. Failures come back as a Status, and output arguments are
 * meaningful only when it is OK.
 */
#include "tf_runtime/kernels/Common.h"

#include <algorithm>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tfrt {

// A null pool, or a count of 0 or 1, gives one part. Otherwise the count caps the parts: 8 threads
// with 3 items give 3.
int shareParts(const ThreadPool* pool, int64_t count) {
  return pool && count > 1 ? static_cast<int>(std::min<int64_t>(pool->threads(), count)) : 1;
}

// Row-major strides, built from the last dimension outwards: [2, 3, 4] gives [12, 4, 1]. A scalar
// gives an empty list, and a dimension of 0 makes the strides to its left 0.
Strides stridesOf(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

// A scalar is accepted as a vector of one value. The output is resized before the dtype is
// checked, so its old contents are lost even on a type error.
Status readIntVector(const Tensor& t, const char* what, Dims* out) {
  if (t.rank() > 1) return invalidArgument(std::string(what) + " must be a vector, has shape " + shapeText(t.shape()));
  int64_t n = t.numElements();
  out->resize(n);
  if (t.dtype() == TF_INT32) {
    for (int64_t i = 0; i < n; ++i) (*out)[i] = t.data<int32_t>()[i];
  } else if (t.dtype() == TF_INT64) {
    for (int64_t i = 0; i < n; ++i) (*out)[i] = t.data<int64_t>()[i];
  } else {
    return invalidArgument(std::string(what) + " must be int32 or int64, is " + dtypeName(t.dtype()));
  }
  return Status();
}

// Decides which inputs enter the key by value: int32 or int64 with a buffer and at most 32
// elements. Others count by dtype and shape alone, so whatever is kept under this key must not
// depend on their values. take and matches must share this test.
bool InputsKey::small(const Tensor& t) {
  return (t.dtype() == TF_INT32 || t.dtype() == TF_INT64) && t.raw() && t.numElements() <= 32;
}

namespace {
// Any dtype other than int32 is read as int64, so call this only on tensors that passed small().
int64_t intAt(const Tensor& t, int64_t i) {
  return t.dtype() == TF_INT32 ? t.data<int32_t>()[i] : t.data<int64_t>()[i];
}
}  // namespace

void InputsKey::take(const OpContext& ctx) {
  const size_t n = static_cast<size_t>(ctx.numInputs());
  types_.resize(n);
  shapes_.resize(n);
  values_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Tensor& t = ctx.input(static_cast<int>(i));
    types_[i] = t.dtype();
    shapes_[i] = t.shape();
    // A key can be taken again, and without this the new values would be appended to those of the
    // previous call.
    values_[i].clear();
    if (small(t))
      for (int64_t e = 0; e < t.numElements(); ++e) values_[i].push_back(intAt(t, e));
  }
}

bool InputsKey::matches(const OpContext& ctx) const {
  if (static_cast<size_t>(ctx.numInputs()) != types_.size()) return false;
  for (size_t i = 0; i < types_.size(); ++i) {
    const Tensor& t = ctx.input(static_cast<int>(i));
    if (t.dtype() != types_[i] || t.shape() != shapes_[i]) return false;
    // The same count that take would have stored. It also catches an input of equal dtype and
    // shape whose values were recorded but which now has no buffer.
    const int64_t count = small(t) ? t.numElements() : 0;
    if (static_cast<int64_t>(values_[i].size()) != count) return false;
    for (int64_t e = 0; e < count; ++e)
      if (intAt(t, e) != values_[i][e]) return false;
  }
  return true;
}

// Accepts shapes [] and [1] alike, since readIntVector treats a scalar as one element.
Status readIntScalar(const Tensor& t, const char* what, int64_t* out) {
  Dims v;
  TFRT_RETURN_IF_ERROR(readIntVector(t, what, &v));
  if (v.size() != 1) return invalidArgument(std::string(what) + " must hold one value, has " + std::to_string(v.size()));
  *out = v[0];
  return Status();
}

// Maps a negative axis to its place from the end: for rank 4, -1 becomes 3 and -5 is rejected.
// Rank 0 has no valid axis.
Status normalizeAxis(int64_t axis, int rank, int* out) {
  if (axis < -rank || axis >= rank)
    return invalidArgument("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  *out = static_cast<int>(axis < 0 ? axis + rank : axis);
  return Status();
}

#if defined(__AVX2__)
// Transposes an 8 x 8 block of four-byte elements. Strides are in elements, and pointers need no
// alignment. The float type is only a carrier: the shuffles move bits without arithmetic, so
// integers pass through unchanged.
void transpose8x8(const void* src, int64_t srcStride, void* dst, int64_t dstStride) {
  // Written out rather than as loops over arrays: at -O2 the compiler keeps
  // such arrays on the stack, which makes the block three times slower.
  const float* s = static_cast<const float*>(src);
  float* d = static_cast<float*>(dst);
  const __m256 r0 = _mm256_loadu_ps(s), r1 = _mm256_loadu_ps(s + srcStride), r2 = _mm256_loadu_ps(s + 2 * srcStride),
               r3 = _mm256_loadu_ps(s + 3 * srcStride), r4 = _mm256_loadu_ps(s + 4 * srcStride),
               r5 = _mm256_loadu_ps(s + 5 * srcStride), r6 = _mm256_loadu_ps(s + 6 * srcStride),
               r7 = _mm256_loadu_ps(s + 7 * srcStride);
  // Interleaves neighbouring rows within each 128-bit half: t0 holds r0[0], r1[0], r0[1], r1[1],
  // then the same for elements 4 and 5.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
               t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // Pairs of two become columns of four: u0 holds column 0 of rows 0 to 3 in its low half and
  // column 4 in its high half; u4 holds the same for rows 4 to 7.
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
               u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)),
               u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)), u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2)),
               u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)), u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  // 0x20 joins the low halves, giving columns 0 to 3; 0x31 below joins the high halves, giving
  // columns 4 to 7.
  _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(d + dstStride, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(d + 2 * dstStride, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(d + 3 * dstStride, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(d + 4 * dstStride, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(d + 5 * dstStride, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(d + 6 * dstStride, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(d + 7 * dstStride, _mm256_permute2f128_ps(u3, u7, 0x31));
}
#endif

namespace {
// Calls fn(dstOffset, srcOffset) for every index of `shape`.
template <class Fn>
void forEachIndex(const Shape& shape, const Strides& ds, const Strides& ss, Fn fn) {
  forEachOffset<2>(shape, {&ds, &ss}, [&](const std::array<int64_t, 2>& off) { fn(off[0], off[1]); });
}

template <class T>
void copyLoop(T* dst, const Strides& dstStrides, const T* src, const Strides& srcStrides, const Shape& fullShape) {
  // With nothing to copy, neither pointer is dereferenced. A rank-0 shape passes through and
  // copies one element.
  for (int64_t d : fullShape)
    if (d == 0) return;
  // Dimensions of size 1 are dropped, and neighbours that are one run in
  // both layouts merged, so the loops below run over as few, as long
  // dimensions as the layouts allow.
  Shape shape;
  Strides ds, ss;
  for (size_t d = 0; d < fullShape.size(); ++d) {
    if (fullShape[d] == 1) continue;
    // Neighbours merge when the outer stride equals the inner stride times the inner size on both
    // sides. Dense [2, 3, 4] with strides [12, 4, 1] becomes [6, 4], then [24]. Broadcast source
    // dimensions, with stride 0, satisfy the source half too.
    if (!shape.empty() && ds.back() == dstStrides[d] * fullShape[d] && ss.back() == srcStrides[d] * fullShape[d]) {
      shape.back() *= fullShape[d];
      ds.back() = dstStrides[d];
      ss.back() = srcStrides[d];
      continue;
    }
    shape.push_back(fullShape[d]);
    ds.push_back(dstStrides[d]);
    ss.push_back(srcStrides[d]);
  }
  const int r = static_cast<int>(shape.size());
  // Every dimension had size 1, so there is a single element and no innermost dimension to index
  // below.
  if (r == 0) {
    *dst = *src;
    return;
  }
  const int64_t inner = shape[r - 1], di = ds[r - 1], si = ss[r - 1];
  // A transpose of two dimensions (the written one innermost, the read one
  // elsewhere) goes in tiles: each reads kTile adjacent source elements per
  // written position and writes within a block that stays in the
  // first-level cache. For a short innermost dimension (the heads of an
  // attention score) this halves the time of the plain loop.
  int v = -1;
  // Transposing a dense [3, 5] gives shape [5, 3], destination strides [3, 1] and source strides
  // [1, 5], so v is 0. If v stays -1, the plain loop at the end does the copy.
  if (di == 1 && si != 1)
    for (int d = 0; d < r - 1; ++d)
      if (ss[d] == 1) v = d;
  if (v >= 0) {
    constexpr int64_t kTile = 16;
    const int64_t rows = shape[v], dv = ds[v];
    // The dimensions besides v and the innermost one. For a two-dimensional transpose these stay
    // empty, and the walk over them must still make one call with offsets 0.
    Shape outer;
    Strides od, os;
    for (int d = 0; d < r - 1; ++d) {
      if (d == v) continue;
      outer.push_back(shape[d]);
      od.push_back(ds[d]);
      os.push_back(ss[d]);
    }
#if defined(__AVX2__)
    // Four-byte elements with a long written dimension go in 8 x 8 blocks
    // transposed in registers: eight rows of 8 adjacent source elements in,
    // eight of 8 adjacent written elements out; the edges element by
    // element. (With a written dimension of 8, the tiles below are faster.)
    if (sizeof(T) == 4 && rows >= 8 && inner >= 8) {
      // With 20 rows and an inner size of 13, blocks cover 16 rows by 8 columns; the edge loops
      // then fill columns 8 to 12 of those rows, and finally rows 16 to 19 in full.
      const int64_t rows8 = rows / 8 * 8, inner8 = inner / 8 * 8;
      forEachIndex(outer, od, os, [&](int64_t doff, int64_t soff) {
        for (int64_t v0 = 0; v0 < rows8; v0 += 8)
          for (int64_t u0 = 0; u0 < inner8; u0 += 8)
            transpose8x8(src + soff + u0 * si + v0, si, dst + doff + v0 * dv + u0, dv);
        // The edges: the last columns of the blocked rows, then the rows
        // left over (a loop over every row would cost as much as the blocks
        // when the written dimension is short).
        if (inner8 < inner)
          for (int64_t x = 0; x < rows8; ++x)
            for (int64_t u = inner8; u < inner; ++u) dst[doff + x * dv + u] = src[soff + u * si + x];
        for (int64_t x = rows8; x < rows; ++x)
          for (int64_t u = 0; u < inner; ++u) dst[doff + x * dv + u] = src[soff + u * si + x];
      });
      return;
    }
#endif
#if defined(__AVX512F__)
    // Fewer than 8 source rows (so no 8 x 8 blocks): sixteen strided reads
    // per gather, in blocks of the written dimension that keep the source
    // rows they read in the first-level cache.
    if (sizeof(T) == 4 && inner >= 16 && si > 0 && si * 16 < (int64_t(1) << 31) / 4) {
      // The stride test above keeps the 32-bit gather indices, and their byte offsets after
      // scaling by 4, from overflowing. A source stride of 0 goes to the tiles instead.
      constexpr int64_t kBlock = 128;
      // Lane k holds k * si: a stride of 100 gives 0, 100, up to 1500.
      const __m512i index = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                               _mm512_set1_epi32(static_cast<int>(si)));
      forEachIndex(outer, od, os, [&](int64_t doff, int64_t soff) {
        for (int64_t u0 = 0; u0 < inner; u0 += kBlock) {
          const int64_t u1 = std::min(inner, u0 + kBlock);
          for (int64_t x = 0; x < rows; ++x) {
            T* d = dst + doff + x * dv;
            const T* sx = src + soff + x;
            int64_t u = u0;
            // For an inner size of 150, the second block starts at 128: one gather covers 128 to
            // 143, and the scalar loop takes the last 6.
            for (; u + 16 <= u1; u += 16) {
              const __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, index, sx + u * si, 4);
              _mm512_storeu_si512(d + u, v);
            }
            for (; u < u1; ++u) d[u] = sx[u * si];
          }
        }
      });
      return;
    }
#endif
    forEachIndex(outer, od, os, [&](int64_t doff, int64_t soff) {
      // With 40 rows the tiles are 0 to 15, 16 to 31 and 32 to 39. Each tile runs through the
      // whole inner dimension before the next one starts.
      for (int64_t v0 = 0; v0 < rows; v0 += kTile) {
        const int64_t v1 = std::min(rows, v0 + kTile);
        for (int64_t u = 0; u < inner; ++u) {
          T* d = dst + doff + u;
          const T* s = src + soff + u * si;
          for (int64_t x = v0; x < v1; ++x) d[x * dv] = s[x];
        }
      }
    });
    return;
  }
  Shape outer(shape.begin(), shape.end() - 1);
  Strides od(ds.begin(), ds.end() - 1), os(ss.begin(), ss.end() - 1);
  forEachIndex(outer, od, os, [&](int64_t doff, int64_t soff) {
    T* d = dst + doff;
    const T* s = src + soff;
    // memcpy needs both sides contiguous and not overlapping. The other branch also serves a
    // source stride of 0, which repeats one element.
    if (di == 1 && si == 1) {
      std::memcpy(d, s, inner * sizeof(T));
    } else {
      for (int64_t i = 0; i < inner; ++i) d[i * di] = s[i * si];
    }
  });
}
}  // namespace

// Elements are copied as unsigned integers of the same width, so only the size matters, not the
// dtype. Sizes other than 1, 2 and 4 are handled as 8 bytes, so elemSize must be one of these
// four.
void copyStrided(void* dst, const Strides& dstStrides, const void* src, const Strides& srcStrides, const Shape& shape,
                 size_t elemSize) {
  switch (elemSize) {
    case 1: return copyLoop(static_cast<uint8_t*>(dst), dstStrides, static_cast<const uint8_t*>(src), srcStrides, shape);
    case 2: return copyLoop(static_cast<uint16_t*>(dst), dstStrides, static_cast<const uint16_t*>(src), srcStrides, shape);
    case 4: return copyLoop(static_cast<uint32_t*>(dst), dstStrides, static_cast<const uint32_t*>(src), srcStrides, shape);
    default: return copyLoop(static_cast<uint64_t*>(dst), dstStrides, static_cast<const uint64_t*>(src), srcStrides, shape);
  }
}

void copyStridedDense(void* dst, const void* src, const Strides& srcStrides, const Shape& shape, size_t elemSize) {
  copyStrided(dst, stridesOf(shape), src, srcStrides, shape, elemSize);
}

// Tells whether the strides describe a gapless row-major block. Strides of size-1 dimensions are
// ignored, as they are never stepped along: shape [2, 1, 3] with strides [3, 99, 1] is dense.
bool isDenseRun(const Shape& shape, const Strides& strides) {
  int64_t expected = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    if (shape[d] == 1) continue;
    if (strides[d] != expected) return false;
    expected *= shape[d];
  }
  return true;
}

// Shares the input's holder instead of copying, so writes through either tensor show in the other.
// The offset counts elements, and nothing here checks that it and the shape stay within the
// buffer.
Tensor viewOf(const Tensor& in, int64_t offset, const Shape& shape) {
  const size_t bytes = static_cast<size_t>(offset) * TF_DataTypeSize(in.dtype());
  return Tensor::wrap(in.dtype(), shape, in.holder(), static_cast<char*>(in.raw()) + bytes);
}

// Output dimension d walks input dimension perm[d]. Input [2, 3, 4] with perm [2, 0, 1] gives
// output [4, 2, 3] read with strides [1, 12, 4]. The out buffer must hold as many elements as the
// input.
void transposeInto(const Tensor& in, const std::vector<int>& perm, void* out) {
  Strides inStrides = stridesOf(in.shape());
  Shape outShape(perm.size());
  Strides src(perm.size());
  for (size_t d = 0; d < perm.size(); ++d) {
    outShape[d] = in.dim(perm[d]);
    src[d] = inStrides[perm[d]];
  }
  copyStridedDense(out, in.raw(), src, outShape, TF_DataTypeSize(in.dtype()));
}

// Shapes are aligned at their last dimension and the shorter one is padded with 1s in front: [8,
// 1, 3] and [5, 1] give [8, 5, 3]. The result is built aside, so out may be one of the inputs.
Status broadcastShapes(const Shape& a, const Shape& b, Shape* out) {
  size_t r = std::max(a.size(), b.size());
  Shape res(r);
  for (size_t i = 0; i < r; ++i) {
    int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1)
      return invalidArgument("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
    // Taking the other size when one is 1 lets 1 against 0 give 0, which a maximum would get
    // wrong.
    res[i] = da == 1 ? db : da;
  }
  *out = std::move(res);
  return Status();
}

Strides broadcastStrides(const Shape& in, const Shape& out) { return broadcastStrides(in, stridesOf(in), out); }

// Stride 0 makes a size-1 or absent leading dimension repeat its element: dense [3, 1] against [2,
// 3, 4] gives [0, 1, 0]. Passing own strides allows inputs that are not dense. The rank of out
// must not be below that of in, or the unsigned offset wraps.
Strides broadcastStrides(const Shape& in, const Strides& own, const Shape& out) {
  Strides s(out.size(), 0);
  size_t off = out.size() - in.size();
  for (size_t i = 0; i < in.size(); ++i) s[off + i] = in[i] == 1 ? 0 : own[i];
  return s;
}

Status expectType(const Tensor& t, TF_DataType want, const char* what) {
  if (t.dtype() != want)
    return invalidArgument(std::string(what) + " must be " + dtypeName(want) + ", is " + dtypeName(t.dtype()));
  return Status();
}

// Checks inputs first to last, both included, against the first one, which must exist because it
// is read before the loop.
Status commonType(const OpContext& ctx, int first, int last, TF_DataType* out) {
  *out = ctx.input(first).dtype();
  for (int i = first + 1; i <= last; ++i)
    if (ctx.input(i).dtype() != *out)
      return invalidArgument("input " + std::to_string(i) + " is " + dtypeName(ctx.input(i).dtype()) + ", input " +
                             std::to_string(first) + " is " + dtypeName(*out));
  return Status();
}

Status readTypeAttr(const NodeAttrs& attrs, const char* key, TF_DataType dflt, TF_DataType* out) {
  TFRT_RETURN_IF_ERROR(attrs.getType(key, dflt, out));
  // The check covers whatever type getType returned, so an unsupported default would be refused as
  // well.
  if (!isSupportedDtype(*out))
    return invalidArgument(std::string("attribute '") + key + "' names unsupported type " + dtypeName(*out));
  return Status();
}

}  // namespace tfrt
