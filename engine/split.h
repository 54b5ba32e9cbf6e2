#pragma once
// The word splitter: the subword pieces of one whole word as a context's codec
// cuts it, with the word-start mark taken off the first piece.
//
// Thread safety: none. The splitter and its cache are used by the main thread
// only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/LRUCache.h"

class BpeTokenizer;
class Vocab;

// The word caches of the process, made at first use and kept until exit;
// the main thread alone uses them (the counter may be read anywhere).
struct WordCaches {
  // splitWord's pieces of the 10000 words stored most recently.
  LRUCache<std::string, std::vector<std::string>> splitWords{10000};
  // encodeBpeSaToken's pieces of the 1024 analysis words stored most recently.
  LRUCache<std::string, std::vector<std::string>> analysisWords{1024};
  // How many times the two, and splitWordToSub, have called a codec.
  std::atomic<uint64_t> codecCalls{0};
};
WordCaches& processWordCaches();

// Fills pieces with the pieces of word, through a cache of the 10000 words
// stored most recently. The cache is keyed by codec and word, so contexts
// with different codecs never share entries. A word that the codec cuts into
// nothing (the empty word, white space) gives an empty list; a first piece
// that is the mark alone becomes the empty string.
// A null bpe gives an empty list and caches nothing. When the codec fails
// (a byte outside its raw vocabulary) its exception passes through, pieces
// is left unchanged and nothing is cached.
void splitWord(const std::string& word, std::shared_ptr<BpeTokenizer> bpe, std::vector<std::string>& pieces);

// The same pieces computed afresh, without the cache. vocab is not used.
// A null bpe gives an empty list.
std::vector<std::string> splitWordToSub(const std::string& word, std::shared_ptr<Vocab> vocab,
                                        std::shared_ptr<BpeTokenizer> bpe);

// A cache key that names the codec and vocabulary objects (by their serial
// numbers, never reused, so an object made where another was is not served
// the other's entries; a null vocab is its own name) and the word.
std::string codecCacheKey(const BpeTokenizer& bpe, const Vocab* vocab, const std::string& word);

// How many times the splitter (both forms) and the analysis-word encoder of
// the masking have called a codec since the process started. A test seam:
// cache hits do not count.
uint64_t wordCodecCalls();

// Counts one codec call for wordCodecCalls().
void countWordCodecCall();
