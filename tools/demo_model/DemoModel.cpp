/*
 * Turns token lists into a next-piece model and writes that model as a graph. Data runs from
 * buildVocabularies through encodeIds and countBigrams to fitLowRank, with addSkipExpert as an
 * optional step on counts taken at distance 2; evaluate then measures the result, and
 * pieceBlockIds prepares the id lists for buildBigramGraph. Model ids are positions in the main
 * vocabulary, so the counts, the weights and the graph must all come from the same vocabulary in
 * the same order. LowRankModel::distribution repeats the arithmetic of the graph, and a change to
 * one needs the same change in the other.
 */
#include "tools/demo_model/DemoModel.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "lang/langUtils.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/graphbuilder/GraphBuilder.h"
#include "tools/graphbuilder/PieceBlocks.h"

namespace demomodel {

namespace {

const char* const kMark = "\xE2\x96\x81";  // the codec's word-start mark
const char* const kEnd = "<e>";

bool isTag(const std::string& t) { return t.size() >= 2 && t[0] == '<' && t.find('>') != std::string::npos; }

std::string stripMark(const std::string& piece) {
  // The mark is three bytes long in UTF-8, hence both 3s; a shorter piece simply compares unequal
  // and is returned whole.
  return piece.compare(0, 3, kMark) == 0 ? piece.substr(3) : piece;
}

bool hasBlank(const std::string& s) {
  for (unsigned char c : s) {
    // Vocabulary texts are joined by blanks, so a token holding one would split in two and shift
    // the ids after it.
    if (c <= ' ') return true;
  }
  return false;
}

std::shared_ptr<Vocab> makeVocab(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) text += ' ';
    text += tokens[i];
  }
  return std::make_shared<Vocab>(text.c_str(), " ");
}

// The cast of b to 32 bits stops sign extension from spilling into the half that holds a.
// pairKey(1, 2) is 4294967296 + 2; fitLowRank takes the key apart again by shift and mask.
uint64_t pairKey(int a, int b) { return (static_cast<uint64_t>(a) << 32) | static_cast<uint32_t>(b); }

}  // namespace

void dropEmptyLines(std::vector<std::string>& tokens) {
  std::vector<std::string> kept;
  kept.reserve(tokens.size());
  for (std::string& t : tokens) {
    // The test looks at the tokens kept so far, not at the input, so whole runs collapse: "<START>
    // <ENTER> <ENTER> a <ENTER> <ENTER> b" becomes "<START> a <ENTER> b".
    if (t == "<ENTER>" && (kept.empty() || kept.back() == "<ENTER>" || kept.back() == "<START>")) continue;
    kept.push_back(std::move(t));
  }
  tokens.swap(kept);
}

std::vector<std::string> vocabularyTags() {
  std::vector<std::string> tags(LangUtil::tags.begin(), LangUtil::tags.end());
  // Sorting makes the order independent of how the source container iterates. Model ids follow
  // from this order, so it has to be the same on each run.
  std::sort(tags.begin(), tags.end());
  std::vector<std::string> blanks(LangUtil::blanks.begin(), LangUtil::blanks.end());
  std::sort(blanks.begin(), blanks.end());
  tags.insert(tags.end(), blanks.begin(), blanks.end());
  for (const char* t : {"<START>", "<EOF>", "<UNK>"}) {
    // A tag the lists above already hold keeps its sorted place and is not entered twice.
    if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
  }
  return tags;
}

std::string codecText(const std::vector<std::string>& tokens) {
  static const std::shared_ptr<Vocab> tagVocab = makeVocab(vocabularyTags());
  return pkg_text(tokens, tagVocab.get());
}

std::string coverageText() {
  std::string text;
  // Each byte becomes a word of its own, including those from 0x80, so the text is not valid UTF-8
  // and has to be handled as raw bytes.
  for (int b = 0x21; b <= 0xFF; ++b) {
    if (b == 0x7F) continue;
    text += static_cast<char>(b);
    text += " <e> ";
  }
  for (const std::string& t : vocabularyTags()) {
    text += t;
    text += (t == "<ENTER>" || t == "<START>" || t == "<EOF>") ? " " : " <e> ";
  }
  return text;
}

