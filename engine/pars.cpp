/*
 * Walks token lists with a stack or a counter to find which brackets a completion leaves open and
 * what the cursor's line holds. The rule set decides whether a token opens or closes a bracket
 * from the token and its position, so both walks pass the whole token list, not a slice. The
 * remaining helpers log, slice or filter collections and multiply word probabilities.
 */
#include "engine/pars.h"

#include <ostream>

#include "engine/predict.h"
#include "text/pch.h"

namespace {

// Looks a bracket up without inserting; a missing entry reads as "".
const std::string& lookupPar(const std::unordered_map<std::string, std::string>& map,
                             const std::string& key) {
  // Static, so that the returned reference stays valid after the call.
  static const std::string kEmpty;
  auto it = map.find(key);
  return it == map.end() ? kEmpty : it->second;
}

}  // namespace

std::vector<std::string> completePars(std::shared_ptr<LangUtil> rules,
                                      const std::vector<std::string>& completion,
                                      const std::vector<std::string>& allTokens, size_t end) {
  std::vector<std::string> result;
  const size_t m = completion.size();
  // Must come before end - m, which is unsigned and would wrap for m > end.
  if (m == 0 || m > end || end > allTokens.size()) return result;
  std::vector<std::string> stack;
  for (size_t p = end - m; p < end; ++p) {
    const std::string& t = allTokens[p];
    if (rules->IsLpar(t, p, allTokens)) {
      stack.push_back(t);
    } else if (rules->IsRpar(t, p, allTokens)) {
      // This closer belongs to a bracket opened before the completion, so it settles nothing here.
      if (stack.empty()) continue;
      if (stack.back() == lookupPar(rules->rparToLpar, t)) {
        stack.pop_back();
      } else {
        // A closer of the wrong kind makes the nesting unreliable; with the stack emptied, no
        // closers are returned at all.
        stack.clear();
        break;
      }
    }
  }
  // Popping gives the innermost first: "f ( a [" yields "]" and then ")".
  while (!stack.empty()) {
    const std::string& c = lookupPar(rules->lparToRpar, stack.back());
    // Ends the whole list, so the brackets further out get no closer either.
    if (stopTokens.count(c)) break;
    result.push_back(c);
    stack.pop_back();
  }
  return result;
}

void get_line_info(const std::vector<std::string>& tokens, std::shared_ptr<LangUtil> rules,
                   std::unordered_set<std::string>& lineKnownWords,
                   std::unordered_set<std::string>& lineIdentifiers, int& parsCount, bool subword) {
  size_t lineStart = tokens.size();
  while (lineStart > 0 && tokens[lineStart - 1] != "<ENTER>" && tokens[lineStart - 1] != ";") {
    --lineStart;
  }
  int count = 0;
  for (size_t p = lineStart; p < tokens.size(); ++p) {
    if (rules->IsLpar(tokens[p], p, tokens)) {
      ++count;
    } else if (rules->IsRpar(tokens[p], p, tokens)) {
      --count;
    }
  }
  // Can be negative: in "for ( ; i < n )" the count starts after the ";" and ends at -1.
  parsCount = count;

  std::vector<std::string> line(tokens.begin() + lineStart, tokens.end());
  const std::shared_ptr<Vocab>& vocab = rules->vocab;
  bool blocked = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const std::string& token = line[i];
    if (!subword && vocab && vocab->Contains(token)) {
      if (!rules->isConstantTag(token) && !blocked) {
        // A word right after an identifier, such as the name in "String name", or after "<" is
        // left out; i == 0 guards the look back.
        if (i == 0 || (!rules->isIdentifier(line[i - 1]) && line[i - 1] != "<")) {
          lineKnownWords.insert(token);
        }
      }
    } else if (!blocked && rules->isIdentifier(token)) {
      lineIdentifiers.insert(token);
    }
    // Worked out from the line up to and including this token, it decides about the next one; the
    // first token is never blocked.
    blocked = rules->isReleaseStaticAnalysis(token) || !rules->allowStaticFilter(&line, i + 1);
  }
}

std::vector<std::string> vectorslice(const std::vector<std::string>& v, size_t start) {
  if (start >= v.size()) return {};
  return std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
}

void print_set(const std::unordered_set<std::string>& words) {
  logLine("------------------");
  LogLine line = *mylogStream;  // one statement's line, written whole
  for (const std::string& w : words) line << w << " ";
  line << std::endl;
}

void print_set(const std::unordered_set<int>& ids, std::shared_ptr<Vocab> vocab) {
  logLine("------------------");
  LogLine line = *mylogStream;
  for (int id : ids) {
    if (vocab) {
      line << vocab->GetToken(id) << " ";
    } else {
      line << id << " ";
    }
  }
  line << std::endl;
}

void filterSAResultsByChar(std::unordered_set<std::string>& words, char c) {
  for (auto it = words.begin(); it != words.end();) {
    // The empty test comes first because an empty word has no first byte; such words are erased
    // too.
    if (it->empty() || (*it)[0] != c) {
      // erase returns the following element, so this branch must not advance the iterator again.
      it = words.erase(it);
    } else {
      ++it;
    }
  }
}

double reducePi(const std::vector<WordWithProb>& words) {
  double p = 1.0;
  for (const WordWithProb& w : words) p *= w.prob;
  return p;
}
