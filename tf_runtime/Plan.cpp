#include "tf_runtime/Plan.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include "tf_runtime/Profile.h"
#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {
RunProfile* g_profile = nullptr;
}  // namespace

void setRunProfile(RunProfile* profile) { g_profile = profile; }
RunProfile* runProfile() { return g_profile; }

namespace {
using EdgeKey = std::pair<const TF_Operation*, int>;

Status checkEdge(const Edge& e, const char* what) {
  if (!e.node) return invalidArgument(std::string(what) + " without an operation");
  if (e.index < 0 || e.index >= e.node->numOutputs)
    return invalidArgument(nodeMessage(e.node->name, e.node->op,
                                       std::string(what) + " of output " + std::to_string(e.index) + ", which it lacks"));
  return Status();
}
}  // namespace

// A MatMul planned on 8-bit weights whose result a softmax reads, directly
// or after a BiasAdd (or an add) of a constant vector that the softmax
// alone reads, is ranked (Quantized.h): the bias goes with it.
void Plan::markRankedProducts(std::vector<Step>& steps) {
  std::map<EdgeKey, std::vector<const Step*>> readers;
  for (const Step& step : steps)
    for (const Edge& e : step.op->inputs) readers[EdgeKey(e.node, e.index)].push_back(&step);
  auto readBy = [&](const TF_Operation* op) -> const std::vector<const Step*>& {
    static const std::vector<const Step*> none;
    auto it = readers.find(EdgeKey(op, 0));
    return it == readers.end() ? none : it->second;
  };
  auto softmax = [](const Step* s) { return s->op->op == "Softmax" || s->op->op == "LogSoftmax"; };
  for (Step& step : steps) {
    if (!step.state.eightBit || step.op->op != "MatMul") continue;
    for (const Step* reader : readBy(step.op)) {
      if (softmax(reader)) {
        step.state.ranked = true;
        step.state.rankBias.clear();
        break;
      }
      const TF_Operation* add = reader->op;
      if ((add->op != "BiasAdd" && add->op != "AddV2" && add->op != "Add") || add->inputs.size() != 2 ||
          add->inputs[0].node != step.op || !reader->inputStates[1])  // a fed bias has no state
        continue;
      const std::vector<const Step*>& next = readBy(add);
      const TF_Operation* source = add->inputs[1].node;
      const Tensor* bias = source->kernel ? source->kernel->constantValue() : nullptr;
      if (next.size() == 1 && softmax(next[0]) && bias && bias->dtype() == TF_FLOAT && bias->rank() == 1) {
        step.state.ranked = true;
        step.state.rankBias.assign(bias->data<float>(), bias->data<float>() + bias->numElements());
        break;
      }
    }
  }
}

