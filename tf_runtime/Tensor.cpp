#include "tf_runtime/Tensor.h"

#include <cstdlib>
#include <new>
#include <sstream>

namespace tfrt {

int64_t numElements(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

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

std::shared_ptr<void> alignedStorage(size_t bytes) {
  // Never zero bytes: empty tensors still get a valid pointer.
  size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  if (rounded == 0) rounded = kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}
}  // namespace

Tensor Tensor::allocate(TF_DataType dtype, const Shape& shape) {
  Tensor t;
  t.reallocate(dtype, shape);
  return t;
}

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
  t.capacity_ = 0;
  return t;
}

void Tensor::reallocate(TF_DataType dtype, const Shape& shape) {
  size_t bytes = static_cast<size_t>(tfrt::numElements(shape)) * TF_DataTypeSize(dtype);
  bool reuse = capacity_ >= bytes && holder_ && holder_.use_count() == 1;
  dtype_ = dtype;
  shape_ = shape;
  if (reuse) return;
  holder_ = alignedStorage(bytes);
  data_ = holder_.get();
  capacity_ = bytes;
}

}  // namespace tfrt
