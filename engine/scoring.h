#pragma once
// Scoring of the words the static analyser allows at the cursor with the
// model's distribution over the piece vocabulary: each word is cut into
// pieces, the pieces' probabilities are combined by one of five algorithms,
// and the scores are turned into probabilities between 0 and 1.
//
// Thread safety: none beyond the word splitter's (main thread only).
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class BpeTokenizer;
class Vocab;

// How the probabilities p of a word's piece ids become its score; the wire
// names of the request option are the enumerator names.
enum class BpeScoreAlgorithm : int {
  sum = 0,         // the sum of p
  average = 1,     // the sum of p over the number of ids (0 without ids)
  topMulti10 = 2,  // 10 * the largest p + the sum of p
  topMulti50 = 3,  // 50 * the largest p + the sum of p
  tovo = 4,        // the sum of p / ln(f) * L over the word's byte length,
                   // f the id's frequency and L its token's byte length;
                   // ids with f of 0 or 1 are left out
};

// One piece of a scored word in the debug report.
struct TokenProb {
  std::string token;
  double score = 0.0;
};

// One scored word in the debug report.
struct WordProb {
  std::string word;
  double prob = 0.0;
  std::vector<TokenProb> tokens;
  std::string info;

  WordProb() = default;
  WordProb(const WordProb&) = default;
  WordProb(WordProb&&) noexcept = default;
  WordProb& operator=(const WordProb&) = default;
  WordProb& operator=(WordProb&&) noexcept = default;
};

// The working record of one scored word.
struct RawWordScore {
  std::string word;
  double score = 0.0;
  std::vector<int> ids;  // piece-vocabulary ids of the word's pieces, in order
  std::string info;      // the explanation lines of tovo
};

// a's probability is greater than b's.
bool cmp(const std::pair<std::string, float>& a, const std::pair<std::string, float>& b);

// Scores the analysis words with restProbs, the piece-vocabulary distribution
// of the last model step (one probability per id of vocab; a missing or
// non-finite entry counts as 0). Returns (word, probability) pairs sorted by
// descending probability; every probability is a finite number in [0, 1]
// (0.5 for every word when all scores are 0). A word that yields no pieces is
// left out. pieceProbs is not read.
// Returns an empty result for null or empty words, and when vocab (the piece
// vocabulary) or bpe is null. With debug on, also logs a report of at most 31
// words and replaces debugLines with its lines; debugLines is left alone
// otherwise. Codec failures pass through as the codec's exception.
std::vector<std::pair<std::string, float>> analysis_result_probs(
    std::shared_ptr<std::unordered_set<std::string>> words, std::shared_ptr<std::vector<float>> pieceProbs,
    std::shared_ptr<Vocab> vocab, const std::vector<float>& restProbs, std::shared_ptr<BpeTokenizer> bpe,
    BpeScoreAlgorithm algorithm, bool debug, std::vector<std::string>& debugLines);
