/*
 * Ranks single words for the cursor from one pass of a word-level model. Tokens become ids, the
 * ids go through the session in chunks, and the resulting scores are changed in place: copy slots
 * are folded into vocabulary entries, then recently typed words are raised, and only then are the
 * best outputs picked. The picked words are filtered by the partial word and the analysis
 * candidates, merged, normalised, sorted and cut. The word histories and the previous token list
 * sit in one process-wide object, which a ranking updates before it reads the rewards from it.
 */
#include "engine/base_predict.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine/PredictionContext.h"
#include "engine/utils.h"
#include "text/pch.h"
#include "text/utils.h"

namespace {

const char kStartLine[] =
    "start-----------------------------------------------------------------------------------";
const char kEndLine[] =
    "end-----------------------------------------------------------------------------------";

constexpr size_t kExamined = 400;
constexpr size_t kFirstPassTaken = 8;
constexpr float kForcedThreshold = 0.9f;

}  // namespace

void forEachChunk(const std::vector<int>& ids, int memLen,
                  const std::function<void(const std::vector<int>& chunk, bool full)>& feed) {
  if (memLen <= 0) throw std::invalid_argument("memory length must be positive");
  const size_t m = static_cast<size_t>(memLen);
  // The short chunk goes first so that the last one is full whenever there are at least memLen
  // ids: 300 ids with a memory of 128 are fed as 44, 128 and 128. No ids means no call at all.
  const size_t rem = ids.size() % m;
  if (rem > 0) feed(std::vector<int>(ids.begin(), ids.begin() + rem), false);
  for (size_t start = rem; start < ids.size(); start += m) {
    feed(std::vector<int>(ids.begin() + start, ids.begin() + start + m), true);
  }
}

std::shared_ptr<std::vector<float>> feedInChunks(Session& session, const std::vector<int>& ids,
                                                 const std::vector<int>& extra, int memLen) {
  if (memLen <= 0) throw std::invalid_argument("memory length must be positive");
  // Without ids the feed would never run and the caller would get a null distribution.
  if (ids.empty()) throw std::invalid_argument("no ids to feed");
  std::shared_ptr<std::vector<float>> probs;
  // Each call replaces the previous distribution, so only the last chunk's survives. The session
  // is not reset here; base_predict does that beforehand.
  forEachChunk(ids, memLen, [&](const std::vector<int>& chunk, bool) { probs = session.predict(chunk, extra); });
  return probs;
}

bool index2token(int index, std::string& word, std::shared_ptr<Vocab> vocab,
                 const std::vector<std::string>& context, std::vector<std::string>& pieces,
                 int copySlots, int32_t modelType) {
  const long v = static_cast<long>(vocab->size());
  if (index >= 0 && index < v) {
    word = vocab->GetToken(index);
    return true;
  }
  const long n = static_cast<long>(context.size());
  // Copy slots are aligned to the end of the context, the last slot standing for the last token.
  // With v = 1000, 50 slots and 20 tokens, index 1049 gives position 19, index 1030 gives 0, and
  // index 1029 gives -1, which is "<UNK>".
  const long position = n - copySlots + (index - v);
  if (position < 0 || position >= n) {
    word = "<UNK>";
    return false;
  }
  if (modelType == copynet_full_bpe_word) {
    pieces.clear();
    word.clear();
    // Joins pieces from the slot's position up to the first one ending in "<e>"; the marker stays
    // in word. If the context ends before that, word becomes "<UNK>" while pieces keeps what was
    // collected.
    for (long p = position; p < n; ++p) {
      pieces.push_back(context[p]);
      word += context[p];
      if (endswith(context[p], "<e>")) return false;
    }
    word = "<UNK>";
    return false;
  }
  word = context[position];
  return false;
}

bool index2token(int index, std::string& word, std::shared_ptr<Vocab> vocab,
                 const std::vector<std::string>& context, int copySlots, int32_t modelType) {
  std::vector<std::string> discarded;
  return index2token(index, word, std::move(vocab), context, discarded, copySlots, modelType);
}

