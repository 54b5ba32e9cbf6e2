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

namespace {

// The MD5 of `text`'s bytes before their first NUL, without a copy.
std::string digestOf(const Utf8String& text) {
  const char* bytes = text.c_str();
  MD5 md5;
  md5.Update(reinterpret_cast<const unsigned char*>(bytes), std::strlen(bytes));
  md5.Final();
  return md5.hexdigest();
}

}  // namespace

void CodeStore::GetCode(Utf8String& code, int offset, const std::string& md5, Utf8String& full) {
  Apply(offset, code.raw.size(), [&] { text = code; }, [&] { text.append(code); });
  Check(md5, [&] { return code == full; }, !full.raw.empty());
  code = text;
}

void CodeStore::GetCodeBytes(std::string& code, int offset, const std::string& md5) {
  // A fragment's characters are found by the lead-byte rule from its first
  // byte either way, so appending its bytes builds the table a Utf8String of
  // them would bring; a fresh text is built in place of the old one, whose
  // room is given back.
  Apply(offset, code.size(),
        [&] {
          Utf8String fresh(code);
          text.raw.swap(fresh.raw);
          text.offsets.swap(fresh.offsets);
        },
        [&] { text.append(code); });
  Check(md5, [] { return false; }, false);
  code = text.raw;
}

void CodeStore::Update(Utf8String&& code, int offset, const std::string& md5) {
  Apply(offset, code.raw.size(), [&] { text = std::move(code); }, [&] { text.append(code); });
  Check(md5, [] { return false; }, false);
}

template <class Replace, class Append>
void CodeStore::Apply(int offset, size_t fragmentBytes, Replace replace, Append append) {
  if (offset != 0) {
    const size_t n = text.length();
    if (offset < 0 || static_cast<size_t>(offset) > n) {
      logLine("file expired");
      throw StoreException();
    }
    // A result too long for the text is refused before the cut, so that the
    // stored text stays as it was.
    const size_t kept = static_cast<size_t>(offset) < n ? text.offsets[offset] : text.raw.size();
    Utf8String::requireFits(kept, fragmentBytes);
    text.erase(static_cast<size_t>(offset), n - static_cast<size_t>(offset));
    append();
  } else {
    replace();
  }
}

template <class SameAsFull>
void CodeStore::Check(const std::string& md5, SameAsFull sameAsFull, bool haveFull) {
  if (md5.empty()) return;
  const std::string digest = digestOf(text);
  if (digest != md5) {
    if (haveFull) *mylogStream << (sameAsFull() ? "full code match" : "full code not match") << std::endl;
    logLine("md5 not match");
    throw StoreException();
  }
  *mylogStream << md5 << " " << digest << std::endl;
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
