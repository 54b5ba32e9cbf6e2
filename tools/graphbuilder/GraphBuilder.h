#pragma once
// Builds a GraphDef node by node.
//
// Every node gets the attributes a TensorFlow 1.x export gives the same op
// (the element type "T" and the op's index-type and option attributes), so
// that the graphs load in our runtime and in TensorFlow alike. Node names are
// made unique the way TensorFlow names them: the first node asked to be "x" is
// "x", the next ones "x_1", "x_2", ... A name scope, when set, is put in front
// of every name asked for.
//
// Not thread-safe; one builder per graph.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tf_runtime/graph.pb.h"

namespace graphbuilder {

using DataType = vellport::tf::DataType;

// One output of a node, with its element type.
struct Ref {
  std::string node;
  int index = 0;
  DataType dtype = vellport::tf::DT_INVALID;
  // "node" for output 0, "node:k" otherwise.
  std::string input() const;
};

class GraphBuilder {
 public:
  GraphBuilder();

  // Names asked for from now on get `scope` in front ("" for none; a non-empty
  // scope should end in '/').
  void setScope(std::string scope) { scope_ = std::move(scope); }
  const std::string& scope() const { return scope_; }

  const vellport::tf::GraphDef& graph() const { return graph_; }
  // The serialised GraphDef.
  std::string serialize() const;

  // A node of any op. `attrs` are taken as given; the result has `outType`.
  Ref node(const std::string& op, const std::string& name, const std::vector<Ref>& inputs,
           const std::map<std::string, vellport::tf::AttrValue>& attrs, DataType outType);
  // The same with a name taken exactly as given (scope ignored, no suffix).
  Ref nodeNamed(const std::string& op, const std::string& exactName, const std::vector<Ref>& inputs,
                const std::map<std::string, vellport::tf::AttrValue>& attrs, DataType outType);

  // Sources. `shape` uses -1 for an unknown size.
  Ref placeholder(const std::string& name, DataType dtype, const std::vector<int64_t>& shape);
  Ref constFloat(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values);
  Ref constInt(const std::string& name, const std::vector<int64_t>& shape, const std::vector<int32_t>& values);
  Ref constInt64(const std::string& name, const std::vector<int64_t>& shape, const std::vector<int64_t>& values);
  Ref scalar(float value, const std::string& name = "Const");
  Ref scalarInt(int32_t value, const std::string& name = "Const");
  Ref vectorInt(const std::vector<int32_t>& values, const std::string& name = "Const");

  // Ops whose only attribute is "T".
  Ref unary(const std::string& op, const Ref& x, const std::string& name = "");
  Ref binary(const std::string& op, const Ref& a, const Ref& b, const std::string& name = "");

  // Shape manipulation.
  Ref shape(const Ref& x, const std::string& name = "Shape");
  Ref reshape(const Ref& x, const Ref& shape, const std::string& name = "Reshape");
  Ref reshape(const Ref& x, const std::vector<int32_t>& shape, const std::string& name = "Reshape");
  Ref transpose(const Ref& x, const std::vector<int32_t>& perm, const std::string& name = "transpose");
  Ref expandDims(const Ref& x, int32_t axis, const std::string& name = "ExpandDims");
  Ref concat(const std::vector<Ref>& values, int32_t axis, const std::string& name = "concat");
  Ref pack(const std::vector<Ref>& values, int64_t axis = 0, const std::string& name = "stack");
  // Split into `count` outputs along `axis`; returns one Ref per output.
  std::vector<Ref> split(const Ref& x, int32_t axis, int count, const std::string& name = "split");
  Ref slice(const Ref& x, const std::vector<int32_t>& begin, const std::vector<int32_t>& size,
            const std::string& name = "Slice");
  struct SliceMasks {
    int64_t begin = 0, end = 0, ellipsis = 0, newAxis = 0, shrinkAxis = 0;
  };
  Ref stridedSlice(const Ref& x, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                   const std::vector<int32_t>& strides, SliceMasks masks,
                   const std::string& name = "strided_slice");
  Ref pad(const Ref& x, const std::vector<int32_t>& paddings, const std::string& name = "Pad");
  Ref fill(const Ref& dims, const Ref& value, const std::string& name = "Fill");
  Ref range(const Ref& start, const Ref& limit, const Ref& delta, const std::string& name = "range");
  Ref cast(const Ref& x, DataType to, const std::string& name = "Cast");
  Ref gather(const Ref& params, const Ref& indices, int32_t axis, const std::string& name = "GatherV2");

  // Products.
  Ref matmul(const Ref& a, const Ref& b, bool transposeA = false, bool transposeB = false,
             const std::string& name = "MatMul");
  // op is "BatchMatMul" or "BatchMatMulV2".
  Ref batchMatmul(const std::string& op, const Ref& x, const Ref& y, bool adjX, bool adjY,
                  const std::string& name = "");
  Ref einsum(const std::string& equation, const Ref& a, const Ref& b, const std::string& name = "einsum");

  // Reductions over the constant axes.
  Ref reduce(const std::string& op, const Ref& x, const std::vector<int32_t>& axes, bool keepDims,
             const std::string& name = "");
  Ref biasAdd(const Ref& x, const Ref& bias, const std::string& name = "BiasAdd");
  Ref matrixBandPart(const Ref& x, int64_t lower, int64_t upper, const std::string& name = "MatrixBandPart");

  // Attribute values.
  static vellport::tf::AttrValue typeAttr(DataType t);
  static vellport::tf::AttrValue intAttr(int64_t v);
  static vellport::tf::AttrValue boolAttr(bool v);
  static vellport::tf::AttrValue stringAttr(const std::string& v);
  static vellport::tf::AttrValue intListAttr(const std::vector<int64_t>& v);
  static vellport::tf::AttrValue shapeAttr(const std::vector<int64_t>& dims);

 private:
  // Reserves and returns the first free name of base, base_1, base_2, ...
  std::string uniqueName(const std::string& base);
  Ref addNode(const std::string& op, const std::string& exactName, const std::vector<Ref>& inputs,
              const std::map<std::string, vellport::tf::AttrValue>& attrs, DataType outType);

  vellport::tf::GraphDef graph_;
  std::map<std::string, int> used_;  // name -> next suffix
  std::string scope_;
};

}  // namespace graphbuilder