std::shared_ptr<std::unordered_map<int, std::string>> getCopynetMap(
    std::shared_ptr<std::vector<float>> probs, std::shared_ptr<LangUtil> rules,
    const std::vector<std::string>& tokens) {
  auto map = std::make_shared<std::unordered_map<int, std::string>>();
  std::vector<float>& p = *probs;
  const long v = static_cast<long>(rules->vocab->size());
  const long c = static_cast<long>(p.size()) - v;
  const long t = static_cast<long>(tokens.size());
  if (c <= 0 || t <= 0) return map;
  const Vocab& vocab = *rules->vocab;
  for (long k = 0; k < std::min(c, t); ++k) {
    // Slots and tokens are paired from the end backwards. With v = 1000, c = 4 and two tokens,
    // slot 1003 is the last token and 1002 the one before; slots 1000 and 1001 have no token and
    // are zeroed after the loop.
    const long slot = v + c - 1 - k;
    const std::string& token = tokens[t - 1 - k];
    if (vocab.Contains(token)) {
      if (!rules->isConstantTag(token)) {
        float& entry = p[vocab.GetId(token)];
        // The larger score wins instead of a sum, so a token repeated in the context does not pile
        // up probability. A constant tag loses its slot without raising its vocabulary entry.
        entry = std::max(entry, p[slot]);
      }
      p[slot] = 0.0f;
    } else {
      (*map)[static_cast<int>(slot)] = token;
    }
  }
  for (long s = v; s < v + c - t; ++s) p[s] = 0.0f;
  return map;
}

RecentWords& processRecentWords() {
  static RecentWords recent;
  return recent;
}

std::vector<std::string> getDiffFromLastCode(const std::vector<std::string>& tokens, size_t n) {
  return getDiffFromLastCode(tokens, n, processRecentWords().last);
}

std::vector<std::string> getDiffFromLastCode(const std::vector<std::string>& tokens, size_t n,
                                             std::vector<std::string>& last) {
  std::vector<std::string> result;
  // Counts as a continuation when the list grew and the last three old tokens still stand at the
  // same positions; earlier edits go unnoticed. After a b c, the list a b c d e yields d e.
  // Requiring more than two old tokens keeps size - k from wrapping below zero.
  bool continues = tokens.size() > 2 && last.size() > 2 && last.size() < tokens.size();
  for (size_t k = 1; continues && k <= 3; ++k) {
    const size_t pos = last.size() - k;
    continues = last[pos] == tokens[pos];
  }
  if (continues) {
    result.assign(tokens.begin() + last.size(), tokens.end());
  } else {
    const size_t take = std::min(n, tokens.size());
    result.assign(tokens.end() - take, tokens.end());
  }
  last = tokens;
  return result;
}

void recordDiffTokens(const std::vector<std::string>& tokens, std::shared_ptr<Vocab> vocab,
                      std::shared_ptr<LangUtil> rules, LRUCache<std::string, bool>& wordsHistory,
                      LRUCache<std::string, bool>& unkWordsHistory) {
  std::vector<std::string> diff = getDiffFromLastCode(tokens, 15);
  int recorded = 0;
  // Goes newest first so that the limit of five keeps the latest words. Constant tags are skipped
  // without counting; words outside the vocabulary do count.
  for (auto it = diff.rbegin(); it != diff.rend() && recorded < 5; ++it) {
    if (vocab->Contains(*it)) {
      if (rules->isConstantTag(*it)) continue;
      wordsHistory.refer(*it, true);
    } else {
      unkWordsHistory.refer(*it, true);
    }
    ++recorded;
  }
}

