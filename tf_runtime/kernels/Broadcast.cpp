/*
 * Turns the operand shapes and the output shape into the shortest loop nest that still visits
 * output elements in row-major order.
 */
#include "tf_runtime/kernels/Broadcast.h"

namespace tfrt {

BroadcastSpace broadcastSpace(const std::vector<const Shape*>& operands, const Shape& out) {
  BroadcastSpace sp;
  std::vector<Strides> full;
  for (const Shape* s : operands) full.push_back(broadcastStrides(*s, out));
  // Drop dimensions of size 1, then merge neighbours that every operand
  // walks contiguously (or not at all).
  Shape dims;
  std::vector<Strides> st(operands.size());
  for (size_t d = 0; d < out.size(); ++d) {
    if (out[d] == 1) continue;
    bool merge = !dims.empty();
    // Output [2,3,4] with operands [2,3,4] and [4] has strides {12,4,1} and {0,0,1}: the first two
    // dimensions merge (12 = 4*3, 0 = 0*3), giving dims [6,4].
    for (size_t j = 0; merge && j < operands.size(); ++j) merge = st[j].back() == full[j][d] * out[d];
    if (merge) {
      dims.back() *= out[d];
      for (size_t j = 0; j < operands.size(); ++j) st[j].back() = full[j][d];
    } else {
      dims.push_back(out[d]);
      for (size_t j = 0; j < operands.size(); ++j) st[j].push_back(full[j][d]);
    }
  }
  if (dims.empty()) {
    dims.push_back(1);
    for (auto& s : st) s.push_back(0);
  }
  sp.dims = std::move(dims);
  sp.strides = std::move(st);
  return sp;
}

}  // namespace tfrt
