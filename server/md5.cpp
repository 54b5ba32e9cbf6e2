/*
 * Bytes flow from Update through buffer_ into MD5Transform, one 64-byte block at a time, and Final
 * turns the chaining words into the digest and its text. The bit count in count_ serves twice: it
 * gives the fill position in buffer_ and the length that Final appends. Final pads by calling
 * Update itself, so the order of its steps matters, and finalized_ then closes the object to
 * further input.
 */
#include "server/md5.h"

#include <cstring>

namespace {

// floor(|sin(i + 1)| * 2^32) for i = 0..63.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Requires n from 1 to 31, since a shift by 32 is undefined; the amounts in kShift run from 4 to
// 23.
inline uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Writes the low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67. The
// output must have room for 4 * words bytes.
void Encode(unsigned char* out, const uint32_t* in, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    out[4 * i] = static_cast<unsigned char>(in[i]);
    out[4 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
    out[4 * i + 2] = static_cast<unsigned char>(in[i] >> 16);
    out[4 * i + 3] = static_cast<unsigned char>(in[i] >> 24);
  }
}

}  // namespace

MD5::MD5() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
  text_[0] = '\0';
}

// Delegating sets up the chaining words before Update runs. The object is finished afterwards, so
// a later Update changes nothing.
MD5::MD5(const std::string& bytes) : MD5() {
  Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  Final();
}

void MD5::MD5Transform(uint32_t* state, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    uint32_t f;
    unsigned g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // In each round g takes every value from 0 to 15 once, so each word of the block is used
        // once per round. Here i = 16 gives 81 % 16 = 1 and i = 17 gives 86 % 16 = 6.
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // The sums rely on uint32_t wrapping modulo 2^32.
    const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5::Update(const unsigned char* input, size_t length) {
  if (finalized_ || length == 0) return;
  // Must be read before count_ changes. After 70 bytes count_[0] is 560, and 560 >> 3 = 70, masked
  // to 6, is the next free place in buffer_.
  size_t index = (count_[0] >> 3) & 0x3F;
  const uint64_t bits = ((static_cast<uint64_t>(count_[1]) << 32) | count_[0]) + static_cast<uint64_t>(length) * 8;
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);

  const size_t partLen = 64 - index;
  size_t i = 0;
  // With index 6 and length 130, 58 bytes complete the buffer, one block is taken straight from
  // the input, and the last 8 bytes wait in buffer_.
  if (length >= partLen) {
    std::memcpy(&buffer_[index], input, partLen);
    MD5Transform(state_, buffer_);
    for (i = partLen; i + 63 < length; i += 64) MD5Transform(state_, &input[i]);
    index = 0;
  }
  std::memcpy(&buffer_[index], &input[i], length - i);
}

void MD5::Final() {
  if (finalized_) return;
  static const unsigned char kPadding[64] = {0x80};
  unsigned char bits[8];
  // The length is saved before padding, because the Update calls below add the padding to count_.
  Encode(bits, count_, 2);
  const size_t index = (count_[0] >> 3) & 0x3F;
  // Index 3 needs 53 bytes to reach 56. Index 60 leaves no room for the length, so 60 bytes carry
  // on to position 56 of the next block. The 8 length bytes then fill that block exactly, and
  // Update transforms it before state_ is encoded.
  const size_t padLen = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLen);
  Update(bits, 8);
  Encode(digest_, state_, 4);
  std::memset(state_, 0, sizeof state_);
  std::memset(count_, 0, sizeof count_);
  std::memset(buffer_, 0, sizeof buffer_);
  // Set only after the two Update calls, which would otherwise return without adding the padding.
  finalized_ = true;
  writeToString();
}

void MD5::writeToString() {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text_[2 * i] = kHex[digest_[i] >> 4];
    text_[2 * i + 1] = kHex[digest_[i] & 0x0F];
  }
  text_[32] = '\0';
}

std::string MD5::hexdigest() const { return finalized_ ? std::string(text_) : std::string(); }
