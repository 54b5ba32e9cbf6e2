#pragma once
// Typed reads of a node's attributes, done once when a graph is imported.
// Each getter fails (with a message naming the attribute) when the attribute
// is present with the wrong kind of value; `get*` give a default when it is
// absent, `require*` fail then.
#include <string>
#include <vector>

#include "tf_runtime/Limits.h"
#include "tf_runtime/Status.h"
#include "tf_runtime/Tensor.h"
#include "tf_runtime/graph.pb.h"

namespace tfrt {

class NodeAttrs {
 public:
  // Keeps a reference to `def`, which must outlive this object. Constants
  // are held to the per-tensor ceiling of `limits`.
  NodeAttrs(const vellport::tf::NodeDef& def, int numDataInputs, const AllocationLimits& limits)
      : def_(def), numInputs_(numDataInputs), limits_(limits) {}

  const std::string& name() const { return def_.name(); }
  const std::string& op() const { return def_.op(); }
  // Number of data (non-control) inputs of the node.
  int numInputs() const { return numInputs_; }
  const AllocationLimits& limits() const { return limits_; }

  Status getBool(const char* key, bool dflt, bool* out) const;
  Status getInt(const char* key, int64_t dflt, int64_t* out) const;
  Status requireInt(const char* key, int64_t* out) const;
  Status getType(const char* key, TF_DataType dflt, TF_DataType* out) const;
  Status requireType(const char* key, TF_DataType* out) const;
  Status getString(const char* key, const std::string& dflt, std::string* out) const;
  Status requireString(const char* key, std::string* out) const;
  // An absent attribute gives an empty list.
  Status getIntList(const char* key, std::vector<int64_t>* out) const;
  // An absent attribute or unknown_rank gives *knownRank false.
  Status getShape(const char* key, bool* knownRank, Shape* dims) const;
  // Points at the attribute's tensor, owned by the NodeDef.
  Status requireTensor(const char* key, const vellport::tf::TensorProto** out) const;

 private:
  const vellport::tf::AttrValue* find(const char* key) const;
  Status wrongKind(const char* key, const char* want) const;

  const vellport::tf::NodeDef& def_;
  int numInputs_;
  AllocationLimits limits_;
};

// Decodes a constant into a fresh tensor. Fails on an unsupported element
// type, a bad shape, a tensor past the per-tensor ceiling of `limits`, or a
// content length that does not fit the shape.
Status decodeTensorProto(const vellport::tf::TensorProto& proto, const AllocationLimits& limits, Tensor* out);

}  // namespace tfrt
