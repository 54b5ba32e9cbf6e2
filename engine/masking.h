#pragma once
// Masking of a subword model's next-piece probabilities with the words the
// static analyser allows at the cursor. A masked vector is a new vector whose
// every entry is either 0 or the step's own probability at the same id: a
// piece is "let through" by copying its probability over. The step's vector
// is never changed.
//
// Cost: one pass over the vocabulary at most (the punctuation rule), plus the
// bytes of the analysis words and the token bag; no allocation per id.
// Thread safety: none. The maskings and the encoder's cache run on the main
// thread only.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class BpeTokenizer;
class Vocab;

using json = nlohmann::json;

// The token-bag masking. Lets through, into a new vector of `size` entries:
// every vocabulary token that spells a beginning of an analysis word and each
// word followed by "<e>"; "<ENTER>" and "<EOF>"; "<e>" when words is empty;
// when launchFlag is false and prefix is empty, every token whose first byte
// is ASCII and neither a letter nor '_' (digits, operators, brackets, tags);
// and every token-bag id whose token begins with prefix (folding an upper-case
// letter of the token to the lower-case one of prefix). A token-bag id whose
// masked value was below FLT_EPSILON before is added to addedIds (not
// cleared). Only the keys of tokenBag are read. Null words or tokenBag count
// as empty; a null probs or vocab gives the all-zero vector.
// Throws std::out_of_range for a token-bag id outside the masked vector or
// outside probs, and, when prefix is not empty, outside the vocabulary. Ids
// of vocabulary tokens outside either vector are skipped.
std::shared_ptr<std::vector<float>> staticAnalysisFilterBpe(
    std::shared_ptr<std::unordered_set<std::string>> words, std::shared_ptr<std::vector<float>> probs, int size,
    const std::string& prefix, std::shared_ptr<Vocab> vocab, std::unordered_set<int>& addedIds,
    std::shared_ptr<std::unordered_map<int, json*>> tokenBag, bool launchFlag);

// The piece-walk masking. For each analysis word that begins with partialWord
// and with prefix (with folding), lets through the one next piece of the word
// after the text generated so far (partialWord), joined with "<e>" when it
// finishes the word and the vocabulary holds that form; nothing when
// partialWord ends inside a piece. Then "<ENTER>" and "<EOF>"; and, when
// launchFlag is false, "<e>" for an empty word set and the punctuation tokens
// when prefix and partialWord are both empty. addedIds and tokenBag are not
// used. Null words count as empty; a null probs or vocab gives the all-zero
// vector. Codec failures pass through (see encodeBpeSaToken).
std::shared_ptr<std::vector<float>> staticAnalysisFilterBpeNoTokenBag(
    std::shared_ptr<std::unordered_set<std::string>> words, std::shared_ptr<std::vector<float>> probs, int size,
    const std::string& prefix, const std::string& partialWord, std::shared_ptr<Vocab> vocab,
    std::unordered_set<int>& addedIds, std::shared_ptr<std::unordered_map<int, json*>> tokenBag, BpeTokenizer& bpe,
    bool launchFlag);

// The pieces of one analysis word as EncodePkg cuts it with vocab, without its
// end marker: a last piece "<e>" is dropped, a last piece ending in "<e>"
// loses those three bytes. Through a cache of the 1024 words stored most
// recently, keyed by codec, vocabulary and word. An encoding failure passes
// the codec's exception through and caches nothing.
std::vector<std::string> encodeBpeSaToken(BpeTokenizer& bpe, std::shared_ptr<Vocab> vocab, const std::string& word);

// The masking for a word-level model (no caller). With byText, every id whose
// token t makes getCurrentWord(text + t) an analysis word, or such that an
// analysis word begins with text + t (folding), is let through. Otherwise
// each analysis word that the vocabulary holds is let through; then the copy
// slots of probs beyond size are appended, and each slot listed in copyWords
// whose word is not in allowedCopyWords is set to 0. Finally the token bag as
// in staticAnalysisFilterBpe. Null sets and maps count as empty.
std::shared_ptr<std::vector<float>> staticAnalysisFilter(
    std::shared_ptr<std::unordered_set<std::string>> words,
    std::shared_ptr<std::unordered_set<std::string>> allowedCopyWords, std::shared_ptr<std::vector<float>> probs,
    std::shared_ptr<std::unordered_map<int, std::string>> copyWords, int size, const std::string& prefix,
    std::shared_ptr<Vocab> vocab, std::unordered_set<int>& addedIds,
    std::shared_ptr<std::unordered_map<int, json*>> tokenBag, bool byText, const std::string& text);

// The text of s before its first "<e>"; s itself when it holds none.
std::string getCurrentWord(const std::string& s);
