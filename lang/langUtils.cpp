#include "lang/langUtils.h"

#include <ctime>
#include <stdexcept>
#include <string_view>

#include "lang/cplus.h"
#include "lang/java.h"
#include "lang/javascript.h"
#include "lang/python.h"
#include "lang/typescript.h"
#include "text/pch.h"
#include "text/utils.h"

namespace {

// Takes an unsigned char so that bytes of 0x80 and above compare as large values and fail both
// ranges, whatever the signedness of char.
bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// With `digits` false this tests what may start a word; with true, what may continue one.
bool IsWordByte(unsigned char c, bool digits) {
  return IsAsciiLetter(c) || c == '_' || (digits && IsAsciiDigit(c));
}

// Processor milliseconds since `t0`, in whole milliseconds.
long long MsSince(std::clock_t t0) {
  // Multiplies before dividing so that short spans are not lost to integer division: 2500 ticks
  // give 2, not 0. A tick is taken as one microsecond.
  return static_cast<long long>(std::clock() - t0) * 1000 / 1000000;
}

}  // namespace

// No tag is a prefix of another, since each ends at its first '>'. Prefix searches over this
// unordered set therefore find at most one match, and the iteration order does not matter.
const LangUtil::StringSet LangUtil::tags = {"<str>",  "<char>", "<float>", "<int>",   "<double>",
                                            "<long>", "<bool>", "<null>",  "<bytes>", "<complex>"};
const LangUtil::StringSet LangUtil::blanks = {"<BREAK>", "<ENTER>", "<IND>", "<UNIND>"};
const LangUtil::StringSet LangUtil::operators = {
    "+",  "-",  "*",  "/",  "%",  "**", "^",   "&",   "|",   "!",   ">",    "<",    "=",   "++",
    "--", "&&", "||", "<<", ">>", "==", "+=",  "-=",  "*=",  "/=",  "%=",   "^=",   "&=",  "|=",
    "!=", ">=", "<=", ">>=", "<<=", "===", "!==", ">>>", "<<<", ">>>=", "<<<=", "::", "->", "=>"};
// "<" and ">" are also in `operators`; the overlap vanishes when getConstantIndices merges the
// sets.
const LangUtil::StringSet LangUtil::symbols = {".", "{", "[", "(", "}", "]", ")",
                                               ">", "<", "\"", "'", ";", ",", ":"};

InstanceManager instanceManager;

LangUtil::~LangUtil() = default;

LangUtil::LangUtil(const std::vector<std::string>& keys, const std::vector<std::string>& statementKeys,
                   const std::vector<std::string>& opening, const std::vector<std::string>& closing)
    : keyWords(keys.begin(), keys.end()), statementKeyWords(statementKeys.begin(), statementKeys.end()) {
  lpars.insert(opening.begin(), opening.end());
  rpars.insert(closing.begin(), closing.end());
  // Pairs go by position and stop at the shorter list. A surplus bracket is still known to IsLpar
  // or IsRpar but has no partner in the maps, and a repeated bracket keeps its last partner.
  for (size_t i = 0; i < opening.size() && i < closing.size(); ++i) {
    lparToRpar[opening[i]] = closing[i];
    rparToLpar[closing[i]] = opening[i];
  }
}

// ---- Registry. ----

std::shared_ptr<LangUtil> InstanceManager::GetInstance(std::string name) {
  auto found = instances.find(name);
  if (found != instances.end()) return found->second;
  std::shared_ptr<LangUtil> made;
  if (name == "java" || name == "java_bpe") {
    made = std::make_shared<JavaLangUtil>();
  } else if (name == "python") {
    made = std::make_shared<PythonLangUtil>();
  } else if (name == "javascript" || name == "javascript_bpe") {
    made = std::make_shared<JsLangUtil>();
  } else if (name == "typescript") {
    made = std::make_shared<TsLangUtil>();
  } else if (name == "cpp") {
    made = std::make_shared<CppLangUtil>();
  } else {
    throw std::invalid_argument("Unknown language: " + name);
  }
  // Stored only after construction succeeded, so a constructor that throws leaves no null entry
  // for later calls to find.
  instances.emplace(name, made);
  return made;
}

