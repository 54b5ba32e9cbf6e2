#pragma once
// The run planner. A Plan is made for one signature of a run (which outputs
// are fed, which are fetched, which operations are targets): it keeps only
// the operations the fetches and targets need, given the feeds, in an order
// where every operation comes after its inputs. A plan is built once and run
// many times; between runs it keeps each operation's output tensors, so runs
// of the same shapes reuse their storage. What is computed from constants
// alone is computed in the first run and kept, and an operation whose inputs
// are byte for byte those of the run before is not computed again while its
// outputs still hold its result. Products keep the rows of
// their previous run (RowReuse.h) within a budget per plan; all of it goes
// with the plan.
//
// Not thread-safe: one run at a time per plan (a session runs one at a time).
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tf_runtime/Graph.h"
#include "tf_runtime/Limits.h"
#include "tf_runtime/Status.h"
#include "tf_runtime/Tensor.h"
#include "tf_runtime/ThreadPool.h"

namespace tfrt {

class Plan {
 public:
  // Fails on a feed or fetch naming a missing output, a repeated feed, or a
  // cycle among the needed operations. With eightBit, every MatMul,
  // BatchMatMul and Einsum whose right operand is constant is planned to
  // run on 8-bit weights where its sizes allow (Quantized.h); a MatMul
  // whose result a softmax alone reads (after a constant bias or not) on
  // ranked ones.
  static Status build(const std::vector<Edge>& feeds, const std::vector<Edge>& fetches,
                      const std::vector<TF_Operation*>& targets, std::unique_ptr<Plan>* out,
                      bool eightBit = false);

  // Runs with feedValues[i] for feeds[i] of build; on success fetched[i]
  // holds fetches[i]. The status of a failure names the node. The tensors
  // the operations ask for are held to `limits` (Limits.h).
  Status run(const std::vector<const Tensor*>& feedValues, ThreadPool* pool, const AllocationLimits& limits,
             std::vector<Tensor>* fetched);

  size_t numSteps() const { return steps_.size(); }
  // Product rows the last run took from the run before instead of computing.
  int64_t reusedRows() const;

  // Bytes the row caches of one plan may hold together.
  static constexpr size_t kReuseBytes = size_t(256) << 20;
  // Outputs up to this size are compared with their previous bytes, so that
  // what depends only on them (shapes, lengths, positions, masks) is known
  // unchanged.
  static constexpr size_t kSmallOutputBytes = 256;
  // Operations the last run left as they were instead of computing them.
  int64_t skippedSteps() const { return skipped_; }

 private:
  struct Step {
    TF_Operation* op = nullptr;
    std::vector<const Tensor*> inputs;
    std::vector<Tensor> outputs;
    std::vector<Tensor> scratch;
    NodeState state;
    // Per input, the state of the node computing it; null for a feed.
    std::vector<const NodeState*> inputStates;
    bool constant = false;  // computed from constants only
    bool kept = false;      // a constant step's outputs are computed and kept
    // A step that computes several nodes at once has a kernel of its own
    // and a type naming them all ("AddV2+Mul"); the nodes it took over are
    // `absorbed` and do not run.
    std::unique_ptr<Kernel> fused;
    std::string type;
    bool absorbed = false;
    const Kernel& kernel() const { return fused ? *fused : *op->kernel; }
  };

  // Lets one step compute several nodes, found from op types and edges
  // alone, whose intermediate results nothing else reads: each relative
  // shift (Pad, Reshape, Slice, Reshape) and each chain of element-wise
  // arithmetic, with the product and softmax around it that make attention
  // scores (and the product and shift of the positions' scores, whose shape
  // queries then take that product's inputs), each layer norm, each Relu
  // of a BiasAdd, and each other batched product with the Transpose that
  // makes its right operand. `uses` counts the readers of each output;
  // `pinned` nodes keep steps of their own.
  void fuse(const std::map<std::pair<const TF_Operation*, int>, int>& uses,
            const std::set<const TF_Operation*>& pinned);

  // Marks the 8-bit products whose result a softmax ranks (NodeState::ranked).
  static void markRankedProducts(std::vector<Step>& steps);

  // After a step ran: whether its outputs are unchanged (same inputs, or
  // small outputs equal to the last ones) and still in storage of its own.
  static void noteOutputs(Step& step, bool sameInputs);

  ReuseBudget reuseBudget_{kReuseBytes};

  std::vector<Edge> feeds_;
  std::vector<Tensor> feedSlots_;
  std::vector<Step> steps_;
  std::vector<const Tensor*> fetchSources_;
  int64_t skipped_ = 0;
};

}  // namespace tfrt

struct TF_Session;
