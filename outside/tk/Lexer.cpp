/*
 * Turns source text into a flat list of string tokens in one left-to-right pass. Run looks at the
 * byte under the cursor i_ and hands it to one scanner, which appends to the caller's vector and
 * moves i_ past what it used. The scanners share last_, the kind of the latest token, which
 * decides whether a JavaScript or TypeScript slash divides or opens a regular expression. For
 * Python, bracket depth, line continuation and a stack of indentation widths decide which line
 * ends and indentation changes become tokens. Operators come from tables built once per language,
 * and Lex and LexCode are the entry points.
 */
#include "outside/tk/Lexer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tk {

namespace {

// Operators of each language, any order; matched longest first.
const char* const kCommonOps[] = {"(", ")", "[", "]", "{", "}", ";", ",", ".", "?", ":", "~", "+", "-", "*",
                                  "/", "%", "=", "<", ">", "!", "&", "|", "^", "@", "#", "\\", "++", "--", "&&",
                                  "||", "<<", ">>", "==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "%=", "&=", "|=",
                                  "^=", "<<=", ">>=", "->", "...", nullptr};
// Like each of these lists, it must end in nullptr, since Add walks it until it meets one.
const char* const kJavaOps[] = {">>>", ">>>=", "::", nullptr};
const char* const kJsOps[] = {"===", "!==", "=>", "**", "**=", "??", "?\?=", "?.", "&&=", "||=", ">>>", ">>>=", nullptr};
const char* const kPythonOps[] = {"**", "//", "//=", "**=", ":=", "@=", nullptr};
const char* const kCppOps[] = {"::", "->*", ".*", "<=>", "##", nullptr};

// The operator table of one language, by first byte, longest first.
class OpTable {
 public:
  // Sorting comes after both Add calls because Match takes the first hit. For Java the list under
  // '>' starts with >>>=, then >>>, so a shift assignment is not cut into shorter operators.
  explicit OpTable(Lang lang) {
    Add(kCommonOps);
    switch (lang) {
      case Lang::kJava: Add(kJavaOps); break;
      case Lang::kJavaScript:
      case Lang::kTypeScript: Add(kJsOps); break;
      case Lang::kPython: Add(kPythonOps); break;
      case Lang::kCpp: Add(kCppOps); break;
    }
    for (auto& list : byFirst_) {
      std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
  }
  // The length of the longest operator at text[pos]; 0 when none.
  size_t Match(const std::string& text, size_t pos) const {
    // Only operators that share the first byte are tried. Near the end of the text compare sees a
    // shorter piece and reports a difference, so no separate length check is needed.
    for (const std::string& op : byFirst_[static_cast<unsigned char>(text[pos])]) {
      if (text.compare(pos, op.size(), op) == 0) return op.size();
    }
    return 0;
  }

 private:
  void Add(const char* const* ops) {
    for (; *ops; ++ops) byFirst_[static_cast<unsigned char>((*ops)[0])].push_back(*ops);
  }
  // Indexed by the byte as unsigned char; a plain char of 0x80 or above could be negative and
  // index before the array.
  std::vector<std::string> byFirst_[256];
};

// The tables are function statics, built on the first call and kept until the program ends, so a
// Lexer can hold a plain reference to one. A new language needs its own table here and a case in
// both switches.
const OpTable& Ops(Lang lang) {
  static const OpTable java(Lang::kJava), js(Lang::kJavaScript), ts(Lang::kTypeScript), py(Lang::kPython),
      cpp(Lang::kCpp);
  switch (lang) {
    case Lang::kJava: return java;
    case Lang::kJavaScript: return js;
    case Lang::kTypeScript: return ts;
    case Lang::kPython: return py;
    case Lang::kCpp: return cpp;
  }
  return java;
}

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale, unlike std::isalpha. IsIdentStart adds the bytes from
// 0x80 up itself.
inline bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One object serves one run over one text. It keeps references to the text and the output vector
// and fixes the length at construction, so both must outlive it and the text must not change
// meanwhile.
class Lexer {
 public:
  Lexer(const std::string& code, Lang lang, std::vector<std::string>& out)
      : s_(code), n_(code.size()), lang_(lang), out_(out), ops_(Ops(lang)) {}