Status Plan::build(const std::vector<Edge>& feeds, const std::vector<Edge>& fetches,
                   const std::vector<TF_Operation*>& targets, std::unique_ptr<Plan>* out, bool eightBit) {
  auto plan = std::make_unique<Plan>();
  std::map<EdgeKey, size_t> fed;
  for (size_t i = 0; i < feeds.size(); ++i) {
    TFRT_RETURN_IF_ERROR(checkEdge(feeds[i], "feed"));
    if (!fed.emplace(EdgeKey(feeds[i].node, feeds[i].index), i).second)
      return invalidArgument(nodeMessage(feeds[i].node->name, feeds[i].node->op, "fed twice"));
  }
  for (const Edge& e : fetches) TFRT_RETURN_IF_ERROR(checkEdge(e, "fetch"));
  for (TF_Operation* t : targets)
    if (!t) return invalidArgument("target without an operation");

  // Depth-first walk from the fetches and targets, stopping at fed outputs.
  // Post-order gives inputs before their users; a node met again while it is
  // still open closes a cycle.
  enum { kNew = 0, kOpen, kDone };
  std::unordered_map<const TF_Operation*, int> state;
  std::vector<TF_Operation*> order;
  std::vector<std::pair<TF_Operation*, size_t>> stack;
  auto visit = [&](TF_Operation* root) -> Status {
    if (state[root] != kNew) return Status();
    stack.emplace_back(root, 0);
    state[root] = kOpen;
    while (!stack.empty()) {
      TF_Operation* op = stack.back().first;
      size_t& next = stack.back().second;
      size_t total = op->inputs.size() + op->controls.size();
      if (next == total) {
        state[op] = kDone;
        order.push_back(op);
        stack.pop_back();
        continue;
      }
      TF_Operation* dep;
      if (next < op->inputs.size()) {
        const Edge& e = op->inputs[next];
        ++next;
        if (fed.count(EdgeKey(e.node, e.index))) continue;
        dep = e.node;
      } else {
        dep = op->controls[next - op->inputs.size()];
        ++next;
      }
      int& s = state[dep];
      if (s == kOpen) return invalidArgument(nodeMessage(dep->name, dep->op, "is part of a cycle"));
      if (s == kNew) {
        s = kOpen;
        stack.emplace_back(dep, 0);
      }
    }
    return Status();
  };
  for (const Edge& e : fetches)
    if (!fed.count(EdgeKey(e.node, e.index))) TFRT_RETURN_IF_ERROR(visit(e.node));
  for (TF_Operation* t : targets) TFRT_RETURN_IF_ERROR(visit(t));

  plan->feeds_ = feeds;
  plan->feedSlots_.resize(feeds.size());
  plan->steps_.resize(order.size());
  std::unordered_map<const TF_Operation*, size_t> stepOf;
  for (size_t i = 0; i < order.size(); ++i) {
    plan->steps_[i].op = order[i];
    plan->steps_[i].type = order[i]->op;
    plan->steps_[i].outputs.resize(order[i]->numOutputs);
    stepOf[order[i]] = i;
  }
  // Input pointers are taken only now that no vector will grow any more.
  auto source = [&](const Edge& e) -> const Tensor* {
    auto f = fed.find(EdgeKey(e.node, e.index));
    if (f != fed.end()) return &plan->feedSlots_[f->second];
    return &plan->steps_[stepOf.at(e.node)].outputs[e.index];
  };
  for (Step& step : plan->steps_) {
    // Steps come after their inputs, so a producer's constancy is known.
    step.constant = step.op->op == "Const" || !step.op->inputs.empty();
    for (const Edge& e : step.op->inputs) {
      step.inputs.push_back(source(e));
      step.inputStates.push_back(fed.count(EdgeKey(e.node, e.index)) ? nullptr
                                                                       : &plan->steps_[stepOf.at(e.node)].state);
      const bool constant = !fed.count(EdgeKey(e.node, e.index)) && plan->steps_[stepOf.at(e.node)].constant;
      step.state.constantInputs.push_back(constant);
      step.constant = step.constant && constant;
    }
    step.state.reuseBudget = &plan->reuseBudget_;
    const std::string& type = step.op->op;
    step.state.eightBit = eightBit && step.inputs.size() == 2 && step.state.constantInputs[1] &&
                          (type == "MatMul" || type == "BatchMatMul" || type == "BatchMatMulV2" || type == "Einsum");
  }
  if (eightBit) markRankedProducts(plan->steps_);
  // A few large activations of a row would stretch its 8-bit range for all
  // the others; a product whose top is not refined on floats keeps them
  // apart.
  for (Step& step : plan->steps_)
    step.state.rowOutliers = step.state.eightBit && !step.state.ranked ? kLayerRowOutliers : 0;
  for (const Edge& e : fetches) plan->fetchSources_.push_back(source(e));

  // A node that alone reads an output's elements (of a node that is not
  // fed, and with none of the outputs of either fetched) may keep rows of
  // its own outputs that the producer reports carried over from the run
  // before, or write over that output. Nodes that look only at the shape
  // (Shape, Size, Rank) read no elements.
  auto shapeOnly = [](const TF_Operation* op) { return op->op == "Shape" || op->op == "Size" || op->op == "Rank"; };
  std::map<EdgeKey, int> uses, elementReads;
  for (const Step& step : plan->steps_)
    for (const Edge& e : step.op->inputs) {
      ++uses[EdgeKey(e.node, e.index)];
      if (!shapeOnly(step.op)) ++elementReads[EdgeKey(e.node, e.index)];
    }
  std::set<const TF_Operation*> fetchedOps;
  for (const Edge& e : fetches) {
    ++uses[EdgeKey(e.node, e.index)];
    ++elementReads[EdgeKey(e.node, e.index)];
    fetchedOps.insert(e.node);
  }
  for (Step& step : plan->steps_) {
    for (const Edge& e : step.op->inputs) {
      const bool sole = !shapeOnly(step.op) && !fetchedOps.count(step.op) && !fed.count(EdgeKey(e.node, e.index)) &&
                        elementReads[EdgeKey(e.node, e.index)] == 1 && !fetchedOps.count(e.node);
      step.state.soleSources.push_back(sole ? &plan->steps_[stepOf.at(e.node)].state : nullptr);
    }
  }
  // What a caller names (fetches, targets) or orders after (control
  // inputs) keeps a step of its own.
  std::set<const TF_Operation*> pinned = fetchedOps;
  pinned.insert(targets.begin(), targets.end());
  for (const Step& step : plan->steps_) pinned.insert(step.op->controls.begin(), step.op->controls.end());
  plan->fuse(uses, pinned);
  *out = std::move(plan);
  return Status();
}

