#pragma once
// Reads a Transformer-XL weights file, as tools/train/export.py writes it
// from a trained model: one ASCII line
//   txl-weights 1 <f16|f32> n_layer=N d_model=N n_head=N d_head=N d_inner=N mem_len=N tgt_len=N vocab=N
// then the tensors as little-endian halves or floats, row-major, in the
// order: embedding [vocab, d_model], out_bias [vocab], and per layer qkv, r,
// r_w_bias, r_r_bias, o, ln1_gamma, ln1_beta, ff1, ff1_bias, ff2, ff2_bias,
// ln2_gamma, ln2_beta (shapes as in TxlLayerWeights). The output weight is
// the embedding (tied).
#include <string>

#include "tools/graphbuilder/TxlGraph.h"

namespace graphbuilder {

struct TxlWeightsFile {
  TxlParams params;  // sizes from the file, tied_embedding set; the rest default
  int tgt_len = 0;   // the training target length, for the settings text
  TxlWeights weights;
};

// Throws std::invalid_argument when the bytes are not such a file or their
// size does not match the header.
TxlWeightsFile readTxlWeights(const std::string& bytes);

// The value of an IEEE half.
float halfToFloat(uint16_t h);

}  // namespace graphbuilder
