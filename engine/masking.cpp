/*
 * Builds a masked copy of a step's probabilities in which chosen ids keep their value and the
 * others are zero. Each filter starts from an all-zero Mask, lets through the tokens that fit the
 * analysis words, and then adds its own extras, such as line ends, punctuation or the token bag.
 * Where the token bag is applied it comes last, because addedIds reports the ids that were still
 * masked until then. Without probabilities or a vocabulary the result stays all zero. Word splits
 * are kept in a process-wide cache.
 */
#include "engine/masking.h"

#include <cfloat>
#include <stdexcept>
#include <string_view>

#include "engine/LRUCache.h"
#include "engine/split.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "text/utils.h"

namespace {

const char kEnd[] = "<e>";
const size_t kEndLen = 3;

// The masked vector under construction: lets ids of the step's vector
// through.
class Mask {
 public:
  // A negative size gives an empty vector. The mask keeps only a raw pointer to the probabilities,
  // so the caller must hold them while it is in use.
  Mask(const std::vector<float>* probs, int size)
      : probs_(probs), masked_(std::make_shared<std::vector<float>>(size > 0 ? size : 0, 0.0f)) {}

  // Copies the step's probability at id; ids outside either vector are
  // skipped.
  void Let(size_t id) {
    if (probs_ && id < masked_->size() && id < probs_->size()) (*masked_)[id] = (*probs_)[id];
  }

  // Lets token through when vocab holds it.
  void LetToken(const Vocab& vocab, const std::string& token) {
    auto found = vocab.ids.find(token);
    if (found != vocab.ids.end()) Let(found->second);
  }

  // The masked value at id. Throws std::out_of_range outside the vector.
  float At(int id) const { return masked_->at(static_cast<size_t>(id)); }

  // Copies probs[id] over. Throws std::out_of_range when id is outside the
  // masked vector or the step's vector.
  void LetChecked(int id) {
    float& slot = masked_->at(static_cast<size_t>(id));
    slot = probs_ ? probs_->at(static_cast<size_t>(id)) : 0.0f;
  }

  // How many leading ids the vocabulary, the step's vector and the masked
  // vector all cover.
  size_t Covered(const Vocab& vocab) const {
    size_t n = masked_->size();
    if (vocab.tokens.size() < n) n = vocab.tokens.size();
    if (!probs_) return 0;
    return probs_->size() < n ? probs_->size() : n;
  }

  // Hands out the vector itself, not a copy: later Let calls show in it, and staticAnalysisFilter
  // relies on this when it lengthens the vector.
  std::shared_ptr<std::vector<float>> Result() { return masked_; }

 private:
  const std::vector<float>* probs_;
  std::shared_ptr<std::vector<float>> masked_;
};

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every token whose first byte is ASCII (1 to 127) and neither a letter nor
// '_': digits, operators, brackets, '.', tags.
void LetPunctuation(Mask& mask, const Vocab& vocab) {
  // Tokens starting with '<' pass as well, "<e>" among them. Tokens whose first byte is above 127
  // stay masked.
  const size_t n = mask.Covered(vocab);
  for (size_t id = 0; id < n; ++id) {
    const std::string& token = vocab.tokens[id];
    if (token.empty()) continue;
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (c >= 1 && c <= 127 && !IsAsciiLetter(c) && c != '_') mask.Let(id);
  }
}

void LetLineEnds(Mask& mask, const Vocab& vocab) {
  static const std::string enter = "<ENTER>", eof = "<EOF>";
  mask.LetToken(vocab, enter);
  mask.LetToken(vocab, eof);
}

void LetEnd(Mask& mask, const Vocab& vocab) {
  static const std::string end = kEnd;
  mask.LetToken(vocab, end);
}

// Lets through every token-bag id whose token begins with prefix (folding);
// adds to addedIds the ids that were masked before.
void LetTokenBag(Mask& mask, const Vocab* vocab, const std::string& prefix, std::unordered_set<int>& addedIds,
                 const std::unordered_map<int, json*>* tokenBag) {
  if (!tokenBag) return;
  for (const auto& entry : *tokenBag) {
    const int id = entry.first;
    if (!prefix.empty()) {
      if (!vocab) continue;
      // An id that is no vocabulary id fails here as it would below.
      if (!startswith(vocab->tokens.at(static_cast<size_t>(id)), prefix)) continue;
    }
    // Has to be tested before the copy below, which would hide that the id was masked. An id let
    // through earlier with a value under FLT_EPSILON also counts as added.
    if (mask.At(id) < FLT_EPSILON) addedIds.insert(id);
    mask.LetChecked(id);
  }
}

}  // namespace

