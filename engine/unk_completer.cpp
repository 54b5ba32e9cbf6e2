/*
 * Spells out the rest of an identifier greedily: the ids go to the session once, then each
 * highest-scoring pick is fed back alone to get the next. Leading tags are fed back but not kept;
 * after the first other token, a tag or a token that is neither "_" nor starts with a letter ends
 * the word. Each kept token is checked, together with the typed prefix, for a repeating tail,
 * which is cut off and also ends the word.
 */
#include "engine/unk_completer.h"

#include <algorithm>
#include <cctype>

#include "engine/PredictionContext.h"
#include "engine/utils.h"
#include "model/Session.h"
#include "text/Vocab.h"
#include "text/pch.h"

namespace {

// Bounds the follow-up model calls, skipped leading tags included, so a model that yields nothing
// but tags still stops.
constexpr int kMaxCalls = 50;

size_t argMax(const std::vector<float>& p) {
  return static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin());
}

// A lone "<" is no tag; it reaches the letter test and ends the word.
bool isTag(const std::string& token) { return token.size() >= 2 && token[0] == '<'; }

}  // namespace

std::string unk_completer_predict(const PredictionContext& ctx, std::shared_ptr<std::vector<int>> ids,
                                  bool reset, bool* repeat, std::shared_ptr<LangUtil> rules,
                                  std::string prefix, bool /*allowFilter*/,
                                  std::shared_ptr<std::unordered_set<std::string>> /*wordsA*/,
                                  std::shared_ptr<std::unordered_set<std::string>> /*wordsB*/) {
  if (!ids || ids->empty()) return "";
  Session& session = *ctx.unkSession;
  const Vocab& vocab = *ctx.unkVocab;
  if (reset) session.reset();
  if (ctx.debug) {
    logLine("unk_completer input:");
    LogLine line = *mylogStream;  // written whole when it goes
    for (int id : *ids) line << vocab.GetToken(id) << " ";
    line << std::endl;
  }
  std::shared_ptr<std::vector<float>> probs = session.predict(*ids, {});
  int chosen = static_cast<int>(argMax(*probs));
  std::string token = vocab.GetToken(chosen);
  std::vector<std::string> accepted;
  bool seenWord = false;
  for (int calls = 0; calls < kMaxCalls;) {
    bool accept = true;
    if (!seenWord && isTag(token)) {
      accept = false;
    } else {
      seenWord = true;
      if (isTag(token)) break;
      if (token != "_" && (token.empty() || !std::isalpha(static_cast<unsigned char>(token[0])))) break;
    }
    if (accept) {
      accepted.push_back(token);
      std::vector<std::string> patched = patchFirstWord(accepted, prefix);
      int r = repeatPatternLength(patched, rules);
      if (r > 0) {
        // r can cover bytes of prefix, hence the min: prefix "aa" and one accepted "a" give r = 2
        // with one token to cut.
        accepted.resize(accepted.size() - std::min(accepted.size(), static_cast<size_t>(r)));
        if (repeat) *repeat = true;
        break;
      }
    }
    probs = session.predict({chosen}, {});
    chosen = static_cast<int>(argMax(*probs));
    token = vocab.GetToken(chosen);
    ++calls;
  }
  std::string result;
  for (const std::string& t : accepted) result += t;
  if (ctx.debug) *mylogStream << "unk_completer output:" << result << std::endl;
  return result;
}
