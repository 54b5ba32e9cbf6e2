/*
 * Turns token lists and server answers into comparable text from the cursor to the end of the
 * line, scores how alike two texts are, and offers a plain word completion as a baseline.
 * offeredTokens puts the typed prefix back on the first word so that lineFromCursor can check it
 * and cut it off again; offeredLine builds on both. plainWordCompletions works on raw text and
 * shares no state with the rest.
 */
#include "tools/demo_model/LineMetrics.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "tools/demo_model/Completion.h"

namespace demomodel {

using nlohmann::json;

namespace {

bool wordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

bool stopToken(const std::string& t) { return t == "<ENTER>" || t == "<EOF>" || t == "<UNK>"; }

// The words of text[0, to) as (start, end) offsets, in text order.
std::vector<std::pair<size_t, size_t>> wordsOf(const std::string& text, size_t to) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < to; ++i) {
    if (!wordByte(text[i])) continue;
    size_t end = i;
    while (end < to && wordByte(text[end])) ++end;
    if (wordStart(text[i])) out.emplace_back(i, end);
    i = end;
  }
  return out;
}

}  // namespace

std::string tokenText(const std::string& token) {
  if (token.size() < 3 || token[0] != '<') return token;
  const size_t close = token.find('>');
  // Leaves "<>" and bare tags such as "<ENTER>" whole, since nothing follows their ">". For
  // "<int>10" close is 4 and the text from 5 on, "10", is returned.
  if (close == std::string::npos || close < 2 || close + 1 >= token.size()) return token;
  for (size_t i = 1; i < close; ++i) {
    // Only letters make a tag, so an operator token that happens to hold "<" and ">" is not cut.
    if (!std::isalpha(static_cast<unsigned char>(token[i]))) return token;
  }
  return token.substr(close + 1);
}

std::string lineFromCursor(const std::vector<std::string>& tokens, const std::string& typed) {
  std::vector<std::string> texts;
  for (const std::string& t : tokens) {
    if (stopToken(t)) break;
    texts.push_back(tokenText(t));
  }
  const std::string line = joinTokens(texts);
  // A line shorter than typed fails this comparison too, so the substr below cannot start past its
  // end.
  if (line.compare(0, typed.size(), typed) != 0) return "";
  return line.substr(typed.size());
}

std::vector<std::string> offeredTokens(const json& answer, const std::string& typed) {
  std::vector<std::string> out = completionWords(answer);
  if (out.empty()) return out;
  // With "get" typed and "Text" answered, the first token becomes "getText".
  out[0] = typed + out[0];
  auto it = answer.find("r_completion");
  if (it != answer.end() && it->is_array()) {
    for (const json& w : *it) {
      if (w.is_string()) out.push_back(w.get<std::string>());
    }
  }
  return out;
}

std::string offeredLine(const json& answer, const std::string& typed, const std::string& realLine) {
  const std::vector<std::string> offered = offeredTokens(answer, typed);
  const size_t dataSize = completionWords(answer).size();
  // offered begins with the words of "data", so its first dataSize tokens are the answer without
  // the closing brackets.
  const std::string alone = lineFromCursor({offered.begin(), offered.begin() + static_cast<long>(dataSize)}, typed);
  return alone == realLine ? alone : lineFromCursor(offered, typed);
}

double editSimilarity(const std::string& a, const std::string& b) {
  const size_t longer = std::max(a.size(), b.size());
  // Also avoids a division by zero below.
  if (longer == 0) return 1.0;
  // One row of the distance table is enough: row[j] is the distance between the first i bytes of a
  // and the first j of b. diagonal holds the previous row's value at j - 1, which has already been
  // overwritten. "abc" and "abd" differ by 1 of 3, giving about 0.67.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return 1.0 - static_cast<double>(row[b.size()]) / static_cast<double>(longer);
}

std::vector<std::string> plainWordCompletions(const std::string& before, const std::string& after, size_t n) {
  size_t typedStart = before.size();
  while (typedStart > 0 && wordByte(before[typedStart - 1])) --typedStart;
  const std::string typed = before.substr(typedStart);
  const bool afterDot = typedStart > 0 && before[typedStart - 1] == '.';

  // Rank key of a word: (side, distance) after a ".", where side 0 is
  // before the cursor; (distance, side) elsewhere. Smaller is better.
  using Key = std::tuple<size_t, size_t>;
  std::unordered_map<std::string, Key> best;
  auto offer = [&](const std::string& text, size_t start, size_t end, size_t side, size_t distance) {
    if (end - start <= typed.size() || text.compare(start, typed.size(), typed) != 0) return;
    if (afterDot && (start == 0 || text[start - 1] != '.')) return;
    const Key key = afterDot ? Key{side, distance} : Key{distance, side};
    // A word seen again keeps its smallest key, so it appears once, at its best place.
    auto [it, fresh] = best.emplace(text.substr(start, end - start), key);
    if (!fresh && key < it->second) it->second = key;
  };
  // For "max min m" typedStart is 8: "min" ends at 7 (distance 1), "max" at 3 (distance 5), so
  // "min" comes first.
  for (const auto& [start, end] : wordsOf(before, typedStart)) offer(before, start, end, 0, typedStart - end);
  for (const auto& [start, end] : wordsOf(after, after.size())) offer(after, start, end, 1, start);

  std::vector<std::pair<Key, std::string>> ranked;
  ranked.reserve(best.size());
  for (auto& [word, key] : best) ranked.emplace_back(key, word);
  const size_t keep = std::min(n, ranked.size());
  // Side and distance together fix one place in the text, so no two words share a key and the
  // map's own order does not show.
  std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(ranked[i].second);
  return out;
}

}  // namespace demomodel
