#pragma once
// Candidate helpers of the completion engine: checks on generated tokens
// (repetition, brackets, for loops), the clean-up of a completion answer, and
// the helpers that cut a model output into its distributions.
//
// None of these functions keeps state; all of them may be called from any
// thread on data that the caller does not share while the call runs.
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/records.h"

class LangUtil;
class Vocab;

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Small value helpers

// A probability as a sort key under which NaN ranks below every number, so
// that an order by it stays a strict weak order.
inline float sortKey(float p) { return std::isnan(p) ? -INFINITY : p; }

// The words a "<bool>" placeholder stands for: "true" and "false", or
// "True" and "False" for the language "python".
const char* trueWord(const std::string& lang);
const char* falseWord(const std::string& lang);

// The word "<bool>" becomes at a partial token: the false word when the
// partial token begins with 'f' or 'F', else the true word.
std::string boolWord(const std::string& current, const std::string& lang);

// ---------------------------------------------------------------------------
// Candidate checks

// The words' texts, in order.
std::vector<std::string> extractWords(const std::vector<WordWithProb>& words);

// Every byte of prefix as a one-byte string, in order, followed by all of
// words; a copy of words when prefix is empty.
std::vector<std::string> patchFirstWord(std::vector<std::string>& words, const std::string& prefix);

// The length of the repetition at the end of tokens: the number of tokens in
// the complete copies of the shortest repeated tail pattern that stand
// directly before its final occurrence (patterns of at most n / 2 tokens, at
// most 15). When the last token is a bracket of lang, a repetition of fewer
// than 2 tokens counts as none. 0 when there is no repetition. A null lang
// treats no token as a bracket.
int repeatPatternLength(std::vector<std::string>& tokens, std::shared_ptr<LangUtil> lang);

// repeatPatternLength(patchFirstWord(extractWords(words), prefix), lang).
int repeatPatternLength2(std::vector<WordWithProb>& words, std::shared_ptr<LangUtil> lang,
                         const std::string& prefix);

// True when word ends with the same run twice in a row, the run at least
// max(minRun, 2) bytes long and holding an ASCII letter and two different
// bytes: "Packack", "withwith" and "Bytecodetecode" do, "banana" (with
// minRun 3), "yyyy" and "x11" do not.
bool endsInDoubledRun(const std::string& word, size_t minRun);

// How many tokens at the end of line repeat the block right before them,
// the copy lying among the last `generated` tokens: a whole copy of a block
// (B B), or, at the very end, the first m tokens of a block of L tokens
// that starts with a word and does not end with "," or ";" (2 <= m < L <=
// 2m: "return ( size == return ( size"; not "f ( ) . f ( )" nor "byte [ ]
// a , byte [ ]"). The block holds a
// word (a token that starts with a letter, '_' or '$') and is no step of a
// call chain (it neither begins nor ends with "." or "::", so
// ". get ( ) . get ( )" counts not). The longest such copy; 0 for none.
// Without partial, whole copies only.
size_t repeatedTail(const std::vector<std::string>& line, size_t generated, bool partial = true);

// Where line holds an operand compared with itself or joined to itself by
// a logical operator ("a . b === a . b", "x < x )", "v || v"), the index
// to cut the line at: the operator when it lies among the last `generated`
// tokens, else the copy's first token, which must; line.size() for none.
// Both operands are the same run of tokens that holds a word, closes the
// brackets it opens and is no step of a call chain, and nothing around
// them binds more tightly: the left one starts the line or follows an
// opening bracket, a separator, an assignment, "return", "?", ":", "=>" or
// a logical operator; the right one ends the line or comes before a
// closing bracket, a separator, "?", ":" or a logical operator (so
// "a < a . length" and "n + x == x" count not). "!=" and "!==" count not:
// "x !== x" asks whether x is NaN. The first such copy.
size_t sameOperandsCopy(const std::vector<std::string>& line, size_t generated);

// The brackets open on the current line: the line runs from just after the
// last "<ENTER>" of before to the end of after. Every opening bracket of lang
// starts at 0; a closing bracket lowers its opening bracket's count, never
// below 0. Returns a new map (empty for a null lang).
std::shared_ptr<std::unordered_map<std::string, int>> get_unmatched_pars(
    std::vector<std::string>& before, std::vector<std::string>& after, std::shared_ptr<LangUtil> lang);

