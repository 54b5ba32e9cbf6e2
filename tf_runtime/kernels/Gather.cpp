// GatherV2: picks slices of params along one axis by index. Output shape:
// params.shape[:axis] + indices.shape + params.shape[axis+1:]. An index
// outside [0, params.shape[axis]) fails the run, naming the index.
#include <algorithm>
#include <cstring>

#include "tf_runtime/kernels/Common.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

class GatherKernel : public Kernel {
 public:
  Status prepare(OpContext& ctx) const override {
    const Tensor& params = ctx.input(0);
    const Tensor& indices = ctx.input(1);
    int axis;
    TFRT_RETURN_IF_ERROR(readAxis(ctx, &axis));
    if (indices.dtype() != TF_INT32 && indices.dtype() != TF_INT64)
      return invalidArgument("indices must be int32 or int64, are " + dtypeName(indices.dtype()));
    Shape s(params.shape().begin(), params.shape().begin() + axis);
    s.insert(s.end(), indices.shape().begin(), indices.shape().end());
    s.insert(s.end(), params.shape().begin() + axis + 1, params.shape().end());
    TFRT_RETURN_IF_ERROR(ctx.allocateOutput(0, params.dtype(), s));
    return Status();
  }
  Status eval(OpContext& ctx) const override {
    const Tensor& params = ctx.input(0);
    const Tensor& indices = ctx.input(1);
    int axis;
    TFRT_RETURN_IF_ERROR(readAxis(ctx, &axis));
    return indices.dtype() == TF_INT32 ? gather<int32_t>(ctx, params, indices.data<int32_t>(), indices.numElements(), axis)
                                       : gather<int64_t>(ctx, params, indices.data<int64_t>(), indices.numElements(), axis);
  }

 private:
  template <class I>
  static Status gather(OpContext& ctx, const Tensor& params, const I* idx, int64_t n, int axis) {
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= params.dim(i);
    for (int i = axis + 1; i < params.rank(); ++i) inner *= params.dim(i);
    const int64_t limit = params.dim(axis);
    for (int64_t j = 0; j < n; ++j)
      if (idx[j] < 0 || idx[j] >= limit)
        return invalidArgument("index " + std::to_string(idx[j]) + " (at " + std::to_string(j) + ") is not in [0, " +
                               std::to_string(limit) + ")");
    if (ctx.output(0).numElements() == 0) return Status();
    const size_t es = TF_DataTypeSize(params.dtype());
    const void* src = params.raw();
    void* dst = ctx.output(0).raw();
    if (inner == 1) {
      // One element per index (a pick along the last axis): copied as
      // elements of their own type, not one memcpy each.
      switch (es) {
        case 1: pickElements(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), idx, n, outer, limit);
          return Status();
        case 2: pickElements(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), idx, n, outer, limit);
          return Status();
        case 4: pickElements(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), idx, n, outer, limit);
          return Status();
        case 8: pickElements(static_cast<const uint64_t*>(src), static_cast<uint64_t*>(dst), idx, n, outer, limit);
          return Status();
        default: break;
      }
    }
    copyBlocks(static_cast<const char*>(src), static_cast<char*>(dst), idx, n, outer, limit, inner * es);
    return Status();
  }

  template <class T, class I>
  static void pickElements(const T* src, T* dst, const I* idx, int64_t n, int64_t outer, int64_t limit) {
    for (int64_t o = 0; o < outer; ++o, src += limit, dst += n)
      for (int64_t j = 0; j < n; ++j) dst[j] = src[idx[j]];
  }

  // Blocks of `block` bytes; indices that follow each other (k, k + 1, ...)
  // pick adjacent blocks, copied as one.
  template <class I>
  static void copyBlocks(const char* src, char* dst, const I* idx, int64_t n, int64_t outer, int64_t limit,
                         size_t block) {
    // Rows picked from a large table (embeddings) sit apart in memory: the
    // rows a few indices ahead are fetched while this one is copied.
    constexpr int64_t kAhead = 4;
    const size_t fetched = std::min<size_t>(block, 4096);
    for (int64_t o = 0; o < outer; ++o, src += limit * block)
      for (int64_t j = 0; j < n;) {
        int64_t run = 1;
        while (j + run < n && idx[j + run] == idx[j] + run) ++run;
        if (block >= 256 && j + run + kAhead <= n) {
          const char* next = src + idx[j + run + kAhead - 1] * block;
          for (size_t b = 0; b < fetched; b += 64) __builtin_prefetch(next + b, 0, 3);
        }
        std::memcpy(dst, src + idx[j] * block, run * block);
        dst += run * block;
        j += run;
      }
  }

  static Status readAxis(const OpContext& ctx, int* axis) {
    int64_t a;
    TFRT_RETURN_IF_ERROR(readIntScalar(ctx.input(2), "axis", &a));
    return normalizeAxis(a, ctx.input(0).rank(), axis);
  }
};

}  // namespace

// The kernel applies the whole index list at every outer position, which is why non-zero batch
// dimensions are refused here.
Status makeGatherV2(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out) {
  int64_t batchDims;
  TFRT_RETURN_IF_ERROR(attrs.getInt("batch_dims", 0, &batchDims));
  if (batchDims != 0) return invalidArgument("attribute 'batch_dims' other than 0 is not supported");
  return makeKernel<GatherKernel>(out);
}

}  // namespace tfrt
