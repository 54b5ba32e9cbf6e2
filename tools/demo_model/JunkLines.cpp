/*
 * Looks for four kinds of junk in a line an editor is offered. junkOf drops layout tokens and
 * literal tags, puts the typed part of the cursor's line in front of the offer, and passes the
 * result to one check per kind. Each check stops at its first hit and writes its reason into a
 * shared string. What counts as a keyword, operator or closer comes from a JunkRules table, built
 * once per language. identifiersOf supplies the words exempt from the doubled piece check, and
 * JunkTally sums the findings over many cursors.
 */
#include "tools/demo_model/JunkLines.h"

#include <algorithm>
#include <cctype>

#include "tools/demo_model/LineMetrics.h"

namespace demomodel {

// Indexed by JunkKind, so the order must follow the enum.
const char* const kJunkKindNames[kJunkKinds] = {"repeated block", "keyword in expression", "doubled piece",
                                                "trailing operator"};

namespace {

// The cast matters here and in wordByte: the cctype functions are undefined for negative values,
// which a plain char can hold for bytes above 127.
bool wordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
// Judges by the first byte alone, so keywords count as words too, while numbers, quoted literals
// and punctuation do not.
bool isWord(const std::string& t) { return !t.empty() && wordStart(t[0]); }

bool isIdentifier(const std::string& t) {
  return isWord(t) && std::all_of(t.begin(), t.end(), wordByte);
}

bool layout(const std::string& t) { return t == "<IND>" || t == "<UNIND>" || t == "<BREAK>" || t == "<START>"; }

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::string joined(const std::vector<std::string>& s, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i > from ? " " : "") + s[i];
  return out;
}

// The caller must make sure that both a + len and b + len stay within s.
bool sameRun(const std::vector<std::string>& s, size_t a, size_t b, size_t len) {
  for (size_t k = 0; k < len; ++k) {
    if (s[a + k] != s[b + k]) return false;
  }
  return true;
}

// Keeps runs of pure punctuation, such as the brackets in "( ( ) )", from counting as a repeated
// block.
bool holdsWord(const std::vector<std::string>& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (isWord(s[i])) return true;
  }
  return false;
}

// A step of a call chain (".get(i)"), which code repeats on purpose.
bool chainStep(const std::vector<std::string>& s, size_t from, size_t to) {
  // Both ends are tested because one chain can be cut as ". get ( i )" or as "get ( i ) .". The
  // range must not be empty, as s[to - 1] is read.
  auto link = [](const std::string& t) { return t == "." || t == "::"; };
  return link(s[from]) || link(s[to - 1]);
}

bool countedBlock(const std::vector<std::string>& s, size_t from, size_t to) {
  return holdsWord(s, from, to) && !chainStep(s, from, to);
}