void Plan::fuse(const std::map<EdgeKey, int>& uses, const std::set<const TF_Operation*>& pinned) {
  std::unordered_map<const TF_Operation*, size_t> stepOf;
  for (size_t i = 0; i < steps_.size(); ++i) stepOf[steps_[i].op] = i;
  // The step computing input k of `s` when it may become part of a fused
  // step: one that `accepts` takes, with one output that `readers` nodes
  // read in all, neither fed (the input pointer tells), pinned nor part of
  // another fused step.
  auto producer = [&](const Step& s, int k, auto accepts, int readers) -> Step* {
    const Edge& e = s.op->inputs[k];
    auto it = stepOf.find(e.node);
    if (it == stepOf.end()) return nullptr;
    Step& p = steps_[it->second];
    if (p.absorbed || p.fused || p.op->numOutputs != 1 || !accepts(p) || pinned.count(p.op) ||
        s.inputs[k] != &p.outputs[e.index])
      return nullptr;
    auto u = uses.find(EdgeKey(e.node, e.index));
    return u != uses.end() && u->second == readers ? &p : nullptr;
  };
  // Such a step that s alone reads.
  auto feeder = [&](const Step& s, int k, auto accepts) { return producer(s, k, accepts, 1); };
  auto is = [](const char* type, size_t inputs) {
    return [=](const Step& s) { return s.op->op == type && s.op->inputs.size() == inputs; };
  };
  auto product = [](const Step& s) {
    return s.op->inputs.size() == 2 && (s.op->op == "BatchMatMul" || s.op->op == "BatchMatMulV2" || s.op->op == "Einsum");
  };
  // The product step computing input 0 of `s`, when s and shape queries
  // (Shape, Size, Rank, none of them fused) are all that read it; the
  // queries go to *queries.
  auto queriedProduct = [&](const Step& s, std::vector<Step*>* queries) -> Step* {
    queries->clear();
    for (Step& q : steps_) {
      const bool query = q.op->op == "Shape" || q.op->op == "Size" || q.op->op == "Rank";
      if (query && q.op->inputs.size() == 1 && q.op->inputs[0].node == s.op->inputs[0].node &&
          q.inputs[0] == s.inputs[0] && !q.fused && !q.absorbed)
        queries->push_back(&q);
    }
    return producer(s, 0, product, 1 + static_cast<int>(queries->size()));
  };
  // Hands the nodes of `parts` (in order) to the step of the last one, which
  // then reads `operands` (part, input of that part's node); wiring[i] gives
  // the inputs of part i as PlainNode::inputs does. Returns the parts as
  // plain nodes.
  auto absorb = [&](const std::vector<Step*>& parts, const std::vector<std::pair<size_t, int>>& operands,
                    const std::vector<std::vector<int>>& wiring) {
    std::vector<const Tensor*> inputs;
    std::vector<const NodeState*> states;
    std::vector<NodeState*> sole;
    std::vector<bool> constants;
    for (const auto& o : operands) {
      const Step& s = *parts[o.first];
      inputs.push_back(s.inputs[o.second]);
      states.push_back(s.inputStates[o.second]);
      sole.push_back(s.state.soleSources[o.second]);
      constants.push_back(s.state.constantInputs[o.second]);
    }
    Step& last = *parts.back();
    std::vector<PlainNode> nodes;
    last.type.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      nodes.push_back({parts[i]->op->kernel.get(), parts[i]->op->name, parts[i]->op->op, wiring[i]});
      last.type += (i ? "+" : "") + parts[i]->op->op;
      if (i + 1 < parts.size()) parts[i]->absorbed = true;
    }
    last.inputs = inputs;
    last.inputStates = states;
    last.state.soleSources = sole;
    last.state.constantInputs = constants;
    return PlainNodes(std::move(nodes));
  };

  // Layer norms: AddV2(Mul(Mul(Sub(x, mean), Rsqrt(AddV2(variance, eps))),
  // gamma), beta), with mean = Mean(x) and variance =
  // Mean(SquaredDifference(x, mean)); the kernel checks the axes and shapes.
  for (Step& add : steps_) {
    if (add.absorbed || add.fused || !is("AddV2", 2)(add)) continue;
    Step* scaled = feeder(add, 0, is("Mul", 2));
    Step* normed = scaled ? feeder(*scaled, 0, is("Mul", 2)) : nullptr;
    Step* centred = normed ? feeder(*normed, 0, is("Sub", 2)) : nullptr;
    Step* inv = normed ? feeder(*normed, 1, is("Rsqrt", 1)) : nullptr;
    Step* plusEps = inv ? feeder(*inv, 0, is("AddV2", 2)) : nullptr;
    Step* variance = plusEps ? feeder(*plusEps, 0, is("Mean", 2)) : nullptr;
    Step* squares = variance ? feeder(*variance, 0, is("SquaredDifference", 2)) : nullptr;
    if (!centred || !squares) continue;
    // The mean, read by the Sub and the SquaredDifference alone, of the x
    // that both of them take.
    Step* mean = producer(*centred, 1, is("Mean", 2), 2);
    if (!mean || squares->inputs[1] != &mean->outputs[0] || centred->inputs[0] != mean->inputs[0] ||
        squares->inputs[0] != mean->inputs[0])
      continue;
    // x made by an AddV2 (a residual sum) that the three alone read is
    // summed in the step too, and so is a BiasAdd that alone makes the
    // sum's first term (the feed-forward block's last bias).
    Step* sum = producer(*mean, 0, is("AddV2", 2), 3);
    Step* biased = sum ? feeder(*sum, 0, is("BiasAdd", 2)) : nullptr;
    // Inputs: x (or the sum's two, or the BiasAdd's two and the sum's
    // other), then the two Means' axes, eps, gamma, beta. `x` is x as the
    // norm's nodes take it: input 0, or the result of the last part before
    // the mean.
    std::vector<Step*> parts;
    std::vector<std::pair<size_t, int>> operands;
    std::vector<std::vector<int>> wiring;
    int x = 0;
    LayerNormInput form = LayerNormInput::kX;
    if (biased) {
      parts = {biased, sum};
      operands = {{0, 0}, {0, 1}, {1, 1}};
      wiring = {{0, 1}, {-1, 2}};
      x = -2;
      form = LayerNormInput::kBiasedSum;
    } else if (sum) {
      parts = {sum};
      operands = {{0, 0}, {0, 1}};
      wiring = {{0, 1}};
      x = -1;
      form = LayerNormInput::kSum;
    } else {
      operands = {{0, 0}};
    }
    const size_t m = parts.size();  // the mean's part
    const int o = static_cast<int>(operands.size());
    auto result = [&](size_t i) { return -1 - static_cast<int>(m + i); };  // of the norm's part i
    parts.insert(parts.end(), {mean, squares, variance, plusEps, inv, centred, normed, scaled, &add});
    operands.insert(operands.end(), {{m, 1}, {m + 2, 1}, {m + 3, 1}, {m + 7, 1}, {m + 8, 1}});
    wiring.insert(wiring.end(), {{x, o},
                                 {x, result(0)},
                                 {result(1), o + 1},
                                 {result(2), o + 2},
                                 {result(3)},
                                 {x, result(0)},
                                 {result(5), result(4)},
                                 {result(6), o + 3},
                                 {result(7), o + 4}});
    add.fused = makeLayerNorm(mean->op->kernel.get(), variance->op->kernel.get(),
                              biased ? biased->op->kernel.get() : nullptr, form, absorb(parts, operands, wiring));
  }

  // A Relu of a BiasAdd (the first layer of a feed-forward block).
  for (Step& relu : steps_) {
    if (relu.absorbed || relu.fused || !is("Relu", 1)(relu)) continue;
    Step* bias = feeder(relu, 0, is("BiasAdd", 2));
    if (bias) relu.fused = makeBiasRelu(bias->op->kernel.get(), absorb({bias, &relu}, {{0, 0}, {0, 1}}, {{0, 1}, {-1}}));
  }

  // Chains of arithmetic, from the last link of each back to its first,
  // with the softmax that alone reads a chain's result.
  auto link = [](const Step& s) {
    return s.op->inputs.size() == 2 && s.op->numOutputs == 1 && fusableArithmetic(s.op->op);
  };
  // A chain whose value starts as a product's result, and that ends in a
  // softmax (after a Transpose or not), is fused with the product too.
  for (size_t t = steps_.size(); t-- > 0;) {
    Step& last = steps_[t];
    if (last.absorbed || last.fused) continue;
    Step* softmax = is("Softmax", 1)(last) ? &last : nullptr;
    Step* transpose = softmax ? feeder(last, 0, is("Transpose", 2)) : nullptr;
    Step* end = transpose ? feeder(*transpose, 0, link) : softmax ? feeder(last, 0, link) : link(last) ? &last : nullptr;
    if (!end) continue;
    std::vector<Step*> chain{end};
    std::vector<int> side;  // side[i]: the input of chain[i] that chain[i + 1] computes
    while (true) {
      Step* cur = chain.back();
      int k = feeder(*cur, 0, link) ? 0 : feeder(*cur, 1, link) ? 1 : -1;
      if (k < 0) break;
      side.push_back(k);
      chain.push_back(feeder(*cur, k, link));
    }
    std::reverse(chain.begin(), chain.end());
    std::reverse(side.begin(), side.end());
    Step* scores = nullptr;
    int scoresSide = 0;  // the input of the first link the product computes
    if (softmax) {
      scoresSide = feeder(*chain[0], 0, product) ? 0 : 1;
      scores = feeder(*chain[0], scoresSide, product);
    }
    // Without the product, a transposed chain is left to the pass reaching
    // its last link.
    if (transpose && !scores) continue;
    if (!scores && chain.size() + (softmax ? 1 : 0) < 2) continue;
    // The fused step's parts, the (part, input) of each of its inputs, each
    // part's wiring (as PlainNode::inputs), and the links' ops and sides.
    std::vector<Step*> parts;
    std::vector<std::pair<size_t, int>> operands;
    std::vector<std::vector<int>> wiring;
    std::vector<bool> valueLeft;
    std::vector<std::string> ops{chain[0]->op->op};
    // A batched product's right operand that a Transpose makes (the keys
    // turned to [batch, heads, keys, depth]) is read in place.
    Step* keys = scores && scores->op->op != "Einsum" ? feeder(*scores, 1, is("Transpose", 2)) : nullptr;
    // The first link's other operand, when it is the relative shift of a
    // second product that nothing else reads but shape queries, is computed
    // in the step as well (the positions' scores): the product, Pad,
    // Reshape, Slice and Reshape, and the queries.
    std::vector<Step*> shift, queries;
    if (scores) {
      Step* r2 = feeder(*chain[0], 1 - scoresSide, is("Reshape", 2));
      Step* slice = r2 ? feeder(*r2, 0, is("Slice", 3)) : nullptr;
      Step* r1 = slice ? feeder(*slice, 0, is("Reshape", 2)) : nullptr;
      Step* pad = r1 ? feeder(*r1, 0, is("Pad", 2)) : nullptr;
      Step* shifted = pad ? queriedProduct(*pad, &queries) : nullptr;
      if (shifted) shift = {shifted, pad, r1, slice, r2};
      else queries.clear();
    }
    if (scores) {
      // Inputs: the product's left one, its right one (or the Transpose's
      // input and perm), then the first link's other input.
      if (keys) {
        parts = {keys, scores};
        operands = {{1, 0}, {0, 0}, {0, 1}};
        wiring = {{1, 2}, {0, -1}};
      } else {
        parts = {scores};
        operands = {{0, 0}, {0, 1}};
        wiring = {{0, 1}};
      }
      const int result = -static_cast<int>(parts.size());  // the product's result
      int other;  // the first link's other input
      if (!shift.empty()) {
        // The shifted product of its two inputs, then the Pad, Reshape,
        // Slice and Reshape, each over the one before and its own inputs.
        const size_t b = parts.size();
        const int o = static_cast<int>(operands.size()), at = -1 - static_cast<int>(b);
        parts.insert(parts.end(), shift.begin(), shift.end());
        operands.insert(operands.end(), {{b, 0}, {b, 1}, {b + 1, 1}, {b + 2, 1}, {b + 3, 1}, {b + 3, 2}, {b + 4, 1}});
        wiring.insert(wiring.end(), {{o, o + 1}, {at, o + 2}, {at - 1, o + 3}, {at - 2, o + 4, o + 5}, {at - 3, o + 6}});
        other = at - 4;
      } else {
        other = static_cast<int>(operands.size());
        operands.push_back({parts.size(), 1 - scoresSide});
      }
      wiring.push_back(scoresSide == 0 ? std::vector<int>{result, other} : std::vector<int>{other, result});
      valueLeft.push_back(scoresSide == 0);
    } else {
      // Inputs: both inputs of the first link.
      operands = {{0, 0}, {0, 1}};
      wiring = {{0, 1}};
      valueLeft.push_back(true);
    }
    parts.push_back(chain[0]);
    // Then the other input of each later link, the perm of the Transpose,
    // and the softmax.
    for (size_t i = 1; i < chain.size(); ++i) {
      const int value = -static_cast<int>(parts.size()), other = static_cast<int>(operands.size());
      valueLeft.push_back(side[i - 1] == 0);
      operands.push_back({parts.size(), 1 - side[i - 1]});
      wiring.push_back(valueLeft.back() ? std::vector<int>{value, other} : std::vector<int>{other, value});
      ops.push_back(chain[i]->op->op);
      parts.push_back(chain[i]);
    }
    if (transpose) {
      operands.push_back({parts.size(), 1});
      wiring.push_back({-static_cast<int>(parts.size()), static_cast<int>(operands.size()) - 1});
      parts.push_back(transpose);
    }
    if (softmax) {
      wiring.push_back({-static_cast<int>(parts.size())});
      parts.push_back(softmax);
    }
    PlainNodes plain = absorb(parts, operands, wiring);
    last.fused = scores ? makeProductSoftmax(scores->op->kernel.get(), ops, valueLeft, keys != nullptr,
                                             shift.empty() ? nullptr : shift[0]->op->kernel.get(),
                                             transpose != nullptr, std::move(plain))
                        : makeFusedArithmetic(ops, valueLeft, softmax != nullptr, std::move(plain));
    // The shifted product no longer runs: its shape queries take its inputs.
    for (Step* query : queries) {
      const Step& product = *shift[0];
      query->fused = makeQueryOfProduct(
          product.op->kernel.get(), query->op->kernel.get(),
          PlainNodes({{product.op->kernel.get(), product.op->name, product.op->op, {0, 1}},
                      {query->op->kernel.get(), query->op->name, query->op->op, {-1}}}));
      query->inputs = product.inputs;
      query->inputStates = product.inputStates;
      query->state.soleSources.assign(product.inputs.size(), nullptr);
      query->state.constantInputs = product.state.constantInputs;
    }
  }

  // Other batched products whose right operand a Transpose alone makes
  // read its input in place.
  for (Step& prod : steps_) {
    if (prod.absorbed || prod.fused || (!is("BatchMatMul", 2)(prod) && !is("BatchMatMulV2", 2)(prod))) continue;
    Step* turn = feeder(prod, 1, is("Transpose", 2));
    if (turn)
      prod.fused = makeTurnedRightProduct(prod.op->kernel.get(),
                                          absorb({turn, &prod}, {{1, 0}, {0, 0}, {0, 1}}, {{1, 2}, {0, -1}}));
  }

  // Relative shifts: Reshape(Slice(Reshape(Pad(x, paddings), shape), begin,
  // size), shape); the kernel checks the values.
  for (Step& r2 : steps_) {
    if (r2.absorbed || r2.fused || !is("Reshape", 2)(r2)) continue;
    Step* slice = feeder(r2, 0, is("Slice", 3));
    Step* r1 = slice ? feeder(*slice, 0, is("Reshape", 2)) : nullptr;
    Step* pad = r1 ? feeder(*r1, 0, is("Pad", 2)) : nullptr;
    if (!pad) continue;
    r2.fused = makeRelativeShift(absorb({pad, r1, slice, &r2}, {{0, 0}, {0, 1}, {1, 1}, {2, 1}, {2, 2}, {3, 1}},
                                        {{0, 1}, {-1, 2}, {-2, 3, 4}, {-3, 5}}));
  }
}

