#pragma once
// Plain UTF-8 helpers from the codec's former Unicode character layer, and the
// separator test of the encoder. All are pure functions, safe from any thread.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace subtok {

// The marker chars_to_utf8 returns for an invalid sequence.
constexpr uint32_t INVALID_UNICODE = 0x0FFFFFFF;

// c is a UTF-8 continuation byte (0x80 to 0xBF).
bool check_byte(char c);

// c is below 0xD800, or from 0xE000 to 0x10FFFF.
bool check_codepoint(uint32_t c);

// Length of the sequence that lead byte c starts: 1, 2, 3 or 4; 0 for a byte
// that cannot lead.
int utf_length(char c);

// Decodes the character at p with len bytes available (len >= 1). Sets
// *consumed to the sequence length; an invalid, truncated or over-long
// sequence gives INVALID_UNICODE with *consumed 1. Never reads past p + len.
uint32_t chars_to_utf8(const char* p, uint64_t len, uint64_t* consumed);

// Appends the 1- to 4-byte UTF-8 form of c; c is not checked.
void utf8_to_chars(uint32_t c, std::back_insert_iterator<std::string> out);

// utf8_to_chars of each code, in order.
std::string encode_utf8_old(const std::vector<uint32_t>& codes);

// The code points of [begin, end); invalid bytes are dropped one at a time,
// and when any was dropped "WARNING Input contains invalid unicode
// characters." is written once to standard error.
std::vector<uint32_t> decode_utf8_old(const char* begin, const char* end);

// The encoder's separator test: c <= 255 and isspace in the C locale (9 to 13
// and 32), or c is the word-start mark 9601.
inline bool is_space(uint32_t c) { return c == 32 || (c >= 9 && c <= 13) || c == 9601; }

}  // namespace subtok
