/*
 * Turns model sizes and flat weight vectors into a TensorFlow GraphDef. Sizes and vector lengths
 * are checked first, then a builder adds the inputs, the position table and the attention mask,
 * stacks the layers on them and ends with the softmax output. Position and mask tensors are kept
 * as builder members that the attention code reads, so they have to exist before the first layer
 * is added. Random weights come from one seeded generator, which makes the order of the draws part
 * of the result. Tensors run time first, [rows, 1, d_model], with batch size 1.
 */
#include "tools/graphbuilder/TxlGraph.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "tools/graphbuilder/GraphBuilder.h"
#include "tools/graphbuilder/PieceBlocks.h"

namespace graphbuilder {

using vellport::tf::DT_FLOAT;
using vellport::tf::DT_INT32;

namespace {

// Zero is allowed for extra_slots alone, meaning no output slots after the vocabulary. d_model has
// to be even because half of each position row is sines and half cosines.
void checkParams(const TxlParams& p) {
  if (p.n_layer <= 0 || p.d_model <= 0 || p.n_head <= 0 || p.d_head <= 0 || p.d_inner <= 0 || p.mem_len <= 0 ||
      p.vocab <= 0 || p.extra_slots < 0) {
    throw std::invalid_argument("Transformer-XL sizes must be positive");
  }
  if (p.d_model % 2 != 0) throw std::invalid_argument("Transformer-XL d_model must be even");
  if (p.output_name.empty()) throw std::invalid_argument("Transformer-XL output name is empty");
}

std::vector<float> uniform(std::mt19937& rng, size_t n, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Takes as many draws from rng as uniform() does, then shifts them. Used for the LayerNorm gammas,
// which start near 1 so that the normalised values keep their scale.
std::vector<float> around(std::mt19937& rng, size_t n, float centre, float spread) {
  std::vector<float> v = uniform(rng, n, spread);
  for (float& x : v) x += centre;
  return v;
}

// Uniform weights whose products keep unit variance for unit-variance inputs.
float unitScale(int fanIn) { return std::sqrt(3.0f / static_cast<float>(fanIn)); }

void expectSize(const std::vector<float>& v, size_t n, const char* what) {
  if (v.size() != n) throw std::invalid_argument(std::string("Transformer-XL weight ") + what + " has the wrong size");
}

// Builds one graph; the member functions add the pieces of the network.
class TxlBuilder {
 public:
  // Keeps references to the params and weights, so both must outlive the builder.
  TxlBuilder(const TxlParams& p, const TxlWeights& w) : p_(p), w_(w), hd_(p.n_head * p.d_head) {}

  vellport::tf::GraphDef build() {
    const bool distilled = p_.variant == TxlVariant::kDistilled;
    // The order of the placeholder calls matters: they share one base name and the numeric
    // suffixes follow creation order. Ids come first, then the second input, then the memories by
    // layer.
    Ref ids = g_.placeholder("Placeholder", DT_INT32, {1, -1});
    Ref extra;
    if (p_.variant == TxlVariant::kSecondInput) extra = g_.placeholder("Placeholder", DT_INT32, {1, 20});
    // Set after the ids placeholder, so the ids stay outside "student/" while the memories and the
    // later nodes fall under it.
    if (distilled) g_.setScope("student/");
    std::vector<Ref> mems;
    for (int k = 0; k < p_.n_layer; ++k) {
      mems.push_back(g_.placeholder("Placeholder", DT_FLOAT, {p_.mem_len, 1, p_.d_model}));
    }

    Ref table = g_.constFloat("transformer/adaptive_embed/lookup_table", {p_.vocab, p_.d_model}, w_.embedding);
    // [1, L] becomes [L, 1], so the gather below yields [L, 1, d_model], the layout of the
    // memories it is concatenated with.
    Ref idsT = g_.transpose(ids, {1, 0}, "transformer/transpose");
    Ref h = g_.gather(table, idsT, 0, "transformer/adaptive_embed/GatherV2");
    h = g_.binary("Mul", h, g_.scalar(std::sqrt(static_cast<float>(p_.d_model)), "transformer/adaptive_embed/mul/y"),
                  "transformer/adaptive_embed/mul");
    if (p_.variant == TxlVariant::kSecondInput) {
      // The gather gives [1, 20, d_model] and the mean over axis 1 drops that axis. The resulting
      // [1, d_model] broadcasts over the L positions. It is added after the sqrt(d_model) factor,
      // so the mean itself is unscaled.
      Ref fileEmb = g_.gather(table, extra, 0, "transformer/file_embed/GatherV2");
      h = g_.binary("AddV2", h, g_.reduce("Mean", fileEmb, {1}, false, "transformer/file_embed/Mean"),
                    "transformer/file_embed/add");
    }

    Ref idShape = g_.shape(ids, "transformer/Shape");
    GraphBuilder::SliceMasks pick;
    // Bit 0 drops axis 0 of the slice, so taking element 1 of the shape [1, L] gives the scalar L
    // and not a vector of length 1. The pack and fill calls of the mask need that scalar.
    pick.shrinkAxis = 1;
    qlen_ = g_.stridedSlice(idShape, {1}, {2}, {1}, pick, "transformer/strided_slice");
    Ref klen = g_.binary("AddV2", qlen_, g_.scalarInt(p_.mem_len, "transformer/add/y"), "transformer/add");
    // Both calls set members that the attention functions read, so they must come before the layer
    // loop; buildMask also needs qlen_ from above.
    buildPositions(klen);
    buildMask();

    std::vector<Ref> newMems;
    for (int l = 0; l < p_.n_layer; ++l) {
      const std::string s = "transformer/layer_" + std::to_string(l) + "/";
      const TxlLayerWeights& lw = w_.layers[l];
      // h is still the input of this layer here, so the memory of layer l holds the inputs of
      // layer l, not its outputs.
      Ref cat = g_.concat({mems[l], h}, 0, s + "concat");
      GraphBuilder::SliceMasks tail;
      // Bits 0 to 2 make the slice ignore its end values on the three axes, so the zeros there
      // mean "to the end". With mem_len 128 and 3 ids, cat has 131 rows and the new memory is rows
      // 3 to 130.
      tail.end = 7;
      newMems.push_back(g_.unary(
          "StopGradient", g_.stridedSlice(cat, {-p_.mem_len, 0, 0}, {0, 0, 0}, {1, 1, 1}, tail, s + "mems"),
          "transformer/StopGradient"));
      // Both forms read the same row-major weights and return [L, 1, d_model], so layers of either
      // kind can follow each other.
      const bool useEinsum = l % 2 == 0;
      Ref attn = useEinsum ? einsumAttention(s + "rel_attn/", cat, lw) : matmulAttention(s + "rel_attn/", cat, lw);
      Ref x = layerNorm(g_.binary("AddV2", attn, h, s + "rel_attn/add"), lw.ln1_gamma, lw.ln1_beta,
                        s + "rel_attn/LayerNorm/");
      Ref ff = useEinsum ? einsumFeedForward(s + "ff/", x, lw) : matmulFeedForward(s + "ff/", x, lw);
      h = layerNorm(g_.binary("AddV2", ff, x, s + "ff/add"), lw.ln2_gamma, lw.ln2_beta, s + "ff/LayerNorm/");
    }
    (void)newMems;

    const int width = p_.outputWidth();
    // The memories were taken inside the loop, so cutting h to its last row leaves them whole. It
    // spares the output product the other L-1 rows. Begin -1 with an ignored end selects just the
    // last row.
    if (!p_.full_width_output) {
      GraphBuilder::SliceMasks tail;
      tail.end = 7;
      h = g_.stridedSlice(h, {-1, 0, 0}, {0, 0, 0}, {1, 1, 1}, tail, "transformer/last_position");
    }
    Ref flat = g_.reshape(h, {-1, p_.d_model}, "transformer/Reshape");
    Ref outWeight;
    if (!p_.tied_embedding) {
      // The weight has one row per output slot. Tied tables put the embedding rows first, so id i
      // keeps slot i and the extra slots start at vocab.
      outWeight = g_.constFloat("transformer/softmax/weight", {width, p_.d_model}, w_.out);
    } else if (p_.extra_slots == 0) {
      outWeight = table;
    } else {
      outWeight = g_.concat({table, g_.constFloat("transformer/softmax/extra_weight", {p_.extra_slots, p_.d_model},
                                                  w_.out)},
                            0, "transformer/softmax/weight");
    }
    Ref logits = g_.matmul(flat, outWeight, false, true, "transformer/softmax/MatMul");
    logits = g_.biasAdd(logits, g_.constFloat("transformer/softmax/bias", {width}, w_.out_bias),
                        "transformer/softmax/BiasAdd");
    // The output name must land on the last node, since that is what gets fetched. Without pieces
    // this is the softmax. With pieces the softmax takes another name and the reshape after the
    // appended blocks carries the output name; a width of 10 and 3 pieces then give 16 values per
    // position.
    if (p_.piece_plain_ids.empty()) {
      logits = g_.reshape(logits, {-1, 1, width}, "transformer/softmax/Reshape");
      g_.nodeNamed("Softmax", g_.scope() + p_.output_name, {logits}, {{"T", GraphBuilder::typeAttr(DT_FLOAT)}},
                   DT_FLOAT);
    } else {
      Ref probs = g_.unary("Softmax", logits, "transformer/softmax/Softmax");
      Ref all = appendPieceBlocks(g_, probs, width, p_.piece_plain_ids, p_.piece_joined_ids, "transformer/pieces");
      g_.nodeNamed("Reshape", g_.scope() + p_.output_name, {all, g_.vectorInt({-1, 1, p_.outputValues()},
                                                                               "transformer/outputs_shape")},
                   {{"T", GraphBuilder::typeAttr(DT_FLOAT)}, {"Tshape", GraphBuilder::typeAttr(DT_INT32)}}, DT_FLOAT);
    }
    return g_.graph();
  }

 private:
  // pos_ [K, d] and pos3_ [K, 1, d]: row p encodes the relative distance K-1-p.
  void buildPositions(const Ref& klen) {
    // The float range counts down from K-1 and excludes its limit, so a limit of -1 keeps distance
    // 0. For K = 5 it yields 4, 3, 2, 1, 0, one row per key.
    Ref start = g_.binary("Sub", g_.cast(klen, DT_FLOAT, "transformer/Cast"), g_.scalar(1.0f, "transformer/sub/y"),
                          "transformer/sub");
    Ref seq = g_.range(start, g_.scalar(-1.0f, "transformer/range/limit"), g_.scalar(-1.0f, "transformer/range/delta"),
                       "transformer/range");
    Ref freq = g_.constFloat("transformer/inv_freq", {p_.d_model / 2}, txlInverseFrequencies(p_.d_model));
    Ref sinusoid = g_.einsum("i,j->ij", seq, freq, "transformer/pos_emb/einsum");
    // Joins two [K, d_model/2] halves into [K, d_model]: sines first, then cosines, not
    // interleaved. Trained weights depend on this order.
    pos_ = g_.concat({g_.unary("Sin", sinusoid, "transformer/pos_emb/Sin"),
                      g_.unary("Cos", sinusoid, "transformer/pos_emb/Cos")},
                     -1, "transformer/pos_emb/concat");
    // The batch axis is for the einsum layers; the MatMul layers use pos_ as it is.
    pos3_ = g_.expandDims(pos_, 1, "transformer/pos_emb/ExpandDims");
  }

  // keep_ = 1 - mask and masked_ = 1e30 * mask, [L, K]; also as [L, K, 1, 1].
  void buildMask() {
    const std::string s = "transformer/attn_mask/";
    // Upper triangle minus diagonal leaves ones strictly above the diagonal, so a position can
    // attend to itself but not to later ones. The zero block on the left keeps the memory visible
    // to every query. For L = 3 and mem_len = 2 the rows are 0 0 0 1 1, then 0 0 0 0 1, then 0 0 0
    // 0 0.
    Ref ones = g_.fill(g_.pack({qlen_, qlen_}, 0, s + "stack"), g_.scalar(1.0f, s + "ones/value"), s + "ones");
    Ref upper = g_.matrixBandPart(ones, 0, -1, s + "MatrixBandPart");
    Ref diagonal = g_.matrixBandPart(ones, 0, 0, s + "MatrixBandPart");
    Ref pad = g_.fill(g_.pack({qlen_, g_.scalarInt(p_.mem_len, s + "mlen")}, 0, s + "stack"),
                      g_.scalar(0.0f, s + "zeros/value"), s + "zeros");
    Ref mask = g_.concat({pad, g_.binary("Sub", upper, diagonal, s + "sub")}, 1, s + "concat");
    keep_ = g_.binary("Sub", g_.scalar(1.0f, s + "keep/x"), mask, s + "keep");
    // A masked score is first multiplied by 0 and then lowered by 1e30, which leaves it at -1e30
    // and its softmax weight at 0. The value fits a float, so no infinity enters the arithmetic.
    masked_ = g_.binary("Mul", mask, g_.scalar(1e30f, s + "masked/y"), s + "masked");
    // Einsum scores are laid out [L, K, b, n], so the mask needs two trailing axes to broadcast.
    // The MatMul scores end in [L, K] and take the two-axis form.
    keep4_ = g_.expandDims(g_.expandDims(keep_, 2, s + "ExpandDims"), 3, s + "ExpandDims");
    masked4_ = g_.expandDims(g_.expandDims(masked_, 2, s + "ExpandDims"), 3, s + "ExpandDims");
  }

  Ref weight(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    return g_.constFloat(name, shape, values);
  }

  // Returns axis k of a shape vector as a scalar, as needed for packing a new shape at run time.
  Ref dim(const Ref& shape, int32_t k, const std::string& name) {
    GraphBuilder::SliceMasks pick;
    pick.shrinkAxis = 1;
    return g_.stridedSlice(shape, {k}, {k + 1}, {1}, pick, name);
  }

  // Relative shift of x [L, K, b, n] along its first two axes.
  Ref relShiftLeading(const Ref& x, const std::string& s) {
    // Column c of the input belongs to distance K-1-c, but query i and key j need distance i+M-j.
    // A zero column in front, a reshape to [K+1, L] and the loss of the first row move row i left
    // by L-1-i. With L = 2 and K = 3, rows a0 a1 a2 and b0 b1 b2 become a1 a2 0 and b0 b1 b2. What
    // moves in at the right of a row belongs to future keys, which the mask removes.
    Ref shape = g_.shape(x, s + "Shape");
    Ref padded = g_.pad(x, {0, 0, 1, 0, 0, 0, 0, 0}, s + "Pad");
    Ref rows = g_.binary("AddV2", dim(shape, 1, s + "strided_slice"), g_.scalarInt(1, s + "add/y"), s + "add");
    Ref swapped = g_.pack({rows, dim(shape, 0, s + "strided_slice"), dim(shape, 2, s + "strided_slice"),
                           dim(shape, 3, s + "strided_slice")},
                          0, s + "stack");
    // This has to be a reshape, not a transpose: the shift comes from reading the same flat data
    // with a different row length.
    Ref y = g_.reshape(padded, swapped, s + "Reshape");
    y = g_.slice(y, {1, 0, 0, 0}, {-1, -1, -1, -1}, s + "Slice");
    return g_.reshape(y, shape, s + "Reshape");
  }

  // Relative shift of x [b, n, L, K] along its last two axes.
  Ref relShiftTrailing(const Ref& x, const std::string& s) {
    // The same steps as in relShiftLeading, with batch and head axes in front: the pad goes before
    // axis 3, the shape becomes [b, n, K+1, L] and the first entry of axis 2 is dropped.
    Ref shape = g_.shape(x, s + "Shape");
    Ref padded = g_.pad(x, {0, 0, 0, 0, 0, 0, 1, 0}, s + "Pad");
    Ref cols = g_.binary("AddV2", dim(shape, 3, s + "strided_slice"), g_.scalarInt(1, s + "add/y"), s + "add");
    Ref swapped = g_.pack({dim(shape, 0, s + "strided_slice"), dim(shape, 1, s + "strided_slice"), cols,
                           dim(shape, 2, s + "strided_slice")},
                          0, s + "stack");
    Ref y = g_.reshape(padded, swapped, s + "Reshape");
    y = g_.slice(y, {0, 0, 1, 0}, {-1, -1, -1, -1}, s + "Slice");
    return g_.reshape(y, shape, s + "Reshape");
  }

  // Divides scores by sqrt(d_head) as a multiplication; for d_head 16 the factor is 0.25.
  Ref scale() { return g_.scalar(1.0f / std::sqrt(static_cast<float>(p_.d_head)), "transformer/scale"); }

  Ref einsumAttention(const std::string& s, const Ref& cat, const TxlLayerWeights& lw) {
    const int H = p_.n_head, D = p_.d_head, M = p_.mem_len;
    // One product over memory and new rows gives [K, 1, 3 * hd], which is split along the last
    // axis into q, k and v in the order of the kernel's columns.
    Ref heads = g_.einsum("ibh,hk->ibk", cat, weight(s + "qkv/kernel", {p_.d_model, 3 * hd_}, lw.qkv), s + "qkv/einsum");
    std::vector<Ref> qkv = g_.split(heads, 2, 3, s + "split");
    // Queries come from the new rows alone, so the first mem_len rows are skipped and L remain.
    // Keys and values keep the K rows.
    Ref q = g_.reshape(g_.slice(qkv[0], {M, 0, 0}, {-1, -1, -1}, s + "q/Slice"), {-1, 1, H, D}, s + "q/Reshape");
    Ref k = g_.reshape(qkv[1], {-1, 1, H, D}, s + "k/Reshape");
    Ref v = g_.reshape(qkv[2], {-1, 1, H, D}, s + "v/Reshape");
    Ref r = g_.einsum("ibh,hk->ibk", pos3_, weight(s + "r/kernel", {p_.d_model, hd_}, lw.r), s + "r/einsum");
    r = g_.reshape(r, {-1, H, D}, s + "r/Reshape");
    // The two biases are added to separate copies of q: the first is matched against the keys, the
    // second against the positions.
    Ref rwq = g_.binary("AddV2", q, weight(s + "r_w_bias", {H, D}, lw.r_w_bias), s + "rw_head_q");
    Ref rrq = g_.binary("AddV2", q, weight(s + "r_r_bias", {H, D}, lw.r_r_bias), s + "rr_head_q");
    Ref ac = g_.einsum("ibnd,jbnd->ijbn", rwq, k, s + "AC");
    // The position term must be shifted before the sum, because until then its columns count
    // distances while those of the content term count keys.
    Ref bd = relShiftLeading(g_.einsum("ibnd,jnd->ijbn", rrq, r, s + "BD"), s + "rel_shift/");
    Ref score = g_.binary("Mul", g_.binary("AddV2", ac, bd, s + "add"), scale(), s + "mul");
    score = g_.binary("Sub", g_.binary("Mul", score, keep4_, s + "mul"), masked4_, s + "sub");
    // Softmax normalises the last axis, so the key axis j is moved there: [L, K, b, n] becomes [b,
    // n, L, K].
    Ref prob = g_.unary("Softmax", g_.transpose(score, {2, 3, 0, 1}, s + "transpose"), s + "Softmax");
    Ref vec = g_.einsum("bnij,jbnd->ibnd", prob, v, s + "attn_vec");
    vec = g_.reshape(vec, {-1, 1, hd_}, s + "Reshape");
    return g_.einsum("ibk,kh->ibh", vec, weight(s + "o/kernel", {hd_, p_.d_model}, lw.o), s + "o/einsum");
  }

  Ref matmulAttention(const std::string& s, const Ref& cat, const TxlLayerWeights& lw) {
    const int H = p_.n_head, D = p_.d_head, M = p_.mem_len;
    // MatMul takes matrices, so the batch axis of size 1 is folded away here and put back by the
    // last reshape.
    Ref heads = g_.matmul(g_.reshape(cat, {-1, p_.d_model}, s + "Reshape"),
                          weight(s + "qkv/kernel", {p_.d_model, 3 * hd_}, lw.qkv), false, false, s + "qkv/MatMul");
    std::vector<Ref> qkv = g_.split(heads, 1, 3, s + "split");
    GraphBuilder::SliceMasks tail;
    // Bits 0 and 1 leave both ends open, so the slice runs from row mem_len to the last row over
    // the full width.
    tail.end = 3;
    Ref q = g_.stridedSlice(qkv[0], {M, 0}, {0, 0}, {1, 1}, tail, s + "q/strided_slice");
    // Turns [rows, hd] into [1, H, rows, D]. The transpose is needed so that the batched products
    // run over rows and D, separately per head.
    auto toHeads = [&](const Ref& x, const std::string& n) {
      return g_.transpose(g_.reshape(x, {1, -1, H, D}, s + n + "/Reshape"), {0, 2, 1, 3}, s + n + "/transpose");
    };
    Ref q4 = toHeads(q, "q");
    Ref k4 = toHeads(qkv[1], "k");
    Ref v4 = toHeads(qkv[2], "v");
    Ref r = g_.matmul(pos_, weight(s + "r/kernel", {p_.d_model, hd_}, lw.r), false, false, s + "r/MatMul");
    // [H, K, D] has no batch axis, unlike the queries. The product with it uses BatchMatMulV2,
    // which broadcasts leading axes; BatchMatMul needs them equal.
    Ref r3 = g_.transpose(g_.reshape(r, {-1, H, D}, s + "r/Reshape"), {1, 0, 2}, s + "r/transpose");
    // The same hd values as in the einsum form, shaped [H, 1, D] so that they broadcast over the
    // query rows, which follow the head axis here.
    Ref rwq = g_.binary("AddV2", q4, weight(s + "r_w_bias", {H, 1, D}, lw.r_w_bias), s + "rw_head_q");
    Ref rrq = g_.binary("AddV2", q4, weight(s + "r_r_bias", {H, 1, D}, lw.r_r_bias), s + "rr_head_q");
    Ref ac = g_.batchMatmul("BatchMatMul", rwq, k4, false, true, s + "AC");
    Ref bd = relShiftTrailing(g_.batchMatmul("BatchMatMulV2", rrq, r3, false, true, s + "BD"), s + "rel_shift/");
    Ref score = g_.binary("Mul", g_.binary("AddV2", ac, bd, s + "add"), scale(), s + "mul");
    score = g_.binary("Sub", g_.binary("Mul", score, keep_, s + "mul"), masked_, s + "sub");
    Ref prob = g_.unary("Softmax", score, s + "Softmax");
    Ref vec = g_.batchMatmul("BatchMatMul", prob, v4, false, false, s + "attn_vec");
    // Heads must move back behind the rows before the reshape; otherwise each output row would mix
    // values of different positions.
    vec = g_.reshape(g_.transpose(vec, {0, 2, 1, 3}, s + "transpose"), {-1, hd_}, s + "Reshape");
    Ref out = g_.matmul(vec, weight(s + "o/kernel", {hd_, p_.d_model}, lw.o), false, false, s + "o/MatMul");
    return g_.reshape(out, {-1, 1, p_.d_model}, s + "Reshape");
  }

  Ref einsumFeedForward(const std::string& s, const Ref& x, const TxlLayerWeights& lw) {
    Ref f = g_.einsum("ibh,hk->ibk", x, weight(s + "layer_1/kernel", {p_.d_model, p_.d_inner}, lw.ff1),
                      s + "layer_1/einsum");
    f = g_.unary("Relu", g_.biasAdd(f, weight(s + "layer_1/bias", {p_.d_inner}, lw.ff1_bias), s + "layer_1/BiasAdd"),
                 s + "layer_1/Relu");
    f = g_.einsum("ibh,hk->ibk", f, weight(s + "layer_2/kernel", {p_.d_inner, p_.d_model}, lw.ff2),
                  s + "layer_2/einsum");
    return g_.biasAdd(f, weight(s + "layer_2/bias", {p_.d_model}, lw.ff2_bias), s + "layer_2/BiasAdd");
  }

  Ref matmulFeedForward(const std::string& s, const Ref& x, const TxlLayerWeights& lw) {
    // Folds the batch axis away for MatMul and restores it at the end, so the residual sum with x
    // adds equal shapes.
    Ref f = g_.matmul(g_.reshape(x, {-1, p_.d_model}, s + "Reshape"),
                      weight(s + "layer_1/kernel", {p_.d_model, p_.d_inner}, lw.ff1), false, false,
                      s + "layer_1/MatMul");
    f = g_.unary("Relu", g_.biasAdd(f, weight(s + "layer_1/bias", {p_.d_inner}, lw.ff1_bias), s + "layer_1/BiasAdd"),
                 s + "layer_1/Relu");
    f = g_.matmul(f, weight(s + "layer_2/kernel", {p_.d_inner, p_.d_model}, lw.ff2), false, false,
                  s + "layer_2/MatMul");
    f = g_.biasAdd(f, weight(s + "layer_2/bias", {p_.d_model}, lw.ff2_bias), s + "layer_2/BiasAdd");
    return g_.reshape(f, {-1, 1, p_.d_model}, s + "Reshape");
  }

  // Normalises each row over its last axis, which is kept with size 1 so that mean and variance
  // broadcast. The epsilon is added before the root: a row of equal values has variance 0, gives 0
  // after the subtraction and ends up as beta, not NaN.
  Ref layerNorm(const Ref& x, const std::vector<float>& gamma, const std::vector<float>& beta, const std::string& s) {
    Ref mean = g_.reduce("Mean", x, {-1}, true, s + "moments/mean");
    Ref var = g_.reduce("Mean", g_.binary("SquaredDifference", x, mean, s + "moments/SquaredDifference"), {-1}, true,
                        s + "moments/variance");
    Ref inv = g_.unary("Rsqrt", g_.binary("AddV2", var, g_.scalar(kTxlLayerNormEps, s + "add/y"), s + "add"),
                       s + "Rsqrt");
    Ref norm = g_.binary("Mul", g_.binary("Sub", x, mean, s + "sub"), inv, s + "mul");
    norm = g_.binary("Mul", norm, weight(s + "gamma", {p_.d_model}, gamma), s + "mul");
    return g_.binary("AddV2", norm, weight(s + "beta", {p_.d_model}, beta), s + "add");
  }

  const TxlParams& p_;
  const TxlWeights& w_;
  const int hd_;
  GraphBuilder g_;
  // Filled by build(), buildPositions() and buildMask(); until then they refer to no node.
  Ref qlen_, pos_, pos3_, keep_, masked_, keep4_, masked4_;
};

}  // namespace

std::vector<float> txlInverseFrequencies(int d_model) {
  std::vector<float> f(d_model / 2);
  // Computed in double and then narrowed. For d_model 4 the results are 1 and 0.01.
  for (int i = 0; i < d_model / 2; ++i) {
    f[i] = static_cast<float>(1.0 / std::pow(10000.0, 2.0 * i / d_model));
  }
  return f;
}

// Every draw comes from the one rng, so adding, removing or reordering a draw changes the weights
// after it for the same seed. The vector lengths must match those that buildTxlGraph expects.
TxlWeights makeTxlWeights(const TxlParams& p) {
  checkParams(p);
  std::mt19937 rng(p.seed);
  const int d = p.d_model, hd = p.n_head * p.d_head, f = p.d_inner;
  TxlWeights w;
  // For d_model 256 the bound is sqrt(3/256), about 0.108, so each value has variance 1/256. The
  // sqrt(d_model) factor in the graph, 16, brings that back to 1.
  w.embedding = uniform(rng, static_cast<size_t>(p.vocab) * d, unitScale(d));
  for (int l = 0; l < p.n_layer; ++l) {
    TxlLayerWeights lw;
    lw.qkv = uniform(rng, static_cast<size_t>(d) * 3 * hd, unitScale(d));
    lw.r = uniform(rng, static_cast<size_t>(d) * hd, unitScale(d));
    lw.r_w_bias = uniform(rng, hd, 0.1f);
    lw.r_r_bias = uniform(rng, hd, 0.1f);
    lw.o = uniform(rng, static_cast<size_t>(hd) * d, unitScale(hd));
    lw.ln1_gamma = around(rng, d, 1.0f, 0.1f);
    lw.ln1_beta = uniform(rng, d, 0.1f);
    lw.ff1 = uniform(rng, static_cast<size_t>(d) * f, unitScale(d));
    lw.ff1_bias = uniform(rng, f, 0.1f);
    lw.ff2 = uniform(rng, static_cast<size_t>(f) * d, unitScale(f));
    lw.ff2_bias = uniform(rng, d, 0.1f);
    lw.ln2_gamma = around(rng, d, 1.0f, 0.1f);
    lw.ln2_beta = uniform(rng, d, 0.1f);
    w.layers.push_back(std::move(lw));
  }
  // Tied weights without extra slots make this an empty vector, which takes no draws.
  w.out = uniform(rng, static_cast<size_t>(p.tied_embedding ? p.extra_slots : p.outputWidth()) * d, unitScale(d));
  w.out_bias = uniform(rng, p.outputWidth(), 0.1f);
  return w;
}

// Repeats the parameter check because weights may come from elsewhere than makeTxlWeights, such as
// a file. Lengths are compared before any node is built, so a mismatch is reported with the name
// of the weight.
vellport::tf::GraphDef buildTxlGraph(const TxlParams& p, const TxlWeights& w) {
  checkParams(p);
  const size_t d = p.d_model, hd = static_cast<size_t>(p.n_head) * p.d_head, f = p.d_inner;
  expectSize(w.embedding, p.vocab * d, "embedding");
  if (w.layers.size() != static_cast<size_t>(p.n_layer)) throw std::invalid_argument("Transformer-XL layer count");
  for (const TxlLayerWeights& lw : w.layers) {
    expectSize(lw.qkv, d * 3 * hd, "qkv");
    expectSize(lw.r, d * hd, "r");
    expectSize(lw.r_w_bias, hd, "r_w_bias");
    expectSize(lw.r_r_bias, hd, "r_r_bias");
    expectSize(lw.o, hd * d, "o");
    expectSize(lw.ln1_gamma, d, "ln1_gamma");
    expectSize(lw.ln1_beta, d, "ln1_beta");
    expectSize(lw.ff1, d * f, "ff1");
    expectSize(lw.ff1_bias, f, "ff1_bias");
    expectSize(lw.ff2, f * d, "ff2");
    expectSize(lw.ff2_bias, d, "ff2_bias");
    expectSize(lw.ln2_gamma, d, "ln2_gamma");
    expectSize(lw.ln2_beta, d, "ln2_beta");
  }
  // With tied weights and no extra slots the expected length is 0, so a full output matrix is
  // rejected here.
  expectSize(w.out, (p.tied_embedding ? p.extra_slots : p.outputWidth()) * d, "out");
  // The two lists are parallel, one entry per piece in each, and outputValues() counts the plain
  // list alone.
  if (p.piece_plain_ids.size() != p.piece_joined_ids.size()) {
    throw std::invalid_argument("Transformer-XL piece id lists differ in size");
  }
  expectSize(w.out_bias, p.outputWidth(), "out_bias");
  return TxlBuilder(p, w).build();
}

}  // namespace graphbuilder
