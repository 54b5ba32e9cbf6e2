/*
 * Grows one GraphDef by appending nodes and hands back Refs, which carry a node's name, output
 * index and element type into later calls. The per-op methods derive their type attributes from
 * the dtype of their input Refs and go through node(), which applies the scope and a unique name
 * before addNode() writes the NodeDef. Operands such as axes, permutations and slice bounds become
 * Const nodes first, since the op refers to them by name. Shapes and operand types are not
 * compared with each other, so matching them is up to the caller.
 */
#include "tools/graphbuilder/GraphBuilder.h"

#include <cstring>
#include <stdexcept>

namespace graphbuilder {

using vellport::tf::AttrValue;
using vellport::tf::DT_BOOL;
using vellport::tf::DT_FLOAT;
using vellport::tf::DT_INT32;
using vellport::tf::DT_INT64;
using vellport::tf::NodeDef;
using vellport::tf::TensorProto;
using Attrs = std::map<std::string, AttrValue>;

namespace {

// Appends to proto, so it expects one without dimensions. A -1 is written as it is, and empty dims
// add nothing, which describes a scalar.
void setShape(vellport::tf::TensorShapeProto* proto, const std::vector<int64_t>& dims) {
  for (int64_t d : dims) proto->add_dim()->set_size(d);
}

// Copies the values as raw bytes in host order, so T must be the C++ type of dtype's elements; the
// callers pair the two. The product of shape must equal the number of values: {2, 3} needs 6, {0}
// needs none, and {} is a scalar and needs 1, because the product starts at 1.
template <typename T>
AttrValue tensorAttr(DataType dtype, const std::vector<int64_t>& shape, const std::vector<T>& values) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  if (count != static_cast<int64_t>(values.size())) {
    throw std::invalid_argument("constant has " + std::to_string(values.size()) + " values for " +
                                std::to_string(count) + " elements");
  }
  AttrValue attr;
  TensorProto* t = attr.mutable_tensor();
  t->set_dtype(dtype);
  setShape(t->mutable_tensor_shape(), shape);
  std::string bytes(values.size() * sizeof(T), '\0');
  // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
  if (!values.empty()) std::memcpy(&bytes[0], values.data(), bytes.size());
  t->set_tensor_content(bytes);
  return attr;
}

}  // namespace

std::string Ref::input() const { return index == 0 ? node : node + ":" + std::to_string(index); }

GraphBuilder::GraphBuilder() {
  // A producer version of the 1.15 era.
  graph_.mutable_versions()->set_producer(134);
}

std::string GraphBuilder::serialize() const {
  std::string out;
  if (!graph_.SerializeToString(&out)) throw std::runtime_error("GraphDef does not serialise");
  return out;
}

// used_ holds each reserved name with the next suffix to try for it. Asking for "x" three times
// gives "x", "x_1" and "x_2". If "x_1" was already reserved by itself, the second "x" skips it and
// becomes "x_2". Asking for "x_1" after it was handed out gives "x_1_1", as it is then a base with
// its own counter.
std::string GraphBuilder::uniqueName(const std::string& base) {
  std::string name = base;
  // A base not seen before is entered with 0, which tells a first request from a repeated one. The
  // reference stays valid when emplace adds another name below, because std::map does not move its
  // elements.
  int& next = used_[base];
  if (next > 0) {
    do {
      name = base + "_" + std::to_string(next++);
    } while (used_.count(name) != 0);
  } else {
    next = 1;
  }
  // Reserves a suffixed name as well, so that no later request can receive it; for a first request
  // the entry exists already and this changes nothing.
  used_.emplace(name, 1);
  return name;
}

// Reserves the name in the same table that uniqueName() uses, so a later node() call for it gets a
// suffix instead of a clash. A taken name throws before anything is added to the graph.
Ref GraphBuilder::nodeNamed(const std::string& op, const std::string& exactName,
                            const std::vector<Ref>& inputs, const Attrs& attrs, DataType outType) {
  if (!used_.emplace(exactName, 1).second) throw std::invalid_argument("node name used twice: " + exactName);
  return addNode(op, exactName, inputs, attrs, outType);
}

// Expects a name that the caller has already reserved in used_. The Ref returned is output 0, and
// outType is recorded only there, not in the node, so a wrong type would spread to the attributes
// of the ops built on it.
Ref GraphBuilder::addNode(const std::string& op, const std::string& exactName, const std::vector<Ref>& inputs,
                          const Attrs& attrs, DataType outType) {
  NodeDef* n = graph_.add_node();
  n->set_name(exactName);
  n->set_op(op);
  for (const Ref& in : inputs) n->add_input(in.input());
  for (const auto& kv : attrs) (*n->mutable_attr())[kv.first] = kv.second;
  return Ref{exactName, 0, outType};
}

