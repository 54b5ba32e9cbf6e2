/*
 * Supplies the C++ rules: it hands a keyword list derived from Java's and four bracket pairs to
 * the shared base class, then overrides a few decisions. The overrides cut off an unfinished last
 * token, say whether the analysis filter applies at a position, and name the tokens that start or
 * end analysis.
 */
#include "lang/cplus.h"

#include "lang/java.h"

const LangUtil::StringSet CppLangUtil::primitiveTypes = {"boolean", "double", "byte", "int",  "short",
                                                         "char",    "void",   "long", "float"};
const std::string CppLangUtil::identifierRe = "[a-zA-Z_][a-zA-Z_0-9]*";
const LangUtil::StringSet CppLangUtil::launch_tokens = {".", "->", "::", "(", ")"};
const LangUtil::StringSet CppLangUtil::launch_tokens_release = {".", "->", "::"};

namespace {

// Java's lists without its literals, with "using".
std::vector<std::string> CppKeyWords() {
  std::vector<std::string> words;
  for (const std::string& w : JavaKeyWordList()) {
    if (w != "null" && w != "false" && w != "true") words.push_back(w);
  }
  words.push_back("using");
  return words;
}

std::vector<std::string> CppStatementKeyWords() {
  std::vector<std::string> words = JavaStatementKeyWordList();
  words.push_back("using");
  return words;
}

}  // namespace

CppLangUtil::CppLangUtil()
    : LangUtil(CppKeyWords(), CppStatementKeyWords(), {"(", "[", "{", "<"}, {")", "]", "}", ">"}) {}

void CppLangUtil::SplitLastToken(std::string& code, std::string& last) const {
  CutLastToken(code, last, {"/", "/*"}, false);
}

bool CppLangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index) const {
  // With index 0 the subtraction wraps to the largest size_t, so at() throws. Once it passes,
  // index - 2 is in range whenever index > 1.
  const std::string& t = tokens->at(index - 1);
  if (primitiveTypes.count(t) > 0) return false;
  if (!isKeyWord(t) && MatchesIdentifierPattern(t)) return false;
  if (t == ">" && index > 1) {
    const std::string& p = (*tokens)[index - 2];
    if (p == ">" || (!p.empty() && isUpper(p[0]))) return false;
  }
  return true;
}

bool CppLangUtil::isLaunchStaticAnalysis(const std::string& token) const {
  return launch_tokens.count(token) > 0;
}

bool CppLangUtil::isReleaseStaticAnalysis(const std::string& token) const {
  // The test is inverted: "(" is outside the release set, so it both launches and releases, while
  // "." only launches.
  return launch_tokens_release.count(token) == 0;
}