std::shared_ptr<LangUtil> LangUtil::GetInstance(std::string name, std::shared_ptr<Vocab> vocab) {
  std::shared_ptr<LangUtil> instance = instanceManager.GetInstance(name);
  // The instance is shared, so this replaces the vocabulary for everyone who already holds a
  // pointer to the same language, not just for this caller.
  instance->vocab = std::move(vocab);
  // Called through the object, so a language that overrides getConstantIndices supplies its own
  // set here.
  instance->constantTags = instance->getConstantIndices();
  return instance;
}

std::shared_ptr<LangUtil::StringSet> LangUtil::getConstantIndices() const {
  // Starts from a copy of the keywords; inserting the shared tables leaves `keyWords` itself
  // untouched.
  auto set = std::make_shared<StringSet>(keyWords);
  for (const StringSet* shared : {&symbols, &blanks, &tags, &operators}) {
    set->insert(shared->begin(), shared->end());
  }
  return set;
}

// ---- Small rules. ----

std::string LangUtil::getBaseTag(const std::string& token) const {
  for (const std::string& tag : tags) {
    // compare() clips to the token's length, so a token shorter than the tag simply differs.
    // "<str>abc" gives "<str>".
    if (token.compare(0, tag.size(), tag) == 0) return tag;
  }
  return token;
}

bool LangUtil::PreProcess(std::vector<std::string>& tokens) const { return true; }

// The default decides by the token text alone. `index` and `tokens` are there for languages where
// "<" is a bracket only in some positions.
bool LangUtil::IsLpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const {
  return lpars.count(token) > 0;
}

bool LangUtil::IsRpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const {
  return rpars.count(token) > 0;
}

bool LangUtil::allowStaticFilter(std::vector<std::string>* tokens) const {
  // Passing the size makes tokens[index - 1] the last token; an empty list gives index 0.
  return allowStaticFilter(tokens, tokens->size());
}

bool LangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index) const { return true; }

bool LangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index,
                                 bool& softRequirement) const {
  // Written on each call, so a value left over from an earlier query cannot leak into this answer.
  softRequirement = false;
  return allowStaticFilter(tokens, index);
}

bool LangUtil::isKeyWord(std::string token) const { return keyWords.count(token) > 0; }

bool LangUtil::isConstantTag(std::string token) const {
  return constantTags != nullptr && constantTags->count(token) > 0;
}

void LangUtil::adjustProb(const std::string& word, float& prob) const {}

std::string LangUtil::convertForJoinCode(const std::string& token) const { return token; }

// By default each generated token both starts an analysis and lets the running one continue;
// overrides narrow this.
bool LangUtil::isLaunchStaticAnalysis(const std::string& token) const { return true; }

bool LangUtil::isReleaseStaticAnalysis(const std::string& token) const { return true; }

bool LangUtil::allowKeywordsAnyway(const std::string& token) const { return false; }

bool LangUtil::Retrigger(std::vector<WordWithProb>& words) const {
  // Only a last word that is exactly "." counts; a longer word ending in a dot does not.
  return !words.empty() && words.back().word == ".";
}

std::string LangUtil::variable_generator(std::vector<std::string>* tokens, const std::string& current,
                                         std::shared_ptr<StringSet> wordsA,
                                         std::shared_ptr<StringSet> wordsB) const {
  return "";
}

std::string LangUtil::remove_incomplete_line(const std::string& code) {
  // find_last_of matches either character, whichever comes later: "a;\nb" keeps "a;\n", and "a;b"
  // keeps "a;".
  size_t end = code.find_last_of(";\n");
  return end == std::string::npos ? code : code.substr(0, end + 1);
}

