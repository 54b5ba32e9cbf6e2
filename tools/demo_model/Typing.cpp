/*
 * Finds what changed between two texts by comparing whole characters, and matches an offered
 * completion against the line still to be typed. The suffix case reuses the prefix case by
 * reversing both texts, so the two share one comparison loop. The completion match walks bytes
 * instead, and yields a byte count.
 */
#include "tools/demo_model/Typing.h"

#include "text/Utf8String.h"
#include "tools/demo_model/Completion.h"

namespace demomodel {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The bytes of character i of s.
std::string charAt(const Utf8String& s, size_t i) {
  const size_t end = i + 1 < s.offsets.size() ? s.offsets[i + 1] : s.raw.size();
  return s.raw.substr(s.offsets[i], end - s.offsets[i]);
}

}  // namespace

Fragment fragmentBefore(const std::string& held, const std::string& now) {
  const Utf8String a(held), b(now);
  // Counts characters, not bytes: "é" and "è" share their first byte, yet k stays 0.
  size_t k = 0;
  while (k < a.length() && k < b.length() && charAt(a, k) == charAt(b, k)) ++k;
  Fragment f;
  f.kept = k;
  f.code = k < b.length() ? now.substr(b.offsets[k]) : "";
  return f;
}

std::string reversedChars(const std::string& text) {
  Utf8String s(text);
  s.reverse();
  return s.raw;
}

Fragment fragmentAfter(const std::string& held, const std::string& now) {
  Fragment f = fragmentBefore(reversedChars(held), reversedChars(now));
  // The fragment was cut from reversed text, so it is turned back into reading order.
  f.code = reversedChars(f.code);
  return f;
}

size_t acceptedLength(const std::string& offered, const std::string& rest, char before) {
  size_t i = 0, j = 0;
  auto skipBlanks = [&rest](size_t from) {
    while (from < rest.size() && blank(rest[from])) ++from;
    return from;
  };
  while (i < offered.size()) {
    if (offered[i] == ' ') {
      if (j >= rest.size() || !blank(rest[j])) return 0;
      j = skipBlanks(j);
      ++i;
    } else if (j < rest.size() && blank(rest[j])) {
      // A blank that keeps two words apart must be offered too.
      const size_t next = skipBlanks(j);
      // At j = 0 the neighbouring byte lies outside rest, hence before.
      const char previous = j > 0 ? rest[j - 1] : before;
      if (joinsAsWord(previous) && next < rest.size() && joinsAsWord(rest[next])) return 0;
      j = next;
    } else if (j < rest.size() && rest[j] == offered[i]) {
      ++i;
      ++j;
    } else {
      return 0;
    }
  }
  // Offered "x=1" against "x = 1;" gives 5.
  return j;
}

}  // namespace demomodel