std::shared_ptr<std::vector<float>> staticAnalysisFilterBpe(
    std::shared_ptr<std::unordered_set<std::string>> words, std::shared_ptr<std::vector<float>> probs, int size,
    const std::string& prefix, std::shared_ptr<Vocab> vocab, std::unordered_set<int>& addedIds,
    std::shared_ptr<std::unordered_map<int, json*>> tokenBag, bool launchFlag) {
  Mask mask(probs.get(), size);
  if (!probs || !vocab) return mask.Result();

  std::string beginning;  // reused for every beginning of every word
  const bool noWords = !words || words->empty();
  if (!noWords) {
    for (const std::string& w : *words) {
      // For the word "size" this lets "s", "si", "siz" and "size" through, then "size<e>". The
      // marker is joined only to the complete word, so a mere beginning cannot end it.
      beginning.clear();
      for (char c : w) {
        beginning += c;
        mask.LetToken(*vocab, beginning);
      }
      beginning.assign(w);
      beginning += kEnd;
      mask.LetToken(*vocab, beginning);
    }
  }
  LetLineEnds(mask, *vocab);
  // With no words to complete, the bare end marker is allowed so that the word generated so far
  // can be closed.
  if (noWords) LetEnd(mask, *vocab);
  if (!launchFlag && prefix.empty()) LetPunctuation(mask, *vocab);
  LetTokenBag(mask, vocab.get(), prefix, addedIds, tokenBag.get());
  return mask.Result();
}

std::shared_ptr<std::vector<float>> staticAnalysisFilterBpeNoTokenBag(
    std::shared_ptr<std::unordered_set<std::string>> words, std::shared_ptr<std::vector<float>> probs, int size,
    const std::string& prefix, const std::string& partialWord, std::shared_ptr<Vocab> vocab,
    std::unordered_set<int>& addedIds, std::shared_ptr<std::unordered_map<int, json*>> tokenBag, BpeTokenizer& bpe,
    bool launchFlag) {
  Mask mask(probs.get(), size);
  if (!probs || !vocab) return mask.Result();

  const bool noWords = !words || words->empty();
  if (!noWords) {
    std::string token;
    for (const std::string& w : *words) {
      // The walk below compares lengths only, so this test is what ensures that the skipped pieces
      // match partialWord.
      if (!startswith(w, partialWord) || !startswith(w, prefix)) continue;
      std::vector<std::string> pieces = encodeBpeSaToken(bpe, vocab, w);
      // Walk past the pieces that partialWord already spells.
      size_t rest = partialWord.size();
      size_t at = 0;
      // For the pieces "get" and "Name", partialWord "get" leaves rest 0 and "Name" as the next
      // piece, while "getN" leaves rest 1 and the word is skipped.
      while (at < pieces.size() && rest >= pieces[at].size()) {
        rest -= pieces[at].size();
        // partialWord already spells the whole word: the emptied last piece makes the token built
        // below the bare "<e>".
        if (at + 1 == pieces.size()) {
          pieces[at].clear();
          break;
        }
        ++at;
      }
      if (rest != 0 || at >= pieces.size()) continue;  // generated text ends inside a piece
      const std::string& next = pieces[at];
      // The next piece completes the word, so its form with the end marker is preferred; the plain
      // piece is let through only if the vocabulary lacks that form.
      if (partialWord.size() + next.size() == w.size()) {
        token.assign(next);
        token += kEnd;
        auto found = vocab->ids.find(token);
        if (found != vocab->ids.end()) {
          mask.Let(found->second);
          continue;
        }
      }
      mask.LetToken(*vocab, next);
    }
  }
  LetLineEnds(mask, *vocab);
  // Unlike in staticAnalysisFilterBpe, launchFlag holds back the end marker here too.
  if (!launchFlag) {
    if (noWords) LetEnd(mask, *vocab);
    if (prefix.empty() && partialWord.empty()) LetPunctuation(mask, *vocab);
  }
  return mask.Result();
}

