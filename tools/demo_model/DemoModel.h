#pragma once
// The steps of the demo model: a bigram language model over the subword
// pieces of a Java corpus, made compact by a low-rank factorisation and
// written as a graph under the operation names the model session feeds and
// fetches.
//
// The model, for a context whose last piece is v:
//   logits[w] = log Pu(w) + E[v] . W[:, w]
//   P(w | v)  = softmax(logits)
// with Pu the smoothed unigram distribution and E x W a rank-r fit of the
// residual R[v, w] = log(1 + c(v, w) / (alpha Pu(w))) over the pairs seen at
// least twice (R is 0 elsewhere). An optional second expert adds the same
// kind of fit for the piece two back (see addSkipExpert). With the exact R, softmax(logits) is the
// interpolated bigram (c(v, w) + alpha Pu(w)) / (c(v) + alpha); the fit
// weights each row by the square root of its context count, so frequent
// contexts are fitted best.
//
// The graph's output, [1, 1, V + 2a] for a piece vocabulary of a entries,
// holds P(. | v) over the main vocabulary, then two blocks with one entry per
// piece-vocabulary piece p:
//   first block:  P(p | v), the piece continuing its token;
//   second block: P(p | v) + P(p<e> | v), the piece next whether it ends its
//                 token or not (the scoring of analysis words reads this one).
// Only the last fed id matters, so the graph computes the last position only.
// Without the second expert the memories pass through unchanged; with it,
// the memory carries the last fed id (every value of the memory holds it) so
// that a call of one id still sees the id before it; a zero memory (after a
// reset) stands for id 0, which no context row of the fit holds.
//
// Not thread-safe; pure functions over their arguments unless noted.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tf_runtime/graph.pb.h"

class BpeTokenizer;
class Vocab;

namespace demomodel {

// Drops "<ENTER>" tokens that start the list or follow another "<ENTER>" or
// the file's "<START>", as the language rules drop empty lines before a
// completion.
void dropEmptyLines(std::vector<std::string>& tokens);

// The text the codec is trained on for one token list: the text that
// BpeTokenizer::EncodePkg builds for the tokens with a vocabulary that holds
// the bare tags only (each byte of a plain token a word, then "<e>"; a
// literal tag cut to its bare placeholder, then "<e>"; "<ENTER>", "<START>"
// and "<EOF>" alone). Ends with a blank.
std::string codecText(const std::vector<std::string>& tokens);

// A text that holds every byte a plain token may carry (0x21..0x7E and
// 0x80..0xFF) and every tag as a word of its own, so that the raw
// vocabulary learnt from a corpus encodes any later source text.
std::string coverageText();

// The tags a subword vocabulary holds: literal placeholders, layout tokens,
// "<START>", "<EOF>", "<UNK>", in a fixed order.
std::vector<std::string> vocabularyTags();

struct Vocabularies {
  std::vector<std::string> main;  // model vocabulary in id order
  std::vector<std::string> pkg;   // piece vocabulary in id order
  std::vector<uint64_t> pkgFreq;  // occurrences of each piece in the corpus
};

// Builds the model vocabulary and the piece vocabulary of a codec from the
// token lists of a corpus: "<UNK>", "<e>" and the tags first; then every piece
// of the codec without its word-start mark, the more frequent in the corpus
// first; then every piece followed by "<e>" that closes a token at least
// minJoin times. The piece vocabulary is the codec's plain pieces (no tags, no
// "<e>") with their corpus frequencies. Codec failures pass through.
Vocabularies buildVocabularies(const BpeTokenizer& bpe, const std::vector<std::vector<std::string>>& corpus,
                               int minJoin);

// Model ids of the encoded token list; pieces outside the vocabulary are
// dropped, as the completion set-up drops them.
std::vector<int> encodeIds(const BpeTokenizer& bpe, const std::vector<std::string>& tokens,
                           const std::shared_ptr<Vocab>& vocab);

struct BigramCounts {
  int V = 0;
  uint64_t total = 0;                          // number of counted ids
  std::vector<uint64_t> unigram;               // [V]
  std::vector<uint64_t> context;               // [V]: how often each id has a successor
  std::unordered_map<uint64_t, uint32_t> pairs;  // prev * 2^32 + next -> count
};

// Counts ids, and pairs distance apart (1: adjacent) within each sequence.
// Ids must lie in [0, V).
BigramCounts countBigrams(const std::vector<std::vector<int>>& sequences, int V, int distance = 1);

struct FitParams {
  int rank = 96;
  double alpha = 2.0;        // weight of the unigram in the interpolation
  double unigramAdd = 0.5;   // add-k smoothing of the unigram
  uint32_t minPair = 2;      // pairs seen fewer times back off to the unigram
  int powerIterations = 3;
  uint32_t seed = 7;
};

struct LowRankModel {
  int V = 0;
  int rank = 0;
  std::vector<float> embedding;  // [V, rank], row-major
  std::vector<float> output;     // [rank, V], row-major
  std::vector<float> bias;       // [V]: log Pu
  // Optional second expert over the piece before the last (skipRank 0:
  // none): its logits E2[prev2] . W2 are added.
  int skipRank = 0;
  std::vector<float> skipEmbedding;  // [V, skipRank]
  std::vector<float> skipOutput;     // [skipRank, V]

  // Next-piece probabilities after prev2, prev, computed as the graph does
  // (prev2 is ignored without the second expert; 0 stands for none).
  std::vector<float> distribution(int prev, int prev2 = 0) const;
};

// Adds the second expert: the low-rank fit of the pairs two apart, its
// logits scaled by weight (a product of the two experts, the unigram counted
// once). Throws as fitLowRank does; the counts must have the model's V.
void addSkipExpert(LowRankModel& model, const BigramCounts& skipCounts, const FitParams& params, double weight);

struct Evaluation {
  size_t positions = 0;
  double top1 = 0;          // share of positions whose likeliest piece is the real one
  double crossEntropy = 0;  // mean -ln P(real piece), nats
};

// Next-piece quality of the model over every stride-th position (from the
// second) of the sequences.
Evaluation evaluate(const LowRankModel& model, const std::vector<std::vector<int>>& sequences, int stride);

// The smoothed unigram log-probabilities of the counts.
std::vector<float> unigramLogProbs(const BigramCounts& counts, const FitParams& params);

// The exact interpolated bigram probabilities after prev (with the pairs
// below minPair backed off), for checking a fit.
std::vector<float> exactDistribution(const BigramCounts& counts, const FitParams& params, int prev);

// Fits the low-rank model (randomised SVD of the weighted residual). The rank
// is lowered to V when V is smaller. Throws std::invalid_argument for V < 1
// or a rank < 1.
LowRankModel fitLowRank(const BigramCounts& counts, const FitParams& params);

struct GraphParams {
  int memLen = 128;
  int dModel = 8;
  std::string outputName = "transformer/outputs";
};

// The graph of the model. plainIds[j] is the model id of piece-vocabulary
// piece j; joinedIds[j] the id of that piece followed by "<e>", or -1 when
// the vocabulary lacks it. Throws std::invalid_argument when the sizes
// disagree or an id is out of range.
vellport::tf::GraphDef buildBigramGraph(const LowRankModel& model, const std::vector<int>& plainIds,
                                        const std::vector<int>& joinedIds, const GraphParams& params);

// The settings text of the graph: one layer, d_model, mem_len.
std::string settingsText(const GraphParams& params);

// plainIds and joinedIds of buildBigramGraph for the vocabularies.
void pieceBlockIds(const Vocabularies& vocabs, std::vector<int>& plainIds, std::vector<int>& joinedIds);

}  // namespace demomodel
