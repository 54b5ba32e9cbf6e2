/*
 * Turns a word into subword pieces by feeding it to the codec one byte at a time, and keeps the
 * results in a process-wide cache. splitWord looks there first and falls back to SplitFresh, which
 * splitWordToSub calls directly; both routes add to the shared codec call counter.
 */
#include "engine/split.h"

#include <cstring>

#include "text/BpeTokenizer.h"

namespace {

// The word-start mark U+2581 as the codec spells it.
const char kWordStart[] = "\xE2\x96\x81";
const size_t kWordStartLen = 3;

std::vector<std::string> SplitFresh(const std::string& word, BpeTokenizer& bpe) {
  // One codec word per byte: each byte is a word of the raw vocabulary.
  std::string text;
  // Two bytes per input byte: "if" becomes "i f ".
  text.reserve(word.size() * 2);
  for (char c : word) {
    text += c;
    text += ' ';
  }
  countWordCodecCall();
  std::vector<std::string> pieces = bpe.Encode(text);
  if (!pieces.empty() && pieces[0].compare(0, kWordStartLen, kWordStart) == 0) {
    pieces[0].erase(0, kWordStartLen);
  }
  return pieces;
}

}  // namespace

std::string codecCacheKey(const BpeTokenizer& bpe, const Vocab* vocab, const std::string& word) {
  const uint64_t names[2] = {bpe.serial.value(), vocab ? vocab->serial.value() : 0};  // serials start at 1
  // The two serials fill a fixed 16-byte head, so a word with arbitrary bytes, zeros included,
  // cannot blur into them.
  std::string key(sizeof(names), '\0');
  std::memcpy(&key[0], names, sizeof(names));
  key += word;
  return key;
}

WordCaches& processWordCaches() {
  static WordCaches caches;
  return caches;
}

uint64_t wordCodecCalls() { return processWordCaches().codecCalls.load(); }

void countWordCodecCall() { ++processWordCaches().codecCalls; }

void splitWord(const std::string& word, std::shared_ptr<BpeTokenizer> bpe, std::vector<std::string>& pieces) {
  if (!bpe) {
    pieces.clear();
    return;
  }
  LRUCache<std::string, std::vector<std::string>>& cache = processWordCaches().splitWords;
  const std::string key = codecCacheKey(*bpe, nullptr, word);
  auto held = cache.values.find(key);
  if (held != cache.values.end()) {
    pieces = held->second;
    return;
  }
  std::vector<std::string> result = SplitFresh(word, *bpe);
  // Stored only after the codec has returned, so an exception leaves both the cache and pieces as
  // they were.
  cache.refer(key, result);
  pieces = std::move(result);
}

std::vector<std::string> splitWordToSub(const std::string& word, std::shared_ptr<Vocab> vocab,
                                        std::shared_ptr<BpeTokenizer> bpe) {
  if (!bpe) return {};
  return SplitFresh(word, *bpe);
}