// Updates counts for one generated token: an opening bracket adds 1, a closing
// one subtracts 1 from its opening bracket. True when the token closes a
// bracket that is not open (the count stays negative), except for ">", whose
// count is put back to 0. False for a null counts or lang.
bool set_unmatched_pars(std::shared_ptr<std::unordered_map<std::string, int>> counts,
                        std::shared_ptr<LangUtil> lang, const std::string& token);

// True when some line of tokens after the first line break that is not the
// first token starts with "for": a "<ENTER>" at index i >= 1 followed by "for"
// that is not the last token, or a last token "<ENTER>" with current "for".
bool lastLineIsLoopFor(const std::vector<std::string>& tokens, const std::string& current);

// Removes repeated tails: for pattern lengths 1 to 9, the complete copies of
// the last L words that stand directly before them (each with at least one
// word before it) are removed from the end of words and as many entries from
// the end of tokens, leaving one occurrence.
void filterRepeatPatterns(std::vector<WordWithProb>& words, std::vector<std::string>& tokens);

// ---------------------------------------------------------------------------
// Answer clean-up

// Removes the last token of every candidate whose last token is an operator
// that leaves an expression open: "+", "-", "=", "*", "/", "%", "implements", "!", ".", ",", the
// comparisons "==", "!=", "<", "<=", ">=" (not ">", which closes type
// arguments), "&&", "||", the bit operators, "?", the compound assignments,
// "->", "::" and "instanceof". A candidate without tokens is left alone.
// supportRetrigger does not change the result.
void eliminateTails(std::vector<std::pair<std::vector<std::string>, int>>& candidates,
                    bool supportRetrigger);

// Cleans up a completion answer: drops a dangling operator from "data" and
// from the "tokens" of every entry of "cuts", then drops candidates that
// became duplicates of their neighbour, and rewrites "data", "tokenLen",
// "cuts" and each surviving cut's "prevLen" to match. Lengths are adjusted in
// signed arithmetic and never written below 0; a length key that is missing
// or not a number is left as it is. An answer whose "data" is missing or
// empty is left untouched. A null answer does nothing.
// Throws nlohmann::json::exception when "data" or a cut's "tokens" is not an
// array of strings.
void removeDuplicates(std::shared_ptr<json> answer, bool supportRetrigger);

// ---------------------------------------------------------------------------
// Probability vector helpers

// Splits one model output in place. With a = pieceCount > 0 the last 2a
// entries are cut off probs: the first a of them are returned, the last a are
// appended to rest (which is not emptied), and probs keeps the entries before
// them. With pieceCount 0 (or below) returns an empty vector and changes
// nothing. Throws std::out_of_range, changing nothing, when probs holds fewer
// than 2a entries or is null.
std::shared_ptr<std::vector<float>> splitProbs(std::shared_ptr<std::vector<float>> probs,
                                               std::vector<float>& rest, int pieceCount);

// splitProbs, then for each index j of rest whose piece-vocabulary token is
// held by mainVocab (as it is, or else with "<e>" joined) with id t:
// rest[j] += 0.1 * probs[h + t], h being half of what is left of probs; then
// probs keeps its first h entries. Throws std::out_of_range when h + t lies
// beyond probs. Null vocabularies skip the second stage.
std::shared_ptr<std::vector<float>> splitProbs2(std::shared_ptr<std::vector<float>> probs,
                                                std::vector<float>& rest, int pieceCount,
                                                std::shared_ptr<Vocab> mainVocab,
                                                std::shared_ptr<Vocab> pieceVocab);

// Partial selection on a copy of probs that moves ids along with their
// values: afterwards the last k places of ids hold the ids of the k largest
// values. Changes nothing unless 1 <= k <= n - 2 for n values and ids holds
// one id per value.
void getTopK(std::vector<float> probs, std::vector<unsigned int>& ids, int k);

// Quicksort partitions of probs[low..high] around their first entry (smaller
// values to the left, ids moved in step), narrowing to the part that holds
// index target until the value there is in its sorted place.
// REQUIRES: 0 <= low, high < probs.size() == ids.size(); ranges outside that
// change nothing.
void quickSortTopK(std::vector<float>& probs, std::vector<unsigned int>& ids, int low, int high,
                   int target);

// Walks the words and changes nothing.
void getBestResult(std::shared_ptr<std::unordered_set<std::string>> words, std::vector<float> probs,
                   std::shared_ptr<Vocab> vocab, std::vector<std::string>& out);