Vocabularies buildVocabularies(const BpeTokenizer& bpe, const std::vector<std::vector<std::string>>& corpus,
                               int minJoin) {
  // Pass over the corpus without any joined piece: every piece alone, "<e>"
  // after the last piece of each token.
  const std::shared_ptr<Vocab> bare = makeVocab(vocabularyTags());
  std::unordered_map<std::string, uint64_t> count, closing;
  for (const std::vector<std::string>& tokens : corpus) {
    const std::vector<std::string> pieces = bpe.EncodePkg(tokens, bare);
    for (size_t i = 0; i < pieces.size(); ++i) {
      ++count[pieces[i]];
      // A piece closes a token when "<e>" comes right after it. These counts decide below which
      // pieces get a joined form.
      if (i + 1 < pieces.size() && pieces[i + 1] == kEnd) ++closing[pieces[i]];
    }
  }

  Vocabularies out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& t) {
    // The first entry of a text wins and later duplicates get no id, so the order of the add calls
    // below decides the ids.
    if (!t.empty() && !hasBlank(t) && seen.insert(t).second) out.main.push_back(t);
  };
  // "<UNK>" goes first and so has id 0, the value evaluate passes when there is no piece two back.
  add("<UNK>");
  add(kEnd);
  for (const std::string& t : vocabularyTags()) add(t);

  std::vector<std::string> plain;
  std::unordered_set<std::string> plainSeen;
  for (const std::string& raw : bpe.encoder->vocabulary()) {
    const std::string p = stripMark(raw);
    if (p.empty() || hasBlank(p) || isTag(p) || p == kEnd) continue;
    // A piece with the mark and the same piece without it fall together here, and the order of the
    // codec is kept for the first of them.
    if (plainSeen.insert(p).second) plain.push_back(p);
  }
  auto countOf = [&](const std::string& p) {
    auto it = count.find(p);
    return it == count.end() ? uint64_t{0} : it->second;
  };
  // A stable sort leaves pieces of equal count, such as the many possible zeros, in codec order.
  std::stable_sort(plain.begin(), plain.end(),
                   [&](const std::string& a, const std::string& b) { return countOf(a) > countOf(b); });
  for (const std::string& p : plain) add(p);

  std::vector<std::pair<std::string, uint64_t>> joined;
  for (const auto& [p, n] : closing) {
    // A minJoin below 1 acts as 1.
    if (n >= static_cast<uint64_t>(std::max(1, minJoin)) && p != kEnd && !isTag(p)) joined.emplace_back(p, n);
  }
  // closing is a hash map with no defined order, so ties are broken by text to keep the ids
  // reproducible.
  std::sort(joined.begin(), joined.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& j : joined) add(j.first + kEnd);

  // Runs over plain after the sort, so the piece vocabulary is ordered by falling frequency and
  // pkgFreq stays parallel to pkg.
  for (const std::string& p : plain) {
    out.pkg.push_back(p);
    out.pkgFreq.push_back(countOf(p));
  }
  return out;
}

std::vector<int> encodeIds(const BpeTokenizer& bpe, const std::vector<std::string>& tokens,
                           const std::shared_ptr<Vocab>& vocab) {
  std::vector<int> ids;
  for (const std::string& p : bpe.EncodePkg(tokens, vocab)) {
    // A dropped piece leaves no gap: the ids on either side of it become neighbours, and
    // countBigrams will count them as a pair.
    if (vocab->Contains(p)) ids.push_back(static_cast<int>(vocab->GetId(p)));
  }
  return ids;
}

BigramCounts countBigrams(const std::vector<std::vector<int>>& sequences, int V, int distance) {
  if (distance < 1) throw std::invalid_argument("countBigrams: distance below 1");
  BigramCounts c;
  c.V = V;
  c.unigram.assign(V, 0);
  c.context.assign(V, 0);
  for (const std::vector<int>& seq : sequences) {
    for (size_t i = 0; i < seq.size(); ++i) {
      if (seq[i] < 0 || seq[i] >= V) throw std::out_of_range("id outside the vocabulary");
      ++c.unigram[seq[i]];
      ++c.total;
      // The last distance ids of a sequence have no successor, so context can be lower than
      // unigram. The sequence 5 7 5 at distance 1 gives unigram[5] = 2 but context[5] = 1, with
      // one pair (5, 7) and one pair (7, 5). Pairs never cross from one sequence into the next.
      if (i + distance < seq.size()) {
        ++c.context[seq[i]];
        ++c.pairs[pairKey(seq[i], seq[i + distance])];
      }
    }
  }
  return c;
}

