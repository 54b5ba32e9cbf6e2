/*
 * Checks shapes and sizes with overflow-aware arithmetic and manages the shared storage behind
 * tensors. A request goes from reallocate through byteSizeOf to checkShape, and only a size that
 * passes reaches the aligned allocator. Capacity is non-zero only for bytes a tensor allocated
 * itself, and that is how reallocate tells reusable storage from a view.
 */
#include "tf_runtime/Tensor.h"

#include "tf_runtime/Checked.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <sstream>

namespace tfrt {

int64_t numElements(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// The span counts a zero dimension as 1, so [0, 2^40, 2^40] fails although it has no elements: its
// strides would still overflow. [0,3,4] passes with span 12 and reports 0 elements.
Status checkShape(const Shape& shape, int64_t* elements) {
  int64_t span = 1;
  bool empty = false;
  for (int64_t d : shape) {
    if (d < 0) return invalidArgument("shape " + shapeText(shape) + " has a negative dimension");
    if (d == 0) empty = true;
    if (!checkedMul(span, d == 0 ? 1 : d, &span))
      return invalidArgument("shape " + shapeText(shape) + " has more elements than fit in 64 bits");
  }
  if (elements) *elements = empty ? 0 : span;
  return Status();
}

Status byteSizeOf(TF_DataType dtype, const Shape& shape, uint64_t* bytes) {
  int64_t n;
  TFRT_RETURN_IF_ERROR(checkShape(shape, &n));
  const int64_t es = static_cast<int64_t>(TF_DataTypeSize(dtype));
  // An element size of 0 marks types such as TF_STRING; without this check they would pass as
  // tensors of zero bytes.
  if (es == 0) return invalidArgument("tensor of " + dtypeName(dtype) + ", which has no fixed element size");
  int64_t total;
  if (!checkedMul(n, es, &total))
    return invalidArgument("shape " + shapeText(shape) + " of " + dtypeName(dtype) +
                           " has more bytes than fit in 63 bits");
  *bytes = static_cast<uint64_t>(total);
  return Status();
}

// A plain range test is enough because the TF_DataType values run from 1 to 23 without gaps.
bool isDtypeNumber(int64_t number) { return number >= TF_FLOAT && number <= TF_UINT64; }

std::string shapeText(const Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? "," : "") << shape[i];
  out << ']';
  return out.str();
}

std::string dtypeName(TF_DataType dtype) {
  switch (dtype) {
    case TF_FLOAT: return "float";
    case TF_DOUBLE: return "double";
    case TF_INT32: return "int32";
    case TF_INT64: return "int64";
    case TF_BOOL: return "bool";
    case TF_UINT8: return "uint8";
    case TF_INT8: return "int8";
    case TF_INT16: return "int16";
    case TF_STRING: return "string";
    case TF_HALF: return "half";
    default: return "type " + std::to_string(static_cast<int>(dtype));
  }
}

bool isSupportedDtype(TF_DataType dtype) {
  return dtype == TF_FLOAT || dtype == TF_INT32 || dtype == TF_INT64 || dtype == TF_BOOL;
}

namespace {
constexpr size_t kAlign = 64;

// REQUIRES: bytes fits in 63 bits (so the rounding cannot wrap).
std::shared_ptr<void> alignedStorage(size_t bytes) {
  // Never zero bytes: empty tensors still get a valid pointer.
  size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  // With 64-byte alignment, 100 bytes round up to 128, as aligned_alloc wants a multiple of the
  // alignment; 0 bytes become 64.
  if (rounded == 0) rounded = kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}
}  // namespace

// The work is done on a local tensor, so a failure leaves *out untouched.
Status Tensor::allocate(TF_DataType dtype, const Shape& shape, Tensor* out) {
  Tensor t;
  TFRT_RETURN_IF_ERROR(t.reallocate(dtype, shape));
  *out = std::move(t);
  return Status();
}

// capacity_ stays 0, so a later reallocate that needs any bytes takes fresh storage instead of
// writing over the holder's memory.
Tensor Tensor::wrap(TF_DataType dtype, Shape shape, std::shared_ptr<void> holder, void* data) {
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = std::move(shape);
  t.holder_ = std::move(holder);
  t.data_ = data;
  return t;
}

Tensor Tensor::reshaped(Shape shape) const {
  Tensor t = *this;
  t.shape_ = std::move(shape);
  // The copy shares the holder but gives up the claim to own the bytes.
  t.capacity_ = 0;
  return t;
}

Status Tensor::reallocate(TF_DataType dtype, const Shape& shape) {
  uint64_t bytes;
  TFRT_RETURN_IF_ERROR(byteSizeOf(dtype, shape, &bytes));
  // Staying below half of size_t leaves room for rounding up to the alignment.
  if (bytes > std::numeric_limits<size_t>::max() / 2) return invalidArgument("tensor too large for this machine");
  // A use count above 1 means a view still reads these bytes, so they must not be overwritten.
  // Capacity is the size asked for, not the rounded one: after float [5,5] (100 bytes), [2,3] (24
  // bytes) reuses the block but [5,6] (120 bytes) does not.
  bool reuse = capacity_ >= bytes && holder_ && holder_.use_count() == 1;
  if (!reuse) {
    // Allocating before any member changes means that a bad_alloc leaves the tensor as it was.
    std::shared_ptr<void> fresh = alignedStorage(static_cast<size_t>(bytes));
    holder_ = std::move(fresh);
    data_ = holder_.get();
    capacity_ = static_cast<size_t>(bytes);
  }
  dtype_ = dtype;
  shape_ = shape;
  return Status();
}

}  // namespace tfrt
