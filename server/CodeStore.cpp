/*
 * Rebuilds a full text from the stored one and a newly sent part, checks it against an MD5 digest
 * if one is given, and returns it through the argument that brought the part. The result stays
 * stored, so a nonzero offset refers to the text of the call before.
 */
#include "server/CodeStore.h"

#include <climits>
#include <cstring>

#include "server/md5.h"
#include "text/pch.h"

StoreException::~StoreException() = default;

const char* StoreException::what() const noexcept { return "code store exception"; }

CodeStore::CodeStore() = default;

void CodeStore::GetCode(Utf8String& code, int offset, const std::string& md5) {
  Utf8String none;
  GetCode(code, offset, md5, none);
}

void CodeStore::GetCode(Utf8String& code, int offset, const std::string& md5, Utf8String& full) {
  if (offset != 0) {
    const size_t n = text.length();
    if (offset < 0 || static_cast<size_t>(offset) > n) {
      logLine("file expired");
      throw StoreException();
    }
    // With a stored length of 10 and offset 6, the first 6 units stay and code replaces the last
    // 4; offset 10 only appends.
    text.erase(static_cast<size_t>(offset), n - static_cast<size_t>(offset));
    text.append(code);
  } else {
    text = code;
  }

  if (!md5.empty()) {
    const char* bytes = text.c_str();
    const std::string digest = MD5(std::string(bytes, std::strlen(bytes))).hexdigest();
    if (digest != md5) {
      if (!full.raw.empty()) {
        *mylogStream << (code == full ? "full code match" : "full code not match") << std::endl;
      }
      logLine("md5 not match");
      throw StoreException();
    }
    *mylogStream << md5 << " " << digest << std::endl;
  }
  // Reached only when the checks have passed; until then code still holds the part sent.
  code = text;
}

int parseStoreOffset(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      // Holding the value at INT_MAX + 1 prevents overflow on long input and still lets a negative
      // number reach INT_MIN.
      value = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
