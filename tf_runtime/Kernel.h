#pragma once
// The interface every op implementation follows. A kernel object is made once
// per node when the graph is imported (its factory reads and checks the
// node's attributes) and is then shared by every session on the graph, so
// prepare and eval are const and keep no state between calls of their own:
// what a node keeps between runs of a plan (its outputs, scratch tensors and
// row cache) the plan holds and the context hands out.
//
// Each run calls, per node in order, prepare (check input types and shapes,
// size the outputs) and then eval (compute into the outputs).
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tf_runtime/Attrs.h"
#include "tf_runtime/Limits.h"
#include "tf_runtime/Status.h"
#include "tf_runtime/Tensor.h"
#include "tf_runtime/ThreadPool.h"
#include "tf_runtime/kernels/Quantized.h"
#include "tf_runtime/kernels/RowReuse.h"

namespace tfrt {

class Kernel;

// What the runner keeps for one node of one plan besides its tensors.
struct NodeState {
  std::vector<bool> constantInputs;  // input i has the same bytes in every run
  // The budget of the plan's row caches; null when the plan keeps none.
  ReuseBudget* reuseBudget = nullptr;
  std::unique_ptr<RowReuse> rowReuse;  // made on first use
  // Whether the node is a product planned to run on 8-bit weights, and
  // those weights, made from its constant right operand on first use.
  bool eightBit = false;
  std::shared_ptr<const QuantizedWeights> quantized;
  // Whether such a product's result goes (through rankBias added, when it
  // is not empty) to a softmax alone: its weights are made ranked.
  bool ranked = false;
  std::vector<float> rankBias;
  // The values of each activation row such a product keeps apart on floats
  // (QuantizedWeights::rowOutliers).
  int rowOutliers = 0;

  // Runs of the node in this plan, counted as each one starts.
  int64_t runs = 0;
  // Set by a product in a run whose result rows [0, carriedRows) are byte
  // for byte rows [carriedShift, ...) of its result in the run before (the
  // memory rows of a recurrent model moving up); 0 rows when nothing is
  // known. Cleared as each run starts.
  int64_t carriedShift = 0, carriedRows = 0;
  int64_t lastCachedRun = -1;  // the last run whose product went through the row cache
  // A shape a kernel derived from its inputs' types and shapes alone, and
  // those (per input: type, rank, dimensions), while shapeMemoKey is not
  // empty.
  Dims shapeMemoKey;
  Shape shapeMemo;
  // What a kernel's prepare worked out from this run's inputs, for its
  // eval to read instead of working it out again (OpContext::keepPrepared):
  // valid from that prepare to the end of the node's run; `preparedBy` is
  // the kernel that kept it.
  std::shared_ptr<void> prepared;
  const Kernel* preparedBy = nullptr;
  bool preparedValid = false;
  // Whether this run's outputs are byte for byte those of the run before
  // (inputs that did not change, or small outputs that compared equal);
  // whether the outputs, in storage of their own, still hold the node's
  // last result; whether every input is unchanged this run.
  bool unchanged = false, intact = false, inputsUnchanged = false;
  std::vector<std::vector<char>> smallOutputs;  // the last bytes of outputs up to kSmallOutputBytes

  // Per input: the state of the node computing it when this node alone
  // reads that output (neither node has an output fetched), else null.
  std::vector<NodeState*> soleSources;
  // Outputs a node keeps between runs to take rows of again (a split's
  // parts): rows [keptStart, keptStart + keptCount) of each hold its last
  // run's rows, while keptValid. They count against the plan's reuse
  // budget; the plan drops them when a fetch hands out their storage.
  std::vector<Tensor> keptRows;
  size_t keptBytes = 0;  // what keptRows hold of the plan's reuse budget
  bool keptValid = false;
  int64_t keptStart = 0, keptCount = 0, keptCarried = 0, keptSourceRun = -1;
  // Drops the kept outputs and gives their bytes back to the budget.
  void dropKeptRows() {
    keptRows.clear();
    keptValid = false;
    if (reuseBudget) reuseBudget->give(keptBytes);
    keptBytes = 0;
  }
};

// What a kernel sees of one node during one run. Output tensors (and scratch
// tensors) persist between runs of the same plan, so a kernel that allocates
// the same shape again reuses the storage. Every allocation is checked
// (element count, byte size) and charged to the run's budget.
class OpContext {
 public:
  OpContext(const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs, std::vector<Tensor>& scratch,
            ThreadPool* pool, AllocationBudget& budget)
      : inputs_(inputs), outputs_(outputs), scratch_(scratch), pool_(pool), budget_(budget) {}

  int numInputs() const { return static_cast<int>(inputs_.size()); }
  // REQUIRES: 0 <= i < numInputs().
  const Tensor& input(int i) const { return *inputs_[i]; }
  int numOutputs() const { return static_cast<int>(outputs_.size()); }

