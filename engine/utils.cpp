/*
 * Checks generated tokens for repetition, self-comparison and open brackets, trims finished JSON
 * answers, and cuts and ranks model output. The repetition checks only measure, and the caller
 * cuts, except for the one that shortens its word and token lists itself. Bracket tracking has two
 * steps: one function builds the counts for the current line, the other updates that same map
 * token by token. Answer clean-up takes dangling operators off first and then compares
 * neighbouring candidates by length, because the trimming can create duplicates. Model output is
 * split in place from its end, so each stage relies on the layout the one before it left.
 */
#include "engine/utils.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lang/langUtils.h"
#include "text/Vocab.h"

const char* trueWord(const std::string& lang) { return lang == "python" ? "True" : "true"; }

const char* falseWord(const std::string& lang) { return lang == "python" ? "False" : "false"; }

std::string boolWord(const std::string& current, const std::string& lang) {
  const bool f = !current.empty() && (current[0] == 'f' || current[0] == 'F');
  return f ? falseWord(lang) : trueWord(lang);
}

namespace {

const char kEnter[] = "<ENTER>";

// Joins words[from, from + len) with blanks.
std::string JoinBlock(const std::vector<WordWithProb>& words, size_t from, size_t len) {
  std::string text;
  for (size_t i = from; i < from + len; ++i) {
    if (i > from) text += ' ';
    text += words[i].word;
  }
  return text;
}

// value - before + after when value is a number, never below 0. Other values
// (a missing key included) are left alone.
void AdjustLength(json& holder, const char* key, size_t before, size_t after) {
  auto it = holder.find(key);
  if (it == holder.end() || !it->is_number()) return;
  // Unsigned values are capped at INT64_MAX first, because a larger one would not survive the cast
  // to signed. A length of 5 whose list shrank from 4 tokens to 3 becomes 5 - 4 + 3 = 4.
  int64_t value = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                           : it->get<int64_t>();
  value = value - static_cast<int64_t>(before) + static_cast<int64_t>(after);
  *it = static_cast<uint64_t>(std::max<int64_t>(value, 0));
}

// probs and ids are parallel; swapping both keeps every id beside its value.
void SwapEntries(std::vector<float>& probs, std::vector<unsigned int>& ids, size_t a, size_t b) {
  std::swap(probs[a], probs[b]);
  std::swap(ids[a], ids[b]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Candidate checks

std::vector<std::string> extractWords(const std::vector<WordWithProb>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const WordWithProb& w : words) texts.push_back(w.word);
  return texts;
}

// One entry per byte lines prefix up with one-character tokens; a multi-byte character is spread
// over several entries.
std::vector<std::string> patchFirstWord(std::vector<std::string>& words, const std::string& prefix) {
  std::vector<std::string> patched;
  patched.reserve(prefix.size() + words.size());
  for (char c : prefix) patched.emplace_back(1, c);
  patched.insert(patched.end(), words.begin(), words.end());
  return patched;
}

// Lengths are tried from the shortest, and the first with a full copy decides. For a b c b c,
// length 1 fails (b against c); length 2 matches c and b and stops at a, so the result is 2.
int repeatPatternLength(std::vector<std::string>& tokens, std::shared_ptr<LangUtil> lang) {
  const size_t n = tokens.size();
  if (n <= 1) return 0;
  const size_t longest = n < 30 ? n / 2 : 15;
  for (size_t len = 1; len <= longest; ++len) {
    // Compare backwards from the token before the pattern with the pattern
    // taken cyclically.
    size_t compared = 0;
    // k + len <= n - 1 keeps the left index from passing below 0. k % len walks the final
    // occurrence again for each further copy, so x b c b c b c yields 4 in one pass.
    for (size_t k = 0; k + len <= n - 1; ++k) {
      if (tokens[n - 1 - k - len] != tokens[n - 1 - (k % len)]) break;
      ++compared;
    }
    // Rounds down to whole copies; a partly matched one is not counted.
    const size_t repeated = compared / len * len;
    if (repeated == 0) continue;
    bool bracket = false;
    if (lang) {
      const std::string& last = tokens[n - 1];
      bracket = lang->IsLpar(last, n - 1, tokens) || lang->IsRpar(last, n - 1, tokens);
    }
    // Nested code often closes with equal brackets: ") )" holds one copy and gives 0, ") ) )"
    // holds two and gives 2.
    if (bracket) return repeated >= 2 ? static_cast<int>(repeated) : 0;
    return static_cast<int>(repeated);
  }
  return 0;
}

// The result counts prefix bytes too and can exceed words.size(), so a caller that cuts words by
// it has to clamp.
int repeatPatternLength2(std::vector<WordWithProb>& words, std::shared_ptr<LangUtil> lang,
                         const std::string& prefix) {
  std::vector<std::string> texts = extractWords(words);
  std::vector<std::string> patched = patchFirstWord(texts, prefix);
  return repeatPatternLength(patched, lang);
}

bool endsInDoubledRun(const std::string& word, size_t minRun) {
  const size_t n = word.size();
  // For "withwith" with minRun 2, lengths 2 and 3 fail and length 4 compares the two halves, which
  // 2 * 4 <= 8 still allows.
  for (size_t len = std::max<size_t>(minRun, 2); 2 * len <= n; ++len) {
    if (word.compare(n - 2 * len, len, word, n - len, len) != 0) continue;
    bool letter = false, varied = false;
    for (size_t i = n - len; i < n; ++i) {
      const char c = word[i];
      letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      varied = varied || c != word[n - len];
    }
    // A run that fails this test does not end the search, since a longer one may still qualify.
    if (letter && varied) return true;
  }
  return false;
}

namespace {

// No bounds are checked here; callers choose a, b and len so that both runs lie inside s.
bool SameRun(const std::vector<std::string>& s, size_t a, size_t b, size_t len) {
  return std::equal(s.begin() + static_cast<long>(a), s.begin() + static_cast<long>(a + len),
                    s.begin() + static_cast<long>(b));
}

bool IsWordToken(const std::string& t) {
  const char c = t.empty() ? '\0' : t[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// s[from, to) holds a word and is no step of a call chain.
bool CountedBlock(const std::vector<std::string>& s, size_t from, size_t to) {
  auto link = [](const std::string& t) { return t == "." || t == "::"; };
  // Needs from < to, as both ends of the block are read unchecked.
  if (link(s[from]) || link(s[to - 1])) return false;
  return std::any_of(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to), IsWordToken);
}

// s[from, to) closes every bracket it opens, in order.
bool Balanced(const std::vector<std::string>& s, size_t from, size_t to) {
  int depth = 0;
  for (size_t i = from; i < to; ++i) {
    const std::string& t = s[i];
    if (t == "(" || t == "[" || t == "{") ++depth;
    // A closer before its opener fails at once: ") (" ends at depth 0 yet is not balanced.
    if ((t == ")" || t == "]" || t == "}") && --depth < 0) return false;
  }
  return depth == 0;
}

}  // namespace

size_t repeatedTail(const std::vector<std::string>& line, size_t generated, bool partial) {
  const size_t n = line.size();
  size_t best = 0;
  // len <= generated keeps the copy within generated text. The loop runs on after a hit, so best
  // ends as the longest whole copy.
  for (size_t len = 1; 2 * len <= n && len <= generated; ++len) {
    if (SameRun(line, n - 2 * len, n - len, len) && CountedBlock(line, n - 2 * len, n - len)) best = len;
  }
  // m falls from its largest value, so the first hit is the longest, and m > best stops the search
  // once a whole copy is at least as long. In return ( size == return ( size, with 3 tokens
  // generated, m = 3 and len = 4 put i at 0; tokens 0 to 2 equal tokens 4 to 6, so the result is
  // 3.
  for (size_t m = partial ? std::min(n / 2, generated) : 0; m >= 2 && m > best; --m) {
    for (size_t len = m + 1; len <= 2 * m && len + m <= n; ++len) {
      const size_t i = n - len - m;
      const std::string& last = line[i + len - 1];
      if (last == "," || last == ";") continue;  // a list or statements may well repeat their shape
      if (IsWordToken(line[i]) && SameRun(line, i, i + len, m) && CountedBlock(line, i, i + len)) return m;
    }
  }
  return best;
}

size_t sameOperandsCopy(const std::vector<std::string>& line, size_t generated) {
  static const std::unordered_set<std::string> kOperators = {"==", "===", "<", ">", "<=", ">=", "&&", "||", "??"};
  static const std::unordered_set<std::string> kLogical = {"&&", "||", "??"};
  static const std::unordered_set<std::string> kBefore = {
      "(", "[", "{", "}", ",", ";", "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "&&=", "||=", "?\?=",
      "return", "?", ":", "=>", "->"};
  static const std::unordered_set<std::string> kAfter = {")", "]", "}", ",", ";", "?", ":"};
  const size_t n = line.size();
  // min keeps the unsigned subtraction from wrapping when generated exceeds n.
  const size_t firstGenerated = n - std::min(n, generated);
  for (size_t op = 1; op + 1 < n; ++op) {
    if (!kOperators.count(line[op])) continue;
    for (size_t len = 1; len <= op && op + len < n; ++len) {
      const size_t left = op - len, right = op + 1, end = op + 1 + len;
      // The right operand has to be generated in full, since the cut may remove it but not older
      // text.
      if (right < firstGenerated) continue;
      if (!SameRun(line, left, right, len) || !CountedBlock(line, left, op) || !Balanced(line, left, op)) continue;
      const bool opensLeft = left == 0 || kBefore.count(line[left - 1]) || kLogical.count(line[left - 1]);
      const bool closesRight = end == n || kAfter.count(line[end]) || kLogical.count(line[end]);
      // In if ( a == a ) the operator is token 3 of 6. With generated = 3 the cut is at 3; with
      // generated = 2 the operator is older text, so the cut is at 4, the second a.
      if (opensLeft && closesRight) return op >= firstGenerated ? op : right;
    }
  }
  return n;
}

std::shared_ptr<std::unordered_map<std::string, int>> get_unmatched_pars(
    std::vector<std::string>& before, std::vector<std::string>& after, std::shared_ptr<LangUtil> lang) {
  auto counts = std::make_shared<std::unordered_map<std::string, int>>();
  if (!lang) return counts;
  for (const std::string& open : lang->lpars) (*counts)[open] = 0;

  size_t lineStart = 0;
  // Only before is searched for the line break; without one the line starts at token 0.
  for (size_t i = before.size(); i > 0; --i) {
    if (before[i - 1] == kEnter) {
      lineStart = i;
      break;
    }
  }
  // The bracket tests take a position and the whole list along with the token, so the scan runs
  // over one joined list whose indexes match.
  std::vector<std::string> list;
  list.reserve(before.size() + after.size());
  list.insert(list.end(), before.begin(), before.end());
  list.insert(list.end(), after.begin(), after.end());

  for (size_t i = lineStart; i < list.size(); ++i) {
    const std::string& t = list[i];
    if (lang->IsLpar(t, i, list)) {
      ++(*counts)[t];
    } else if (lang->IsRpar(t, i, list)) {
      auto open = lang->rparToLpar.find(t);
      if (open == lang->rparToLpar.end()) continue;
      int& count = (*counts)[open->second];
      // Clamping at once keeps a stray closer from cancelling a later opener: ") (" leaves 1, not
      // 0.
      if (--count < 0) count = 0;
    }
  }
  return counts;
}

bool set_unmatched_pars(std::shared_ptr<std::unordered_map<std::string, int>> counts,
                        std::shared_ptr<LangUtil> lang, const std::string& token) {
  if (!counts || !lang) return false;
  if (lang->rpars.count(token) > 0) {
    auto open = lang->rparToLpar.find(token);
    if (open == lang->rparToLpar.end()) return false;
    // A reference into the map, so the -1 left by an unmatched closer is still there on the next
    // call, and a following opener only brings it back to 0.
    int& count = (*counts)[open->second];
    --count;
    if (count >= 0) return false;
    // ">" may also be a comparison, which closes nothing, so it is not reported.
    if (open->second == "<") {
      count = 0;
      return false;
    }
    return true;
  }
  if (lang->lpars.count(token) > 0) ++(*counts)[token];
  return false;
}

bool lastLineIsLoopFor(const std::vector<std::string>& tokens, const std::string& current) {
  const size_t n = tokens.size();
  if (n <= 1) return false;
  // Every line break from index 1 on is visited, not just the last one.
  for (size_t i = n - 1; i >= 1; --i) {
    if (tokens[i] != kEnter) continue;
    // A "for" that is itself the last token does not count: x <ENTER> for ( gives true, x <ENTER>
    // for gives false.
    if (i + 1 < n - 1 && tokens[i + 1] == "for") return true;
    if (i == n - 1 && current == "for") return true;
  }
  return false;
}

void filterRepeatPatterns(std::vector<WordWithProb>& words, std::vector<std::string>& tokens) {
  // Each length works on what the shorter ones left, so n is read afresh every round.
  for (size_t len = 1; len <= 9 && words.size() >= len; ++len) {
    const size_t n = words.size();
    const std::string pattern = JoinBlock(words, n - len, len);
    size_t copies = 0;
    // Block j covers words[n - (j + 1) * len, n - j * len); it counts only
    // when a word stands before it.
    for (size_t j = 1; (j + 1) * len < n; ++j) {
      if (JoinBlock(words, n - (j + 1) * len, len) != pattern) break;
      ++copies;
    }
    if (copies == 0) continue;
    // x a b a b has n = 5: length 2 finds one copy (4 < 5), drops 2 words and leaves x a b. a b a
    // b stays whole, because 4 < 4 fails.
    const size_t drop = copies * len;
    words.resize(n - drop);
    tokens.resize(tokens.size() > drop ? tokens.size() - drop : 0);
  }
}

// ---------------------------------------------------------------------------
// Answer clean-up

void eliminateTails(std::vector<std::pair<std::vector<std::string>, int>>& candidates,
                    bool supportRetrigger) {
  // Operators that leave an expression open; ">" and its doubles are left
  // alone, as they close type arguments.
  static const std::unordered_set<std::string> filterConditions = {
      "+",  "-",  "=",  "*",  "/",  "%",  "implements", "!",   ".",   ",",  "==",  "!=", "<=", ">=",
      "&&", "||", "<",  "&",  "|",  "^",  "~",          "?",   "+=",  "-=", "*=",  "/=", "%=", "&=",
      "|=", "^=", "<<", "<<=", ">>=", ">>>=", "->",     "::",  "instanceof",
      // JavaScript's strict comparisons, power and nullish operators, its
      // arrow and optional member access.
      "===", "!==", "**", "**=", "??", "?\?=", "&&=", "||=", "=>", "?."};
  for (auto& candidate : candidates) {
    std::vector<std::string>& tokens = candidate.first;
    const size_t n = tokens.size();
    // One operator the model wrote in two different tokens ("==" and "="
    // for "===", "=" and ">" for "=>") goes whole: without its last token it
    // reads as another operator, or an arrow's "=" is left. A doubled token
    // keeps one as any other tail does.
    if (n >= 2 && !tokens[n - 2].empty() && tokens[n - 2] != tokens[n - 1] &&
        filterConditions.count(tokens[n - 2] + tokens[n - 1]) > 0) {
      tokens.resize(n - 2);
    } else if (n > 0 && filterConditions.count(tokens.back()) > 0) {
      tokens.pop_back();
    }
  }
}

void removeDuplicates(std::shared_ptr<json> answer, bool supportRetrigger) {
  static const std::unordered_set<std::string> filterConditions = {
      "+", "=", "*", "/", "%", "implements", ",", "."};
  if (!answer || !answer->is_object()) return;
  auto dataIt = answer->find("data");
  if (dataIt == answer->end() || !dataIt->is_array() || dataIt->empty()) return;

  // The int beside each token list tells its origin: -1 for data, k for cuts[k], and this value
  // once dropped.
  const int kDropped = -2;
  std::vector<std::pair<std::vector<std::string>, int>> candidates;
  candidates.emplace_back(dataIt->get<std::vector<std::string>>(), -1);
  const size_t dataSize = candidates[0].first.size();
  json oldCuts = json::array();
  auto cutsIt = answer->find("cuts");
  if (cutsIt != answer->end() && cutsIt->is_array()) oldCuts = *cutsIt;
  // Sizes from before the tails come off; prevLen is later corrected by the difference.
  std::vector<size_t> cutSizes;
  for (size_t k = 0; k < oldCuts.size(); ++k) {
    std::vector<std::string> tokens;
    auto tokIt = oldCuts[k].find("tokens");
    if (tokIt != oldCuts[k].end()) tokens = tokIt->get<std::vector<std::string>>();
    cutSizes.push_back(tokens.size());
    candidates.emplace_back(std::move(tokens), static_cast<int>(k));
  }

  eliminateTails(candidates, supportRetrigger);

  // Only lengths are compared, so this relies on each cut being a beginning of the candidate
  // before it. A step drops p or c, never both, and a dropped p drops nothing, so at least one
  // candidate survives.
  for (size_t i = 1; i < candidates.size(); ++i) {
    auto& p = candidates[i - 1];
    auto& c = candidates[i];
    if (p.second == kDropped) continue;
    if (p.first.size() == c.first.size()) {
      c.second = kDropped;
    } else if (p.first.size() == c.first.size() + 1) {
      const std::string& t = p.first.back();
      if (t == "." && !supportRetrigger) {
        p.second = kDropped;
      } else if (t == "." || t == ";" || filterConditions.count(t) > 0) {
        // x = 1 ; and x = 1 differ only by the ";", so the shorter one goes.
        c.second = kDropped;
      }
    }
  }

  bool haveData = false;
  json newCuts = json::array();
  for (auto& candidate : candidates) {
    if (candidate.second == kDropped) continue;
    // The first survivor becomes data, even if it was a cut; tokenLen then moves by the change
    // from the old data size.
    if (!haveData) {
      haveData = true;
      AdjustLength(*answer, "tokenLen", dataSize, candidate.first.size());
      (*answer)["data"] = candidate.first;
      continue;
    }
    // The data candidate (-1) is always first, so only cuts get here.
    const size_t k = static_cast<size_t>(candidate.second);
    // Starting from the old entry carries its other keys over.
    json cut = oldCuts[k];
    AdjustLength(cut, "prevLen", cutSizes[k], candidate.first.size());
    cut["tokens"] = candidate.first;
    newCuts.push_back(std::move(cut));
  }
  (*answer)["cuts"] = std::move(newCuts);
}

// ---------------------------------------------------------------------------
// Probability vector helpers

std::shared_ptr<std::vector<float>> splitProbs(std::shared_ptr<std::vector<float>> probs,
                                               std::vector<float>& rest, int pieceCount) {
  auto result = std::make_shared<std::vector<float>>();
  if (pieceCount <= 0) return result;
  const size_t a = static_cast<size_t>(pieceCount);
  // Checked before anything is written, so a throw leaves probs and rest as they were.
  if (!probs || probs->size() < 2 * a) {
    throw std::out_of_range("splitProbs: model output shorter than its two piece blocks");
  }
  const size_t n = probs->size();
  // With n = 10 and a = 2, entries 6 and 7 are returned, 8 and 9 join rest, and 0 to 5 stay. The
  // resize has to come last, as it discards what both copies read.
  result->assign(probs->begin() + (n - 2 * a), probs->begin() + (n - a));
  rest.insert(rest.end(), probs->begin() + (n - a), probs->end());
  probs->resize(n - 2 * a);
  return result;
}

std::shared_ptr<std::vector<float>> splitProbs2(std::shared_ptr<std::vector<float>> probs,
                                                std::vector<float>& rest, int pieceCount,
                                                std::shared_ptr<Vocab> mainVocab,
                                                std::shared_ptr<Vocab> pieceVocab) {
  auto result = splitProbs(probs, rest, pieceCount);
  if (!probs) return result;
  // With 6 entries left h is 3, so main id 1 reads probs[4]; a 0.5 there lifts a rest value of 0.2
  // to 0.25. The halving takes place even when pieceCount is 0.
  const size_t h = probs->size() / 2;
  if (mainVocab && pieceVocab) {
    // j is both an index into rest and a piece id, so rest has to be empty on entry for the two to
    // agree.
    for (size_t j = 0; j < rest.size(); ++j) {
      if (j >= pieceVocab->tokens.size()) break;
      const std::string& token = pieceVocab->tokens[j];
      auto found = mainVocab->ids.find(token);
      if (found == mainVocab->ids.end()) found = mainVocab->ids.find(token + "<e>");
      if (found == mainVocab->ids.end()) continue;
      // If at() throws, splitProbs has already shortened probs and extended rest; neither is
      // restored.
      double sum = static_cast<double>(rest[j]) + 0.1 * static_cast<double>(probs->at(h + found->second));
      rest[j] = static_cast<float>(sum);
    }
  }
  probs->resize(h);
  return result;
}

void getTopK(std::vector<float> probs, std::vector<unsigned int>& ids, int k) {
  const int n = static_cast<int>(probs.size());
  if (k < 1 || k > n - 2 || ids.size() != probs.size()) return;
  // The places above target end up with the k largest, in no particular order: n = 5 and k = 2
  // give target 2, leaving places 3 and 4. probs is a by-value copy, so the caller sees only ids
  // change.
  quickSortTopK(probs, ids, 0, n - 1, n - 1 - k);
}

void quickSortTopK(std::vector<float>& probs, std::vector<unsigned int>& ids, int low, int high,
                   int target) {
  if (probs.size() != ids.size() || low < 0 || high >= static_cast<int>(probs.size())) return;
  // The recursion into the part holding target, written as a loop so that a
  // long sorted input cannot exhaust the stack.
  while (low < high && target >= low && target <= high) {
    // store is the last place known to hold a smaller value. For 3 1 4 2 the pivot is 3: 1 stays,
    // 2 changes places with 4, then the pivot moves to index 2, giving 2 1 3 4. Equal values stay
    // on the right.
    const float pivot = probs[low];
    int store = low;
    for (int j = low + 1; j <= high; ++j) {
      if (probs[j] < pivot) SwapEntries(probs, ids, ++store, j);
    }
    SwapEntries(probs, ids, low, store);
    // The pivot is now in its sorted place. Otherwise the range shrinks past it, so every round
    // ends with fewer entries and the loop terminates.
    if (store == target) return;
    if (target < store) {
      high = store - 1;
    } else {
      low = store + 1;
    }
  }
}

void getBestResult(std::shared_ptr<std::unordered_set<std::string>> words, std::vector<float> probs,
                   std::shared_ptr<Vocab> vocab, std::vector<std::string>& out) {
  if (!words) return;
  for (const std::string& word : *words) (void)word;
}
