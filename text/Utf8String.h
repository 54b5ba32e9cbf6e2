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
// The table keeps 4 bytes a character, so a text holds at most kMaxBytes
// bytes (4 GiB - 1): an operation that would make it longer throws
// std::length_error and changes nothing.
//
// A plain value: copyable, not shared, not safe for concurrent writers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Utf8String {
 public:
  // A table entry: the byte offset of one character.
  using Offset = uint32_t;
  // The longest text, in bytes: its last character starts below this.
  static constexpr size_t kMaxBytes = UINT32_MAX;

  // The constructors from bytes throw std::length_error for more than
  // kMaxBytes bytes.
  Utf8String();
  Utf8String(const std::string& raw);
  Utf8String(const char* text);  // NUL-terminated, not null
  Utf8String(const Utf8String&) = default;
  Utf8String& operator=(const Utf8String&) = default;
  // A moved-from text is left valid but unspecified.
  Utf8String(Utf8String&&) noexcept = default;
  Utf8String& operator=(Utf8String&&) noexcept = default;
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
  // All three throw std::length_error, changing nothing, when the text would
  // grow beyond kMaxBytes bytes.

  // Throws std::length_error unless a text of `bytes` bytes followed by
  // `more` bytes stays within kMaxBytes. For a caller that must refuse a
  // text before it changes anything itself.
  static void requireFits(size_t bytes, size_t more);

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
  // zero entries first when needed. The caller keeps the invariants. Throws
  // std::length_error, changing nothing, for an offset above kMaxBytes,
  // which no table entry holds.
  void markPos(size_t index, size_t offset);

  std::string raw;              // the UTF-8 bytes (any byte value)
  std::vector<Offset> offsets;  // entry i: byte offset of character i

 private:
  // Adds the table entries of raw's bytes from byte `from` on. REQUIRES:
  // raw.size() <= kMaxBytes.
  void scanFrom(size_t from);
  // Makes room for `more` further entries: exactly for a new table, else
  // by half the table at least, so that many small appends cost little each.
  void reserveMore(size_t more);
  // True when the table keeps the invariants (it can be damaged only
  // through markPos).
  bool tableValid() const;
  // Byte length of character i, kept within raw even if the table was
  // damaged through markPos.
  size_t charBytes(size_t i) const;
};

// Bytes UTF-8 needs for a code point: 1 below 0x80, 2 below 0x800, 3 below
// 0x10000, 4 otherwise.
int utf8Size(unsigned codepoint);
