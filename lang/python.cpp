/*
 * Adapts the shared LangUtil code to Python. The constructor hands the keyword and bracket tables
 * to the base, and the overrides either pass Python's comment and string markers to base helpers
 * or look a token up in the static sets. Some methods work on raw code and others on tokens
 * already cut, where "<ENTER>" marks a line break.
 */
#include "lang/python.h"

#include <stdexcept>

const LangUtil::StringSet PythonLangUtil::launch_tokens = {".", "import", "(", ")", "for"};
const LangUtil::StringSet PythonLangUtil::launch_tokens_release = {".", "import", ","};
const LangUtil::StringSet PythonLangUtil::define_name_sign = {"def", "as", "from", "for", "<ENTER>", "<IND>"};

PythonLangUtil::PythonLangUtil()
    : LangUtil({"False", "None",   "True",    "and",   "as",       "assert", "break",  "class",  "continue",
                "def",   "del",    "elif",    "else",  "except",   "finally", "for",   "from",   "global",
                "if",    "import", "in",      "is",    "lambda",   "nonlocal", "not",  "or",     "pass",
                "raise", "return", "try",     "while", "with",     "yield",  "async",  "await"},
               {"break", "continue", "elif", "else", "except", "finally", "for", "from", "if", "import",
                "nonlocal", "pass", "raise", "return", "try", "while", "with"},
               {"(", "[", "{"}, {")", "]", "}"}) {}

void PythonLangUtil::SplitLastToken(std::string& code, std::string& last) const {
  CutLastToken(code, last, {"''", "\"\"", "#"}, true);
}

void PythonLangUtil::TokensToIndices(std::vector<int>& ids, std::vector<std::string>& tokens) const {
  MapTokens(ids, tokens, true);
}

bool PythonLangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index) const {
  if (index == 0) return true;
  const std::vector<std::string>& toks = *tokens;
  if (index > toks.size()) throw std::out_of_range("token index beyond the list");
  // Walks back from the token before index to the start of its line. With {"<ENTER>", "import",
  // "os"} and index 3, "import" follows "<ENTER>" and the answer is false; in "from a import b" it
  // follows another token and does not count.
  for (size_t p = index; p-- > 0;) {
    if (toks[p] == "import" && (p == 0 || toks[p - 1] == "<ENTER>")) return false;
    if (toks[p] == "<ENTER>") break;
  }
  // Looks at the end of the whole list, which is the token before index when index equals the
  // size. The list cannot be empty here, since index is at least 1 and at most the size.
  return define_name_sign.count(toks.back()) == 0;
}

bool PythonLangUtil::isLaunchStaticAnalysis(const std::string& token) const {
  return launch_tokens.count(token) > 0;
}

bool PythonLangUtil::isReleaseStaticAnalysis(const std::string& token) const {
  return launch_tokens_release.count(token) > 0;
}

bool PythonLangUtil::allowKeywordsAnyway(const std::string& token) const { return token == ","; }

int PythonLangUtil::SkipString(int pos, const std::string& code, std::string& out, char quote) const {
  out += "<str>";
  return ClosingQuote(pos, code, quote);
}

std::string PythonLangUtil::ConstantReplace(const std::string& code, size_t from) const {
  return ReplaceLiterals(code, from, true);
}