// Looks at the first byte only, unlike MatchesIdentifierPattern, which tests the whole token and
// does not accept '$'.
bool LangUtil::isIdentifier(const std::string& token) const {
  if (token.empty() || isKeyWord(token)) return false;
  unsigned char c = token[0];
  return IsAsciiLetter(c) || c == '$' || c == '_';
}

bool LangUtil::isWhiteSpace(char c) const { return c == '\t' || c == '\n' || c == ' '; }

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool isSpace(char c) { return c == ' '; }

// A lastPos of 0 can mean either no quote or a quote at position 0, so callers must look at
// `count` first.
void LangUtil::CountQuotes(size_t& count, size_t& lastPos, std::string text, size_t pos, char quote,
                           char escape) const {
  count = 0;
  lastPos = 0;
  for (size_t i = pos; i < text.size();) {
    // Tested before the quote so that an escaped quote is jumped over. In a\"b" only the final
    // quote counts, giving count 1 and lastPos 4. An escape as the very last byte has nothing to
    // skip and is read as a plain byte.
    if (i + 1 < text.size() && text[i] == escape) {
      i += 2;
      continue;
    }
    if (text[i] == quote) {
      ++count;
      lastPos = i;
    }
    ++i;
  }
}

bool LangUtil::EndsInOpenString(const std::string& code) const {
  size_t lineStart = code.rfind('\n');
  if (lineStart == std::string::npos) lineStart = 0;
  const std::string line = code.substr(lineStart);
  for (char quote : {'"', '\''}) {
    size_t count = 0, lastPos = 0;
    CountQuotes(count, lastPos, line, 0, quote, '\\');
    if (count % 2 == 1) return true;
  }
  return false;
}

// ---- Last-token cut. ----

void LangUtil::SplitLastToken(std::string& code, std::string& last) const {
  // k walks back over ASCII letters, digits, '_' and '$', and ends at the start of the partial
  // token: "foo.bar$1" splits into "foo." and "bar$1". Any other byte, including those of
  // multi-byte characters, stops it.
  size_t k = code.size();
  while (k > 0) {
    unsigned char c = code[k - 1];
    if (!IsWordByte(c, true) && c != '$') break;
    --k;
  }
  last = code.substr(k);
  code.erase(k);
}

void LangUtil::CutLastToken(std::string& code, std::string& last, const std::vector<std::string>& bailOut,
                            bool identifierDigits) const {
  last.clear();
  bool bail = code.empty();
  for (const std::string& suffix : bailOut) bail = bail || endswith(code, suffix);
  if (bail) {
    code.clear();
    return;
  }
  // lineStart is the position of the line break itself, or 0 on the first line. The break is
  // harmless in the quote count and keeps the offsets below simple.
  size_t lineStart = code.rfind('\n');
  if (lineStart == std::string::npos) lineStart = 0;
  // Double quotes are handled first, and the single-quote pass then sees the text already
  // shortened by that cut.
  for (char quote : {'"', '\''}) {
    size_t count = 0;
    size_t lastPos = 0;
    // Only the last line is copied for the count.
    CountQuotes(count, lastPos, code.substr(lineStart), 0, quote, '\\');
    // An odd count means the last unescaped quote opened a literal that is still being typed.
    // lastPos counts from the copied line, hence the added lineStart. `x = "ab` becomes `x = `.
    if (count % 2 == 1) code.erase(lineStart + lastPos);
  }
  // Cutting a literal that began at the very start leaves nothing, and the code below needs at
  // least one byte.
  if (code.empty()) return;

  // i: one past the byte in front of the trailing digit run.
  size_t i = code.size();
  while (i > 0 && IsAsciiDigit(code[i - 1])) --i;
  bool digits = i < code.size();
  // Only a text made wholly of digits brings i to 0, so after this return code[i - 1] is a valid
  // read.
  if (digits && i == 0) {
    last = "<int>";
    return;
  }
  unsigned char before = code[i - 1];
  // With no digits after the dot, as in "obj.", `last` stays empty and the code is left whole,
  // ready for a member name.
  if (before == '.') {
    if (digits) {
      code.erase(i - 1);
      last = "<float>";
    }
    return;
  }
  if (IsWordByte(before, false)) {
    // The digits that end the name were passed over above, so this scan starts at the letter or
    // '_' before them. For "a1b2" it yields "a1b2" when identifierDigits is true, and "b2" with
    // "a1" left in code when it is false.
    size_t s = i - 1;
    while (s > 0 && IsWordByte(code[s - 1], identifierDigits)) --s;
    last = code.substr(s);
    code.erase(s);
    return;
  }
  if (digits) {
    // The character in front of the number goes with it; a multi-byte one
    // goes whole, so the code stays valid UTF-8.
    size_t p = i - 1;
    while (p > 0 && (static_cast<unsigned char>(code[p]) & 0xC0) == 0x80) --p;
    // "x = 12" leaves "x =": the blank before the number is removed with it.
    code.erase(p);
    last = "<int>";
  }
}

