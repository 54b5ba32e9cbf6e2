/*
 * Reads typed values out of a node's attribute map and decodes constant protos into tensors. The
 * getters look a key up with find, compare the stored kind with the one asked for, and write the
 * value through the out pointer; a mismatch becomes an error through wrongKind. The int, type and
 * string require variants test for presence and then hand over to the matching getter.
 * decodeTensorProto works apart from the class: it checks type, shape and size limits, allocates,
 * then fills the tensor from raw bytes or a typed value list.
 */
#include "tf_runtime/Attrs.h"

#include <cstring>

namespace tfrt {

using vellport::tf::AttrValue;

const AttrValue* NodeAttrs::find(const char* key) const {
  auto it = def_.attr().find(key);
  return it == def_.attr().end() ? nullptr : &it->second;
}

Status NodeAttrs::wrongKind(const char* key, const char* want) const {
  return invalidArgument(std::string("attribute '") + key + "' must be " + want);
}

Status NodeAttrs::getBool(const char* key, bool dflt, bool* out) const {
  const AttrValue* v = find(key);
  if (!v) {
    *out = dflt;
    return Status();
  }
  // An entry that is present but has no value set fails here too; just a missing key takes the
  // default. On failure *out keeps its old value.
  if (v->value_case() != AttrValue::kB) return wrongKind(key, "a bool");
  *out = v->b();
  return Status();
}

Status NodeAttrs::getInt(const char* key, int64_t dflt, int64_t* out) const {
  const AttrValue* v = find(key);
  if (!v) {
    *out = dflt;
    return Status();
  }
  if (v->value_case() != AttrValue::kI) return wrongKind(key, "an int");
  *out = v->i();
  return Status();
}

Status NodeAttrs::requireInt(const char* key, int64_t* out) const {
  // Presence is settled here, so the 0 handed to getInt can never become the result.
  if (!find(key)) return invalidArgument(std::string("missing attribute '") + key + "'");
  return getInt(key, 0, out);
}

Status NodeAttrs::getType(const char* key, TF_DataType dflt, TF_DataType* out) const {
  const AttrValue* v = find(key);
  if (!v) {
    *out = dflt;
    return Status();
  }
  if (v->value_case() != AttrValue::kType) return wrongKind(key, "a type");
  // The stored number is tested before the cast, so callers get no TF_DataType outside the known
  // ones.
  if (!isDtypeNumber(v->type()))
    return invalidArgument(std::string("attribute '") + key + "' holds type number " + std::to_string(v->type()) +
                           ", which names no type");
  *out = static_cast<TF_DataType>(v->type());
  return Status();
}

Status NodeAttrs::requireType(const char* key, TF_DataType* out) const {
  if (!find(key)) return invalidArgument(std::string("missing attribute '") + key + "'");
  return getType(key, TF_FLOAT, out);
}

Status NodeAttrs::getString(const char* key, const std::string& dflt, std::string* out) const {
  const AttrValue* v = find(key);
  if (!v) {
    *out = dflt;
    return Status();
  }
  if (v->value_case() != AttrValue::kS) return wrongKind(key, "a string");
  *out = v->s();
  return Status();
}

Status NodeAttrs::requireString(const char* key, std::string* out) const {
  if (!find(key)) return invalidArgument(std::string("missing attribute '") + key + "'");
  return getString(key, "", out);
}

Status NodeAttrs::getIntList(const char* key, std::vector<int64_t>* out) const {
  out->clear();
  const AttrValue* v = find(key);
  if (!v) return Status();
  if (v->value_case() != AttrValue::kList) return wrongKind(key, "a list of ints");
  const auto& list = v->list();
  // A list value has one repeated field per element kind, so an entry in any of these means it is
  // not a list of ints. An empty list passes and gives an empty result.
  if (list.s_size() || list.f_size() || list.b_size() || list.type_size() || list.shape_size() ||
      list.tensor_size() || list.func_size())
    return wrongKind(key, "a list of ints");
  out->assign(list.i().begin(), list.i().end());
  return Status();
}

// *knownRank turns true only after every size has passed, so dims must not be used while it is
// false. Sizes [-1, 3] give true with dims {-1, 3}; a scalar gives true with empty dims, which
// only the flag tells apart from an unknown rank.
Status NodeAttrs::getShape(const char* key, bool* knownRank, Shape* dims) const {
  *knownRank = false;
  dims->clear();
  const AttrValue* v = find(key);
  if (!v) return Status();
  if (v->value_case() != AttrValue::kShape) return wrongKind(key, "a shape");
  if (v->shape().unknown_rank()) return Status();
  for (const auto& d : v->shape().dim()) {
    if (d.size() < -1) return wrongKind(key, "a shape with sizes of -1 or more");
    dims->push_back(d.size());
  }
  *knownRank = true;
  return Status();
}

Status NodeAttrs::requireTensor(const char* key, const vellport::tf::TensorProto** out) const {
  const AttrValue* v = find(key);
  if (!v) return invalidArgument(std::string("missing attribute '") + key + "'");
  if (v->value_case() != AttrValue::kTensor) return wrongKind(key, "a tensor");
  *out = &v->tensor();
  return Status();
}

namespace {
// Copies the typed values into `dst`: none means zeros; fewer than needed
// repeat the last one; more than needed is an error.
template <class T, class Src>
Status fillTyped(const Src& src, T* dst, int64_t n) {
  int64_t have = src.size();
  if (have > n) return invalidArgument("constant has " + std::to_string(have) + " values for " +
                                       std::to_string(n) + " elements");
  // With n = 4 and values {7, 9}, elements 0 and 1 read their own value and elements 2 and 3 read
  // index have - 1 = 1, giving 7, 9, 9, 9.
  for (int64_t i = 0; i < n; ++i) dst[i] = have == 0 ? T() : static_cast<T>(src.Get(i < have ? i : have - 1));
  return Status();
}
}  // namespace

Status decodeTensorProto(const vellport::tf::TensorProto& proto, const AllocationLimits& limits, Tensor* out) {
  if (!isDtypeNumber(proto.dtype()))
    return invalidArgument("constant of type number " + std::to_string(proto.dtype()) + ", which names no type");
  TF_DataType dtype = static_cast<TF_DataType>(proto.dtype());
  if (!isSupportedDtype(dtype)) return invalidArgument("constant of unsupported type " + dtypeName(dtype));
  if (proto.tensor_shape().unknown_rank()) return invalidArgument("constant of unknown rank");
  Shape shape;
  for (const auto& d : proto.tensor_shape().dim()) {
    if (d.size() < 0) return invalidArgument("constant with a negative dimension");
    shape.push_back(d.size());
  }
  int64_t n;
  uint64_t bytes;
  // The size is checked before allocating because a few bytes of proto, such as one repeated
  // value, can ask for a huge shape. After allocation a failure can still follow, so *out is
  // usable only when the status is ok.
  TFRT_RETURN_IF_ERROR(checkShape(shape, &n));
  TFRT_RETURN_IF_ERROR(byteSizeOf(dtype, shape, &bytes));
  TFRT_RETURN_IF_ERROR(checkTensorBytes(bytes, limits));
  TFRT_RETURN_IF_ERROR(Tensor::allocate(dtype, shape, out));
  // A tensor without elements takes this branch too, and its typed values are not looked at. The
  // length must match exactly, since the copy below takes its size from the tensor, not from the
  // content.
  if (!proto.tensor_content().empty() || n == 0) {
    if (proto.tensor_content().size() != out->byteSize())
      return invalidArgument("constant content of " + std::to_string(proto.tensor_content().size()) +
                             " bytes for shape " + shapeText(shape) + " of " + dtypeName(dtype));
    if (n) std::memcpy(out->raw(), proto.tensor_content().data(), out->byteSize());
    if (dtype == TF_BOOL) {
      // A bool is 0 or 1; other bytes would not be valid bool values.
      auto* bytes = static_cast<unsigned char*>(out->raw());
      for (int64_t i = 0; i < n; ++i) bytes[i] = bytes[i] != 0;
    }
    return Status();
  }
  // Typed value lists are read for these four types alone; a constant of another supported type
  // has to come as tensor_content.
  switch (dtype) {
    case TF_FLOAT: return fillTyped(proto.float_val(), out->data<float>(), n);
    case TF_INT32: return fillTyped(proto.int_val(), out->data<int32_t>(), n);
    case TF_INT64: return fillTyped(proto.int64_val(), out->data<int64_t>(), n);
    case TF_BOOL: return fillTyped(proto.bool_val(), out->data<bool>(), n);
    default: return invalidArgument("constant of unsupported type " + dtypeName(dtype));
  }
}

}  // namespace tfrt
