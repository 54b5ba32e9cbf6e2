#pragma once
// Bracket completion and line information over a rule set's bracket tests,
// plus a few small vector and set helpers of the completion engine.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "lang/langUtils.h"
#include "text/Vocab.h"
#include "text/records.h"

// The closing brackets owed after a completion, innermost first. The
// completion occupies allTokens[end - completion.size(), end).
// REQUIRES: completion.size() <= end <= allTokens.size().
std::vector<std::string> completePars(std::shared_ptr<LangUtil> rules,
                                      const std::vector<std::string>& completion,
                                      const std::vector<std::string>& allTokens, size_t end);

// Examines the current line of `tokens` (after the last "<ENTER>" or ";"):
// parsCount = its bracket balance; in-vocabulary words and identifiers that
// occur on it are added to the two sets (nothing is removed).
void get_line_info(const std::vector<std::string>& tokens, std::shared_ptr<LangUtil> rules,
                   std::unordered_set<std::string>& lineKnownWords,
                   std::unordered_set<std::string>& lineIdentifiers, int& parsCount, bool subword);

// A copy of v from `start` on. REQUIRES: start <= v.size().
std::vector<std::string> vectorslice(const std::vector<std::string>& v, size_t start);

// Log a line of 18 hyphens, then every word followed by a blank.
void print_set(const std::unordered_set<std::string>& words);
// The same for ids, printed as their tokens (the numbers when vocab is null).
void print_set(const std::unordered_set<int>& ids, std::shared_ptr<Vocab> vocab);

// Removes every word whose first byte is not `c`.
void filterSAResultsByChar(std::unordered_set<std::string>& words, char c);

// The product of the probabilities, in double; 1 for none.
double reducePi(const std::vector<WordWithProb>& words);