void Plan::noteOutputs(Step& step, bool sameInputs) {
  NodeState& st = step.state;
  bool own = true, small = true;
  for (const Tensor& t : step.outputs) {
    // A product's result in its row cache stays there until the product
    // runs again.
    own = own && (t.ownsStorage() || (st.rowReuse && st.rowReuse->holdsResult(t.holder().get())));
    small = small && t.valid() && t.byteSize() <= kSmallOutputBytes;
  }
  st.intact = own;
  if (sameInputs || !small || step.outputs.empty()) {
    st.unchanged = sameInputs;
    st.smallOutputs.clear();
    return;
  }
  // Small outputs: compare with what they held in the run before.
  bool equal = st.smallOutputs.size() == step.outputs.size();
  st.smallOutputs.resize(step.outputs.size());
  for (size_t i = 0; i < step.outputs.size(); ++i) {
    const Tensor& t = step.outputs[i];
    const char* bytes = static_cast<const char*>(t.raw());
    std::vector<char>& kept = st.smallOutputs[i];
    equal = equal && kept.size() == t.byteSize() && std::equal(kept.begin(), kept.end(), bytes);
    kept.assign(bytes, bytes + t.byteSize());
  }
  st.unchanged = equal;
}

int64_t Plan::reusedRows() const {
  int64_t rows = 0;
  for (const Step& s : steps_)
    if (s.state.rowReuse) rows += s.state.rowReuse->lastReusedRows();
  return rows;
}

