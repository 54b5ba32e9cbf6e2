/*
 * Matches, scans and cuts strings byte by byte. The prefix tests and skipAfter share MatchAt,
 * which compares at a fixed position with or without folding and leaves bounds to its callers. The
 * placeholder clean-up works by recursion: replaceBpeSpe keeps a placeholder, lets get_remain find
 * the next "<e>" and cleans what follows in the same way.
 */
#include "text/utils.h"

#include <stdexcept>

namespace {

const char kEnd[] = "<e>";

const char* const kPlaceholders[] = {"<str>",  "<int>",  "<float>", "<double>", "<bool>",
                                     "<char>", "<byte>", "<short>", "<long>"};

// One byte of the examined text against one byte of the pattern.
inline bool FoldMatch(char textByte, char patternByte) {
  if (textByte == patternByte) return true;
  // Only the text byte is lowered, which makes the folding one-way: text 'A' matches pattern 'a',
  // but text 'a' does not match pattern 'A'.
  return textByte >= 'A' && textByte <= 'Z' && textByte - 'A' + 'a' == patternByte;
}

// Does no bounds check: the caller must ensure that pos + prefix.size() does not exceed s.size().
bool MatchAt(std::string_view s, size_t pos, std::string_view prefix, bool fold) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    char t = s[pos + i];
    if (fold ? !FoldMatch(t, prefix[i]) : t != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool startswith(std::string_view s, std::string_view prefix) {
  return startswith(s, prefix, 0, true);
}

bool startswith(std::string_view s, std::string_view prefix, size_t pos, bool fold) {
  if (prefix.empty()) return true;
  // pos is compared first because the unsigned subtraction would wrap around if pos lay beyond the
  // end.
  if (pos > s.size() || s.size() - pos < prefix.size()) return false;
  return MatchAt(s, pos, prefix, fold);
}

bool startswithbpe(std::string_view s, std::string_view prefix, bool either) {
  if (startswith(s, prefix)) return true;
  // Covers text that stops partway through the prefix: "ab" against "abc" is true when either is
  // set. This direction compares exactly, and an empty s matches.
  return either && prefix.size() >= s.size() && prefix.compare(0, s.size(), s) == 0;
}

bool endswith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int SkipNumber(int pos, const std::string& text, std::string& out) {
  if (pos < 0 || static_cast<size_t>(pos) >= text.size() || text[pos] < '0' || text[pos] > '9') {
    throw std::runtime_error("not a number");
  }
  size_t i = static_cast<size_t>(pos);
  bool dot = false;
  // Looking one byte ahead leaves i on the last byte of the run, not past it: "3.14)" from 0
  // returns 3 and appends "<float>". Repeated dots stay in the same run.
  while (i + 1 < text.size() && ((text[i + 1] >= '0' && text[i + 1] <= '9') || text[i + 1] == '.')) {
    ++i;
    if (text[i] == '.') dot = true;
  }
  out += dot ? "<float>" : "<int>";
  return static_cast<int>(i);
}

int skipAfter(const std::string& text, int from, const std::string& pattern) {
  if (from >= 0 && static_cast<size_t>(from) >= text.size()) return from;
  if (pattern.empty()) return from;
  size_t start = from < 0 ? 0 : static_cast<size_t>(from);
  // Written as a sum so that a pattern longer than the text just ends the loop. In "x = Foo(",
  // pattern "foo" matches at 4 and the result is 7.
  for (size_t i = start; i + pattern.size() <= text.size(); ++i) {
    if (MatchAt(text, i, pattern, true)) return static_cast<int>(i + pattern.size());
  }
  return static_cast<int>(text.size());
}

std::string get_remain(std::string s) {
  size_t at = s.find(kEnd);
  return at == std::string::npos ? std::string() : s.substr(at);
}

std::string replaceBpeSpe(std::string_view word) {
  std::string result(word);
  for (const char* placeholder : kPlaceholders) {
    std::string_view ph(placeholder);
    size_t at = result.find(ph);
    if (at == std::string::npos) continue;
    // The recursive argument is empty or starts at an "<e>" after the placeholder, so it is
    // shorter each time and the recursion ends. For "<str>abc<e>x" it is "<e>x", giving
    // "<str><e>x".
    std::string rest = replaceBpeSpe(get_remain(result.substr(at + ph.size())));
    result = result.substr(0, at + ph.size()) + rest;
  }
  return result;
}

bool isWord(std::string s) {
  std::string_view v(s);
  // The 3 is the length of "<e>" and must follow kEnd if that changes. Only one marker is dropped,
  // so "<e><e>a" is not a word.
  if (startswith(v, kEnd, 0, false)) v.remove_prefix(3);
  if (v.empty()) return false;
  char c = v[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(delimiter, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    // Resuming after the whole delimiter keeps matches from overlapping. "a,,b" gives "a", "" and
    // "b", and a delimiter at the very end yields a last empty piece.
    start = at + delimiter.size();
  }
}