// The scope becomes part of the base name before it is made unique, so suffixes are counted per
// scope. An unnamed node takes its op as name: a first unary("Tanh", x) under scope "a/" is
// "a/Tanh".
Ref GraphBuilder::node(const std::string& op, const std::string& name, const std::vector<Ref>& inputs,
                       const Attrs& attrs, DataType outType) {
  return addNode(op, uniqueName(scope_ + (name.empty() ? op : name)), inputs, attrs, outType);
}

AttrValue GraphBuilder::typeAttr(DataType t) {
  AttrValue a;
  a.set_type(t);
  return a;
}
AttrValue GraphBuilder::intAttr(int64_t v) {
  AttrValue a;
  a.set_i(v);
  return a;
}
AttrValue GraphBuilder::boolAttr(bool v) {
  AttrValue a;
  a.set_b(v);
  return a;
}
AttrValue GraphBuilder::stringAttr(const std::string& v) {
  AttrValue a;
  a.set_s(v);
  return a;
}
AttrValue GraphBuilder::intListAttr(const std::vector<int64_t>& v) {
  AttrValue a;
  // mutable_list() creates the list even when v is empty, so the attribute still holds a list
  // value.
  auto* list = a.mutable_list();
  for (int64_t x : v) list->add_i(x);
  return a;
}
AttrValue GraphBuilder::shapeAttr(const std::vector<int64_t>& dims) {
  AttrValue a;
  setShape(a.mutable_shape(), dims);
  return a;
}

Ref GraphBuilder::placeholder(const std::string& name, DataType dtype, const std::vector<int64_t>& shape) {
  return node("Placeholder", name, {}, {{"dtype", typeAttr(dtype)}, {"shape", shapeAttr(shape)}}, dtype);
}

Ref GraphBuilder::constFloat(const std::string& name, const std::vector<int64_t>& shape,
                             const std::vector<float>& values) {
  return node("Const", name, {}, {{"dtype", typeAttr(DT_FLOAT)}, {"value", tensorAttr(DT_FLOAT, shape, values)}},
              DT_FLOAT);
}

Ref GraphBuilder::constInt(const std::string& name, const std::vector<int64_t>& shape,
                           const std::vector<int32_t>& values) {
  return node("Const", name, {}, {{"dtype", typeAttr(DT_INT32)}, {"value", tensorAttr(DT_INT32, shape, values)}},
              DT_INT32);
}

Ref GraphBuilder::constInt64(const std::string& name, const std::vector<int64_t>& shape,
                             const std::vector<int64_t>& values) {
  return node("Const", name, {}, {{"dtype", typeAttr(DT_INT64)}, {"value", tensorAttr(DT_INT64, shape, values)}},
              DT_INT64);
}

Ref GraphBuilder::scalar(float value, const std::string& name) { return constFloat(name, {}, {value}); }
Ref GraphBuilder::scalarInt(int32_t value, const std::string& name) { return constInt(name, {}, {value}); }
Ref GraphBuilder::vectorInt(const std::vector<int32_t>& values, const std::string& name) {
  return constInt(name, {static_cast<int64_t>(values.size())}, values);
}

Ref GraphBuilder::unary(const std::string& op, const Ref& x, const std::string& name) {
  return node(op, name, {x}, {{"T", typeAttr(x.dtype)}}, x.dtype);
}

// "T" is the operand type, taken from a alone, so b must have the same one. The result keeps that
// type except for the comparisons listed, where two floats, for instance, give a DT_BOOL Ref.
Ref GraphBuilder::binary(const std::string& op, const Ref& a, const Ref& b, const std::string& name) {
  static const char* const kComparisons[] = {"Less", "Greater", "Equal", "LessEqual", "GreaterEqual", "NotEqual"};
  DataType out = a.dtype;
  for (const char* c : kComparisons) {
    if (op == c) out = DT_BOOL;
  }
  return node(op, name, {a, b}, {{"T", typeAttr(a.dtype)}}, out);
}

Ref GraphBuilder::shape(const Ref& x, const std::string& name) {
  return node("Shape", name, {x}, {{"T", typeAttr(x.dtype)}, {"out_type", typeAttr(DT_INT32)}}, DT_INT32);
}

Ref GraphBuilder::reshape(const Ref& x, const Ref& shape, const std::string& name) {
  return node("Reshape", name, {x, shape}, {{"T", typeAttr(x.dtype)}, {"Tshape", typeAttr(shape.dtype)}}, x.dtype);
}

