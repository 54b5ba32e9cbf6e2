/*
 * Converts between UTF-8 bytes and code points. Decoding walks the buffer one character at a time:
 * the lead byte gives the length, the continuation bytes add six bits each, and the finished value
 * is range-checked. Encoding appends each code to one growing string.
 */
#include "text/bpeutf8.h"

#include "text/pch.h"

namespace subtok {

bool check_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

bool check_codepoint(uint32_t c) { return c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF); }

int utf_length(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return 1;
  // 0xC0, 0xC1 and 0xF5 to 0xF7 get a length here although no valid character starts with them;
  // chars_to_utf8 rejects them by value.
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 0;
}

uint32_t chars_to_utf8(const char* p, uint64_t len, uint64_t* consumed) {
  *consumed = 1;
  if (len == 0) return INVALID_UNICODE;
  auto b0 = static_cast<unsigned char>(p[0]);
  if (b0 < 0x80) return b0;
  int n = utf_length(p[0]);
  // Must precede the loop, which reads p[1] to p[n - 1] without checking len.
  if (n < 2 || len < static_cast<uint64_t>(n)) return INVALID_UNICODE;
  static const uint32_t kLeadMask[5] = {0, 0, 0x1F, 0x0F, 0x07};
  static const uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t c = b0 & kLeadMask[n];
  for (int i = 1; i < n; ++i) {
    if (!check_byte(p[i])) return INVALID_UNICODE;
    // E2 96 81 gives 0x2, then 0x96, then 0x2581 (9601).
    c = (c << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
  }
  // The minimum stops over-long forms: C0 80 decodes to 0, below 0x80.
  if (c < kMinimum[n] || !check_codepoint(c)) return INVALID_UNICODE;
  *consumed = static_cast<uint64_t>(n);
  return c;
}

// The branch bounds match kMinimum, so a code accepted by chars_to_utf8 gets its original bytes
// back.
void utf8_to_chars(uint32_t c, std::back_insert_iterator<std::string> out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0xFFFF) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8_old(const std::vector<uint32_t>& codes) {
  std::string out;
  for (uint32_t c : codes) utf8_to_chars(c, std::back_inserter(out));
  return out;
}

std::vector<uint32_t> decode_utf8_old(const char* begin, const char* end) {
  std::vector<uint32_t> out;
  bool dropped = false;
  while (begin < end) {
    uint64_t consumed = 1;
    uint32_t c = chars_to_utf8(begin, static_cast<uint64_t>(end - begin), &consumed);
    if (c == INVALID_UNICODE) {
      dropped = true;
    } else {
      out.push_back(c);
    }
    // Moves one byte after a failure, so decoding resumes at the next possible lead byte.
    begin += consumed;
  }
  if (dropped) writeStderrText("WARNING Input contains invalid unicode characters.\n");
  return out;
}

}  // namespace subtok