// ---- Token ids and empty lines. ----

const Vocab& LangUtil::RequireVocab() const {
  if (vocab == nullptr) throw std::logic_error("language rules used without a vocabulary");
  return *vocab;
}

namespace {

// The id of "<UNK>", looked up without inserting anything.
int UnknownId(const Vocab& v) {
  if (!v.Contains("<UNK>")) throw std::runtime_error("vocabulary has no <UNK>");
  return static_cast<int>(v.GetId("<UNK>"));
}

}  // namespace

// Each kept token adds exactly one id, so the ids appended here line up one to one with the final
// `tokens`.
void LangUtil::MapTokens(std::vector<int>& ids, std::vector<std::string>& tokens, bool keepIndents) const {
  const Vocab& v = RequireVocab();
  std::vector<std::string> kept;
  kept.reserve(tokens.size());
  std::string prev;
  for (std::string& t : tokens) {
    // `prev` is the last token that passed both skips. With indents dropped, "<ENTER>", "<IND>",
    // "<ENTER>" therefore yields one line end; with indents kept, the "<IND>" separates them and
    // both stay.
    if (t == "<ENTER>" && (prev == "<ENTER>" || prev == "<START>")) continue;
    if (!keepIndents && (t == "<IND>" || t == "<UNIND>")) continue;
    // Must be a copy taken before the moves below, which empty t.
    prev = t;
    if (v.Contains(t)) {
      ids.push_back(static_cast<int>(v.GetId(t)));
      kept.push_back(std::move(t));
      continue;
    }
    // The second chance for a token carrying literal text: "<str>abc" is looked up as "<str>", and
    // the tag then replaces the token in the kept list too.
    std::string tag = getBaseTag(t);
    if (tag != t && v.Contains(tag)) {
      ids.push_back(static_cast<int>(v.GetId(tag)));
      kept.push_back(std::move(tag));
    } else {
      ids.push_back(UnknownId(v));
      kept.push_back(std::move(t));
    }
  }
  tokens = std::move(kept);
}

void LangUtil::TokensToIndices(std::vector<int>& ids, std::vector<std::string>& tokens) const {
  MapTokens(ids, tokens, false);
}

