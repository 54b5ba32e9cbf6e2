/*
 * Walks JSON text with a single cursor that only moves forward, checking the form as it goes and
 * building no document. Value picks a reader from the next byte, and the Object and Array
 * templates call back into it for what they contain. String and Unsigned hand their result to the
 * caller, while Number and the literals are only stepped over.
 */
#include "bridge/JsonScan.h"

#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool JsonScan::Take(char c) {
  Blanks();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool JsonScan::Literal(std::string_view word) {
  // The length is compared first, so memcmp cannot read past the end of the text.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
  p_ += word.size();
  return true;
}

bool JsonScan::Null() {
  Blanks();
  return Literal("null");
}

bool JsonScan::AtEnd() {
  Blanks();
  return p_ == end_;
}

bool JsonScan::String(std::string* out) {
  if (!Take('"')) return false;
  if (out) out->clear();
  for (;;) {
    // A run of plain bytes at a time.
    const char* run = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if (out) out->append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == '"') return true;
    // The end check also guards the read of the escape letter below, as in a text that stops right
    // after a backslash.
    if (c != '\\' || p_ == end_) return false;  // a control byte, or a byte outside ASCII
    char decoded;
    switch (*p_++) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return false;  // \u, or no escape at all
    }
    if (out) out->push_back(decoded);
  }
}

bool JsonScan::Unsigned(uint64_t* out) {
  Blanks();
  const char* start = p_;
  while (p_ < end_ && IsDigit(*p_)) ++p_;
  const size_t digits = static_cast<size_t>(p_ - start);
  // Nineteen digits give at most 9999999999999999999, below 2^64, so the sum below cannot wrap. A
  // lone 0 passes but 007 does not, and a minus sign leaves no digits.
  if (digits == 0 || digits > 19 || (digits > 1 && *start == '0')) return false;
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  uint64_t v = 0;
  for (const char* q = start; q < p_; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
  *out = v;
  return true;
}

// -?(0|[1-9][0-9]{0,17}): an integer that fits the library's integers. A
// fraction, an exponent or more digits may overflow, which the library
// rejects; those are left to it.
bool JsonScan::Number() {
  if (p_ < end_ && *p_ == '-') ++p_;
  const char* start = p_;
  while (p_ < end_ && IsDigit(*p_)) ++p_;
  const size_t digits = static_cast<size_t>(p_ - start);
  if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
  return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
}

bool JsonScan::Value(int depth) {
  // Bounds the recursion, so deeply nested input cannot exhaust the stack.
  if (depth > kMaxDepth) return false;
  Blanks();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': return String(nullptr);
    case '{': return Object([&](const std::string&) { return Value(depth + 1); });
    case '[': return Array([&](size_t) { return Value(depth + 1); });
    case 't': return Literal("true");
    case 'f': return Literal("false");
    case 'n': return Literal("null");
    default: return Number();
  }
}