  // Each branch moves i_ forward by at least one byte, which is what ends the loop; a new branch
  // must do the same. The order of the tests matters: comments go before operators, and string
  // prefixes before identifiers.
  void Run() {
    lineStart_ = true;
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n') {
        Newline();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
        continue;
      }
      // Runs at the first non-blank byte of a line, while lineBegin_ to i_ still spans exactly its
      // indentation. A blank line never gets here, so it changes no indentation.
      if (lineStart_ && lang_ == Lang::kPython) Indent();
      lineStart_ = false;
      if (Comment()) continue;
      if (IsIdentStart(c)) {
        // Without this test first, r"x" in Python would become the word r followed by a separate
        // string.
        if (StringPrefix()) continue;
        Identifier();
      } else if (IsDigit(c) || (c == '.' && i_ + 1 < n_ && IsDigit(static_cast<unsigned char>(s_[i_ + 1])))) {
        Number();
      } else if (c == '"' || c == '\'' || (c == '`' && IsJs())) {
        Quoted(i_, i_);
      } else if (c == '/' && IsJs() && RegexAllowed()) {
        Regex();
      } else {
        Operator();
      }
    }
    // A last line of indentation alone: the cursor stands at that depth.
    if (lang_ == Lang::kPython && lineStart_ && depth_ == 0 && !continued_ && lineBegin_ < n_) {
      // A text that ends right after a newline has lineBegin_ equal to n_ and adds no indentation
      // token.
      IndentTo(Width(lineBegin_, n_));
    }
  }

 private:
  bool IsJs() const { return lang_ == Lang::kJavaScript || lang_ == Lang::kTypeScript; }
  bool IsIdentStart(unsigned char c) const {
    return IsAlpha(c) || c == '_' || c >= 0x80 || (c == '$' && lang_ != Lang::kPython && lang_ != Lang::kCpp);
  }
  // A '$' is accepted inside a name in every language, though in Python and C++ it cannot start
  // one.
  bool IsIdentPart(unsigned char c) const { return IsIdentStart(c) || IsDigit(c) || c == '$'; }

  // Appends s_[b, e) with an optional tag in front; a null prefix means no tag. It resets last_,
  // so a scanner has to set its own kind after this call, not before.
  void Emit(const char* prefix, size_t b, size_t e) {
    out_.emplace_back();
    std::string& t = out_.back();
    size_t pl = prefix ? std::strlen(prefix) : 0;
    t.reserve(pl + e - b);
    if (pl) t.append(prefix, pl);
    t.append(s_, b, e - b);
    last_ = Kind::kOther;
  }

  void Newline() {
    ++i_;
    // Returning early leaves lineStart_ false, so the leading blanks of the next physical line are
    // skipped as plain white space and not measured as indentation. A backslash covers one newline
    // only, hence the reset.
    if (lang_ == Lang::kPython && (depth_ > 0 || continued_)) {
      continued_ = false;
      return;
    }
    out_.emplace_back("<ENTER>");
    last_ = Kind::kPunct;
    lineStart_ = true;
    lineBegin_ = i_;
  }

  // Indentation width of s_[b, e): a tab goes to the next multiple of 8.
  size_t Width(size_t b, size_t e) const {
    size_t w = 0;
    for (size_t k = b; k < e; ++k) {
      if (s_[k] == '\t') {
        // From width 3 the division gives 0 and the tab leads to 8; from width 8 it leads to 16.
        w = (w / 8 + 1) * 8;
      } else if (s_[k] == ' ') {
        ++w;
      } else if (s_[k] != '\f') {
        break;
      }
    }
    return w;
  }

  void Indent() {
    if (depth_ > 0 || continued_) return;
    if (s_[i_] == '#') return;  // a comment line does not indent
    IndentTo(Width(lineBegin_, i_));
  }

  // Keeps indents_ strictly increasing from 0. With {0, 4, 8} on the stack, width 0 pops twice and
  // gives two UNIND tokens, while width 12 pushes one entry and gives a single IND, however large
  // the step. An equal width gives nothing.
  void IndentTo(size_t width) {
    if (width > indents_.back()) {
      indents_.push_back(width);
      out_.emplace_back("<IND>");
    }
    while (width < indents_.back()) {
      indents_.pop_back();
      out_.emplace_back("<UNIND>");
    }
  }

