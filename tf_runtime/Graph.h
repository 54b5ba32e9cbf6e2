#pragma once
// The imported graph: an immutable list of operations whose inputs are
// resolved to (operation, output index) pairs. Built by importGraphDef; once
// built, operations are never changed or removed until the graph is deleted,
// so pointers to them stay valid.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensorflow/c/c_api.h"
#include "tf_runtime/Kernel.h"
#include "tf_runtime/Status.h"

namespace tfrt {
struct Edge {
  TF_Operation* node;
  int index;
};
}  // namespace tfrt

struct TF_Operation {
  std::string name;
  std::string op;
  std::vector<tfrt::Edge> inputs;        // data inputs, in order
  std::vector<TF_Operation*> controls;   // run-after dependencies
  std::unique_ptr<tfrt::Kernel> kernel;  // shared by every session on the graph
  int numOutputs = 0;
};

struct TF_Graph {
  std::vector<std::unique_ptr<TF_Operation>> ops;
  std::unordered_map<std::string, TF_Operation*> byName;
};

struct TF_ImportGraphDefOptions {
  std::string prefix;
};

namespace tfrt {

// "Node 'name' (op 'Op'): what".
std::string nodeMessage(const std::string& name, const std::string& op, const std::string& what);

// Parses `size` bytes of a serialised GraphDef and adds its nodes to `graph`,
// each name prefixed by `prefix` + "/" when prefix is not empty. All or
// nothing: on failure the graph is unchanged and the status names the node
// and op at fault.
Status importGraphDef(TF_Graph* graph, const void* data, size_t size, const std::string& prefix);

}  // namespace tfrt