// A block s[i, i+L) with a word in it, followed at once by a copy of itself,
// by a copy after one binary operator (blocks of three tokens or more), or,
// at the very end, by the first m tokens of itself (2 <= m < L, 2m >= L,
// the block starting with a word and not ending with "," or ";"; the
// longest such copy is named). The copy lies among the offered tokens,
// which start at index first: a line may well go on as its start went.
// Steps of a call chain do not count.
bool repeatedBlock(const std::vector<std::string>& s, size_t first, const JunkRules& rules, std::string& why) {
  const size_t n = s.size();
  // Lengths go upwards, so the shortest full repeat is the one named.
  for (size_t len = 1; 2 * len <= n; ++len) {
    for (size_t i = 0; i + 2 * len <= n; ++i) {
      // i + len is where the second half begins. Requiring it to be at or after first leaves
      // repeats that were wholly typed before the cursor alone, while the first copy may still be
      // typed text.
      if (i + len < first || !countedBlock(s, i, i + len)) continue;
      if (sameRun(s, i, i + len, len)) {
        why = "block " + inQuotes(joined(s, i, i + len)) + " twice";
        return true;
      }
      const size_t j = i + len + 1;
      // With fewer than three tokens, "a + a" would be reported; "getText ( ) + getText ( )" has
      // blocks of three and is. The loop bound leaves no room for the operator between the copies,
      // hence the extra test of j + len against n.
      if (len >= 3 && j >= first && j + len <= n && rules.binaryOperators.count(s[i + len]) && sameRun(s, i, j, len)) {
        why = "block " + inQuotes(joined(s, i, i + len)) + " again after " + inQuotes(s[i + len]);
        return true;
      }
    }
  }
  // Partial copies are tried from the longest down. m cannot exceed n / 2, because the block
  // before the copy is longer than m. For "foo ( x foo (" n is 5, so m = 2 and len = 3 give i = 0:
  // the block "foo ( x" comes again in part as "foo (".
  for (size_t m = n / 2; m >= 2; --m) {
    for (size_t len = m + 1; len <= 2 * m && len + m <= n; ++len) {
      // Places the block so that the m tokens after it are exactly the end of the line.
      const size_t i = n - len - m;
      const std::string& last = s[i + len - 1];
      if (last == "," || last == ";") continue;  // a list or statements may well repeat their shape
      if (i + len < first || !isWord(s[i]) || !countedBlock(s, i, i + len) || !sameRun(s, i, i + len, m)) continue;
      why = "block " + inQuotes(joined(s, i, i + len)) + " again in part (" + inQuotes(joined(s, i + len, n)) + ")";
      return true;
    }
  }
  return false;
}

bool keywordInExpression(const std::vector<std::string>& s, size_t first, const JunkRules& rules,
                         std::string& why) {
  // Starts at 1 at the earliest because each step reads s[k - 1]. The first offered token is held
  // against the last typed one, so a typed "return" followed by an offered "return" is found.
  for (size_t k = std::max<size_t>(first, 1); k < s.size(); ++k) {
    const std::string& word = s[k];
    const std::string& prev = s[k - 1];
    if (!rules.statementKeywords.count(word) || !rules.expressionTokens.count(prev)) continue;
    // The key is spelled with one blank between the tokens, as the entries of allowedPairs must
    // be.
    if (rules.allowedPairs.count(prev + " " + word)) continue;
    why = inQuotes(word) + " after " + inQuotes(prev);
    return true;
  }
  return false;
}

// The same run of two or more bytes twice in a row, case aside, the run
// holding a letter and more than one distinct byte ("yyyy" is no doubling).
bool doubledRun(const std::string& word, std::string& run) {
  // Only the copy is lowered. Offsets stay the same, so the run can later be cut from word in its
  // own case.
  std::string low(word);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // In "BytecodetecodeGenerator" the first match comes at len 6 and i 2: "tecode" at 2 equals
  // "tecode" at 8.
  for (size_t len = 2; 2 * len <= low.size(); ++len) {
    for (size_t i = 0; i + 2 * len <= low.size(); ++i) {
      if (low.compare(i, len, low, i + len, len) != 0) continue;
      const std::string r = low.substr(i, len);
      // Digits alone are no doubling: "x1212" repeats "12" but has no letter in the run.
      const bool letter = std::any_of(r.begin(), r.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
      const bool varied = r.find_first_not_of(r[0]) != std::string::npos;
      if (letter && varied) {
        // Takes the second copy as written, so "withWith" yields "With".
        run = word.substr(i + len, len);
        return true;
      }
    }
  }
  return false;
}

bool doubledPiece(const std::vector<std::string>& offered, const std::unordered_set<std::string>& knownWords,
                  std::string& why) {
  for (const std::string& t : offered) {
    std::string run;
    // Ordinary words can hold such a run too ("banana" has "an" twice), which is why knownWords is
    // asked first. isIdentifier keeps out literals and operators.
    if (!isIdentifier(t) || knownWords.count(t) || !doubledRun(t, run)) continue;
    why = inQuotes(run) + " twice in " + inQuotes(t);
    return true;
  }
  return false;
}

bool trailingOperator(const std::vector<std::string>& offered, const JunkRules& rules, std::string& why) {
  // In "return ( size == )" the closer is stepped over and "==" is judged. If the offer is closers
  // only, end reaches 0 and nothing is reported.
  size_t end = offered.size();
  while (end > 0 && rules.closers.count(offered[end - 1])) --end;
  if (end == 0 || !rules.trailingOperators.count(offered[end - 1])) return false;
  why = "ends on " + inQuotes(offered[end - 1]);
  return true;
}

}  // namespace