  // Skips a comment at i_ and returns true, or returns false with nothing changed. A line comment
  // stops before its newline, so that Newline still sees it. An unclosed block comment runs to the
  // end of the text.
  bool Comment() {
    if (lang_ == Lang::kPython) {
      if (s_[i_] != '#') return false;
      size_t e = s_.find('\n', i_);
      i_ = e == std::string::npos ? n_ : e;
      return true;
    }
    if (s_[i_] != '/' || i_ + 1 >= n_) return false;
    if (s_[i_ + 1] == '/') {
      size_t e = s_.find('\n', i_);
      i_ = e == std::string::npos ? n_ : e;
      return true;
    }
    if (s_[i_ + 1] == '*') {
      size_t e = s_.find("*/", i_ + 2);
      size_t end = e == std::string::npos ? n_ : e + 2;
      // The comment goes; the line ends inside it stay.
      for (size_t k = i_; k < end; ++k) {
        // A block comment within one line leaves last_ alone, so in JavaScript a slash after a
        // name and such a comment still divides.
        if (s_[k] == '\n') {
          out_.emplace_back("<ENTER>");
          last_ = Kind::kPunct;
        }
      }
      i_ = end;
      return true;
    }
    return false;
  }

  // A string prefix (Python r/b/f/u and pairs, C++ u8/u/U/L and raw R)
  // directly followed by a quote starts a string literal.
  bool StringPrefix() {
    size_t e = i_;
    while (e < n_ && e - i_ < 3 && (IsAlpha(static_cast<unsigned char>(s_[e])) || s_[e] == '8')) ++e;
    // Only the whole run of letters can be followed by a quote, since at a shorter length the next
    // byte is a letter or an 8. A run of more than three finds no quote and falls through to
    // Identifier.
    for (size_t len = std::min<size_t>(e - i_, 3); len >= 1; --len) {
      size_t q = i_ + len;
      if (q >= n_ || (s_[q] != '"' && s_[q] != '\'')) continue;
      std::string p = s_.substr(i_, len);
      std::string lower = p;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Python prefixes are compared in lower case, so Rb counts as rb; C++ ones are compared as
      // written, because u and U are different prefixes.
      if (lang_ == Lang::kPython) {
        static const char* const kPy[] = {"r", "b", "f", "u", "rb", "br", "fr", "rf", nullptr};
        for (const char* const* k = kPy; *k; ++k) {
          if (lower == *k) {
            Quoted(i_, q);
            return true;
          }
        }
      } else if (lang_ == Lang::kCpp) {
        static const char* const kCpp[] = {"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR", nullptr};
        for (const char* const* k = kCpp; *k; ++k) {
          if (p == *k) {
            // R'...' is no raw string, so an R before a single quote goes through Quoted.
            if (p.back() == 'R' && s_[q] == '"') {
              RawString(i_, q);
            } else {
              Quoted(i_, q);
            }
            return true;
          }
        }
      }
    }
    return false;
  }

  void Identifier() {
    size_t b = i_;
    while (i_ < n_ && IsIdentPart(static_cast<unsigned char>(s_[i_]))) ++i_;
    Emit(nullptr, b, i_);
    last_ = Kind::kWord;
    // After these words an expression follows, so they are recorded as punctuation: in `return
    // /x/` the slash opens a regular expression, while in `total / x` it divides.
    static const char* const kBeforeRegex[] = {"return", "typeof", "case", "do", "else", "in", "of", "new",
                                               "delete", "void", "throw", "instanceof", "yield", "await", nullptr};
    if (IsJs()) {
      for (const char* const* k = kBeforeRegex; *k; ++k) {
        if (s_.compare(b, i_ - b, *k) == 0) last_ = Kind::kPunct;
      }
    }
  }