namespace {

bool isToken(const std::string& t, std::string_view text) { return t.size() == text.size() && t == text; }

// handleNewLine's work, into `out`: a sink with empty(), back() and
// keep(token).
template <class Out>
void appendLine(size_t start, std::vector<std::string>& tokens, Out& out, size_t end) {
  static const std::unordered_set<std::string> lineEmtpyTokens = {"<START>", "<IND>", "<UNIND>", "<ENTER>"};
  // `end` is inclusive, so it must be a valid index. Past this check the line holds at least one
  // token.
  if (start > end || end >= tokens.size()) return;
  bool empty = true;
  for (size_t i = start; i <= end && empty; ++i) {
    // Every layout token starts with '<'; most tokens need no lookup.
    empty = !tokens[i].empty() && tokens[i][0] == '<' && lineEmtpyTokens.count(tokens[i]) > 0;
  }
  // A line with real content is kept whole, indents and line end included; the repeat check
  // applies only to layout-only lines.
  if (!empty) {
    for (size_t i = start; i <= end; ++i) out.keep(tokens[i]);
    return;
  }
  for (size_t i = start; i <= end; ++i) {
    std::string& t = tokens[i];
    // Leaving the loop here is what drops the line end of an empty line.
    if (isToken(t, "<ENTER>")) {
      break;
    } else if (isToken(t, "<IND>") || isToken(t, "<UNIND>")) {
      // Compares with the last token already kept, even from an earlier line: "<IND>", "<ENTER>",
      // "<IND>", "<ENTER>" shrinks to a single "<IND>".
      if (out.empty() || out.back() != t) out.keep(t);
    } else {
      // Only "<START>" gets here, since the other layout tokens are handled above.
      out.keep(t);
    }
  }
}

// Copies the kept tokens to a list.
struct CopySink {
  std::vector<std::string>& out;
  bool empty() const { return out.empty(); }
  const std::string& back() const { return out.back(); }
  void keep(const std::string& t) { out.push_back(t); }
};

// Moves the kept tokens to the front of the list they come from: what is
// kept is a subsequence, so the front never overtakes the token read.
struct CompactSink {
  std::vector<std::string>& tokens;
  size_t size = 0;
  bool empty() const { return size == 0; }
  const std::string& back() const { return tokens[size - 1]; }
  void keep(std::string& t) {
    // Until something has been dropped, source and target are the same element; the test avoids
    // moving a string onto itself, which could lose its text.
    if (&tokens[size] != &t) tokens[size] = std::move(t);
    ++size;
  }
};

}  // namespace

void handleNewLine(size_t start, std::vector<std::string>& tokens, std::vector<std::string>& out,
                   size_t end) {
  // The sink appends to what `out` already holds, so successive calls can build a list line by
  // line and still see the previous line's indent.
  CopySink sink{out};
  appendLine(start, tokens, sink, end);
}

// Works in place: `size` never passes the start of the line being read, so the tokens ahead are
// still intact. "a", "<ENTER>", "<ENTER>", "b" becomes "a", "<ENTER>", "b".
void LangUtil::RemoveEmptyLines(std::vector<std::string>& tokens) const {
  CompactSink sink{tokens};
  size_t start = 0;
  const size_t n = tokens.size();
  for (size_t i = 0; i < n; ++i) {
    if (!isToken(tokens[i], "<ENTER>")) continue;
    appendLine(start, tokens, sink, i);
    start = i + 1;
  }
  // The last line; an empty list, or one ending in a line end, has none.
  if (start < n) appendLine(start, tokens, sink, n - 1);
  // Must come last, because appendLine checks `end` against the full length. It cuts off the
  // leftover slots behind the kept tokens.
  tokens.resize(sink.size);
}

// ---- Literals and the character-level input. ----

int LangUtil::SkipString(int pos, const std::string& code, std::string& out, char quote) const {
  if (quote == '"') {
    out += "<str>";
  } else if (quote == '\'') {
    out += "<char>";
  } else {
    throw std::runtime_error("not in a string");
  }
  return ClosingQuote(pos, code, quote);
}

int LangUtil::ClosingQuote(int pos, const std::string& code, char quote) {
  size_t close = code.find(quote, static_cast<size_t>(pos) + 1);
  // Returning the size when unclosed makes the rest of the text part of the literal.
  return static_cast<int>(close == std::string::npos ? code.size() : close);
}