std::vector<float> unigramLogProbs(const BigramCounts& counts, const FitParams& params) {
  std::vector<float> out(counts.V);
  // unigramAdd enters the denominator once per id so that the probabilities sum to 1. With total
  // 8, V 4 and unigramAdd 0.5 the denominator is 10, and an unseen id gets 0.05 instead of a
  // logarithm of zero.
  const double denom = static_cast<double>(counts.total) + params.unigramAdd * counts.V;
  for (int w = 0; w < counts.V; ++w) out[w] = static_cast<float>(std::log((counts.unigram[w] + params.unigramAdd) / denom));
  return out;
}

std::vector<float> exactDistribution(const BigramCounts& counts, const FitParams& params, int prev) {
  const std::vector<float> logPu = unigramLogProbs(counts, params);
  std::vector<double> weight(counts.V);
  double sum = 0;
  for (int w = 0; w < counts.V; ++w) {
    double c = 0;
    auto it = counts.pairs.find(pairKey(prev, w));
    if (it != counts.pairs.end() && it->second >= params.minPair) c = it->second;
    // A pair seen 3 times with alpha 2 and Pu 0.25 weighs 3 + 0.5 = 3.5. The division by the
    // actual sum further down matters because pairs below minPair have lost their counts.
    weight[w] = c + params.alpha * std::exp(static_cast<double>(logPu[w]));
    sum += weight[w];
  }
  std::vector<float> out(counts.V);
  for (int w = 0; w < counts.V; ++w) out[w] = static_cast<float>(weight[w] / sum);
  return out;
}

