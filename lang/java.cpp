/*
 * Holds the Java rules: word lists for the base class, bracket tests that tell type arguments from
 * comparisons, and the decision whether the analysis filter applies at a position. It also turns
 * tokens into sample source text and proposes names for declared variables. The two keyword lists
 * feed the constructor here and the C++ rules. The overrides are const and work on their
 * arguments, the static word sets and the vocabulary, which may be null.
 */
#include "lang/java.h"

#include <algorithm>

#include "text/utils.h"

const LangUtil::StringSet JavaLangUtil::primitiveTypes = {"boolean", "double", "byte", "int",   "short",
                                                          "char",    "void",   "long", "float", "var"};
const std::string JavaLangUtil::identifierRe = "[a-zA-Z_][a-zA-Z_0-9]*";
const LangUtil::StringSet JavaLangUtil::tempSet = {"equals", "toString", "class",   "wait",
                                                   "notify", "notifyAll", "finalize"};
const LangUtil::StringSet noSASet = {"class", "interface"};
const LangUtil::StringSet JavaLangUtil::launch_tokens = {".", ".<e>", ";", ";<e>"};
const LangUtil::StringSet JavaLangUtil::launch_tokens_release = {".", ".<e>", ";", ";<e>"};
const LangUtil::StringSet JavaLangUtil::modifiers = {"abstract",  "synchronized", "private",
                                                     "protected", "public",       "transient",
                                                     "final",     "static",       "volatile"};

const std::vector<std::string>& JavaKeyWordList() {
  // Built on the first call, so a rule set constructed during static initialisation of another
  // source file still finds the list ready. Callers get a reference to this one list and must copy
  // it before changing it, as the C++ rules do.
  static const std::vector<std::string> words = {
      "abstract", "continue", "for",        "new",       "switch",    "assert",   "default",
      "goto",     "package",  "synchronized", "boolean", "do",        "if",       "private",
      "this",     "break",    "double",     "implements", "protected", "throw",   "byte",
      "else",     "import",   "public",     "throws",    "case",      "enum",     "instanceof",
      "return",   "transient", "catch",     "extends",   "int",       "short",    "try",
      "char",     "final",    "interface",  "static",    "void",      "class",    "finally",
      "long",     "strictfp", "volatile",   "const",     "float",     "native",   "super",
      "while",    "null",     "false",      "true"};
  return words;
}

const std::vector<std::string>& JavaStatementKeyWordList() {
  // A subset of the full list: type names, literals and expression words such as "new", "this" and
  // "instanceof" are left out. A keyword that belongs to both groups has to be added to both
  // lists.
  static const std::vector<std::string> words = {
      "abstract", "continue",  "for",      "switch",     "default",   "goto",      "package",
      "synchronized", "do",    "if",       "break",      "implements", "protected", "throw",
      "else",     "import",    "public",   "throws",     "case",      "enum",      "return",
      "transient", "catch",    "extends",  "try",        "private",   "final",     "interface",
      "static",   "class",     "finally",  "strictfp",   "volatile",  "const",     "native",
      "while"};
  return words;
}

JavaLangUtil::JavaLangUtil()
    : LangUtil(JavaKeyWordList(), JavaStatementKeyWordList(), {"(", "[", "{", "<"}, {")", "]", "}", ">"}) {}

void JavaLangUtil::SplitLastToken(std::string& code, std::string& last) const {
  CutLastToken(code, last, {"/", "/*"}, true);
}

void JavaLangUtil::RemoveEmptyLines(std::vector<std::string>& tokens) const {
  LangUtil::RemoveEmptyLines(tokens);
  tokens.erase(std::remove_if(tokens.begin(), tokens.end(),
                              [](const std::string& t) {
                                return !t.empty() && t[0] == '<' && (t == "<IND>" || t == "<UNIND>");
                              }),
               tokens.end());
}

