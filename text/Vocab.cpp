/*
 * Builds a token list from delimited text or from a file's lines, then answers lookups in both
 * directions. Each constructor fills tokens first and calls IndexTokens, because ids maps a text
 * to its position in that list. ReadFrequencies runs last, as it needs ids to place each count.
 * The lookups only read these tables, and unknown texts or ids get a default instead of an error.
 */
#include "text/Vocab.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "text/pch.h"

namespace {

const char kUnk[] = "<UNK>";

// Reads an unsigned decimal count from the start of `s` (after blanks).
// Anything that does not start with a digit reads 0; a value beyond 64 bits
// saturates instead of wrapping.
uint64_t ParseCount(const std::string& s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\v' ||
                            s[pos] == '\f' || s[pos] == '\r')) {
    ++pos;
  }
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    unsigned digit = static_cast<unsigned>(s[pos] - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With value 1844674407370955161,
    // digit 5 passes and gives exactly kMax, while digit 6 returns kMax early.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Vocab::Vocab(const char* text, std::string delims) {
  std::string current;
  for (const char* p = text; *p != '\0'; ++p) {
    if (delims.find(*p) != std::string::npos) {
      tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(*p);
    }
  }
  // The text after the last delimiter is a token too, so "a,b," split at commas gives "a", "b" and
  // an empty token.
  tokens.push_back(std::move(current));
  IndexTokens();
}

Vocab::Vocab(const char* text, std::string delims, std::string freqPath)
    : Vocab(text, std::move(delims)) {
  ReadFrequencies(freqPath);
}

Vocab::Vocab(std::string path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) tokens.push_back(Trim(line));
  IndexTokens();
}

Vocab::~Vocab() = default;

void Vocab::IndexTokens() {
  ids.reserve(tokens.size());
  // emplace leaves an existing key alone, which is how the first id of a repeated token wins.
  for (size_t i = 0; i < tokens.size(); ++i) ids.emplace(tokens[i], static_cast<uint32_t>(i));
}

void Vocab::ReadFrequencies(const std::string& freqPath) {
  freqs.assign(tokens.size(), 0);
  std::ifstream in(freqPath, std::ios::binary);
  if (!in) {
    // Taken before anything is logged, because stream output may itself change errno.
    int err = errno;
    *mylogStream << "Error: " << std::strerror(err) << std::endl;
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto it = ids.find(line.substr(0, tab));
    if (it == ids.end()) continue;
    freqs[it->second] = ParseCount(line, tab + 1);
  }
}

bool Vocab::Contains(std::string token) const { return ids.count(token) != 0; }

unsigned Vocab::GetId(std::string token) const { return GetId(std::move(token), GetUNKId()); }

unsigned Vocab::operator[](std::string token) const { return GetId(std::move(token)); }

unsigned Vocab::GetId(std::string token, unsigned dflt) const {
  auto it = ids.find(token);
  return it == ids.end() ? dflt : it->second;
}

std::string Vocab::GetToken(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return std::string();
  return tokens[static_cast<size_t>(id)];
}

std::string Vocab::operator[](unsigned id) const {
  if (id >= tokens.size()) return std::string();
  return tokens[id];
}

size_t Vocab::size() const { return tokens.size(); }

// Picks the two-argument GetId; the one-argument form calls GetUNKId and would recurse without
// end.
unsigned Vocab::GetUNKId() const { return GetId(kUnk, 0); }

Vocab::const_iterator Vocab::begin() const { return tokens.begin(); }

Vocab::const_iterator Vocab::end() const { return tokens.end(); }
