#include "text/Utf8String.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

size_t LeadLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

Utf8String::Utf8String() = default;

// The size is checked before the bytes are copied.
Utf8String::Utf8String(const std::string& bytes) : raw((requireFits(bytes.size(), 0), bytes)) { scanFrom(0); }

Utf8String::Utf8String(const char* text) : raw((requireFits(std::strlen(text), 0), text)) { scanFrom(0); }

Utf8String::~Utf8String() = default;

void Utf8String::requireFits(size_t bytes, size_t more) {
  // Written so that bytes + more cannot wrap around.
  if (bytes > kMaxBytes || more > kMaxBytes - bytes) {
    throw std::length_error("text too long: more than " + std::to_string(kMaxBytes) + " bytes");
  }
}

void Utf8String::reserveMore(size_t more) {
  // A new table grown entry by entry would at its last growth hold its old
  // and its new storage at once, three times its own size for a large text.
  const size_t needed = offsets.size() + more;
  if (needed > offsets.capacity()) {
    offsets.reserve(offsets.empty() ? needed : std::max(needed, offsets.capacity() + offsets.capacity() / 2));
  }
}

void Utf8String::scanFrom(size_t from) {
  // Count first and make room once.
  size_t count = 0;
  for (size_t pos = from; pos < raw.size(); ++count) {
    pos += std::min(LeadLength(static_cast<unsigned char>(raw[pos])), raw.size() - pos);
  }
  reserveMore(count);
  size_t pos = from;
  while (pos < raw.size()) {
    offsets.push_back(static_cast<Offset>(pos));
    size_t len = LeadLength(static_cast<unsigned char>(raw[pos]));
    pos += std::min(len, raw.size() - pos);
  }
}

size_t Utf8String::length() const { return offsets.size(); }

const char* Utf8String::c_str() const { return raw.c_str(); }

std::string Utf8String::getRaw() const { return raw; }

bool Utf8String::operator==(const Utf8String& other) const { return raw == other.raw; }

bool Utf8String::equals(const Utf8String& other) const { return raw == other.raw; }

void Utf8String::clear() {
  raw.clear();
  offsets.clear();
}

void Utf8String::append(const Utf8String& other) {
  requireFits(raw.size(), other.raw.size());
  const size_t base = raw.size();
  reserveMore(other.offsets.size());
  raw += other.raw;
  // Every entry of other is below its byte length, so base + e fits.
  for (Offset e : other.offsets) offsets.push_back(static_cast<Offset>(base + e));
}

void Utf8String::append(const std::string& bytes) {
  if (bytes.empty()) return;
  requireFits(raw.size(), bytes.size());
  const size_t base = raw.size();
  raw += bytes;
  scanFrom(base);
}

void Utf8String::append(const char* text) { append(std::string(text)); }

void Utf8String::erase(size_t index, size_t count) {
  const size_t n = offsets.size();
  if (count == 0 || index >= n) return;
  // Compare against what remains instead of forming index + count, which
  // may overflow for a huge count.
  const size_t removed = std::min(count, n - index);
  const size_t start = std::min<size_t>(offsets[index], raw.size());
  const size_t end = index + removed < n ? std::max(start, std::min<size_t>(offsets[index + removed], raw.size()))
                                         : raw.size();
  const size_t bytes = end - start;
  raw.erase(start, bytes);
  for (size_t i = index + removed; i < n; ++i) offsets[i - removed] = static_cast<Offset>(offsets[i] - bytes);
  offsets.resize(n - removed);
}

size_t Utf8String::charBytes(size_t i) const {
  const size_t start = std::min<size_t>(offsets[i], raw.size());
  const size_t end = i + 1 < offsets.size() ? std::min<size_t>(offsets[i + 1], raw.size()) : raw.size();
  return end > start ? end - start : 0;
}

bool Utf8String::tableValid() const {
  if (offsets.empty()) return raw.empty();
  if (offsets[0] != 0 || offsets.back() >= raw.size()) return false;
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] <= offsets[i - 1]) return false;
  }
  return true;
}

void Utf8String::reverse() {
  const size_t n = offsets.size();
  if (tableValid()) {
    // In place, so that a large text is not held twice: the bytes turned
    // around as a whole, then each character's own bytes back in order.
    // Old character k spans [o[k], o[k+1]), o[n] being the byte length; it
    // becomes character n-1-k, so new entry i is size - o[n-i].
    const size_t size = raw.size();
    std::reverse(raw.begin(), raw.end());
    std::reverse(offsets.begin(), offsets.end());
    for (size_t i = n; i-- > 1;) offsets[i] = static_cast<Offset>(size - offsets[i - 1]);
    if (n > 0) offsets[0] = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t end = i + 1 < n ? offsets[i + 1] : size;
      if (end - offsets[i] > 1) std::reverse(raw.begin() + offsets[i], raw.begin() + end);
    }
    return;
  }
  // A table damaged through markPos: rebuilt from its characters as far as
  // they lie within the bytes.
  std::string bytes;
  bytes.reserve(raw.size());
  std::vector<Offset> table;
  table.reserve(n);
  for (size_t k = n; k-- > 0;) {
    table.push_back(static_cast<Offset>(bytes.size()));
    bytes.append(raw, std::min<size_t>(offsets[k], raw.size()), charBytes(k));
  }
  raw = std::move(bytes);
  offsets = std::move(table);
}

void Utf8String::markPos(size_t index, size_t offset) {
  if (offset > kMaxBytes) throw std::length_error("character offset " + std::to_string(offset) + " out of range");
  if (index >= offsets.size()) offsets.resize(index + 1, 0);
  offsets[index] = static_cast<Offset>(offset);
}

int utf8Size(unsigned codepoint) {
  if (codepoint < 0x80) return 1;
  if (codepoint < 0x800) return 2;
  if (codepoint < 0x10000) return 3;
  return 4;
}