const JunkRules& javaJunkRules() {
  // A local static is initialised once, even with several threads calling, and the returned
  // reference stays valid for later callers.
  static const JunkRules rules = [] {
    JunkRules r;
    // "switch" is not in this set, so "return switch" passes as an expression.
    r.statementKeywords = {"abstract", "assert",    "break",   "case",      "catch",     "class",
                           "continue", "default",   "do",      "else",      "enum",      "final",
                           "finally",  "for",       "if",      "import",    "interface", "native",
                           "package",  "private",   "protected", "public",  "return",    "static",
                           "strictfp", "synchronized", "throw", "transient", "try",      "volatile",
                           "while"};
    r.binaryOperators = {"=",  "==", "!=", "<",  ">",  "<=", ">=", "+",  "-",  "*",   "/",  "%",
                         "&&", "||", "&",  "|",  "^",  "<<", ">>", ">>>", "+=", "-=", "*=", "/=",
                         "%=", "&=", "|=", "^=", "<<=", ">>=", ">>>="};
    // Copied before the insert below, so that unary operators, brackets and words such as "return"
    // do not become binary operators between two copies.
    r.expressionTokens = r.binaryOperators;
    r.expressionTokens.insert({"!", "~", "?", "(", "[", ",", ".", "->", "::", "return", "new", "throw",
                               "instanceof"});
    r.allowedPairs = {". class", "( final", ", final", "-> throw"};
    r.trailingOperators = r.binaryOperators;
    // The erase touches this set only; the three tokens remain binary operators and expression
    // tokens. "++" and "--" are in none of the sets, so a line may end on "i++".
    for (const char* notTrailing : {">", ">>", ">>>"}) r.trailingOperators.erase(notTrailing);  // generics close
    r.trailingOperators.insert({"!", "~", "?", ".", ",", "->", "::", "instanceof"});
    r.closers = {")", "]", "}"};
    return r;
  }();
  return rules;
}

const JunkRules& javaScriptJunkRules() {
  static const JunkRules rules = [] {
    JunkRules r;
    // "function", "class", "async" and "import" also stand in expressions.
    r.statementKeywords = {"break", "case",   "catch", "const", "continue", "default", "do",    "else",
                           "export", "finally", "for",  "if",    "let",      "return",  "switch", "throw",
                           "try",   "var",    "while", "with"};
    r.binaryOperators = {"=",  "==", "===", "!=", "!==", "<",  ">",   "<=",  ">=",   "+",   "-",   "*",
                         "/",  "%",  "**",  "&&", "||",  "??", "&",   "|",   "^",    "<<",  ">>",  ">>>",
                         "+=", "-=", "*=",  "/=", "%=",  "**=", "&=", "|=",  "^=",   "<<=", ">>=", ">>>=",
                         "&&=", "||=", "?\?="};
    r.expressionTokens = r.binaryOperators;
    r.expressionTokens.insert({"!", "~", "?", ":", "(", "[", ",", ".", "?.", "=>", "...", "return", "new", "throw",
                               "typeof", "instanceof", "in", "of", "void", "delete", "await", "yield"});
    // Declarations after "(" are allowed for the heads of for loops, as in "for (const x of xs)".
    r.allowedPairs = {"( const", "( let", "( var", "=> throw", ": default"};
    // Keywords that name common members: the default export, a promise's
    // catch and finally, an iterator's return and throw, Symbol.for.
    for (const char* dot : {".", "?."}) {
      // Adds twelve pairs, from ". default" to "?. for".
      for (const char* member : {"default", "catch", "finally", "return", "throw", "for"}) {
        r.allowedPairs.insert(std::string(dot) + " " + member);
      }
    }
    r.trailingOperators = r.binaryOperators;
    // ":" is left out although it is an expression token, so a line may end on "case 1:". Unlike
    // in the Java rules, ">" stays a trailing operator.
    r.trailingOperators.insert({"!", "~", "?", ".", "?.", ",", "=>", "...", "instanceof", "typeof", "in"});
    r.closers = {")", "]", "}"};
    return r;
  }();
  return rules;
}