  // Sizes output i; storage is reused when possible. Contents undefined.
  // Fails on a shape whose size overflows, or past the allocation ceilings.
  Status allocateOutput(int i, TF_DataType dtype, const Shape& shape) { return allocate(outputs_[i], dtype, shape); }
  // Makes output i a view of `t` (no copy).
  void setOutput(int i, const Tensor& t) { outputs_[i] = t.reshaped(t.shape()); }
  Tensor& output(int i) { return outputs_[i]; }
  // A per-node work tensor that persists between runs.
  Tensor& scratch(int i) {
    if (scratch_.size() <= static_cast<size_t>(i)) scratch_.resize(i + 1);
    return scratch_[i];
  }
  // Makes output 0 a view of input i, for a kernel that computes its
  // result element by element over that input, when nothing needs the
  // input after this node: this node alone reads it (it is not fed,
  // fetched or constant), no view of it exists, and it has `dtype` and
  // `shape`. The input's node then no longer counts as holding its result.
  // Returns whether it did; otherwise nothing changed.
  bool overwriteInput(int i, TF_DataType dtype, const Shape& shape) {
    if (!state_ || static_cast<size_t>(i) >= state_->soleSources.size() || !state_->soleSources[i] ||
        constantInput(i))
      return false;
    const Tensor& in = *inputs_[i];
    if (in.dtype() != dtype || in.shape() != shape || !in.ownsStorage() || in.holder().use_count() != 1) return false;
    outputs_[0] = in.reshaped(shape);
    state_->soleSources[i]->intact = false;
    return true;
  }
  // Output 0 over the first of `inputs` that overwriteInput lets it take,
  // else sized as allocateOutput sizes it: for a kernel whose writes never
  // overtake its reads of those inputs (element by element, or a forward
  // copy).
  Status outputOver(std::initializer_list<int> inputs, TF_DataType dtype, const Shape& shape) {
    for (int i : inputs)
      if (overwriteInput(i, dtype, shape)) return Status();
    return allocateOutput(0, dtype, shape);
  }
  // Sizes a tensor the node keeps in its state as allocateOutput sizes an
  // output.
  Status allocateKept(Tensor& t, TF_DataType dtype, const Shape& shape) { return allocate(t, dtype, shape); }
  // Sizes work tensor i as allocateOutput sizes an output.
  Status allocateScratch(int i, TF_DataType dtype, const Shape& shape) { return allocate(scratch(i), dtype, shape); }
  // The session's workers a kernel may share its work out over (null for
  // the calling thread alone).
  ThreadPool* pool() const { return pool_; }
  // A context for running another kernel on this node's behalf (a part of a
  // fused node) over other tensors: the same threads and allocation budget,
  // no node state.
  OpContext borrowed(const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs,
                     std::vector<Tensor>& scratch) const {
    return OpContext(inputs, outputs, scratch, pool_, budget_);
  }

  // Whether input i is a constant of the graph, or computed from constants
  // only: its bytes are the same in every run of the plan.
  bool constantInput(int i) const {
    return state_ && static_cast<size_t>(i) < state_->constantInputs.size() && state_->constantInputs[i];
  }
  // The node's row cache, kept between runs of the plan; null when the
  // runner keeps none.
  RowReuse* rowReuse() {
    if (!state_ || !state_->reuseBudget) return nullptr;
    if (!state_->rowReuse) state_->rowReuse = std::make_unique<RowReuse>(state_->reuseBudget);
    return state_->rowReuse.get();
  }
  // The 8-bit weights of a product planned as one (NodeState::eightBit),
  // whose right operand input 1 is as data b, op(b) [k, n]: made once
  // from b and kept while b stays where it is. Null when the node is not
  // planned so, input 1 is not constant, or the weights are below
  // quantizedProductApplies.
  const QuantizedWeights* quantizedWeights(const float* b, int64_t n, int64_t k, bool transB) {
    if (!state_ || !state_->eightBit || !constantInput(1) || !quantizedProductApplies(n, k)) return nullptr;
    if (!state_->quantized || !state_->quantized->madeFrom(b, n, k, transB))
      state_->quantized =
          std::make_shared<const QuantizedWeights>(b, n, k, transB, state_->ranked ? &state_->rankBias : nullptr,
                                                  state_->rowOutliers);
    return state_->quantized.get();
  }
  // Keeps what `kernel`'s prepare worked out from this run's inputs (its
  // layout of the work), for its eval in the same run to read; nothing is
  // kept in a context without node state (a borrowed one).
  template <class T>
  void keepPrepared(const Kernel* kernel, T value) {
    if (!state_) return;
    if (state_->prepared && state_->preparedBy == kernel) {
      *static_cast<T*>(state_->prepared.get()) = std::move(value);
    } else {
      state_->prepared = std::make_shared<T>(std::move(value));
      state_->preparedBy = kernel;
    }
    state_->preparedValid = true;
  }
  // What `kernel`'s prepare kept in the node's last run that kept
  // anything, this run's or not, or null: for a prepare that can tell
  // whether it serves again (and may update it in place).
  template <class T>
  T* lastPrepared(const Kernel* kernel) const {
    if (!state_ || !state_->prepared || state_->preparedBy != kernel) return nullptr;
    return static_cast<T*>(state_->prepared.get());
  }
  // Keeps what lastPrepared gave as this run's, as keepPrepared would keep
  // a copy of it. REQUIRES: lastPrepared<T>(kernel) is not null.
  void keepPreparedAgain(const Kernel* kernel) {
    if (state_ && state_->preparedBy == kernel) state_->preparedValid = true;
  }
  // What `kernel`'s prepare kept in this run, or null.
  template <class T>
  const T* prepared(const Kernel* kernel) const {
    if (!state_ || !state_->preparedValid || state_->preparedBy != kernel) return nullptr;
    return static_cast<const T*>(state_->prepared.get());
  }
  // REQUIRES: `state` outlives this context.
  void setNodeState(NodeState* state) { state_ = state; }
  // What the runner keeps for this node; null when it keeps nothing.
  NodeState* nodeState() { return state_; }