std::vector<std::string> encodeBpeSaToken(BpeTokenizer& bpe, std::shared_ptr<Vocab> vocab, const std::string& word) {
  LRUCache<std::string, std::vector<std::string>>& cache = processWordCaches().analysisWords;
  // The codec and the vocabulary go into the key along with the word, since the split depends on
  // them.
  const std::string key = codecCacheKey(bpe, vocab.get(), word);
  auto held = cache.values.find(key);
  if (held != cache.values.end()) return held->second;

  countWordCodecCall();
  std::vector<std::string> pieces = bpe.EncodePkg(std::vector<std::string>{word}, vocab);
  if (!pieces.empty()) {
    std::string& last = pieces.back();
    // The marker may be a piece of its own or the tail of the last one: "name", "<e>" becomes
    // "name", and "na", "me<e>" becomes "na", "me". The lengths then add up to the plain word, as
    // the walk in staticAnalysisFilterBpeNoTokenBag needs.
    if (last == kEnd) {
      pieces.pop_back();
    } else if (endswith(last, kEnd)) {
      last.erase(last.size() - kEndLen);
    }
  }
  cache.refer(key, pieces);
  return pieces;
}

std::shared_ptr<std::vector<float>> staticAnalysisFilter(
    std::shared_ptr<std::unordered_set<std::string>> words,
    std::shared_ptr<std::unordered_set<std::string>> allowedCopyWords, std::shared_ptr<std::vector<float>> probs,
    std::shared_ptr<std::unordered_map<int, std::string>> copyWords, int size, const std::string& prefix,
    std::shared_ptr<Vocab> vocab, std::unordered_set<int>& addedIds,
    std::shared_ptr<std::unordered_map<int, json*>> tokenBag, bool byText, const std::string& text) {
  Mask mask(probs.get(), size);
  if (!probs || !vocab) return mask.Result();
  std::shared_ptr<std::vector<float>> masked = mask.Result();

  if (byText) {
    std::string joined;  // text followed by the token, reused for every id
    const size_t n = mask.Covered(*vocab);
    for (size_t id = 0; id < n && words; ++id) {
      // With text "get" and the word "getName", the token "Na" passes because "getNa" begins the
      // word. "Na<e>" is cut to "getNa", which would have to equal a whole word, and fails.
      joined.assign(text);
      joined += vocab->tokens[id];
      std::string_view current(joined);
      size_t end = joined.find(kEnd);
      if (end != std::string::npos) current = current.substr(0, end);
      bool allowed = false;
      for (const std::string& w : *words) {
        if (std::string_view(w) == current || startswith(w, joined)) {
          allowed = true;
          break;
        }
      }
      if (allowed) mask.Let(id);
    }
  } else {
    if (words) {
      for (const std::string& w : *words) mask.LetToken(*vocab, w);
    }
    // Scores past size are the copy slots, and they are appended: size 1000 with 1050 scores gives
    // a result of 1050. A negative size is excluded, as it would append the whole vector.
    if (probs->size() > masked->size() && size >= 0) {
      masked->insert(masked->end(), probs->begin() + masked->size(), probs->end());
      if (copyWords) {
        for (const auto& slot : *copyWords) {
          if (slot.first < 0 || static_cast<size_t>(slot.first) >= masked->size()) continue;
          // Slots listed in copyWords survive only if their word is allowed, and a null
          // allowedCopyWords blocks them all. Slots not listed keep their score.
          if (!allowedCopyWords || allowedCopyWords->count(slot.second) == 0) (*masked)[slot.first] = 0.0f;
        }
      }
    }
  }
  LetTokenBag(mask, vocab.get(), prefix, addedIds, tokenBag.get());
  return mask.Result();
}

// Cuts at the first end marker: "name<e>(" gives "name", and text without a marker comes back
// whole.
std::string getCurrentWord(const std::string& s) {
  size_t end = s.find(kEnd);
  return end == std::string::npos ? s : s.substr(0, end);
}
