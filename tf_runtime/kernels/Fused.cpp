/*
 * Runs the nodes behind a fused step through their own kernels. Prepare computes all but the last
 * into consecutive scratch tensors and only sizes the last; eval then computes that one from those
 * tensors.
 */
#include "tf_runtime/kernels/Fused.h"

#include "tf_runtime/Graph.h"

namespace tfrt {

Status PlainNodes::named(size_t index, const Status& s) const {
  return Status(s.code, nodeMessage(nodes_[index].name, nodes_[index].op, s.message));
}

Status PlainNodes::run(OpContext& ctx, int firstScratch, size_t index, Tensor& result, bool prepare,
                       bool eval) const {
  const PlainNode& node = nodes_[index];
  std::vector<const Tensor*> in;
  // Inverts the -1 - m coding: with firstScratch 2, j = -3 means node 2 and reads scratch 2 - 1 +
  // 3 = 4.
  for (int j : node.inputs) in.push_back(j >= 0 ? &ctx.input(j) : &ctx.scratch(firstScratch - 1 - j));
  std::vector<Tensor> out(1), none;
  // Moved back after the calls, even on failure, so what prepare sets up in the tensor is there
  // for a later eval.
  out[0] = std::move(result);
  OpContext sub = ctx.borrowed(in, out, none);
  Status s = prepare ? node.kernel->prepare(sub) : Status();
  if (s.ok() && eval) s = node.kernel->eval(sub);
  result = std::move(out[0]);
  return s.ok() ? s : named(index, s);
}

Status PlainNodes::prepare(OpContext& ctx, int firstScratch) const {
  // Every work tensor exists before references to them are taken.
  if (nodes_.size() > 1) ctx.scratch(firstScratch + static_cast<int>(nodes_.size()) - 2);
  for (size_t i = 0; i + 1 < nodes_.size(); ++i)
    TFRT_RETURN_IF_ERROR(run(ctx, firstScratch, i, ctx.scratch(firstScratch + static_cast<int>(i)), true, true));
  return run(ctx, firstScratch, nodes_.size() - 1, ctx.output(0), true, false);
}

Status PlainNodes::eval(OpContext& ctx, int firstScratch) const {
  return run(ctx, firstScratch, nodes_.size() - 1, ctx.output(0), false, true);
}

}  // namespace tfrt