bool JavaLangUtil::PreProcess(std::vector<std::string>& tokens) const {
  size_t n = tokens.size();
  // Only the last two tokens matter; the size test comes first because n - 2 would wrap on a
  // shorter list.
  return !(n >= 2 && tokens[n - 2] == "public" && tokens[n - 1] == "class");
}

bool JavaLangUtil::IsLpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const {
  // The constructor registers "<" as a bracket, so a comparison such as a < b has to be sorted out
  // here from its neighbours before the base rule can count it.
  return token == "<" ? AngleOpens(index, tokens) : LangUtil::IsLpar(token, index, tokens);
}

bool JavaLangUtil::IsRpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const {
  return token == ">" ? AngleCloses(index, tokens, true) : LangUtil::IsRpar(token, index, tokens);
}

bool JavaLangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index) const {
  const std::string& t = tokens->at(index - 1);
  // Primitive types need their own test: "int" is also in the keyword list, so the identifier test
  // below does not cover it. A name follows either way, as in "int count" or "Foo bar".
  if (primitiveTypes.count(t) > 0) return false;
  if (!isKeyWord(t) && MatchesIdentifierPattern(t)) return false;
  if (noSASet.count(t) > 0) return false;
  const std::string* before = index > 1 ? &(*tokens)[index - 2] : nullptr;
  // A ">" after a capitalised name or another ">" is taken as the end of type arguments; after
  // anything else, as in a > with b before it, it falls through to the final true.
  if (t == ">" && before != nullptr && (*before == ">" || (!before->empty() && isUpper((*before)[0])))) {
    std::ptrdiff_t open = OpeningAngle(*tokens, static_cast<std::ptrdiff_t>(index) - 1, {});
    if (open < 0) return true;
    // Type parameters at the start of the line, or after a modifier, begin a
    // generic method declaration; after a type name a variable name follows.
    if (open == 0) return true;
    // In "public < T >" q is "public", so a return type follows and the filter applies. In "List <
    // String >" q is "List", an identifier, so a variable name follows and the result is false.
    const std::string& q = (*tokens)[open - 1];
    if (modifiers.count(q) > 0 || q == "<ENTER>") return true;
    return !isIdentifier(q);
  }
  // Only an empty pair counts: "String [ ]" is an array type with a name to come, while "a [ i ]"
  // is an element access and keeps the filter.
  if (t == "]" && before != nullptr && *before == "[") return false;
  if (t == "<" && before != nullptr && (modifiers.count(*before) > 0 || *before == "<ENTER>")) return false;
  return true;
}

bool JavaLangUtil::isConstantTag(std::string token) const {
  // The lookup uses the whole token, text included, so it has to run before the token is cut down
  // to its tag.
  if (vocab == nullptr || !vocab->Contains(token)) return false;
  // The letter after "<" separates placeholders from operators: "<" and "<=" skip the cut and
  // reach the base test whole.
  if (token.size() >= 2 && token[0] == '<' &&
      ((token[1] >= 'a' && token[1] <= 'z') || (token[1] >= 'A' && token[1] <= 'Z'))) {
    token = getBaseTag(token);
  }
  return LangUtil::isConstantTag(token);
}

void JavaLangUtil::adjustProb(const std::string& word, float& prob) const {
  // Changes the caller's value in place, 0.8 to 0.4 for "toString", so a second call on the same
  // value would halve it again.
  if (tempSet.count(word) > 0) prob = prob * 0.5f;
}

std::string JavaLangUtil::convertForJoinCode(const std::string& token) const {
  if (token == "." || token == "(" || token == ")") return token;
  std::string tag = getBaseTag(token);
  if (tags.count(tag) > 0) {
    // Text behind the tag is real source and wins over a sample: "<str>abc" gives "abc" in double
    // quotes plus a blank, "<int>42" gives 42 without one.
    if (token.size() > tag.size()) {
      std::string rest = token.substr(tag.size());
      if (tag == "<str>") return "\"" + rest + "\" ";
      if (tag == "<char>") return "'" + rest + "' ";
      return rest;
    }
    static const std::unordered_map<std::string, std::string> samples = {
        {"<str>", "\"aaa\" "}, {"<char>", "'a' "},   {"<int>", "1 "},
        {"<bool>", "true "},   {"<float>", "1.0 "}, {"<null>", "null "}};
    // Only a bare tag gets here. One that has no sample falls through and is kept as written, with
    // a blank.
    auto sample = samples.find(token);
    if (sample != samples.end()) return sample->second;
  }
  return token + " ";
}