// The scan begins at 0 even when `from` is larger, because whether a byte lies in a string,
// comment or word depends on the text before it.
std::string LangUtil::ReplaceLiterals(const std::string& code, size_t from, bool hashComments) const {
  std::clock_t t0 = std::clock();
  *mylogStream << "start split char" << std::endl;
  std::string out;
  bool inWord = false;
  size_t i = 0;
  const size_t n = code.size();
  auto skipTo = [n](size_t found) { return found == std::string::npos ? n : found; };
  while (i < n) {
    unsigned char c = code[i];
    if (c == '\t' || c == '\r') {
      ++i;
    } else if ((c == '"' || c == '\'') &&
               !(hashComments && code.compare(i, 3, std::string(3, static_cast<char>(c))) == 0)) {
      // The + 1 steps over the closing quote. For an unclosed literal it gives n + 1, which still
      // ends the loop. A triple quote is kept out of this branch, since its first two quotes would
      // read as an empty string.
      i = static_cast<size_t>(SkipString(static_cast<int>(i), code, out, static_cast<char>(c))) + 1;
    } else if (hashComments && c == '#') {
      // Stops at the line break rather than after it, so the break is copied on the next round and
      // the line structure survives.
      i = skipTo(code.find('\n', i + 1));
    } else if (hashComments && (c == '"' || c == '\'')) {
      // A triple-quoted string goes whole, without a placeholder.
      std::string triple(3, static_cast<char>(c));
      size_t close = code.find(triple, i + 3);
      i = close == std::string::npos ? n : close + 3;
    } else if (!hashComments && code.compare(i, 2, "//") == 0) {
      i = skipTo(code.find('\n', i + 2));
    } else if (!hashComments && code.compare(i, 2, "/*") == 0) {
      i = static_cast<size_t>(skipAfter(code, static_cast<int>(i + 2), "*/"));
    } else if (IsAsciiDigit(c) && !inWord) {
      // Reached only outside a word, so the 1 in "x1" stays part of the name. Setting inWord
      // afterwards keeps a digit right behind the number from starting another one.
      i = static_cast<size_t>(SkipNumber(static_cast<int>(i), code, out)) + 1;
      inWord = true;
    } else {
      // NUL and bytes of 0x80 and above belong to words.
      bool word = IsWordByte(c, true) || c == 0 || c >= 0x80;
      // `from` limits only the copying; inWord is updated either way, so the state is right when
      // copying begins.
      if (i >= from) out += static_cast<char>(c);
      inWord = word;
      ++i;
    }
  }
  *mylogStream << "regex_replace took " << MsSince(t0) << "ms" << std::endl;
  return out;
}

std::string LangUtil::ConstantReplace(const std::string& code, size_t from) const {
  return ReplaceLiterals(code, from, false);
}

void LangUtil::SplitToChar(std::shared_ptr<std::vector<int>> ids, const std::string& code,
                           std::shared_ptr<Vocab> vocab) const {
  if (ids == nullptr || vocab == nullptr) return;
  std::clock_t t0 = std::clock();
  *mylogStream << "start split char" << std::endl;
  std::string text = ConstantReplace(code, 0);
  const size_t kTail = 128;
  if (text.size() > kTail) {
    // Searches back from the latest break that still leaves 128 bytes after it: with 300 bytes it
    // starts at 171, and a break there leaves bytes 172 to 299. Cutting at a line start matters
    // because leading blanks are dropped below. Without such a break the text stays whole and the
    // later limit does the trimming.
    size_t cut = text.rfind('\n', text.size() - kTail - 1);
    if (cut != std::string::npos) text.erase(0, cut + 1);
  }
  *mylogStream << "regex_replace took " << MsSince(t0) << "ms" << std::endl;

  std::vector<std::string> chars;
  bool lineStart = true;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n' || c == ' ') {
      // Blanks and breaks at a line start produce nothing, so indentation and empty lines vanish:
      // "a\n\n  b" gives "a", "<ENTER>", "b".
      if (!lineStart) chars.push_back(c == '\n' ? "<ENTER>" : "<SPACE>");
      if (c == '\n') lineStart = true;
      ++i;
      continue;
    }
    lineStart = false;
    size_t width = 1;
    if (c == '<') {
      for (const std::string& tag : tags) {
        // A tag becomes one element instead of several characters. Everything else is taken byte
        // by byte, so a multi-byte character is split into its bytes.
        if (startswith(text, tag, i, false)) width = tag.size();
      }
    }
    chars.push_back(text.substr(i, width));
    i += width;
  }

  // Blanks and tags make the element count differ from the byte count, so the limit is applied
  // again here, keeping the last 128 elements.
  size_t first = chars.size() > kTail ? chars.size() - kTail : 0;
  for (size_t i = first; i < chars.size(); ++i) {
    ids->push_back(vocab->Contains(chars[i]) ? static_cast<int>(vocab->GetId(chars[i])) : UnknownId(*vocab));
  }
  *mylogStream << "end split char took " << MsSince(t0) << "ms" << std::endl;
}

