#pragma once
// The MD5 message digest of RFC 1321, computed incrementally.
//
// Use: MD5 m; m.Update(p, n); ...; m.Final(); m.hexdigest();
// or MD5(text).hexdigest() for a whole byte string.
// Not safe for concurrent use of one object; separate objects are independent.
#include <cstddef>
#include <cstdint>
#include <string>

class MD5 {
 public:
  // A fresh digest state.
  MD5();
  // The finished digest of every byte of `bytes` (NUL bytes included).
  explicit MD5(const std::string& bytes);

  // Adds `length` bytes at `input`. Ignored after Final().
  void Update(const unsigned char* input, size_t length);

  // Pads the message (0x80, zeros up to 56 mod 64, the bit count as a
  // little-endian 64-bit number), stores the 16-byte digest, clears the
  // chaining words, the count and the buffer, and writes the text form.
  // Only the first call has an effect.
  void Final();

  // The digest as 32 lower-case hexadecimal characters; empty before Final().
  std::string hexdigest() const;

  // The RFC 1321 compression of one 64-byte block into the four chaining
  // words.
  static void MD5Transform(uint32_t* state, const unsigned char* block);

 private:
  void writeToString();

  uint32_t state_[4];
  uint32_t count_[2];  // bits processed, low half first
  unsigned char buffer_[64];
  unsigned char digest_[16];
  char text_[33];
  bool finalized_ = false;
};