bool JavaLangUtil::isLaunchStaticAnalysis(const std::string& token) const {
  return launch_tokens.count(token) > 0;
}

bool JavaLangUtil::isReleaseStaticAnalysis(const std::string& token) const {
  return launch_tokens_release.count(token) > 0;
}

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char Lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower camel case name of a capitalised type. A leading acronym goes to
// lower case as a whole when the name matches ([A-Z]+)[A-Z][A-Za-z0-9]+:
// HTMLParser gives htmlParser, URL gives uRL, other names lose their capital.
std::string VariableName(const std::string& type) {
  // The type must not be empty, since at least one character is lowered below; variable_generator
  // checks this before calling.
  size_t caps = 0;
  while (caps < type.size() && isUpper(type[caps])) ++caps;
  bool acronym = caps >= 2 && type.size() >= 3 &&
                 std::all_of(type.begin(), type.end(), [](char c) { return IsAlnum(c); });
  // The last capital of the run starts the next word and stays, hence caps - 1; size - 2 keeps it
  // and one more character. HTMLParser has caps 5 and size 10, so 4 letters are lowered; URL has 3
  // and 3, so min(2, 1) lowers one.
  size_t lowered = acronym ? std::min(caps - 1, type.size() - 2) : 1;
  std::string name = type;
  for (size_t i = 0; i < lowered; ++i) name[i] = Lower(name[i]);
  return name;
}

}  // namespace

std::string JavaLangUtil::variable_generator(std::vector<std::string>* tokens, const std::string& current,
                                             std::shared_ptr<StringSet> wordsA,
                                             std::shared_ptr<StringSet> wordsB) const {
  if (tokens == nullptr || tokens->empty()) return "";
  const std::vector<std::string>& toks = *tokens;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(toks.size());
  std::string t = toks.back();
  if (t.empty() || t == "void") return "";
  if (t == "]") {
    // n must exceed 3, so an array type needs a token before it: "<ENTER> String [ ]" gives
    // "Strings" and then "strings". For "int [ ]" the result "ints" fails the capital test below.
    if (n <= 3 || toks[n - 2] != "[") return "";
    t = toks[n - 3] + "s";
  } else if (t == ">") {
    if (n <= 3) return "";
    const std::string& before = toks[n - 2];
    if (!(before == "<" || (!before.empty() && isUpper(before[0])))) return "";
    static const StringSet statementEnds = {"<ENTER>", "(", ";"};
    std::ptrdiff_t open = OpeningAngle(toks, n - 1, statementEnds);
    // Also rejects a missing opening bracket and a type name at index 0. In "<ENTER> List < String
    // >" open is 2, so the name is built from "List" at index 1.
    if (open - 1 < 1) return "";
    t = toks[open - 1];
  }
  if (t.empty() || !isUpper(t[0])) return "";
  std::string name = VariableName(t);
  // The type Void passes the capital test but would yield a keyword as its name.
  if (name == "void") return "";
  if (!current.empty() && !startswith(name, current)) return "";

  // A word counts as taken only when the vocabulary holds it and one of the two sets does; without
  // a vocabulary the plain name is returned at once.
  auto taken = [&](const std::string& word) {
    if (vocab == nullptr || !vocab->Contains(word)) return false;
    return (wordsA != nullptr && wordsA->count(word) > 0) || (wordsB != nullptr && wordsB->count(word) > 0);
  };
  std::string candidate = name;
  // Tries string, string1, string2 and so on. Digits are only appended, so the match with current
  // checked above still holds.
  for (int i = 1; taken(candidate); ++i) candidate = name + std::to_string(i);
  return candidate;
}