  // Takes digits, letters and underscores together, so suffixes and base markers such as 10L or
  // 0b101 stay in one token. The tag is float once a fraction, an exponent or, outside Python, a
  // decimal f or d suffix is seen.
  void Number() {
    size_t b = i_;
    bool isFloat = false;
    bool hex = s_[i_] == '0' && i_ + 1 < n_ && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X');
    bool sawDot = false;
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (IsDigit(c) || IsAlpha(c) || c == '_') {
        // In hexadecimal, e is a digit and p marks the exponent. So 0xE+1 gives 0xE, + and 1,
        // while 1e+5 is one float.
        bool exponent = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
        if (exponent) {
          isFloat = true;
          // Steps over the sign as well; the increment below then passes the exponent letter's
          // remaining position, leaving i_ on the first exponent digit.
          if (i_ + 1 < n_ && (s_[i_ + 1] == '+' || s_[i_ + 1] == '-')) ++i_;
        }
        if (!hex && (c == 'f' || c == 'F' || c == 'd' || c == 'D') && lang_ != Lang::kPython) isFloat = true;
        ++i_;
      } else if (c == '.' && !sawDot && !hex && DotContinuesNumber()) {
        sawDot = true;
        isFloat = true;
        ++i_;
      } else if (c == '\'' && lang_ == Lang::kCpp && i_ + 1 < n_ && IsDigit(static_cast<unsigned char>(s_[i_ + 1]))) {
        ++i_;  // digit separator
      } else {
        break;
      }
    }
    Emit(PlainJsInteger(b, i_) ? nullptr : isFloat ? "<float>" : "<int>", b, i_);
    last_ = Kind::kWord;
  }

  // JavaScript's small decimal integers (0 to 999, no leading zero) stand as
  // themselves, so that a model can say `x[0]`, `i + 1` or `length - 1`
  // whole; every other number becomes its tag.
  bool PlainJsInteger(size_t b, size_t e) const {
    // 0, 42 and 999 pass; 007 fails on its leading zero and 1000 on its length. TypeScript numbers
    // are always tagged.
    if (lang_ != Lang::kJavaScript || e <= b || e - b > 3 || (s_[b] == '0' && e - b > 1)) return false;
    for (size_t k = b; k < e; ++k) {
      if (!IsDigit(static_cast<unsigned char>(s_[k]))) return false;
    }
    return true;
  }

  // Whether the '.' at i_ belongs to the number before it: it does unless
  // a name or a second '.' follows (a member access or a range).
  bool DotContinuesNumber() const {
    // At the end of the text d is 0, which starts no name, so `1.` counts as a float. In
    // `1.toString` the t starts a name and the number ends before the dot.
    unsigned char d = i_ + 1 < n_ ? static_cast<unsigned char>(s_[i_ + 1]) : 0;
    if (IsDigit(d)) return true;
    if (d == '.') return false;
    if (d == 'e' || d == 'E') return true;
    if (lang_ != Lang::kPython && (d == 'f' || d == 'F' || d == 'd' || d == 'D')) return true;
    if (lang_ == Lang::kPython && d == 'j') return true;
    return !IsIdentStart(d);
  }

  // A quoted literal whose prefix starts at `b` and whose quote is at `q`.
  void Quoted(size_t b, size_t q) {
    char quote = s_[q];
    // An empty string such as "" fails the test for a third quote and is read as an ordinary
    // literal that closes at once.
    bool triple = (lang_ == Lang::kPython || (lang_ == Lang::kJava && quote == '"')) && q + 2 < n_ &&
                  s_[q + 1] == quote && s_[q + 2] == quote;
    size_t k = q + (triple ? 3 : 1);
    while (k < n_) {
      char c = s_[k];
      if (c == '\\' && k + 1 < n_) {
        k += 2;  // even in a raw string a backslash keeps the quote after it
        continue;
      }
      if (triple) {
        if (c == quote && k + 2 < n_ && s_[k + 1] == quote && s_[k + 2] == quote) {
          k += 3;
          break;
        }
      } else {
        if (c == quote) {
          ++k;
          break;
        }
        if (c == '\n' && quote != '`') break;  // an unclosed literal ends with its line
      }
      ++k;
    }
    if (k > n_) k = n_;
    bool isChar = quote == '\'' && (lang_ == Lang::kJava || lang_ == Lang::kCpp);
    Emit(PlainJsString(b, q, k) ? nullptr : isChar ? "<char>" : "<str>", b, k);
    last_ = Kind::kWord;
    i_ = k;
  }

  // JavaScript's short word-like strings ('fs', "utf8", './util.js', '')
  // stand as themselves, quotes and all, like its small integers: a model can
  // then say `require('path')` or `typeof f === 'function'` whole. A string
  // with a blank, an escape or other punctuation, a long one, an unclosed one
  // and every template literal become the tag.
  bool PlainJsString(size_t b, size_t q, size_t e) const {
    if (lang_ != Lang::kJavaScript || b != q || (s_[q] != '\'' && s_[q] != '"')) return false;
    // For 'fs' with q at 0, e is 4 and the content length is 4 - 0 - 2 = 2. The first test rejects
    // a lone quote, and also keeps the unsigned subtraction from wrapping.
    if (e < q + 2 || s_[e - 1] != s_[q] || e - q - 2 > 24) return false;
    for (size_t k = q + 1; k + 1 < e; ++k) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      // strchr also finds the terminating zero of its list, so a NUL byte has to be ruled out
      // first.
      if (!IsDigit(c) && !IsAlpha(c) && (c == 0 || std::strchr("_./@:$#-", c) == nullptr)) return false;
    }
    return true;
  }

  // C++ R"delim( ... )delim".
  void RawString(size_t b, size_t q) {
    size_t open = s_.find('(', q + 1);
    size_t k = n_;
    if (open != std::string::npos && open - q - 1 <= 16) {
      std::string close = ")" + s_.substr(q + 1, open - q - 1) + "\"";
      size_t e = s_.find(close, open + 1);
      k = e == std::string::npos ? n_ : e + close.size();
    }
    Emit("<str>", b, k);
    last_ = Kind::kWord;
    i_ = k;
  }

  // After a name, a literal or a closing bracket a value has just ended, so the slash is a
  // division.
  bool RegexAllowed() const {
    if (i_ + 1 < n_ && (s_[i_ + 1] == '/' || s_[i_ + 1] == '*')) return false;
    return last_ != Kind::kWord && last_ != Kind::kClose;
  }

  void Regex() {
    size_t b = i_;
    size_t k = i_ + 1;
    bool inClass = false;
    while (k < n_ && s_[k] != '\n') {
      char c = s_[k];
      if (c == '\\') {
        // This can step past n_, so the test after the loop checks the bound before it reads
        // s_[k].
        k += 2;
        continue;
      }
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      // Inside a character class a slash is literal: `/[/]/` ends at its last slash.
      if (c == '/' && !inClass) break;
      ++k;
    }
    if (k >= n_ || s_[k] != '/') {  // not a regular expression after all
      // i_ has not moved yet, so Operator reads the slash again as / or /=.
      Operator();
      return;
    }
    ++k;
    while (k < n_ && IsAlpha(static_cast<unsigned char>(s_[k]))) ++k;
    Emit("<str>", b, k);
    last_ = Kind::kWord;
    i_ = k;
  }

  void Operator() {
    size_t len = ops_.Match(s_, i_);
    if (IsJs() && len == 2 && s_.compare(i_, 2, "?.") == 0 && i_ + 2 < n_ &&
        IsDigit(static_cast<unsigned char>(s_[i_ + 2]))) {
      // The question mark goes out alone, and the next round of Run reads .5 as a number.
      len = 1;  // a ? .5 : b
    }
    if (len == 0) len = 1;  // a byte no operator begins with stands alone
    char c = s_[i_];
    if (lang_ == Lang::kPython) {
      if (c == '(' || c == '[' || c == '{') ++depth_;
      // The depth stops at 0, so a stray closing bracket cannot make later line ends count as
      // inside brackets.
      if ((c == ')' || c == ']' || c == '}') && depth_ > 0) --depth_;
      // The backslash gives no token. A carriage return after it is skipped as white space, and
      // Newline then clears the flag.
      if (c == '\\' && len == 1 && i_ + 1 < n_ && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
        continued_ = true;
        ++i_;
        return;
      }
    }
    Emit(nullptr, i_, i_ + len);
    last_ = (c == ')' || c == ']' || c == '}') ? Kind::kClose : Kind::kPunct;
    i_ += len;
  }

  enum class Kind { kPunct, kWord, kClose, kOther };

  const std::string& s_;
  const size_t n_;
  const Lang lang_;
  std::vector<std::string>& out_;
  const OpTable& ops_;
  size_t i_ = 0;
  size_t lineBegin_ = 0;  // where the current line starts
  bool lineStart_ = true;
  int depth_ = 0;          // open brackets (Python)
  bool continued_ = false; // a backslash continues the line (Python)
  // The 0 at the bottom is never popped, because no unsigned width is below it; back() therefore
  // always has an element.
  std::vector<size_t> indents_{0};
  // Starts as punctuation, so a slash at the very start of a JavaScript text can open a regular
  // expression.
  Kind last_ = Kind::kPunct;
};

}  // namespace

// The match is exact: lower case and without a dot, so "JS" or ".js" falls through to Java.
Lang LangFromExt(const std::string& ext) {
  if (ext == "js" || ext == "jsx" || ext == "mjs") return Lang::kJavaScript;
  if (ext == "ts" || ext == "tsx") return Lang::kTypeScript;
  if (ext == "py") return Lang::kPython;
  if (ext == "cpp" || ext == "cc" || ext == "cxx" || ext == "h" || ext == "hpp" || ext == "c") return Lang::kCpp;
  return Lang::kJava;
}

// Earlier entries of `out` stay, and each call starts with fresh state: no bracket depth or
// indentation carries over from one text to the next.
void Lex(const std::string& code, Lang lang, std::vector<std::string>& out) {
  Lexer(code, lang, out).Run();
}

void LexCode(const std::string& code, Lang lang, std::vector<std::string>& out) {
  if (lang == Lang::kJavaScript) out.push_back("<START>");
  Lex(code, lang, out);
}

}  // namespace tk