LowRankModel fitLowRank(const BigramCounts& counts, const FitParams& params) {
  const int V = counts.V;
  if (V < 1 || params.rank < 1) throw std::invalid_argument("fitLowRank: empty vocabulary or rank below 1");
  LowRankModel m;
  m.V = V;
  m.rank = std::min(params.rank, V);
  m.bias = unigramLogProbs(counts, params);

  // The weighted residual A = D R, D = diag(sqrt(c(v) + 1)).
  std::vector<double> rowWeight(V);
  // The added 1 keeps the weight of an id without successors above zero, which the division by
  // rowWeight at the end depends on. Three successors give a weight of 2.
  for (int v = 0; v < V; ++v) rowWeight[v] = std::sqrt(static_cast<double>(counts.context[v]) + 1.0);
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(counts.pairs.size());
  for (const auto& [key, n] : counts.pairs) {
    // A skipped pair stays zero in the sparse matrix, so its target logit is the unigram bias
    // alone.
    if (n < params.minPair) continue;
    const int v = static_cast<int>(key >> 32);
    const int w = static_cast<int>(key & 0xFFFFFFFFu);
    const double pu = std::exp(static_cast<double>(m.bias[w]));
    // With n 3, alpha 2 and Pu 0.25 the residual is log(1 + 6). Added to log 0.25 it gives log
    // 1.75, which is the 3.5 of exactDistribution divided by alpha; softmax cancels that common
    // factor.
    entries.emplace_back(v, w, rowWeight[v] * std::log1p(n / (params.alpha * pu)));
  }
  Eigen::SparseMatrix<double, Eigen::RowMajor> A(V, V);
  A.setFromTriplets(entries.begin(), entries.end());
  Eigen::SparseMatrix<double, Eigen::RowMajor> At = A.transpose();

  // Randomised range finder with power iterations.
  const int k = std::min(V, m.rank + 10);
  // The fixed seed gives the same random start for the same counts and parameters.
  std::mt19937 rng(params.seed);
  std::normal_distribution<double> gauss;
  // The sketch has up to ten columns more than the rank, 106 for rank 96. The spare directions
  // make the leading ones more accurate and are cut off when the factors are copied out.
  Eigen::MatrixXd omega(V, k);
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < V; ++i) omega(i, j) = gauss(rng);
  }
  auto orthonormal = [&](const Eigen::MatrixXd& y) {
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(y);
    // Multiplying by a V by k identity yields just the first k columns of the Householder Q, not
    // the full V by V matrix.
    return Eigen::MatrixXd(qr.householderQ() * Eigen::MatrixXd::Identity(y.rows(), y.cols()));
  };
  Eigen::MatrixXd Q = orthonormal(A * omega);
  // Each half step is made orthonormal again. Without that, repeated products would pull all
  // columns towards the strongest direction and rounding would wipe out the weaker ones.
  for (int it = 0; it < params.powerIterations; ++it) {
    Eigen::MatrixXd Z = orthonormal(At * Q);
    Q = orthonormal(A * Z);
  }
  Eigen::MatrixXd B = (At * Q).transpose();  // [k, V] = Q^T A
  // A is close to Q B, so the decomposition runs on B with its k rows instead of on the V by V
  // matrix, and multiplying by Q brings the left vectors back to V rows.
  Eigen::BDCSVD<Eigen::MatrixXd> svd(B, Eigen::ComputeThinU | Eigen::ComputeThinV);
  Eigen::MatrixXd U = Q * svd.matrixU();  // [V, k]
  const Eigen::VectorXd& S = svd.singularValues();
  const Eigen::MatrixXd& Vt = svd.matrixV();  // [V, k]

  m.embedding.assign(static_cast<size_t>(V) * m.rank, 0.0f);
  m.output.assign(static_cast<size_t>(m.rank) * V, 0.0f);
  // Singular values come in falling order, so the first rank columns are the strongest ones.
  for (int j = 0; j < m.rank && j < S.size(); ++j) {
    // Each factor takes the square root of the singular value, so their product carries it once
    // and neither holds the whole scale.
    const double root = std::sqrt(S(j));
    for (int v = 0; v < V; ++v) {
      // Dividing by rowWeight undoes the row weighting, so embedding times output approximates the
      // residual itself and not its weighted form.
      m.embedding[static_cast<size_t>(v) * m.rank + j] = static_cast<float>(U(v, j) * root / rowWeight[v]);
    }
    for (int w = 0; w < V; ++w) m.output[static_cast<size_t>(j) * V + w] = static_cast<float>(Vt(w, j) * root);
  }
  return m;
}

std::vector<float> LowRankModel::distribution(int prev, int prev2) const {
  std::vector<double> logits(bias.begin(), bias.end());
  auto addExpert = [&](const std::vector<float>& e, const std::vector<float>& o, int r, int row) {
    // Adds row times the output matrix to the logits, walking the output row by row as it is
    // stored.
    for (int j = 0; j < r; ++j) {
      const double x = e[static_cast<size_t>(row) * r + j];
      const float* out = &o[static_cast<size_t>(j) * V];
      for (int w = 0; w < V; ++w) logits[w] += x * out[w];
    }
  };
  addExpert(embedding, output, rank, prev);
  if (skipRank > 0) addExpert(skipEmbedding, skipOutput, skipRank, prev2);
  double top = -1e300;
  for (double l : logits) top = std::max(top, l);
  double sum = 0;
  // Subtracting the largest logit makes the greatest exponent 0, so exp cannot overflow and the
  // sum is at least 1. Logits 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
  for (double& l : logits) sum += (l = std::exp(l - top));
  std::vector<float> out(V);
  for (int w = 0; w < V; ++w) out[w] = static_cast<float>(logits[w] / sum);
  return out;
}

void addSkipExpert(LowRankModel& model, const BigramCounts& skipCounts, const FitParams& params, double weight) {
  if (skipCounts.V != model.V) throw std::invalid_argument("addSkipExpert: counts of another vocabulary");
  // The bias of this fit is not copied, since the model already adds the unigram through its own.
  // skipRank comes from the parameters given here and may differ from the rank of the first
  // expert.
  const LowRankModel skip = fitLowRank(skipCounts, params);
  model.skipRank = skip.rank;
  model.skipEmbedding = skip.embedding;
  // Scaling one factor is enough to scale the product; scaling both would apply the weight twice.
  for (float& x : model.skipEmbedding) x = static_cast<float>(x * weight);
  model.skipOutput = skip.output;
}

