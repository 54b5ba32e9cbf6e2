/*
 * Holds the JavaScript rules: keyword lists, three bracket pairs without angle brackets, and the
 * tokens that start or end analysis. Its main logic is a free function that looks at the previous
 * token and, at the start of a line, at the preceding non-empty line to tell whether a new name is
 * likely to be written there. The class passes its own word sets to that function.
 */
#include "lang/javascript.h"

const LangUtil::StringSet JsLangUtil::launch_tokens = {".", "(", ")"};
const LangUtil::StringSet JsLangUtil::launch_tokens_release = {"."};
const LangUtil::StringSet JsLangUtil::define_name_sign = {"class", "function", "var", "const", "let", "from"};

const std::vector<std::string>& JsKeyWordList() {
  static const std::vector<std::string> words = {
      "for",      "in",       "while",      "do",         "break",     "return",    "continue",
      "switch",   "case",     "default",    "if",         "else",      "throw",     "try",
      "catch",    "finally",  "new",        "delete",     "typeof",    "instanceof", "void",
      "yield",    "this",     "of",         "var",        "let",       "with",      "function",
      "abstract", "boolean",  "byte",       "char",       "class",     "const",     "debugger",
      "double",   "enum",     "export",     "extends",    "final",     "float",     "goto",
      "implements", "import", "int",        "interface",  "long",      "native",    "package",
      "private",  "protected", "public",    "short",      "static",    "super",     "synchronized",
      "throws",   "transient", "volatile",  "true",       "false",     "null",      "NaN",
      "Infinity", "undefined"};
  return words;
}

const std::vector<std::string>& JsStatementKeyWordList() {
  static const std::vector<std::string> words = {
      "for", "in",   "while", "do",    "break", "return",  "continue", "switch", "case",
      "default", "if", "else", "throw", "try",  "catch",   "finally",  "delete", "throws"};
  return words;
}

JsLangUtil::JsLangUtil()
    : LangUtil(JsKeyWordList(), JsStatementKeyWordList(), {"(", "[", "{"}, {")", "]", "}"}) {}

void JsLangUtil::SplitLastToken(std::string& code, std::string& last) const {
  CutLastToken(code, last, {"/", "/*"}, true);
}

bool ScriptAllowStaticFilter(const std::vector<std::string>& tokens, size_t index,
                             const LangUtil::StringSet& defineNameSign, const LangUtil::StringSet& classWords) {
  // Position 0 has no previous token to judge by. An index beyond size() + 1 makes at() throw
  // below.
  if (index == 0) return true;
  const std::string& prev = tokens.at(index - 1);
  if (defineNameSign.count(prev) > 0) return false;
  // Inside a line the previous token alone decides; the checks below are for line starts only.
  if (prev != "<ENTER>") return true;
  // The last token of the previous non-empty line.
  size_t k = index - 1;
  while (k > 0 && tokens[k] == "<ENTER>") --k;
  auto lineHolds = [&](const LangUtil::StringSet& words) {
    // Runs from k down to 0, testing j before lowering it so the unsigned index cannot wrap into
    // the body. If nothing but line breaks precede, tokens[k] is "<ENTER>" and the scan ends at
    // once with false.
    for (size_t j = k + 1; j-- > 0 && tokens[j] != "<ENTER>";) {
      if (words.count(tokens[j]) > 0) return true;
    }
    return false;
  };
  if (tokens[k] == "{") {
    if (lineHolds(classWords)) return false;
    // After "x = {" or "x : {" the new line starts with a property name, just as a line after
    // "class A {" starts with a member name. After "f ( ) {" neither test matches and the filter
    // stays on.
    if (k > 0 && (tokens[k - 1] == "=" || tokens[k - 1] == ":")) return false;
  }
  static const LangUtil::StringSet colon = {":"};
  // A colon on the previous line, as in "a : 1 ,", suggests an object literal whose next line
  // begins with another key.
  return !lineHolds(colon);
}

bool JsLangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index,
                                   bool& softRequirement) const {
  // Set before the decision, so the caller gets true here whichever result is returned.
  softRequirement = true;
  static const StringSet classWords = {"class"};
  return ScriptAllowStaticFilter(*tokens, index, define_name_sign, classWords);
}

bool JsLangUtil::isLaunchStaticAnalysis(const std::string& token) const {
  return launch_tokens.count(token) > 0;
}

bool JsLangUtil::isReleaseStaticAnalysis(const std::string& token) const {
  // "(" and ")" launch analysis but do not release it; "." does both.
  return launch_tokens_release.count(token) > 0;
}