std::vector<JunkFinding> junkOf(const std::vector<std::string>& before, const std::vector<std::string>& offered,
                                const std::unordered_set<std::string>& knownWords, const JunkRules& rules) {
  std::vector<JunkFinding> found;
  std::vector<std::string> offer;
  for (const std::string& t : offered) {
    // Without its tag a string literal begins with its quote, so the checks do not take it for a
    // word.
    if (!layout(t)) offer.push_back(tokenText(t));
  }
  if (offer.empty()) return found;
  // Stops just after the last "<ENTER>", or at 0 when before holds a single line.
  size_t lineStart = before.size();
  while (lineStart > 0 && before[lineStart - 1] != "<ENTER>") --lineStart;
  std::vector<std::string> line;
  for (size_t i = lineStart; i < before.size(); ++i) {
    if (!layout(before[i])) line.push_back(tokenText(before[i]));
  }
  // Index of the first offered token in line. The checks use it to tell typed tokens from offered
  // ones, so it must be taken before the offer is appended.
  const size_t first = line.size();
  line.insert(line.end(), offer.begin(), offer.end());
  // Owed closing brackets at the end do not break a partial copy.
  std::vector<std::string> open(line);
  while (open.size() > first && rules.closers.count(open.back())) open.pop_back();

  // One string serves all four checks. Each sets it just before returning true, so a finding
  // cannot carry the text of an earlier check.
  std::string why;
  if (repeatedBlock(open, first, rules, why)) found.push_back({kRepeatedBlock, why});
  // The first two checks need the typed tokens for context; the last two look at the offer alone.
  // Their order here gives the kind order of the result.
  if (keywordInExpression(line, first, rules, why)) found.push_back({kKeywordInExpression, why});
  if (doubledPiece(offer, knownWords, why)) found.push_back({kDoubledPiece, why});
  if (trailingOperator(offer, rules, why)) found.push_back({kTrailingOperator, why});
  return found;
}

std::unordered_set<std::string> identifiersOf(const std::string& text) {
  std::unordered_set<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!wordByte(text[i])) continue;
    size_t end = i;
    while (end < text.size() && wordByte(text[end])) ++end;
    // A run that starts with a digit is dropped whole, so "10L" does not yield "L".
    if (wordStart(text[i])) out.insert(text.substr(i, end - i));
    // The loop's ++i then skips the byte at end, which is known not to be a word byte.
    i = end;
  }
  return out;
}

void JunkTally::count(bool other, const std::vector<JunkFinding>& findings) {
  ++n;
  offeredOther += other;
  bool any = false;
  for (const JunkFinding& f : findings) {
    ++kinds[f.kind];
    // A line with a repeated block and a trailing operator adds one to both kinds but only one to
    // junk.
    any = any || f.kind != kTrailingOperator;
  }
  junk += any;
}

// junk has to be summed on its own: a line can have several kinds, so it does not follow from
// kinds.
void JunkTally::add(const JunkTally& o) {
  n += o.n;
  offeredOther += o.offeredOther;
  for (int k = 0; k < kJunkKinds; ++k) kinds[k] += o.kinds[k];
  junk += o.junk;
}

}  // namespace demomodel