Status Plan::run(const std::vector<const Tensor*>& feedValues, ThreadPool* pool, const AllocationLimits& limits,
                 std::vector<Tensor>* fetched) {
  struct Release {
    Plan* plan;
    // Views and feeds are dropped after each run, so producers' storage is
    // free for reuse and the caller's fed tensors are not kept alive. Kept
    // views look at constants, or at storage that is kept as well: a
    // product's result in its row cache stays while the step is intact, so
    // that a run with the same inputs need not compute it again.
    ~Release() {
      for (Tensor& t : plan->feedSlots_) t = Tensor();
      for (Step& s : plan->steps_)
        for (Tensor& t : s.outputs)
          if (!t.ownsStorage() && !s.kept && !s.state.intact) t = Tensor();
    }
  } release{this};

  if (feedValues.size() != feeds_.size()) return internalError("feed count does not match the plan");
  for (size_t i = 0; i < feeds_.size(); ++i) {
    const Edge& e = feeds_[i];
    Status s = e.node->kernel->checkFeed(e.index, *feedValues[i]);
    if (!s.ok()) return Status(s.code, nodeMessage(e.node->name, e.node->op, s.message));
    feedSlots_[i] = *feedValues[i];
  }
  AllocationBudget budget(limits);
  RunProfile* profile = g_profile;
  // A run that fails leaves the steps after the failure as they were; what
  // the next run may take over is then unknown.
  struct Invalidate {
    Plan* plan;
    bool armed = true;
    ~Invalidate() {
      if (!armed) return;
      for (Step& s : plan->steps_) s.state.unchanged = s.state.intact = false;
    }
  } invalidate{this};
  skipped_ = 0;
  for (Step& step : steps_) {
    if (step.absorbed) continue;
    if (step.kept) {
      step.state.unchanged = true;
      continue;
    }
    const auto started = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    ++step.state.runs;
    step.state.carriedShift = step.state.carriedRows = 0;
    bool same = step.state.runs > 1;
    for (const NodeState* in : step.inputStates) same = same && in && in->unchanged;
    step.state.inputsUnchanged = same;
    if (same && step.state.intact) {
      // Same inputs, same outputs, and they are still there.
      step.state.unchanged = true;
      ++skipped_;
      continue;
    }
    // A result kept in the row cache goes before the step runs again, so
    // that the cache may write over it in place.
    for (Tensor& t : step.outputs)
      if (!t.ownsStorage()) t = Tensor();
    step.state.preparedValid = false;
    Status s;
    bool named = false;  // the failure names its node (a fused step's kernel names them)
    try {
      OpContext ctx(step.inputs, step.outputs, step.scratch, pool, budget);
      ctx.setNodeState(&step.state);
      s = step.kernel().prepare(ctx);
      if (s.ok()) s = step.kernel().eval(ctx);
      named = step.fused != nullptr;
      step.kept = s.ok() && step.constant;
    } catch (const std::bad_alloc&) {
      s = Status(TF_RESOURCE_EXHAUSTED, "out of memory");
    } catch (const std::exception& ex) {
      s = internalError(ex.what());
    } catch (...) {
      s = internalError("unknown failure");
    }
    if (s.ok()) noteOutputs(step, same);
    if (profile) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      for (RunProfile::Entry* e : {&profile->byType[step.type], &profile->byNode[step.type + " " + step.op->name]}) {
        e->seconds += seconds;
        ++e->calls;
      }
    }
    if (!s.ok()) return named ? s : Status(s.code, nodeMessage(step.op->name, step.op->op, s.message));
  }
  invalidate.armed = false;
  fetched->clear();
  for (const Tensor* t : fetchSources_) fetched->push_back(*t);
  // The caller may write to what it fetched, so storage handed out is never
  // kept or reused.
  for (Step& step : steps_) {
    for (const Tensor& f : *fetched) {
      const void* storage = f.holder().get();
      if (!storage) continue;
      for (const Tensor& t : step.outputs) {
        if (t.holder().get() != storage) continue;
        step.kept = false;
        step.state.intact = false;
      }
      if (step.state.rowReuse) step.state.rowReuse->forgetIfHolds(storage);
      for (const Tensor& t : step.state.keptRows) {
        if (t.holder().get() != storage) continue;
        step.state.dropKeptRows();
        break;
      }
    }
  }
  return Status();
}

}  // namespace tfrt
