/*
 * Parses the subword model text into a BPEState and answers small questions about the special ids.
 * load reads the whole file into a string and hands it to loadString, which pulls numbers through
 * one NumberReader strictly in text order: header, characters, rules, special ids. The reader
 * keeps the position and the first failure's message, and loadString stops at that failure. Parsed
 * records stay in locals until the last number is accepted, so the state never holds half a model.
 */
#include "text/bpeutils.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace subtok {

int SpecialTokens::n_special_tokens() const {
  return (pad_id != -1) + (unk_id != -1) + (bos_id != -1) + (eos_id != -1);
}

// The 0 in the list keeps the result from going negative when all four ids are -1.
int SpecialTokens::max_id() const { return std::max({0, pad_id, unk_id, bos_id, eos_id}); }

// An absent special is stored as -1, so asking about -1 gives true while at least one of the four
// is absent.
bool SpecialTokens::taken_id(int id) const {
  return id == pad_id || id == unk_id || id == bos_id || id == eos_id;
}

void SpecialTokens::dump(std::ostream& out) const {
  // unk comes before pad here, unlike the field order; load reads in this same order, so the two
  // must change together.
  out << unk_id << " " << pad_id << " " << bos_id << " " << eos_id << std::endl;
}

void SpecialTokens::load(std::istream& in) { in >> unk_id >> pad_id >> bos_id >> eos_id; }

namespace {

// Piece ids from here up are the temporary ids of unknown runs (bpe.cpp).
constexpr uint64_t kFirstReservedId = 1000000000;

// Reads the decimal integers of a model text in order, without streams.
class NumberReader {
 public:
  // Only pointers into text are kept, so the string must outlive the reader and stay unmodified.
  explicit NumberReader(const std::string& text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Each returns false and sets error() on a missing, malformed or
  // out-of-range number; `what` names the field in the message.
  bool unsigned32(uint32_t* out, const std::string& what) {
    uint64_t v;
    if (!digits(&v, what, 0xFFFFFFFFULL)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool signed32(int32_t* out, const std::string& what) {
    skip_space();
    bool negative = false;
    if (p_ < end_ && (*p_ == '-' || *p_ == '+')) {
      negative = *p_ == '-';
      ++p_;
      // digits() skips white space first, so without this check a sign set apart from its number,
      // as in "- 5", would be accepted.
      if (p_ == end_ || !is_digit(*p_)) return fail("not a number", what);
    }
    uint64_t v;
    // The limit applies to the magnitude, and the negative side reaches one further: -2147483648
    // passes while 2147483648 is out of range. The negation below is done in 64 bits so that this
    // extreme fits.
    if (!digits(&v, what, negative ? 0x80000000ULL : 0x7FFFFFFFULL)) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
  }
  bool piece_id(uint32_t* out, const std::string& what) {
    if (!unsigned32(out, what)) return false;
    if (*out >= kFirstReservedId) return fail("piece id at or above 1000000000", what);
    return true;
  }
  // Always returns false, so callers can return its result directly. The byte offset is where
  // reading stopped, which may be inside the offending number.
  bool fail(const std::string& problem, const std::string& what) {
    std::ostringstream msg;
    msg << "Malformed subword model text: " << problem << " in " << what << " (byte "
        << (p_ - begin_) << ")";
    error_ = msg.str();
    return false;
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const std::string& error() const { return error_; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  bool digits(uint64_t* out, const std::string& what, uint64_t max) {
    skip_space();
    if (p_ == end_) return fail("text ends early", what);
    if (!is_digit(*p_)) return fail("not a number", what);
    uint64_t v = 0;
    while (p_ < end_ && is_digit(*p_)) {
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
      // Testing after each digit keeps v at or below max before the next multiplication; with max
      // at most 0xFFFFFFFF, the 64-bit sum cannot overflow however long the digit run is.
      if (v > max) return fail("number out of range", what);
      ++p_;
    }
    // A number must end at white space or at the end of the text, so "12a" is refused rather than
    // read as 12.
    if (p_ < end_ && !is_space(*p_)) return fail("not a number", what);
    *out = v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

Status BPEState::loadString(const std::string& text) {
  // Emptying the tables first means every error return below leaves them empty; special_tokens
  // keeps its earlier value on failure.
  alphabet.clear();
  rules.clear();
  NumberReader in(text);
  int32_t n_chars = 0, n_rules = 0;
  if (!in.signed32(&n_chars, "header") || !in.signed32(&n_rules, "header")) {
    return Status(1, in.error());
  }
  if (n_chars < 0 || n_rules < 0) {
    in.fail("negative count", "header");
    return Status(1, in.error());
  }
  // A record takes at least four bytes of text, so the text bounds what a
  // count may reserve.
  HashMap<uint32_t, uint32_t, IntHash> chars;
  chars.reserve(std::min<size_t>(static_cast<size_t>(n_chars), in.remaining() / 4));
  for (int32_t i = 0; i < n_chars; ++i) {
    std::string what = "character record " + std::to_string(i);
    uint32_t code, id;
    if (!in.unsigned32(&code, what) || !in.piece_id(&id, what)) return Status(1, in.error());
    // When a character code occurs twice, the later id replaces the earlier one.
    chars[code] = id;
  }
  std::vector<BPE_Rule> merges;
  // A rule needs three digits and their separators, about six bytes. A header claiming 2000000000
  // rules with 600 bytes left therefore reserves room for only 100.
  merges.reserve(std::min<size_t>(static_cast<size_t>(n_rules), in.remaining() / 6));
  for (int32_t i = 0; i < n_rules; ++i) {
    std::string what = "rule record " + std::to_string(i);
    uint32_t left, right, merged;
    if (!in.piece_id(&left, what) || !in.piece_id(&right, what) || !in.piece_id(&merged, what)) {
      return Status(1, in.error());
    }
    // Appending in text order makes the index the priority, so the order must not be disturbed.
    merges.emplace_back(left, right, merged);
  }
  SpecialTokens special;
  if (!in.signed32(&special.unk_id, "special ids") || !in.signed32(&special.pad_id, "special ids") ||
      !in.signed32(&special.bos_id, "special ids") || !in.signed32(&special.eos_id, "special ids")) {
    return Status(1, in.error());
  }
  // All fields have been read by now, and nothing below can report an error. Text after the last
  // special id is not examined.
  alphabet = std::move(chars);
  rules = std::move(merges);
  special_tokens = special;
  return Status();
}

Status BPEState::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file || file.bad()) {
    // loadString is not reached on this path, so the tables are emptied here to keep the same
    // result on failure.
    alphabet.clear();
    rules.clear();
    return Status(1, "Can not open file with model: " + path);
  }
  return loadString(text);
}

}  // namespace subtok