// Makes the target shape a Const named "Reshape/shape" by default. One entry may be -1, which
// TensorFlow works out from the number of elements.
Ref GraphBuilder::reshape(const Ref& x, const std::vector<int32_t>& shape, const std::string& name) {
  return reshape(x, vectorInt(shape, name + "/shape"), name);
}

Ref GraphBuilder::transpose(const Ref& x, const std::vector<int32_t>& perm, const std::string& name) {
  Ref p = vectorInt(perm, name + "/perm");
  return node("Transpose", name, {x, p}, {{"T", typeAttr(x.dtype)}, {"Tperm", typeAttr(DT_INT32)}}, x.dtype);
}

Ref GraphBuilder::expandDims(const Ref& x, int32_t axis, const std::string& name) {
  Ref dim = scalarInt(axis, name + "/dim");
  return node("ExpandDims", name, {x, dim}, {{"T", typeAttr(x.dtype)}, {"Tdim", typeAttr(DT_INT32)}}, x.dtype);
}

Ref GraphBuilder::concat(const std::vector<Ref>& values, int32_t axis, const std::string& name) {
  Ref ax = scalarInt(axis, name + "/axis");
  // ConcatV2 takes the axis as its last input, after the values, and "N" counts the values alone:
  // joining three tensors gives four inputs and N = 3. An empty list throws std::out_of_range at
  // values.at(0).
  std::vector<Ref> inputs = values;
  inputs.push_back(ax);
  return node("ConcatV2", name, inputs,
              {{"N", intAttr(static_cast<int64_t>(values.size()))},
               {"T", typeAttr(values.at(0).dtype)},
               {"Tidx", typeAttr(DT_INT32)}},
              values.at(0).dtype);
}

// Unlike concat(), the axis is an attribute here and not an input, and the op adds a new dimension
// there instead of joining along an existing one.
Ref GraphBuilder::pack(const std::vector<Ref>& values, int64_t axis, const std::string& name) {
  return node("Pack", name, values,
              {{"N", intAttr(static_cast<int64_t>(values.size()))},
               {"T", typeAttr(values.at(0).dtype)},
               {"axis", intAttr(axis)}},
              values.at(0).dtype);
}

std::vector<Ref> GraphBuilder::split(const Ref& x, int32_t axis, int count, const std::string& name) {
  // Split takes the axis as its first input, before the tensor, the other way round from most ops
  // here.
  Ref dim = scalarInt(axis, name + "/split_dim");
  Ref first = node("Split", name, {dim, x}, {{"T", typeAttr(x.dtype)}, {"num_split", intAttr(count)}}, x.dtype);
  std::vector<Ref> outs;
  // All the Refs share one node and differ in the index: with count 3 and the name "split" they
  // are read as "split", "split:1" and "split:2". The size along axis must be a multiple of count.
  for (int k = 0; k < count; ++k) outs.push_back(Ref{first.node, k, x.dtype});
  return outs;
}

// A size of -1 takes everything from begin to the end of that dimension.
Ref GraphBuilder::slice(const Ref& x, const std::vector<int32_t>& begin, const std::vector<int32_t>& size,
                        const std::string& name) {
  Ref b = vectorInt(begin, name + "/begin");
  Ref s = vectorInt(size, name + "/size");
  return node("Slice", name, {x, b, s}, {{"T", typeAttr(x.dtype)}, {"Index", typeAttr(DT_INT32)}}, x.dtype);
}

// Bit i of a mask applies to entry i of begin, end and strides. With begin {0, 2}, end {0, 3} and
// strides {1, 1}, begin and end masks of 1 keep the whole first dimension, and a shrinkAxis of 2
// picks index 2 of the second and drops that dimension.
Ref GraphBuilder::stridedSlice(const Ref& x, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                               const std::vector<int32_t>& strides, SliceMasks masks, const std::string& name) {
  Ref b = vectorInt(begin, name + "/stack");
  Ref e = vectorInt(end, name + "/stack_1");
  Ref s = vectorInt(strides, name + "/stack_2");
  return node("StridedSlice", name, {x, b, e, s},
              {{"T", typeAttr(x.dtype)},
               {"Index", typeAttr(DT_INT32)},
               {"begin_mask", intAttr(masks.begin)},
               {"end_mask", intAttr(masks.end)},
               {"ellipsis_mask", intAttr(masks.ellipsis)},
               {"new_axis_mask", intAttr(masks.newAxis)},
               {"shrink_axis_mask", intAttr(masks.shrinkAxis)}},
              x.dtype);
}

