#pragma once
// The base-model ranking of single words: one pass of the word-level base
// model over the tokens before the cursor, turned into a short ranked list
// of words that complete the partial token. Also the output-index helpers
// shared with the completion search and the recently-used word histories.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/LRUCache.h"
#include "lang/langUtils.h"
#include "model/Config.h"
#include "model/Session.h"
#include "text/Vocab.h"
#include "text/records.h"

using SortFilterTable = std::unordered_map<std::string, std::shared_ptr<std::vector<std::string>>>;
using WordSet = std::unordered_set<std::string>;

// The recently-used word histories of the base-model ranking. One per
// process, made at first use and kept until exit, shared by every context
// and file: what was typed in one file raises its words in another. Only the
// ranking's task writes them, and at most one ranking runs at a time.
struct RecentWords {
  // Recently typed words that are in the base vocabulary and no constant
  // tokens; the ranking rewards them.
  LRUCache<std::string, bool> wordsHistory{10};
  // Recently typed words outside the base vocabulary; filled, never read.
  LRUCache<std::string, bool> unkWordsHistory{10};
  // The token list of the previous ranking (getDiffFromLastCode).
  std::vector<std::string> last;
};
RecentWords& processRecentWords();

// Ranks single-word candidates for the cursor with the base model. Returns
// the list after its cut and the JSON array of the list before the cut.
// Resets `session` and feeds it in chunks of the process-wide memory length.
// Throws what the session throws. Writes the process-wide word histories: at
// most one ranking may run at a time.
std::pair<std::vector<SortData>, nlohmann::json> base_predict(
    std::shared_ptr<Session> session, std::string lang, std::shared_ptr<SortFilterTable> sortFilter,
    std::shared_ptr<Vocab> vocab, std::vector<std::string> tokens, std::string current,
    std::shared_ptr<WordSet> analysisResult, std::shared_ptr<WordSet> unusedWords,
    bool afterReleaseToken, std::shared_ptr<WordSet> candidateSet, WordSet lineKnownWords,
    WordSet lineIdentifiers, bool allowFilter, bool analysisOn, std::vector<std::string> tokensAfter,
    std::shared_ptr<LangUtil> rules);

// The token of output index `index`: a vocabulary token (result true), or
// for a copy slot the context token it stands for ("<UNK>" before the
// first one). Copy models of type copynet_full_bpe_word rebuild the whole
// word from the context pieces into `pieces`. Returns false for copy slots.
bool index2token(int index, std::string& word, std::shared_ptr<Vocab> vocab,
                 const std::vector<std::string>& context, std::vector<std::string>& pieces,
                 int copySlots, int32_t modelType);
bool index2token(int index, std::string& word, std::shared_ptr<Vocab> vocab,
                 const std::vector<std::string>& context, int copySlots, int32_t modelType);

// Folds the copy slots of `probs` into the vocabulary entries of the tokens
// they stand for; returns slot index -> token for tokens outside the
// vocabulary. Changes probs.
std::shared_ptr<std::unordered_map<int, std::string>> getCopynetMap(
    std::shared_ptr<std::vector<float>> probs, std::shared_ptr<LangUtil> rules,
    const std::vector<std::string>& tokens);

// Records up to 5 recently typed tokens into the two histories.
void recordDiffTokens(const std::vector<std::string>& tokens, std::shared_ptr<Vocab> vocab,
                      std::shared_ptr<LangUtil> rules, LRUCache<std::string, bool>& wordsHistory,
                      LRUCache<std::string, bool>& unkWordsHistory);

// The tokens added since the previous call, or the last n tokens. `last`
// holds the previous call's tokens and becomes tokens; the two-argument form
// uses processRecentWords().last.
std::vector<std::string> getDiffFromLastCode(const std::vector<std::string>& tokens, size_t n,
                                             std::vector<std::string>& last);
std::vector<std::string> getDiffFromLastCode(const std::vector<std::string>& tokens, size_t n);

// Triples the probability of every history word and of every copy slot whose
// token is in the history.
void rewardRecentlyUsedTokens(const LRUCache<std::string, bool>& history,
                              std::shared_ptr<std::vector<float>> probs, std::shared_ptr<Vocab> vocab,
                              std::shared_ptr<std::unordered_map<int, std::string>> copyMap);
void rewardRecentlyUsedTokensBpe(const LRUCache<std::string, bool>& history,
                                 std::shared_ptr<std::vector<float>> probs, std::shared_ptr<Vocab> vocab);

// Hands `feed` the chunks in which a model takes `ids` with a memory of
// `memLen`: first the remainder of ids.size() mod memLen ids when there is
// one (full false), then each full chunk of memLen in order (full true).
// Throws std::invalid_argument for memLen <= 0.
void forEachChunk(const std::vector<int>& ids, int memLen,
                  const std::function<void(const std::vector<int>& chunk, bool full)>& feed);

// Feeds `ids` to `session` in chunks of `memLen`: the remainder first, then
// the full chunks; returns the distribution after the last call. Throws
// std::invalid_argument for memLen <= 0 or no ids.
std::shared_ptr<std::vector<float>> feedInChunks(Session& session, const std::vector<int>& ids,
                                                 const std::vector<int>& extra, int memLen);
