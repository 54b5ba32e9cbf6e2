/*
 * Turns a serialised GraphDef into operations linked by direct pointers. importGraphDef first
 * builds each operation with its kernel and parses its inputs into InputRefs, then resolves those
 * references by name to operations, and finally moves everything into the graph. Until that last
 * step the work lives in local containers, so an error return simply drops it. The lists made and
 * refs run in parallel: refs[i] holds the inputs of made[i].
 */
#include "tf_runtime/Graph.h"

#include <climits>
#include <cstdlib>

#include "tf_runtime/Registry.h"
#include "tf_runtime/graph.pb.h"

namespace tfrt {

std::string nodeMessage(const std::string& name, const std::string& op, const std::string& what) {
  return "Node '" + name + "' (op '" + op + "'): " + what;
}

namespace {

// An input still named by text, kept until all nodes exist and the name can be resolved. A control
// reference keeps index 0.
struct InputRef {
  std::string node;
  int index = 0;
  bool control = false;
};

// Splits "name", "name:k" or "^name". Fails on an empty name or a bad index.
bool parseInput(const std::string& text, InputRef* out) {
  out->control = !text.empty() && text[0] == '^';
  std::string rest = out->control ? text.substr(1) : text;
  out->index = 0;
  // The last colon splits off the output index: "a/b:2" gives node "a/b" and index 2, while "a:"
  // fails. A control input is not split, so a colon there stays part of the name.
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos && !out->control) {
    std::string digits = rest.substr(colon + 1);
    // Nine digits at most keep the value within a 32-bit int, so atoi cannot overflow.
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits)
      if (c < '0' || c > '9') return false;
    out->index = std::atoi(digits.c_str());
    rest = rest.substr(0, colon);
  }
  out->node = rest;
  return !out->node.empty();
}

}  // namespace

Status importGraphDef(TF_Graph* graph, const void* data, size_t size, const std::string& prefix) {
  vellport::tf::GraphDef def;
  // ParseFromArray takes an int length, so a larger size must be refused before the cast. Null
  // data is let through only with size 0.
  if (size > static_cast<size_t>(INT_MAX) || (size > 0 && !data) ||
      !def.ParseFromArray(data, static_cast<int>(size)))
    return invalidArgument("Invalid GraphDef: the bytes do not parse");

  auto fullName = [&](const std::string& n) { return prefix.empty() ? n : prefix + "/" + n; };
  AllocationLimits limits;
  TFRT_RETURN_IF_ERROR(allocationLimitsFromEnvironment(&limits));

  // First pass: make every operation and its kernel; nothing is added to the
  // graph until the whole GraphDef has been checked.
  std::vector<std::unique_ptr<TF_Operation>> made;
  // These pointers stay valid when the owning unique_ptrs move, first into made and later into the
  // graph.
  std::unordered_map<std::string, TF_Operation*> newNames;
  std::vector<std::vector<InputRef>> refs;
  made.reserve(def.node_size());
  for (const auto& node : def.node()) {
    const std::string name = fullName(node.name());
    // The bare name is tested, because with a prefix the full name would not be empty.
    if (node.name().empty()) return invalidArgument(nodeMessage("", node.op(), "node without a name"));
    if (graph->byName.count(name) || newNames.count(name))
      return invalidArgument(nodeMessage(name, node.op(), "duplicate node name"));
    const OpRegistration* reg = findOp(node.op());
    if (!reg) return invalidArgument(nodeMessage(name, node.op(), "unknown op '" + node.op() + "'"));

    std::vector<InputRef> inputs;
    int numData = 0;
    for (const std::string& in : node.input()) {
      InputRef ref;
      if (!parseInput(in, &ref)) return invalidArgument(nodeMessage(name, node.op(), "malformed input '" + in + "'"));
      if (!ref.control) {
        // inputs also counts control inputs, so the two numbers differ once one was seen. For "a",
        // "^c", "b", numData is 1 and the size is 2 at "b", which fails.
        if (numData != static_cast<int>(inputs.size()))
          return invalidArgument(nodeMessage(name, node.op(), "data input '" + in + "' after a control input"));
        ++numData;
      }
      ref.node = fullName(ref.node);
      inputs.push_back(ref);
    }
    // A negative maxInputs means there is no upper bound.
    if (numData < reg->minInputs || (reg->maxInputs >= 0 && numData > reg->maxInputs))
      return invalidArgument(nodeMessage(name, node.op(), "takes " + std::to_string(reg->minInputs) +
                                                              (reg->maxInputs == reg->minInputs ? "" : " or more") +
                                                              " inputs, has " + std::to_string(numData)));

    auto op = std::make_unique<TF_Operation>();
    op->name = name;
    op->op = node.op();
    // attrs refers to a node of the local def, so a kernel must copy whatever it needs beyond this
    // import.
    NodeAttrs attrs(node, numData, limits);
    Status s = reg->make(attrs, &op->kernel);
    if (!s.ok()) return Status(s.code, nodeMessage(name, node.op(), s.message));
    op->numOutputs = op->kernel->numOutputs();
    newNames[name] = op.get();
    made.push_back(std::move(op));
    refs.push_back(std::move(inputs));
  }

  // Second pass: resolve every input against the old and the new nodes.
  for (size_t i = 0; i < made.size(); ++i) {
    // Resolving waits until now because an input may name a node that comes later in the GraphDef.
    TF_Operation* op = made[i].get();
    for (const InputRef& ref : refs[i]) {
      TF_Operation* src = nullptr;
      auto it = newNames.find(ref.node);
      if (it != newNames.end()) {
        src = it->second;
      } else {
        auto old = graph->byName.find(ref.node);
        if (old != graph->byName.end()) src = old->second;
      }
      std::string shown = (ref.control ? "^" : "") + ref.node + (ref.index ? ":" + std::to_string(ref.index) : "");
      if (!src) return invalidArgument(nodeMessage(op->name, op->op, "input '" + shown + "' names no node"));
      if (ref.control) {
        op->controls.push_back(src);
        continue;
      }
      // The index is never negative, as parseInput accepts digits only. A node without outputs can
      // therefore serve only as a control input.
      if (ref.index >= src->numOutputs)
        return invalidArgument(nodeMessage(op->name, op->op, "input '" + shown + "' names a missing output of '" +
                                                                 src->op + "' (it has " +
                                                                 std::to_string(src->numOutputs) + ")"));
      op->inputs.push_back(Edge{src, ref.index});
    }
  }

  for (auto& op : made) {
    // The map entry is made first because the move below leaves op null.
    graph->byName[op->name] = op.get();
    graph->ops.push_back(std::move(op));
  }
  return Status();
}

}  // namespace tfrt