void rewardRecentlyUsedTokens(const LRUCache<std::string, bool>& history,
                              std::shared_ptr<std::vector<float>> probs, std::shared_ptr<Vocab> vocab,
                              std::shared_ptr<std::unordered_map<int, std::string>> copyMap) {
  std::vector<float>& p = *probs;
  for (const auto& entry : history.values) {
    if (!vocab->Contains(entry.first)) continue;
    const unsigned id = vocab->GetId(entry.first);
    if (id < p.size()) p[id] *= 3.0f;
  }
  if (!copyMap) return;
  for (const auto& slot : *copyMap) {
    if (history.values.count(slot.second) && slot.first >= 0 &&
        static_cast<size_t>(slot.first) < p.size()) {
      p[slot.first] *= 3.0f;
    }
  }
}

void rewardRecentlyUsedTokensBpe(const LRUCache<std::string, bool>& history,
                                 std::shared_ptr<std::vector<float>> probs, std::shared_ptr<Vocab> vocab) {
  rewardRecentlyUsedTokens(history, std::move(probs), std::move(vocab), nullptr);
}

std::pair<std::vector<SortData>, nlohmann::json> base_predict(
    std::shared_ptr<Session> session, std::string lang, std::shared_ptr<SortFilterTable> sortFilter,
    std::shared_ptr<Vocab> vocab, std::vector<std::string> tokens, std::string current,
    std::shared_ptr<WordSet> /*analysisResult*/, std::shared_ptr<WordSet> /*unusedWords*/,
    bool afterReleaseToken, std::shared_ptr<WordSet> candidateSet, WordSet /*lineKnownWords*/,
    WordSet /*lineIdentifiers*/, bool allowFilter, bool analysisOn,
    std::vector<std::string> /*tokensAfter*/, std::shared_ptr<LangUtil> rules) {
  RecentWords& recent = processRecentWords();
  logLine(kStartLine);
  std::vector<SortData> list;
  std::vector<int> ids;
  rules->TokensToIndices(ids, tokens);
  // Leaves before the session and the histories are touched.
  if (ids.empty()) return {list, nlohmann::json::array()};

  session->reset();
  std::shared_ptr<std::vector<float>> probs = feedInChunks(*session, ids, {}, MEM_LEN);
  // Recording comes before rewarding, so words typed just now are already raised in this ranking.
  recordDiffTokens(tokens, vocab, rules, recent.wordsHistory, recent.unkWordsHistory);
  auto copyMap = getCopynetMap(probs, rules, tokens);
  if (!afterReleaseToken) rewardRecentlyUsedTokens(recent.wordsHistory, probs, vocab, copyMap);

  const std::vector<float>& p = *probs;
  // The model must give at least as many scores as the ranking examines.
  if (p.size() < kExamined) {
    throw std::runtime_error("base model output has fewer than 400 entries");
  }
  std::vector<int> order(p.size());
  std::iota(order.begin(), order.end(), 0);
  auto byProb = [&p](int a, int b) { return sortKey(p[a]) > sortKey(p[b]); };
  std::nth_element(order.begin(), order.begin() + kExamined - 1, order.end(), byProb);
  order.resize(kExamined);
  std::sort(order.begin(), order.end(), byProb);

  const int copySlots = static_cast<int>(p.size()) - static_cast<int>(vocab->size());
  const int32_t modelType = session->config->modelType;
  const bool noCandidates = !candidateSet || candidateSet->empty();
  auto inCandidates = [&](const std::string& w) { return candidateSet && candidateSet->count(w) > 0; };
  const std::string lastToken = tokens.empty() ? std::string() : tokens.back();

  for (int index : order) {
    if (list.size() >= kFirstPassTaken) break;
    float prob = p[index];
    // Written as a negated comparison so that NaN is dropped too; prob < FLT_EPSILON would let it
    // pass.
    if (!(prob >= FLT_EPSILON)) continue;
    std::string word;
    index2token(index, word, vocab, tokens, copySlots, modelType);
    // Looked up before the end marker is cut off, so the id belongs to the uncut token.
    const int32_t id = static_cast<int32_t>(vocab->GetId(word, static_cast<unsigned>(index)));
    if (word.size() >= 3) {
      size_t e = word.find("<e>");
      if (e != std::string::npos) word.resize(e);
    }
    if (word == "<UNK>") continue;
    // Must precede the prefix test, which has to compare the real word, not the placeholder, with
    // the typed text.
    if (word == "<bool>") word = boolWord(current, lang);
    if (!current.empty() && !startswith(word, current)) continue;
    const bool constant = rules->isConstantTag(word);
    const bool keyword = rules->isKeyWord(word);
    if (constant && !keyword) continue;
    bool forced = false;
    if (allowFilter) {
      // A constant that gets here is also a keyword, so ordinary words always pass. A keyword
      // needs a reason: analysis after a release token, membership in the candidates, or a last
      // token that allows keywords.
      bool take = (afterReleaseToken && analysisOn) || inCandidates(word) ||
                  rules->allowKeywordsAnyway(lastToken) || (!keyword && !constant);
      if (!take) continue;
      // Only the first word taken can be forced here. The score may already be tripled by the
      // reward, so a model output of 0.31 becomes 0.93 and passes.
      forced = list.empty() && noCandidates && prob > kForcedThreshold;
    } else if (constant) {
      forced = false;
    } else {
      // With the filter off, words the candidates already contain are left out and the remaining
      // ordinary words are all forced.
      if (inCandidates(word)) continue;
      forced = true;
    }
    rules->adjustProb(word, prob);
    SortData d(word, id, prob);
    d.forced = forced;
    list.push_back(std::move(d));
  }
  logLine("sort done 1");

  if (allowFilter && analysisOn && !noCandidates) {
    WordSet inList;
    for (const SortData& d : list) inList.insert(d.word);
    for (const std::string& w : *candidateSet) {
      if (!current.empty() && !startswith(w, current)) continue;
      if (w == "<UNK>" || rules->isConstantTag(w) || inList.count(w) || !vocab->Contains(w)) continue;
      const unsigned id = vocab->GetId(w);
      float prob = id < p.size() ? p[id] : 0.0f;
      if (std::isnan(prob)) prob = 0.0f;
      // Candidates above 0.001 are added without limit; weaker ones only fill the list up to ten
      // entries. The set has no fixed order, so which weak ones get in is not fixed either.
      if (prob > 0.001f || list.size() <= 9) list.emplace_back(w, 0, prob);
    }
  }

  // Merge equal words into their first occurrence with the largest score.
  std::unordered_map<std::string, SortData> merged;
  for (SortData& d : list) {
    auto it = merged.find(d.word);
    if (it == merged.end()) {
      merged.emplace(d.word, std::move(d));
    } else if (d.score > it->second.score) {
      it->second.score = d.score;
    }
  }
  list.clear();
  for (auto& entry : merged) list.push_back(std::move(entry.second));

  double sum = 0.0;
  for (const SortData& d : list) sum += d.score;
  // Scores are turned into shares of the sum, so 1.2 and 0.1 become about 0.92 and 0.08 and the
  // first is forced. A single word keeps its raw score, and a zero sum is never divided by.
  if (sum > 0.0 && list.size() >= 2) {
    for (SortData& d : list) {
      d.score = static_cast<float>(d.score / sum);
      if (d.score > kForcedThreshold) d.forced = true;
    }
  }
  // The merge map lost the order, and the cut below compares neighbours.
  std::sort(list.begin(), list.end(), DescendeOrder);
  if (sortFilter) {
    for (SortData& d : list) {
      auto it = sortFilter->find(d.word);
      if (it != sortFilter->end() && it->second) d.filters = *it->second;
    }
  }
  nlohmann::json all = nlohmann::json::array();
  for (const SortData& d : list) all.push_back(d);

  // Cuts at the first drop to less than a third: 0.6, 0.3, 0.08, 0.02 keeps two words, since 0.3 >
  // 0.24. The first word always stays.
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1].score > 3.0f * list[i].score) {
      list.resize(i);
      break;
    }
  }
  logLine(kEndLine);
  return {list, all};
}
