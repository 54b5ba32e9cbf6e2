#pragma once
// A UTF-8 text with the byte offset of every character, so that character
// positions (cursor offsets, edit positions) map to bytes without a scan.
//
// Characters are delimited by the lead byte alone; continuation bytes are
// never examined:
//   0x00-0x7F -> 1 byte, 0xC0-0xDF -> 2, 0xE0-0xEF -> 3, 0xF0-0xF7 -> 4,
//   anything else (a stray continuation byte, 0xF8-0xFF) -> 1.
// Invalid UTF-8 is kept as it is. A lead byte that announces more bytes than
// remain forms a character of the bytes that remain.
//
// Invariants: offsets.size() is the character count; offsets rise strictly,
// start at 0 when raw is not empty, and each is below raw.size().
//
// A plain value: copyable, not shared, not safe for concurrent writers.
#include <cstddef>
#include <string>
#include <vector>

class Utf8String {
 public:
  Utf8String();
  Utf8String(const std::string& raw);
  Utf8String(const char* text);  // NUL-terminated, not null
  Utf8String(const Utf8String&) = default;
  Utf8String& operator=(const Utf8String&) = default;
  ~Utf8String();

  // Number of characters, not bytes.
  size_t length() const;
  // The bytes, NUL-terminated. Valid until the next change.
  const char* c_str() const;
  std::string getRaw() const;

  // Equal bytes (the tables follow from the bytes).
  bool operator==(const Utf8String& other) const;
  bool equals(const Utf8String& other) const;

  void clear();

  // Appends other's characters, reusing other's table.
  void append(const Utf8String& other);
  // Appends raw bytes; the new characters are found by the lead-byte rule,
  // starting afresh at the first appended byte.
  void append(const std::string& bytes);
  void append(const char* text);

  // Removes `count` characters from character `index` on. Nothing happens
  // when count is 0 or index >= length(); a count that reaches past the end
  // (whatever its size) stops at the end.
  void erase(size_t index, size_t count);

  // Reverses the order of the characters; each keeps its own bytes in order.
  // The table is rebuilt from the old characters' lengths, so the character
  // count never changes, even for invalid or truncated UTF-8. Reversing twice
  // restores the text and table.
  void reverse();

  // Low-level: sets table entry `index` to `offset`, growing the table with
  // zero entries first when needed. The caller keeps the invariants.
  void markPos(size_t index, size_t offset);

  std::string raw;              // the UTF-8 bytes (any byte value)
  std::vector<size_t> offsets;  // entry i: byte offset of character i

 private:
  // Adds the table entries of raw's bytes from byte `from` on.
  void scanFrom(size_t from);
  // Byte length of character i, kept within raw even if the table was
  // damaged through markPos.
  size_t charBytes(size_t i) const;
};

// Bytes UTF-8 needs for a code point: 1 below 0x80, 2 below 0x800, 3 below
// 0x10000, 4 otherwise.
int utf8Size(unsigned codepoint);
