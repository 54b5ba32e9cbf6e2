#pragma once
// A strict reader of JSON text in place, for answers large enough that a
// parse into a document shows (the tokenizer's token lists). It knows only
// the plain forms: a string with an escape other than the one-letter ones,
// or with a byte outside printable ASCII, a number with a fraction or an
// exponent, a repeated key the caller cares about, nesting deeper than 64 ...
// make a reader return false, and the caller then parses the text with the
// JSON library instead. So false means "not read here", never "not JSON",
// and what is read here the library reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class JsonScan {
 public:
  explicit JsonScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Each reader skips white space first. A false return leaves the reader
  // at an unspecified place; the scan is then over.

  // The next byte is c, which is consumed.
  bool Take(char c);
  // The literal null, consumed; nothing is consumed when it is not next.
  bool Null();
  // A string, its text into *out (may be null).
  bool String(std::string* out);
  // A non-negative integer without fraction or exponent, of at most 19
  // digits.
  bool Unsigned(uint64_t* out);
  // Any value, skipped.
  bool Value() { return Value(0); }
  // Only white space is left.
  bool AtEnd();

  // An object; member(key) reads the member's value.
  template <class F>
  bool Object(F&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    std::string key;
    for (;;) {
      if (!String(&key) || !Take(':') || !member(key)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }
  // A whole text that is one object: its members are skipped but `key`,
  // whose value read() reads. *found tells whether the key was there; a
  // repeated key is not read here (the library's rule for it decides).
  template <class F>
  bool ObjectWith(std::string_view key, bool* found, F&& read) {
    *found = false;
    return Object([&](const std::string& k) {
             if (k != key) return Value();
             if (*found) return false;
             *found = true;
             return read();
           }) &&
           AtEnd();
  }
  // An array; element(index) reads the element.
  template <class F>
  bool Array(F&& element) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    for (size_t i = 0;; ++i) {
      if (!element(i)) return false;
      if (Take(',')) continue;
      return Take(']');
    }
  }

 private:
  static constexpr int kMaxDepth = 64;
  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Value(int depth);
  bool Number();
  bool Literal(std::string_view word);

  const char* p_;
  const char* end_;
};
