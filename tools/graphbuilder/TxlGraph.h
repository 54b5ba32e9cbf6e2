#pragma once
// Transformer-XL language-model graphs, with random or trained weights, shaped the way a
// TensorFlow 1.x export of such a model is, under the operation names the
// model session feeds and fetches.
//
// The network, for L fed ids, memory length M, K = M + L, H heads of width D:
//   h      = E[ids] * sqrt(d_model)            (+ mean of E[extra] with a second input)
//   pos    = [sin(p * f), cos(p * f)] for p = K-1 .. 0, f_i = 10000^(-2i / d_model)
//   mask   = 1 where key j > query i + M        (MatrixBandPart of ones)
//   per layer, with memory m:
//     cat  = concat(m, h); new memory = StopGradient(last M rows of cat)
//     q, k, v = split(cat Wqkv); q = last L rows
//     r    = pos Wr
//     score[i, j] = ((q_i + u) . k_j + (q_i + w) . r_(K-1-(i+M-j))) / sqrt(D), by relative shift
//     prob = softmax over unmasked j; a = (prob v) Wo
//     x    = LayerNorm(a + h); h = LayerNorm(relu(x W1 + b1) W2 + b2 + x)
//   output = softmax(h_last Wout^T + bout), [1, 1, V + extra slots], for the
//            last fed position only (the session reads no other), or over
//            every position, [L, 1, V + extra slots], with full_width_output;
//            with tied_embedding the first V rows of Wout are E; with piece
//            ids the two per-piece blocks of PieceBlocks.h follow, 2a values
// Even layers use Einsum, odd layers MatMul / BatchMatMul / BatchMatMulV2.
// LayerNorm is (x - mean) * rsqrt(var + kTxlLayerNormEps) * gamma + beta over the last axis.
#include <cstdint>
#include <string>
#include <vector>

#include "tf_runtime/graph.pb.h"

namespace graphbuilder {

constexpr float kTxlLayerNormEps = 1e-5f;

enum class TxlVariant {
  kPlain,        // "Placeholder" ids, "Placeholder_1".. memories
  kSecondInput,  // "Placeholder" ids, "Placeholder_1" 20 extra ids, "Placeholder_2".. memories
  kDistilled,    // "Placeholder" ids, "student/Placeholder".. memories, outputs under "student/"
};

struct TxlParams {
  int n_layer = 2;
  int d_model = 256;  // must be even
  int n_head = 8;
  int d_head = 32;
  int d_inner = 1024;
  int mem_len = 128;
  int vocab = 20000;
  int extra_slots = 0;  // output slots after the vocabulary
  std::string output_name = "transformer/outputs";
  TxlVariant variant = TxlVariant::kPlain;
  uint32_t seed = 1;
  // The output layer over every fed position instead of the last one only.
  bool full_width_output = false;
  // The output weight of the vocabulary is the embedding table; the weights'
  // `out` then holds the extra slots' rows only.
  bool tied_embedding = false;
  // Piece-vocabulary blocks after the distribution (PieceBlocks.h): per piece
  // its model id and the id of its "<e>" form, -1 where missing. Empty: none.
  std::vector<int> piece_plain_ids, piece_joined_ids;

  // Number of values of the distribution per position.
  int outputWidth() const { return vocab + extra_slots; }
  // Number of output values per position, the piece blocks included.
  int outputValues() const { return outputWidth() + 2 * static_cast<int>(piece_plain_ids.size()); }
};

// Row-major weights of one layer; "hd" = n_head * d_head.
struct TxlLayerWeights {
  std::vector<float> qkv;       // [d_model, 3 * hd]: q, k, v columns in that order
  std::vector<float> r;         // [d_model, hd]
  std::vector<float> r_w_bias;  // [n_head, d_head], added to q against keys
  std::vector<float> r_r_bias;  // [n_head, d_head], added to q against positions
  std::vector<float> o;         // [hd, d_model]
  std::vector<float> ln1_gamma, ln1_beta;  // [d_model]
  std::vector<float> ff1;       // [d_model, d_inner]
  std::vector<float> ff1_bias;  // [d_inner]
  std::vector<float> ff2;       // [d_inner, d_model]
  std::vector<float> ff2_bias;  // [d_model]
  std::vector<float> ln2_gamma, ln2_beta;  // [d_model]
};

struct TxlWeights {
  std::vector<float> embedding;  // [vocab, d_model]
  std::vector<TxlLayerWeights> layers;
  std::vector<float> out;        // [outputWidth, d_model]; [extra_slots, d_model] when tied
  std::vector<float> out_bias;   // [outputWidth]
};

// Random weights, the same for the same params (seed included).
// Throws std::invalid_argument for non-positive sizes or an odd d_model.
TxlWeights makeTxlWeights(const TxlParams& params);

// The graph of `params` with `weights`. Throws std::invalid_argument when the
// weights do not fit the params.
vellport::tf::GraphDef buildTxlGraph(const TxlParams& params, const TxlWeights& weights);

// The 1/10000^(2i/d) frequencies of the position encoding, d/2 of them.
std::vector<float> txlInverseFrequencies(int d_model);

}  // namespace graphbuilder
