#pragma once
// What fused steps share: the nodes a fused step stands for, run one after
// the other through their own kernels whenever the fused form does not
// apply to a run's inputs, so that a fused step always gives the plain
// nodes' result (and their failures, naming the node).
#include <string>
#include <vector>

#include "tf_runtime/Kernel.h"

namespace tfrt {

struct PlainNode {
  const Kernel* kernel;  // the node's own kernel (one output)
  std::string name, op;
  // Per input of the node: j >= 0 for input j of the fused step, -1 - m
  // for the result of node m (m earlier in the list).
  std::vector<int> inputs;
};

class PlainNodes {
 public:
  explicit PlainNodes(std::vector<PlainNode> nodes) : nodes_(std::move(nodes)) {}

  // Computes every node but the last into work tensors (the fused step's
  // scratch from `firstScratch` on) and sizes the last one's output, which
  // is the fused step's output 0.
  Status prepare(OpContext& ctx, int firstScratch) const;
  // Computes the last node. REQUIRES: prepare succeeded in this run.
  Status eval(OpContext& ctx, int firstScratch) const;
  // `s` as a failure of node `index`.
  Status named(size_t index, const Status& s) const;
  size_t size() const { return nodes_.size(); }

 private:
  Status run(OpContext& ctx, int firstScratch, size_t index, Tensor& result, bool prepare, bool eval) const;

  std::vector<PlainNode> nodes_;
};

}  // namespace tfrt
