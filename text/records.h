#pragma once
// The small value records that carry candidates through the completion engine,
// with their text and JSON forms and their orders.
//
// JSON forms:
//   WordWithProb  -> "word:prob"  (a string; prob printed as a C-locale
//                                  stream prints a float: %g, 6 digits)
//   SortData      -> [score, word]                 when nothing extra is set
//                    [score, word, {"filters": [...], "forced": true,
//                                   "probs": ["w:p", ...]}]
//                    where each extras key is present only when set/non-empty.
//                    score is the float widened to a double.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// A word or subword piece with its probability.
struct WordWithProb {
  std::string word;
  float prob = 0.0f;

  WordWithProb() = default;
  WordWithProb(std::string w, float p) : word(std::move(w)), prob(p) {}

  // word + ":" + prob in the text form above.
  operator std::string() const;
};

// One ranked single-word candidate of the answer's "sort" list.
struct SortData {
  std::string word;
  int32_t id = 0;       // vocabulary id; never written to JSON
  float score = 0.0f;   // the sort key
  bool forced = false;
  std::vector<WordWithProb> probs;
  std::vector<std::string> filters;

  SortData() = default;
  SortData(std::string w, int32_t i, float s) : word(std::move(w)), id(i), score(s) {}
  SortData(const SortData&) = default;
  SortData(SortData&&) = default;
  SortData& operator=(const SortData&) = default;
  // Moves word, probs and filters (leaving them empty in `other`) and copies
  // id, score and forced.
  SortData& operator=(SortData&& other) noexcept;
};

// True when a's score is greater than b's; false for equal scores and when
// either score is NaN.
bool DescendeOrder(SortData a, SortData b);

// A static-analysis word re-scored against the generated subword pieces.
struct BpeSortData {
  int32_t matchedPieces = 0;
  float score = 0.0f;
  std::string word;
  std::vector<WordWithProb> pieces;

  // Smaller matchedPieces first; among equals the smaller score (NaN compares
  // false).
  bool operator<(const BpeSortData& other) const;
};

// The state of the completion after one search step.
struct SingleCut {
  std::vector<WordWithProb> words;
  bool retrigger = false;
  // Miss-rescue values of the generated tokens. Not owned: they point into
  // the context's table, which outlives every cut.
  std::vector<const nlohmann::json*> rescues;
  uint64_t prevLen = 0;
};

void to_json(nlohmann::json& j, const WordWithProb& w);
void to_json(nlohmann::json& j, const SortData& s);
