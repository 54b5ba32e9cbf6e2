#pragma once
// The unknown-word completer: a character-level model that spells out, one
// character at a time and greedily, how the identifier at the cursor goes on.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "lang/langUtils.h"

class PredictionContext;

// Returns the completer's continuation of the identifier (possibly empty).
// `ids` are completer vocabulary ids of the text before the cursor. Sets
// *repeat to true when the result was cut because it began to repeat (never
// to false). The trailing bool and sets are accepted and not read.
// REQUIRES: ctx has an unknown-word completer (unkSession and unkVocab).
// Throws what the session throws.
std::string unk_completer_predict(const PredictionContext& ctx, std::shared_ptr<std::vector<int>> ids,
                                  bool reset, bool* repeat, std::shared_ptr<LangUtil> rules,
                                  std::string prefix, bool allowFilter,
                                  std::shared_ptr<std::unordered_set<std::string>> wordsA,
                                  std::shared_ptr<std::unordered_set<std::string>> wordsB);