Evaluation evaluate(const LowRankModel& model, const std::vector<std::vector<int>>& sequences, int stride) {
  Evaluation e;
  size_t hits = 0;
  double loss = 0;
  size_t n = 0;
  for (const std::vector<int>& seq : sequences) {
    for (size_t i = 1; i < seq.size(); ++i) {
      // n runs on across sequences and also counts the positions passed over, so stride 3 scores
      // positions 0, 3, 6 of the whole corpus and not of each sequence.
      if (n++ % static_cast<size_t>(std::max(1, stride))) continue;
      const std::vector<float> p = model.distribution(seq[i - 1], i >= 2 ? seq[i - 2] : 0);
      hits += std::max_element(p.begin(), p.end()) - p.begin() == seq[i];
      // The floor of 1e-30 keeps a probability that rounded to zero from making the loss infinite;
      // one position adds at most about 69.1.
      loss -= std::log(std::max(1e-30, static_cast<double>(p[seq[i]])));
      ++e.positions;
    }
  }
  // With no scored position, both figures stay 0 and the division is avoided.
  if (e.positions) {
    e.top1 = static_cast<double>(hits) / e.positions;
    e.crossEntropy = loss / e.positions;
  }
  return e;
}

void pieceBlockIds(const Vocabularies& vocabs, std::vector<int>& plainIds, std::vector<int>& joinedIds) {
  std::unordered_map<std::string, int> id;
  for (size_t i = 0; i < vocabs.main.size(); ++i) id.emplace(vocabs.main[i], static_cast<int>(i));
  plainIds.clear();
  joinedIds.clear();
  // Both lists get one entry per piece, in the order of pkg. A piece that closed fewer tokens than
  // minJoin has no joined form and gets -1 there.
  for (const std::string& p : vocabs.pkg) {
    auto plain = id.find(p);
    auto joined = id.find(p + kEnd);
    plainIds.push_back(plain == id.end() ? -1 : plain->second);
    joinedIds.push_back(joined == id.end() ? -1 : joined->second);
  }
}

