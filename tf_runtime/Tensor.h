#pragma once
// Dense row-major tensors as the runtime holds them. A Tensor is a cheap
// value: element type, shape, and a shared handle on its storage, so that
// views (Identity, Reshape, a fed input) share bytes without copying.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tensorflow/c/c_api.h"
#include "tf_runtime/Dims.h"
#include "tf_runtime/Status.h"

namespace tfrt {

using Shape = Dims;

// Product of the dimensions (1 for a scalar). REQUIRES: checkShape accepts
// the shape (every tensor's shape is checked when the tensor is made).
int64_t numElements(const Shape& shape);
// Checks that no dimension is negative and that the product of the
// dimensions, each counted as at least 1, fits in int64_t (so that the
// element count, every stride and every partial product do). On success
// *elements (when not null) holds the element count.
Status checkShape(const Shape& shape, int64_t* elements = nullptr);
// checkShape, then the byte size of `shape` elements of `dtype`, which must
// fit in 63 bits. Fails for a dtype without a fixed element size.
Status byteSizeOf(TF_DataType dtype, const Shape& shape, uint64_t* bytes);
// Whether `number` is one of the TF_DataType values; a GraphDef carries
// element types as plain numbers.
bool isDtypeNumber(int64_t number);
// "[2,3,4]".
std::string shapeText(const Shape& shape);
// "float", "int32", ...; "type <n>" for others.
std::string dtypeName(TF_DataType dtype);
// Whether kernels support `dtype` at all (float, int32, int64, bool).
bool isSupportedDtype(TF_DataType dtype);

class Tensor {
 public:
  Tensor() = default;

  // Fresh aligned storage for `shape`; contents uninitialised. Fails as
  // byteSizeOf does (no ceiling is applied here); throws std::bad_alloc when
  // the memory cannot be had.
  static Status allocate(TF_DataType dtype, const Shape& shape, Tensor* out);
  // A tensor over storage that `holder` keeps alive.
  static Tensor wrap(TF_DataType dtype, Shape shape, std::shared_ptr<void> holder, void* data);

  TF_DataType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int rank() const { return static_cast<int>(shape_.size()); }
  int64_t dim(int i) const { return shape_[i]; }
  int64_t numElements() const { return tfrt::numElements(shape_); }
  size_t byteSize() const { return static_cast<size_t>(numElements()) * TF_DataTypeSize(dtype_); }
  bool valid() const { return holder_ != nullptr || data_ != nullptr; }
  // Whether this tensor allocated its storage (rather than viewing another's).
  bool ownsStorage() const { return capacity_ > 0; }

  template <class T>
  T* data() const { return static_cast<T*>(data_); }
  void* raw() const { return data_; }
  const std::shared_ptr<void>& holder() const { return holder_; }

  // A view with the same storage and another shape of the same element count.
  Tensor reshaped(Shape shape) const;

  // Makes this tensor hold `shape` of `dtype`, reusing its storage when it is
  // the only user and the storage is large enough. Contents undefined. Fails
  // as byteSizeOf does, leaving the tensor as it was.
  Status reallocate(TF_DataType dtype, const Shape& shape);

 private:
  TF_DataType dtype_ = TF_FLOAT;
  Shape shape_;
  std::shared_ptr<void> holder_;
  void* data_ = nullptr;
  size_t capacity_ = 0;  // bytes owned through holder_ when allocated here; 0 for wrapped storage
};

}  // namespace tfrt

// The C tensor handle.
struct TF_Tensor {
  tfrt::Tensor tensor;
};
