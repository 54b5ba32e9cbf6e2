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
    // With params [5, 4, 3], axis 1 and indices [2, 6], the output is [5, 2, 6, 3]; scalar indices
    // add no dimension, so the axis drops out.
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
    // The params are seen as [outer, limit, inner]: [5, 4, 3] on axis 1 gives outer 5, limit 4,
    // inner 3, and a block of 12 bytes for 4-byte elements.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= params.dim(i);
    for (int i = axis + 1; i < params.rank(); ++i) inner *= params.dim(i);
    const int64_t limit = params.dim(axis), n = indices.numElements();
    const size_t es = TF_DataTypeSize(params.dtype()), block = inner * es;
    const char* src = static_cast<const char*>(params.raw());
    char* dst = static_cast<char*>(ctx.output(0).raw());
    // All indices are checked before the first copy, so a bad one leaves the output unwritten and
    // the loops below can form addresses from indices, including those read ahead, without testing
    // them again.
    for (int64_t j = 0; j < n; ++j) {
      int64_t k = index(indices, j);
      if (k < 0 || k >= limit)
        return invalidArgument("index " + std::to_string(k) + " (at " + std::to_string(j) + ") is not in [0, " +
                               std::to_string(limit) + ")");
    }
    // Rows picked from a large table (embeddings) sit apart in memory: the
    // rows a few indices ahead are fetched while this one is copied.
    constexpr int64_t kAhead = 4;
    const size_t fetched = std::min<size_t>(block, 4096);
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < n; ++j) {
        // Blocks under 256 bytes are copied without prefetching; the bound on j keeps the
        // look-ahead within the indices.
        if (block >= 256 && j + kAhead < n) {
          const char* next = src + (o * limit + index(indices, j + kAhead)) * block;
          for (size_t b = 0; b < fetched; b += 64) __builtin_prefetch(next + b, 0, 3);
        }
        // Output blocks are written back to back, in order of o and then j. For outer 1, index 2,
        // limit 4 and 12-byte blocks, the source offset is (1 * 4 + 2) * 12 = 72.
        std::memcpy(dst, src + (o * limit + index(indices, j)) * block, block);
        dst += block;
      }
    return Status();
  }

 private:
  // Widens either type to 64 bits; prepare has refused other types, so anything not int32 is int64
  // here.
  static int64_t index(const Tensor& t, int64_t j) {
    return t.dtype() == TF_INT32 ? t.data<int32_t>()[j] : t.data<int64_t>()[j];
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
