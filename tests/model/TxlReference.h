#pragma once
// A plain-loop Transformer-XL forward pass over the weights of the graph
// builder, written independently of the graph: relative positions are
// computed from the distance i + M - j directly, masked keys are skipped,
// everything is accumulated in double.
#include <vector>

#include "tools/graphbuilder/TxlGraph.h"

class TxlReference {
 public:
  TxlReference(const graphbuilder::TxlParams& params, const graphbuilder::TxlWeights& weights);

  // Feeds `ids` after the memory and returns the distribution after the last
  // of them; the memory moves on as the network's does. `extra` is the
  // 20-id second input (used only by that variant).
  std::vector<double> step(const std::vector<int>& ids, const std::vector<int>& extra = {});

  void reset();
  // Memory of layer k, mem_len * d_model values.
  const std::vector<double>& memory(int k) const { return mems_[k]; }
  std::vector<std::vector<double>>& memories() { return mems_; }

 private:
  using Matrix = std::vector<std::vector<double>>;
  // rows x cols times the row-major weight [cols, out].
  static Matrix times(const Matrix& x, const std::vector<float>& w, int out);
  static void layerNorm(Matrix& x, const std::vector<float>& gamma, const std::vector<float>& beta);

  graphbuilder::TxlParams p_;
  const graphbuilder::TxlWeights& w_;
  std::vector<std::vector<double>> mems_;
};
