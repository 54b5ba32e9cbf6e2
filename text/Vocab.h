#pragma once
// A model vocabulary: the token of each id, the id of each token and, for the
// piece vocabulary, a frequency per id.
//
// Frequency file ("bpe_freq.txt"): text lines ending at '\n'; each line is
//   <token> TAB <count>
// where <count> is an unsigned decimal number (leading blanks skipped, reading
// stops at the first non-digit). Lines without a TAB, or whose token is not in
// the vocabulary, are skipped; a count that does not start with a digit
// (a sign included) reads as 0, and a count too large for 64 bits reads as the
// largest 64-bit value. A later line for the same token overwrites an earlier
// one.
//
// Thread safety: a Vocab never changes after construction; any number of
// threads may read it at once.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A number that names one object for the life of the process, unlike its
// address, which a later object may take over. Every construction and every
// assignment (copies included) takes the next value, so an object whose
// content may differ never carries another's number. Thread-safe.
class ObjectSerial {
 public:
  ObjectSerial() : value_(Next()) {}
  ObjectSerial(const ObjectSerial&) : value_(Next()) {}
  ObjectSerial& operator=(const ObjectSerial&) {
    value_ = Next();
    return *this;
  }
  uint64_t value() const { return value_; }

 private:
  static uint64_t Next() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
  }
  uint64_t value_;
};

class Vocab {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  // Splits `text` (NUL-terminated, not null) into tokens at every byte that
  // occurs in `delims`. Empty tokens are kept: an empty text gives one empty
  // token. The first occurrence of a repeated text owns its id. No frequencies.
  Vocab(const char* text, std::string delims);

  // As above, then reads the frequency file `freqPath` (format above). When
  // the file cannot be opened, logs "Error: <system error text>" and leaves
  // every frequency 0. Never fails.
  Vocab(const char* text, std::string delims, std::string freqPath);

  // One token per line of the file at `path`, each trimmed of white space
  // (empty lines give empty tokens). An unreadable file gives an empty
  // vocabulary, silently. No frequencies.
  explicit Vocab(std::string path);

  ~Vocab();

  bool Contains(std::string token) const;

  // The id of `token`. REQUIRES: Contains(token). An absent token answers
  // GetUNKId() rather than an arbitrary value.
  unsigned GetId(std::string token) const;
  unsigned operator[](std::string token) const;

  // The id of `token`, or `dflt` when it is absent.
  unsigned GetId(std::string token, unsigned dflt) const;

  // A copy of the token of `id`. REQUIRES: 0 <= id < size(). An id out of
  // range answers the empty string.
  std::string GetToken(int id) const;
  std::string operator[](unsigned id) const;

  // Number of tokens, repeated texts counted each time.
  size_t size() const;

  // The id of "<UNK>" in this vocabulary, looked up on every call (never
  // shared between vocabularies). 0 when this vocabulary has no "<UNK>".
  unsigned GetUNKId() const;

  const_iterator begin() const;
  const_iterator end() const;

  std::vector<std::string> tokens;                 // id -> token
  std::unordered_map<std::string, uint32_t> ids;   // token -> first id
  std::vector<uint64_t> freqs;                     // id -> count; empty unless read
  // This vocabulary's identity; caches key by it, never by address.
  ObjectSerial serial;

 private:
  void IndexTokens();
  void ReadFrequencies(const std::string& freqPath);
};