// paddings is a flat list of (before, after) pairs, one pair per dimension of x: {0, 0, 1, 0}
// becomes a 2 x 2 constant that adds one entry in front of the second dimension. An odd number of
// entries throws, because the halved size no longer matches the value count.
Ref GraphBuilder::pad(const Ref& x, const std::vector<int32_t>& paddings, const std::string& name) {
  Ref p = constInt(name + "/paddings", {static_cast<int64_t>(paddings.size() / 2), 2}, paddings);
  return node("Pad", name, {x, p}, {{"T", typeAttr(x.dtype)}, {"Tpaddings", typeAttr(DT_INT32)}}, x.dtype);
}

// The element type comes from value, while dims only sets the index type.
Ref GraphBuilder::fill(const Ref& dims, const Ref& value, const std::string& name) {
  return node("Fill", name, {dims, value}, {{"T", typeAttr(value.dtype)}, {"index_type", typeAttr(dims.dtype)}},
              value.dtype);
}

Ref GraphBuilder::range(const Ref& start, const Ref& limit, const Ref& delta, const std::string& name) {
  return node("Range", name, {start, limit, delta}, {{"Tidx", typeAttr(start.dtype)}}, start.dtype);
}

Ref GraphBuilder::cast(const Ref& x, DataType to, const std::string& name) {
  return node("Cast", name, {x}, {{"SrcT", typeAttr(x.dtype)}, {"DstT", typeAttr(to)}, {"Truncate", boolAttr(false)}},
              to);
}

Ref GraphBuilder::gather(const Ref& params, const Ref& indices, int32_t axis, const std::string& name) {
  Ref ax = scalarInt(axis, name + "/axis");
  return node("GatherV2", name, {params, indices, ax},
              {{"Tparams", typeAttr(params.dtype)},
               {"Tindices", typeAttr(indices.dtype)},
               {"Taxis", typeAttr(DT_INT32)},
               {"batch_dims", intAttr(0)}},
              params.dtype);
}

Ref GraphBuilder::matmul(const Ref& a, const Ref& b, bool transposeA, bool transposeB, const std::string& name) {
  return node("MatMul", name, {a, b},
              {{"T", typeAttr(a.dtype)}, {"transpose_a", boolAttr(transposeA)}, {"transpose_b", boolAttr(transposeB)}},
              a.dtype);
}

Ref GraphBuilder::batchMatmul(const std::string& op, const Ref& x, const Ref& y, bool adjX, bool adjY,
                              const std::string& name) {
  return node(op, name, {x, y}, {{"T", typeAttr(x.dtype)}, {"adj_x", boolAttr(adjX)}, {"adj_y", boolAttr(adjY)}},
              x.dtype);
}

Ref GraphBuilder::einsum(const std::string& equation, const Ref& a, const Ref& b, const std::string& name) {
  return node("Einsum", name, {a, b},
              {{"T", typeAttr(a.dtype)}, {"N", intAttr(2)}, {"equation", stringAttr(equation)}}, a.dtype);
}

Ref GraphBuilder::reduce(const std::string& op, const Ref& x, const std::vector<int32_t>& axes, bool keepDims,
                         const std::string& name) {
  // The axes constant needs the same fallback to op as node() uses; otherwise an unnamed reduction
  // would call it "/reduction_indices".
  Ref idx = vectorInt(axes, (name.empty() ? op : name) + "/reduction_indices");
  return node(op, name, {x, idx},
              {{"T", typeAttr(x.dtype)}, {"Tidx", typeAttr(DT_INT32)}, {"keep_dims", boolAttr(keepDims)}}, x.dtype);
}

Ref GraphBuilder::biasAdd(const Ref& x, const Ref& bias, const std::string& name) {
  return node("BiasAdd", name, {x, bias}, {{"T", typeAttr(x.dtype)}, {"data_format", stringAttr("NHWC")}}, x.dtype);
}

// Keeps the given number of diagonals below and above the main one and zeroes the rest; a negative
// number keeps that whole triangle. So lower -1 and upper 0 leave the lower triangle with its
// diagonal. The counts are int64 scalars, in step with "Tindex".
Ref GraphBuilder::matrixBandPart(const Ref& x, int64_t lower, int64_t upper, const std::string& name) {
  Ref lo = constInt64(name + "/num_lower", {}, {lower});
  Ref up = constInt64(name + "/num_upper", {}, {upper});
  return node("MatrixBandPart", name, {x, lo, up}, {{"T", typeAttr(x.dtype)}, {"Tindex", typeAttr(DT_INT64)}},
              x.dtype);
}

}  // namespace graphbuilder