void LangUtil::filterProbsInPars(std::shared_ptr<std::vector<float>> probs, bool bpe) const {
  if (probs == nullptr || vocab == nullptr) return;
  for (const std::string& key : statementKeyWords) {
    // In subword mode the keyword is looked up with its end mark, "if<e>" for "if", so a piece
    // that merely begins a longer word keeps its probability.
    std::string w = bpe ? key + "<e>" : key;
    if (!vocab->Contains(w)) continue;
    unsigned id = vocab->GetId(w);
    // The vocabulary may hold more ids than `probs` has entries; those beyond the end are skipped.
    if (id < probs->size()) (*probs)[id] = 0;
  }
}

// ---- Helpers of the bracket and filter rules. ----

bool LangUtil::AngleOpens(size_t index, const std::vector<std::string>& tokens) {
  // An index equal to the size is allowed, since only the token before it is read; this serves a
  // bracket not yet appended.
  if (index == 0 || index > tokens.size()) return false;
  const std::string& prev = tokens[index - 1];
  return !prev.empty() && (prev == "." || isUpper(prev[0]));
}

bool LangUtil::AngleCloses(size_t index, const std::vector<std::string>& tokens, bool closeAfterArgs) {
  if (index == 0 || index > tokens.size()) return false;
  const std::string& prev = tokens[index - 1];
  if (prev.empty()) return false;
  // With closeAfterArgs a ">" can also close after a wildcard or a nested bracket, as in "List<?>"
  // or a second ">" in a row.
  return isUpper(prev[0]) || (closeAfterArgs && (prev == "<" || prev == ">" || prev == "?"));
}

std::ptrdiff_t LangUtil::OpeningAngle(const std::vector<std::string>& tokens, std::ptrdiff_t last,
                                      const StringSet& stopBefore) {
  if (last < 0 || last >= static_cast<std::ptrdiff_t>(tokens.size())) return -1;
  int depth = 0;
  // Meant to start on a ">": on a token that is no angle bracket, depth is 0 at once and `last`
  // itself is returned. For "Map", "<", "A", "<", "B", ">", ">" with last = 6, depth goes 1, 2, 2,
  // 1, 1, 0 and the result is 1. A joined ">>" token does not count.
  for (std::ptrdiff_t k = last; k >= 0; --k) {
    if (tokens[k] == ">") ++depth;
    if (tokens[k] == "<") --depth;
    if (depth == 0) return k;
    // Checked after the balance test, so a stop token directly before the matching "<" does not
    // spoil a match already found.
    if (k > 0 && stopBefore.count(tokens[k - 1]) > 0) return -1;
  }
  return -1;
}

bool LangUtil::MatchesIdentifierPattern(const std::string& token) {
  // The first byte is tested without digits, so "1a" fails while "_a1" passes; this also keeps the
  // empty token from reading token[0].
  if (token.empty() || !IsWordByte(token[0], false)) return false;
  for (unsigned char c : token) {
    if (!IsWordByte(c, true)) return false;
  }
  return true;
}