 private:
  const std::vector<const Tensor*>& inputs_;
  std::vector<Tensor>& outputs_;
  Status allocate(Tensor& t, TF_DataType dtype, const Shape& shape) {
    uint64_t bytes;
    TFRT_RETURN_IF_ERROR(byteSizeOf(dtype, shape, &bytes));
    TFRT_RETURN_IF_ERROR(budget_.charge(bytes));
    return t.reallocate(dtype, shape);
  }

  std::vector<Tensor>& scratch_;
  ThreadPool* pool_;
  AllocationBudget& budget_;
  NodeState* state_ = nullptr;
};

// A product node's result as a batch of float matrix products, for a fused
// step that consumes each matrix while it is in the caches: matrix h (row
// major over `batch`) is C_h [m, n], and output dimension d of the node's
// result (of shape `shape`) is batch dimension role[d] >= 0, the rows
// (kRows), the columns (kCols), or another dimension of size 1 (kOne); only
// the rows and the columns may be missing (size 1).
struct ProductParts {
  static constexpr int kRows = -1, kCols = -2, kOne = -3;
  Shape batch, shape;
  std::vector<int> role;
  int64_t m = 0, n = 0, k = 0;
  // Whether `rows` computes any range of rows with the values the node's
  // whole product gives, over the right operand packed by `pack` (into
  // panelFloats floats at 64-byte alignment); otherwise it computes only
  // [0, m) and takes no panels.
  bool separable = false;
  int64_t panelFloats = 0;
  std::function<void(int64_t h, float* panels)> pack;
  // Rows [r0, r1) of C_h into c, rows ldc apart; unless separable, ldc is n.
  // Both run on the calling thread alone, and may run for different
  // matrices on several threads at once.
  std::function<void(int64_t h, const float* panels, int64_t r0, int64_t r1, float* c, int64_t ldc)> rows;
  // The operands' data that pack and rows read, shared with them: pointed at
  // other tensors of the same types and shapes (a later run's inputs), the
  // parts compute those tensors' product.
  struct Operands {
    const float* a = nullptr;
    const float* b = nullptr;
  };
  std::shared_ptr<Operands> operands;
};

// What a fused step's layout of its work may depend on besides where its
// inputs lie: their types and shapes, and the values of its small integer
// inputs (permutations, paddings, slice bounds, shapes).
class InputsKey {
 public:
  // Takes the key of ctx's inputs.
  void take(const OpContext& ctx);
  // Whether ctx's inputs have this key.
  bool matches(const OpContext& ctx) const;

 private:
  static bool small(const Tensor& t);
  std::vector<TF_DataType> types_;
  std::vector<Shape> shapes_;
  std::vector<Dims> values_;  // per input: its values when small, else none
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual int numOutputs() const { return 1; }
  // Checks a tensor fed in place of output `index`; only placeholders check.
  virtual Status checkFeed(int index, const Tensor& t) const { return Status(); }
  // Checks the inputs and sizes the outputs.
  virtual Status prepare(OpContext& ctx) const = 0;
  // Computes the outputs. REQUIRES: prepare succeeded in this run.
  virtual Status eval(OpContext& ctx) const = 0;
  // For a product node: its result over these inputs (prepare's checks
  // pass) as ProductParts. False when it is not one, or not so for them.
  // With rightStrides, input 1's elements lie that far apart per dimension
  // of its shape (a transposed view of another tensor) instead of densely.
  virtual bool productParts(const OpContext& ctx, ProductParts* parts,
                            const Dims* rightStrides = nullptr) const {
    return false;
  }
  // For a constant node: its value; else null.
  virtual const Tensor* constantValue() const { return nullptr; }
};

// Reads the node's attributes and makes its kernel; fails on a missing or
// ill-typed attribute.
using KernelFactory = Status (*)(const NodeAttrs& attrs, std::unique_ptr<Kernel>* out);

// Base of kernels whose outputs are views of an input or of a constant (or
// that have no outputs): sizing the output is all their work, so prepare does
// it and eval has nothing left to do.
class ViewKernel : public Kernel {
 public:
  Status eval(OpContext&) const override { return Status(); }
};

}  // namespace tfrt