vellport::tf::GraphDef buildBigramGraph(const LowRankModel& model, const std::vector<int>& plainIds,
                                        const std::vector<int>& joinedIds, const GraphParams& params) {
  using graphbuilder::GraphBuilder;
  using graphbuilder::Ref;
  using vellport::tf::DT_FLOAT;
  using vellport::tf::DT_INT32;
  const int V = model.V, r = model.rank;
  const int a = static_cast<int>(plainIds.size());
  if (model.embedding.size() != static_cast<size_t>(V) * r || model.output.size() != static_cast<size_t>(V) * r ||
      model.bias.size() != static_cast<size_t>(V)) {
    throw std::invalid_argument("low-rank model weights do not fit its sizes");
  }
  if (params.memLen < 1 || params.dModel < 1) throw std::invalid_argument("memory sizes must be positive");

  if (model.skipRank > 0 && (model.skipEmbedding.size() != static_cast<size_t>(V) * model.skipRank ||
                             model.skipOutput.size() != static_cast<size_t>(V) * model.skipRank)) {
    throw std::invalid_argument("second expert weights do not fit its sizes");
  }

  GraphBuilder g;
  // The ids must be created before the memory: both ask for the name "Placeholder", and the second
  // one receives the suffix.
  Ref ids = g.placeholder("Placeholder", DT_INT32, {1, -1});
  Ref mem = g.placeholder("Placeholder", DT_FLOAT, {params.memLen, 1, params.dModel});  // "Placeholder_1"

  GraphBuilder::SliceMasks toEnd;
  // Bit 1 opens the end of axis 1. Taken literally, the end 0 would leave nothing between it and
  // the start at -1.
  toEnd.end = 2;
  Ref lastPair = g.stridedSlice(ids, {0, -1}, {1, 0}, {1, 1}, toEnd, "bigram/last_id");  // [1, 1]
  Ref last = g.reshape(lastPair, std::vector<int32_t>{1}, "bigram/last_id/Reshape");
  Ref table = g.constFloat("bigram/embedding", {V, r}, model.embedding);
  Ref h = g.gather(table, last, 0, "bigram/embedding/GatherV2");  // [1, r]
  Ref logits = g.matmul(h, g.constFloat("bigram/output", {r, V}, model.output), false, false, "bigram/MatMul");
  logits = g.biasAdd(logits, g.constFloat("bigram/unigram_log_prob", {V}, model.bias), "bigram/BiasAdd");

  Ref newMem = mem;
  if (model.skipRank > 0) {
    // The id before the last: from the ids, or from the memory for one id.
    Ref memId = g.cast(g.reshape(g.slice(mem, {0, 0, 0}, {1, 1, 1}, "skip/memory_id"), std::vector<int32_t>{1, 1},
                                 "skip/memory_id/Reshape"),
                       DT_INT32, "skip/memory_id/Cast");
    // Putting the remembered id in front means there are two columns even for a call of one id.
    // Memory 4 with ids [9] gives [4, 9] and picks 4; ids [4, 7, 9] pick 7 and the memory plays no
    // part.
    Ref history = g.concat({memId, ids}, 1, "skip/history");  // [1, L + 1]
    Ref prev2 = g.reshape(g.stridedSlice(history, {0, -2}, {1, -1}, {1, 1}, {}, "skip/prev_id"),
                          std::vector<int32_t>{1}, "skip/prev_id/Reshape");
    const int r2 = model.skipRank;
    Ref h2 = g.gather(g.constFloat("skip/embedding", {V, r2}, model.skipEmbedding), prev2, 0, "skip/embedding/GatherV2");
    Ref logits2 = g.matmul(h2, g.constFloat("skip/output", {r2, V}, model.skipOutput), false, false, "skip/MatMul");
    logits = g.binary("AddV2", logits, logits2, "skip/add");
    // The memory carries the last id to the next call.
    Ref lastValue = g.reshape(g.cast(lastPair, DT_FLOAT, "skip/last_id/Cast"), std::vector<int32_t>{1, 1, 1},
                              "skip/last_id/Reshape");
    // Multiplying ones by the single value broadcasts it to the full memory shape, so the slice at
    // [0, 0, 0] finds it on the next call. Passing through float is exact for ids up to 16777216.
    newMem = g.binary("Mul", g.constFloat("skip/ones", {params.memLen, 1, params.dModel},
                                          std::vector<float>(static_cast<size_t>(params.memLen) * params.dModel, 1.0f)),
                      lastValue, "skip/new_memory");
  }
  g.nodeNamed("StopGradient", "transformer/StopGradient", {newMem}, {{"T", GraphBuilder::typeAttr(DT_FLOAT)}},
              DT_FLOAT);
  Ref probs = g.unary("Softmax", logits, "bigram/Softmax");  // [1, V]

  Ref all = graphbuilder::appendPieceBlocks(g, probs, V, plainIds, joinedIds, "bigram/concat");
  // The width is the main vocabulary plus two blocks of a entries: V 1000 and a 600 give 2200.
  Ref shape = g.vectorInt({1, 1, V + 2 * a}, "bigram/output_shape");
  g.nodeNamed("Reshape", params.outputName, {all, shape},
              {{"T", GraphBuilder::typeAttr(DT_FLOAT)}, {"Tshape", GraphBuilder::typeAttr(DT_INT32)}}, DT_FLOAT);
  return g.graph();
}

std::string settingsText(const GraphParams& params) {
  // n_layer d_model d_embed n_head d_head d_inner tgt_len mem_len
  const std::string d = std::to_string(params.dModel);
  // The single head has the full model width, so d stands for four of the fields. The default
  // parameters give "1 8 8 1 8 8 128 128".
  return "1 " + d + " " + d + " 1 " + d + " " + d + " " + std::to_string(params.memLen) + " " +
         std::to_string(params.memLen);
}

}  // namespace demomodel
