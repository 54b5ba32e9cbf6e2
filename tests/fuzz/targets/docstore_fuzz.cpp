// The document stores under a sequence of edits. Each edit is a line:
//   <offset text> <digest choice> <fragment>
// separated by single blanks (missing fields are empty). The offset is read
// as the request worker reads it; the digest choice is "=" for the digest of
// what the store should then hold, "-" for none, anything else for that text
// as the digest. The fragment's "\n" is written "\\n". Each store must keep
// the first `offset` characters and append the fragment, or refuse.
#include "server/CodeStore.h"
#include "server/md5.h"
#include "tests/fuzz/targets/FuzzTargets.h"

namespace fuzz {

namespace {

std::string field(const std::string& line, size_t* at) {
  size_t end = line.find(' ', *at);
  if (end == std::string::npos) end = line.size();
  std::string f = line.substr(*at, end - *at);
  *at = end < line.size() ? end + 1 : end;
  return f;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int docStoreInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  CodeStore store;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    size_t at = 0;
    const int offset = parseStoreOffset(field(line, &at));
    const std::string digest = field(line, &at);
    const std::string fragment = unescape(line.substr(at));

    // What the store should hold after the edit, when it accepts the offset.
    const Utf8String before = store.Text();
    const bool fits = offset >= 0 && static_cast<size_t>(offset) <= before.length();
    std::string expected;
    if (fits) {
      Utf8String kept = before;
      kept.erase(static_cast<size_t>(offset), kept.length() - static_cast<size_t>(offset));
      expected = kept.getRaw() + fragment;
    }
    std::string md5 = digest;
    if (digest == "-") md5.clear();
    if (digest == "=") md5 = MD5(expected.substr(0, expected.find('\0'))).hexdigest();

    Utf8String code(fragment);
    bool accepted = true;
    try {
      store.GetCode(code, offset, md5);
    } catch (const StoreException&) {
      accepted = false;
    }
    if (!fits && (accepted || store.Text().getRaw() != before.getRaw())) __builtin_trap();
    if (fits && store.Text().getRaw() != expected) __builtin_trap();
    if (accepted && code.getRaw() != expected) __builtin_trap();
    if (fits && digest == "=" && !accepted) __builtin_trap();
  }
  return 0;
}

}  // namespace fuzz
