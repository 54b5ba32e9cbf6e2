/*
 * Turns text of blank-separated raw words into BPE pieces or piece ids, and ids back into text.
 * Loading reads the model state, then the raw vocabulary, then builds the lookup tables from both;
 * that order matters because piece texts are spelled with raw words. Encoding maps raw words to
 * character codes, cuts the codes into words, merges each word in the order its queue hands out
 * events, and passes the pieces to a sink. The tables are only read while encoding and the buffers
 * belong to one call, so parallel workers share just the random generator, behind its mutex, and
 * the atomic time stamp.
 */
#include "text/bpe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "text/pch.h"

namespace subtok {

// Added to a raw-vocabulary index to form its character code: index 5 has code 1005. byte_code_
// stores the sum at load time while other lookups add or subtract it later, so it must not change
// once a vocabulary is loaded.
int offset = 1000;
// One generator for all dropout queues, drawn from under rnd_mutex. The seed is fixed, so draws
// made in the same order repeat from run to run.
std::mt19937 rnd(5489u);
std::mutex rnd_mutex;
// Steady-clock nanoseconds of the latest check, shared by all threads. It starts at 0, so an
// interval means something only after a first call has set it.
std::atomic<int64_t> last_time_stamp{0};

namespace {

// Temporary ids of unknown runs count up from here, per word.
constexpr uint32_t kFirstUnknownId = 1000000000;
// The most single-character ids all spellings together may hold.
constexpr size_t kMaxSpellingCodes = size_t{1} << 22;

// The steady clock is used because wall-clock adjustments would distort the measured intervals.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The left id fills the high half, so order counts: (1, 2) gives 4294967298 and (2, 1) gives
// 8589934593. The cast must come before the shift, which a 32-bit value could not hold.
uint64_t pair_key(uint32_t left, uint32_t right) {
  return (static_cast<uint64_t>(left) << 32) | right;
}

bool is_blank_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A word for a message: bytes outside printable ASCII as \xHH.
std::string printable(const char* begin, const char* end) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = begin; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte picks the first digit and the low half the second: 0xE2 is
      // written as \xE2.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only -1 asks for the hardware count, which the library may report as 0, hence the lower bound of
// 1. Other values pass through, and encode_parallel runs on the calling thread for those of 1 or
// less.
int resolve_threads(int n_threads) {
  if (n_threads != -1) return n_threads;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

// An empty label only restarts the interval and prints nothing.
void time_check(const std::string& label) {
  int64_t now = steady_ns();
  if (!label.empty()) {
    int64_t elapsed = now - last_time_stamp.load();
    std::ostringstream line;
    // The integer division drops everything below a microsecond first: 1234567 ns becomes 1234 and
    // prints as 0.001234 seconds.
    line << "## time " << label << " ... " << static_cast<double>(elapsed / 1000) / 1e6 << "\n";
    writeStderrText(line.str());
  }
  // Stores the time taken on entry, so the time spent writing the line counts towards the next
  // interval.
  last_time_stamp.store(now);
}

double time_check_silent() {
  int64_t now = steady_ns();
  // Reading the old stamp and setting the new one is a single atomic step, so two callers at once
  // do not both measure from the same earlier stamp.
  int64_t elapsed = now - last_time_stamp.exchange(now);
  return static_cast<double>(elapsed / 1000) / 1e6;
}

// ---------------------------------------------------------------------------
// Merge queues

namespace {
// std heaps keep the largest on top; this keeps the first event there.
struct FirstOnTop {
  bool operator()(const MergeEvent2& a, const MergeEvent2& b) const { return b < a; }
};
}  // namespace

void STLQueue::push(MergeEvent2 event) {
  heap_.push_back(event);
  std::push_heap(heap_.begin(), heap_.end(), FirstOnTop());
}

// Returns false and leaves *event alone when the heap is empty. pop_heap only moves the top event
// to the back, so it has to be read there before pop_back drops it.
bool STLQueue::pop(MergeEvent2* event) {
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), FirstOnTop());
  *event = heap_.back();
  heap_.pop_back();
  return true;
}

// A uniform number in [0, 1): x2 forms the high and x1 the low 32 bits of a 64-bit integer, which
// is then scaled by 2^-64. For example x1 = 0 and x2 = 2^31 give 0.5. Both numbers are taken under
// one lock, so no other thread draws between them.
double DropoutQueue::draw() {
  uint32_t x1, x2;
  {
    std::lock_guard<std::mutex> lock(rnd_mutex);
    x1 = static_cast<uint32_t>(rnd());
    x2 = static_cast<uint32_t>(rnd());
  }
  double u = (static_cast<double>(x1) + static_cast<double>(x2) * 4294967296.0) * 0x1p-64;
  // Rounding to 53 bits can reach 1.0; the draw stays below it.
  return u < 1.0 ? u : 1.0 - 0x1p-53;
}

void DropoutQueue::push(MergeEvent2 event) {
  heap_.push_back(event);
  std::push_heap(heap_.begin(), heap_.end(), FirstOnTop());
}

// Both exits of pop come through here, so skipped_ is empty between two pops and no event is lost
// to a skip.
void DropoutQueue::restore_skipped() {
  for (const MergeEvent2& e : skipped_) push(e);
  skipped_.clear();
}

// Passes over each top event with probability dropout_ and returns the first that survives. When
// every event is passed over it returns false, which ends the merging of the word although events
// remain. With a dropout of 1 each draw is below it, so nothing merges.
bool DropoutQueue::pop(MergeEvent2* event) {
  for (;;) {
    if (heap_.empty()) {
      restore_skipped();
      return false;
    }
    std::pop_heap(heap_.begin(), heap_.end(), FirstOnTop());
    MergeEvent2 top = heap_.back();
    heap_.pop_back();
    if (draw() < dropout_) {
      // Set aside until the search is over; pushed back at once, the event would return to the top
      // and be drawn again in the same pop.
      skipped_.push_back(top);
      continue;
    }
    restore_skipped();
    *event = top;
    return true;
  }
}

// Splits [0, n) into consecutive ranges of one rounded-up size: 10 items for 4 threads give a size
// of 3 and the ranges [0,3), [3,6), [6,9), [9,10). A thread count below 1 counts as 1.
std::vector<std::pair<size_t, size_t>> thread_ranges(size_t n, int n_threads) {
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t workers = static_cast<size_t>(std::max(1, n_threads));
  size_t chunk = (n + workers - 1) / workers;
  for (size_t w = 0; w < workers; ++w) {
    size_t begin = chunk * w;
    size_t end = std::min(n, chunk * (w + 1));
    // Rounding up can leave late workers without items, so there may be fewer ranges than threads:
    // 5 items for 4 threads give a size of 2, and the fourth range would begin at 6. For n = 0 the
    // result is empty.
    if (begin < end) ranges.emplace_back(begin, end);
  }
  return ranges;
}

// ---------------------------------------------------------------------------
// Loading

BaseEncoder::BaseEncoder() { std::fill(std::begin(byte_code_), std::end(byte_code_), kNone); }

BaseEncoder::BaseEncoder(BPEState state_in, int n_threads_in) : BaseEncoder() {
  state = std::move(state_in);
  // Taken as given: unlike the loaders, this constructor does not turn -1 into the hardware count.
  n_threads = n_threads_in;
  fill_from_state();
}

namespace {

// The loaders' common steps: state, raw vocabulary, derived tables.
template <class LoadState, class LoadVocab>
std::unique_ptr<BaseEncoder> build_encoder(LoadState load_state, LoadVocab load_vocab, int n_threads,
                                           Status* status) {
  auto encoder = std::make_unique<BaseEncoder>();
  // A model that does not load is reported both in *status and by an exception with the same
  // message. An exception from a later step leaves *status as it was.
  Status loaded = load_state(encoder->state);
  if (!loaded.ok()) {
    *status = loaded;
    throw std::runtime_error(loaded.error_message());
  }
  // Must come before fill_from_state, which spells the piece texts with raw words and sizes
  // code_piece_ by their number.
  load_vocab(*encoder);
  encoder->fill_from_state();
  encoder->n_threads = resolve_threads(n_threads);
  *status = Status();
  return encoder;
}

}  // namespace

// The two loaders differ only in where the model and the raw words come from; build_encoder fixes
// the order of the steps. status must not be null, since it is written on success as well.
std::unique_ptr<BaseEncoder> BaseEncoder::loadFromString(const std::string& model,
                                                         const std::string& raw_vocab_text,
                                                         int n_threads, Status* status) {
  return build_encoder([&](BPEState& state) { return state.loadString(model); },
                       [&](BaseEncoder& e) { e.load_vocab_from_string(raw_vocab_text); }, n_threads,
                       status);
}

std::unique_ptr<BaseEncoder> BaseEncoder::loadFromFile(const std::string& model_path,
                                                       const std::string& raw_vocab_path,
                                                       int n_threads, Status* status) {
  return build_encoder([&](BPEState& state) { return state.load(model_path); },
                       [&](BaseEncoder& e) { e.load_vocab(raw_vocab_path.c_str()); }, n_threads,
                       status);
}

// The first vocabulary that holds a word wins and later calls change nothing; the lock makes the
// test and the fill one step. Encoding reads these tables without the lock, so loading has to be
// finished before it starts, and fill_from_state has to follow.
void BaseEncoder::load_vocab_from_string(const std::string& text) {
  std::lock_guard<std::mutex> lock(raw_vocab_mutex);
  if (!raw_vocab.empty()) return;
  fill_raw_vocab(text);
}

void BaseEncoder::load_vocab(const char* path) {
  std::lock_guard<std::mutex> lock(raw_vocab_mutex);
  if (!raw_vocab.empty()) return;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // An unreadable file does not throw here and leaves the raw vocabulary empty. fill_from_state
    // then throws at the first piece that is spelled with anything but the word-start mark.
    writeStderrText("Error read vocab\n");
    return;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  fill_raw_vocab(text);
}

// Splits the text at blanks and gives each word its position as index. The tables are built in
// locals and moved in at the end, and the size check precedes any change to a member, so a text
// with too many words leaves the encoder as it was. The caller holds raw_vocab_mutex.
void BaseEncoder::fill_raw_vocab(const std::string& text) {
  std::vector<std::string> words;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (p < end && is_blank_byte(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (p < end && !is_blank_byte(static_cast<unsigned char>(*p))) ++p;
    if (p > start) {
      // encode_utf8 tests for the mark before it looks up an index, so a word that shared the
      // mark's code would read back as the mark.
      if (words.size() == MAX_RAW_VOCAB_SIZE) {
        throw std::length_error("raw vocabulary holds more than " +
                                std::to_string(MAX_RAW_VOCAB_SIZE) +
                                " words; the word at index 8601 would take the code 9601 of "
                                "the word-start mark");
      }
      words.emplace_back(start, p);
    }
  }
  std::unordered_map<std::string, uint32_t> index;
  index.reserve(words.size());
  std::vector<unsigned char> kinds(words.size(), kPlain);
  std::fill(std::begin(byte_code_), std::end(byte_code_), kNone);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A repeated word encodes with its first index but keeps its place in the list, so the words
    // after it do not shift. In "a b a c" the word "a" encodes as 1000, while "c" still gets 1003.
    if (!index.emplace(w, static_cast<uint32_t>(i)).second) continue;
    if (w == "<e>") {
      kinds[i] = kEndMark;
    } else if (w == "<ENTER>" || w == "<START>" || w == "<EOF>") {
      kinds[i] = kLineTag;
    }
    if (w.size() == 1) {
      // Lets append_codes and the byte-wise methods find a one-byte word by its byte value alone.
      byte_code_[static_cast<unsigned char>(w[0])] = static_cast<uint32_t>(offset + i);
    }
  }
  raw_vocab = std::move(words);
  raw_vocab_index = std::move(index);
  word_kind_ = std::move(kinds);
}

// Rebuilds the derived tables from state and raw_vocab. They are cleared first, so it can run
// again after either has changed; it must not run while another thread encodes.
void BaseEncoder::fill_from_state() {
  char_by_id.clear();
  rule_rank.clear();
  spelling.clear();
  id_by_text.clear();
  piece_text_.clear();

  char_by_id.reserve(state.alphabet.size());
  for (const auto& entry : state.alphabet) char_by_id[entry.second] = entry.first;
  rule_rank.reserve(state.rules.size());
  for (size_t i = 0; i < state.rules.size(); ++i) {
    const BPE_Rule& r = state.rules[i];
    // The position in the rule list doubles as the rank, and encode_word uses it to get back to
    // the rule. If two rules share a pair, the later one takes the entry.
    rule_rank[pair_key(r.left, r.right)] = static_cast<int32_t>(i);
  }
  spelling.reserve(char_by_id.size() + state.rules.size());
  size_t total = 0;
  // A spelling is a list of alphabet ids, not of character codes; a single character spells
  // itself.
  for (const auto& entry : char_by_id) spelling[entry.first] = {entry.first};
  total += char_by_id.size();
  static const std::vector<uint32_t> kNothing;
  // Rules are taken in order because a rule may build on pieces that earlier rules made. A side
  // that has no spelling yet counts as empty.
  for (size_t i = 0; i < state.rules.size(); ++i) {
    const BPE_Rule& r = state.rules[i];
    const std::vector<uint32_t>* left = spelling.get(r.left);
    const std::vector<uint32_t>* right = spelling.get(r.right);
    size_t length = (left ? left->size() : 0) + (right ? right->size() : 0);
    total += length;
    // Tested before the joined spelling is built, so an oversized one takes no memory. Growth can
    // be exponential: from one character, 22 rules that each double the last piece bring the total
    // to 2^23 - 1, past the limit of 2^22.
    if (total > kMaxSpellingCodes) {
      throw std::length_error("subword model spells pieces of absurd length (more than " +
                              std::to_string(kMaxSpellingCodes) +
                              " characters in all, reached at rule " + std::to_string(i) + ")");
    }
    // Joined into a value of its own first, so left and right are no longer needed when the
    // insertion below changes the map they point into.
    std::vector<uint32_t> merged = concat_vectors(left ? *left : kNothing, right ? *right : kNothing);
    spelling[r.merged] = std::move(merged);
  }
  id_by_text.reserve(spelling.size() + 2);
  piece_text_.reserve(spelling.size());
  for (const auto& entry : spelling) {
    std::string text = token2word(entry.second, char_by_id);
    id_by_text[text] = entry.first;
    piece_text_[entry.first] = std::move(text);
  }
  // Entered after the pieces, so these two names win over a piece with the same text.
  id_by_text[BOS_TOKEN] = static_cast<uint32_t>(state.special_tokens.bos_id);
  id_by_text[EOS_TOKEN] = static_cast<uint32_t>(state.special_tokens.eos_id);

  code_piece_.assign(raw_vocab.size(), kNone);
  mark_piece_ = kNone;
  for (const auto& entry : state.alphabet) {
    // Unsigned on purpose: a code below offset wraps to a huge index and fails the size test
    // below, as 999 - 1000 gives 4294967295.
    uint32_t index = entry.first - static_cast<uint32_t>(offset);
    if (entry.first == SPACE_TOKEN) {
      mark_piece_ = entry.second;
    } else if (index < code_piece_.size()) {
      code_piece_[index] = entry.second;
    }
  }
}

// ---------------------------------------------------------------------------
// The raw-vocabulary layer

void BaseEncoder::unknown_word(const char* begin, const char* end) {
  // Standard error gets the raw bytes, the exception the escaped form. This function always
  // throws, and callers rely on it: append_codes uses its iterator right after the call without a
  // further test.
  writeStderrText("token not in raw_vocab: " + std::string(begin, end) + "\n");
  throw std::out_of_range("token not in raw_vocab: " + printable(begin, end));
}

// Translates blank-separated raw words into codes, appended to *codes. When a word is unknown it
// throws, and the codes of the words before it stay in *codes.
void BaseEncoder::append_codes(const char* p, const char* end, std::vector<uint32_t>* codes) const {
  const uint32_t base = static_cast<uint32_t>(offset);
  while (p < end) {
    while (p < end && is_blank_byte(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !is_blank_byte(static_cast<unsigned char>(*p))) ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 1) {
      // One-byte words (the bulk of the input) need no hashing.
      uint32_t code = byte_code_[static_cast<unsigned char>(*start)];
      if (code == kNone) unknown_word(start, p);
      codes->push_back(code);
      continue;
    }
    // A mark in the input is dropped because encode_word puts one in front of every word itself.
    if (length == SPACE_TOKEN_STR.size() && std::memcmp(start, SPACE_TOKEN_STR.data(), length) == 0) {
      continue;
    }
    auto it = raw_vocab_index.find(std::string(start, length));
    if (it == raw_vocab_index.end()) unknown_word(start, p);
    unsigned char kind = word_kind_[it->second];
    // "<e>" is set off on both sides, the line tags only from what follows. So "f <e> g" gives f,
    // separator, <e>, separator, g, while "f <ENTER> g" gives f, <ENTER>, separator, g, which
    // keeps the tag in one word with f.
    if (kind == kEndMark) codes->push_back(SEPARATOR_CODE);
    codes->push_back(base + it->second);
    if (kind != kPlain) codes->push_back(SEPARATOR_CODE);
  }
}

// Treats every byte that is not blank as a raw word of its own, so tags are not recognised and no
// separators are added: "<e>" yields the codes of '<', 'e' and '>'.
void BaseEncoder::append_byte_codes(const char* p, const char* end,
                                    std::vector<uint32_t>* codes) const {
  for (; p < end; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if (is_blank_byte(b)) continue;
    uint32_t code = byte_code_[b];
    if (code == kNone) unknown_word(p, p + 1);
    codes->push_back(code);
  }
}

// Throws for the same first byte as append_byte_codes would, but produces nothing, so a caller can
// test a text before it changes any output.
void BaseEncoder::check_byte_codes(const char* p, const char* end) const {
  for (; p < end; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if (!is_blank_byte(b) && byte_code_[b] == kNone) unknown_word(p, p + 1);
  }
}

// Works on whole raw words, not on UTF-8 characters: the result holds one code per word, without
// the marks, plus the separators around tags.
std::vector<uint32_t> BaseEncoder::decode_utf8(const std::string& text) const {
  std::vector<uint32_t> codes;
  append_codes(text.data(), text.data() + text.size(), &codes);
  return codes;
}

std::vector<uint32_t> BaseEncoder::decode_utf8(const char* begin, const char* end) const {
  std::vector<uint32_t> codes;
  append_codes(begin, end, &codes);
  return codes;
}

// Joins the words without blanks, so the boundaries between them are not kept. The mark is tested
// first because its text does not come from raw_vocab.
std::string BaseEncoder::encode_utf8(const std::vector<uint32_t>& codes) const {
  std::string out;
  for (uint32_t code : codes) {
    if (code == SPACE_TOKEN) {
      out += SPACE_TOKEN_STR;
      continue;
    }
    // A code below offset wraps to a large index and is refused together with those past the end.
    uint32_t index = code - static_cast<uint32_t>(offset);
    if (index >= raw_vocab.size()) {
      throw std::out_of_range("character code " + std::to_string(code) +
                              " has no word in the raw vocabulary (" +
                              std::to_string(raw_vocab.size()) + " words)");
    }
    out += raw_vocab[index];
  }
  return out;
}

std::string BaseEncoder::token2word(const std::vector<uint32_t>& ids,
                                    const HashMap<uint32_t, uint32_t, IntHash>& by_id) const {
  std::vector<uint32_t> codes;
  codes.reserve(ids.size());
  for (uint32_t id : ids) codes.push_back(by_id.at(id));
  return encode_utf8(codes);
}

// ---------------------------------------------------------------------------
// Encoding

// Buffers of one encoding call, reused from word to word.
namespace {

// The pieces of the words already merged in one encoding call. Without
// dropout a word's pieces depend on its codes only, and source code repeats
// its words, so each distinct word is merged once per call. Bounded; words
// with unknown runs are not kept (their texts live in per-word buffers).
class WordCache {
 public:
  using Piece = std::pair<uint32_t, const std::string*>;

  // The length is part of the starting value. Collisions cost only speed, since find compares the
  // codes themselves.
  static uint64_t hash(const uint32_t* word, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    for (size_t i = 0; i < n; ++i) {
      h = (h ^ word[i]) * 0x100000001B3ULL;
      h ^= h >> 29;
    }
    return h;
  }
  // The pieces of the word, or false when it is not cached.
  bool find(uint64_t h, const uint32_t* word, size_t n, const Piece** begin, const Piece** end) const {
    const uint32_t* e = index_.get(h);
    if (!e) return false;
    const Entry& entry = entries_[*e];
    // An equal hash does not prove an equal word; without this comparison a collision would return
    // another word's pieces. The pointers handed out lead into pieces_ and hold until the next
    // insert.
    if (entry.codes_len != n || !std::equal(word, word + n, codes_.begin() + entry.codes_begin)) {
      return false;
    }
    *begin = pieces_.data() + entry.pieces_begin;
    *end = *begin + entry.pieces_len;
    return true;
  }
  // The pieces need no limit of their own: a word of n codes yields at most n + 1, one per code
  // and the mark.
  bool has_room(size_t n) const {
    return n <= kMaxWordLength && entries_.size() < kMaxWords && codes_.size() + n <= kMaxCodes;
  }
  // REQUIRES: has_room(n) and the hash not yet taken.
  void insert(uint64_t h, const uint32_t* word, size_t n, const std::vector<Piece>& pieces) {
    if (index_.count(h)) return;  // another word with the same hash keeps the slot
    index_[h] = static_cast<uint32_t>(entries_.size());
    // Entries store positions rather than pointers, because codes_ and pieces_ may move as they
    // grow.
    entries_.push_back(Entry{static_cast<uint32_t>(codes_.size()), static_cast<uint32_t>(n),
                             static_cast<uint32_t>(pieces_.size()), static_cast<uint32_t>(pieces.size())});
    codes_.insert(codes_.end(), word, word + n);
    pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
  }

 private:
  static constexpr size_t kMaxWordLength = 64;
  static constexpr size_t kMaxWords = size_t{1} << 16;
  static constexpr size_t kMaxCodes = size_t{1} << 21;
  struct Entry {
    uint32_t codes_begin, codes_len, pieces_begin, pieces_len;
  };
  HashMap<uint64_t, uint32_t, IntHash> index_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> codes_;
  std::vector<Piece> pieces_;
};

// Passes pieces on while noting them for the cache.
class RecordingSink final : public PieceSink {
 public:
  RecordingSink(PieceSink* next, const HashMap<uint32_t, std::string, IntHash>& texts)
      : next_(next), texts_(texts) {}
  // Has to be called before each recorded word, or the pieces of the previous one would be cached
  // with it.
  void reset() {
    pieces.clear();
    complete = true;
  }
  void piece(uint32_t id, std::string_view text) override {
    // The cache keeps a pointer to the text, so only texts stored in the encoder's table qualify.
    // Any other text may sit in a buffer that is soon overwritten; it marks the word incomplete,
    // and encode_words then leaves it out of the cache.
    const std::string* stored = id == UNKNOWN_PIECE ? nullptr : texts_.get(id);
    if (stored) {
      pieces.emplace_back(id, stored);
    } else {
      complete = false;
    }
    next_->piece(id, text);
  }
  std::vector<WordCache::Piece> pieces;
  bool complete = true;

 private:
  PieceSink* next_;
  const HashMap<uint32_t, std::string, IntHash>& texts_;
};

}  // namespace

struct BaseEncoder::Scratch {
  std::vector<MergeNode> nodes;
  std::string text;  // the text of an unknown run
  std::vector<std::pair<uint32_t, uint32_t>> unknown_runs;  // [first, end) into the word
  std::unique_ptr<WordCache> cache;  // only without dropout
};

// Gives the alphabet id of a code, or kNone when the model has no piece for it. Codes from the raw
// vocabulary need a single array access: 1005 reads code_piece_[5].
uint32_t BaseEncoder::piece_of_code(uint32_t code) const {
  uint32_t index = code - static_cast<uint32_t>(offset);
  if (index < code_piece_.size()) return code_piece_[index];
  if (code == SPACE_TOKEN) return mark_piece_;
  // Tables built before the raw vocabulary (the constructor from a state).
  const uint32_t* id = state.alphabet.get(code);
  return id ? *id : kNone;
}

// Merges one word over a linked list kept in an array, so positions stay valid as nodes vanish.
// Take the nodes mark, a, b, c and the rules 0: (a, b) to X and 1: (mark, X) to Y. The first event
// is rank 0 at position 1; it turns node 1 into X, empties node 2 and queues rank 1 at position 0.
// That makes node 0 Y, followed by c.
template <class Queue>
void BaseEncoder::encode_word(const uint32_t* word, size_t n, Queue* queue, Scratch* scratch,
                              PieceSink* sink) const {
  if (mark_piece_ == kNone) {
    throw std::out_of_range("the subword model has no piece for the word-start mark (code 9601)");
  }
  std::vector<MergeNode>& nodes = scratch->nodes;
  auto& unknown = scratch->unknown_runs;
  nodes.clear();
  unknown.clear();
  nodes.push_back(MergeNode{mark_piece_, -1, 1});
  bool in_unknown = false;
  for (size_t i = 0; i < n; ++i) {
    uint32_t id = piece_of_code(word[i]);
    if (id != kNone) {
      nodes.push_back(MergeNode{id, static_cast<int32_t>(nodes.size()) - 1,
                                static_cast<int32_t>(nodes.size()) + 1});
      in_unknown = false;
    } else if (in_unknown) {
      // Neighbouring characters without a piece share one node: in a, ?, ?, b the run is [1, 3)
      // and the list is mark, a, run, b. The number of the run can be read back from its temporary
      // id.
      unknown.back().second = static_cast<uint32_t>(i + 1);
    } else {
      nodes.push_back(MergeNode{kFirstUnknownId + static_cast<uint32_t>(unknown.size()),
                                static_cast<int32_t>(nodes.size()) - 1,
                                static_cast<int32_t>(nodes.size()) + 1});
      unknown.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
      in_unknown = true;
    }
  }
  // Each node was linked to the one expected after it, so the last link points past the end; an
  // empty word leaves just the mark.
  nodes.back().next = -1;

  queue->clear();
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    const int32_t* rank = rule_rank.get(pair_key(nodes[i].id, nodes[i + 1].id));
    if (rank) queue->push(MergeEvent2{*rank, static_cast<int32_t>(i)});
  }
  MergeEvent2 event;
  while (queue->pop(&event)) {
    const BPE_Rule& rule = state.rules[static_cast<size_t>(event.rank)];
    MergeNode& p = nodes[static_cast<size_t>(event.position)];
    // Events are not withdrawn when a merge changes their nodes, so each is checked against the
    // present ids. An emptied node has no next and is rejected here as well.
    if (p.next == -1 || p.id != rule.left) continue;
    MergeNode& q = nodes[static_cast<size_t>(p.next)];
    if (q.id != rule.right) continue;
    // Saved before q is wiped, since q holds the only forward link to the rest of the word.
    int32_t r = q.next;
    q = MergeNode{0, -1, -1};
    p.id = rule.merged;
    p.next = r;
    if (r != -1) nodes[static_cast<size_t>(r)].prev = event.position;
    // The new piece can pair with both neighbours, so each side is looked up again. Events for the
    // former pairs stay queued and fail the checks above.
    if (p.prev != -1) {
      const int32_t* rank = rule_rank.get(pair_key(nodes[static_cast<size_t>(p.prev)].id, p.id));
      if (rank) queue->push(MergeEvent2{*rank, p.prev});
    }
    if (r != -1) {
      const int32_t* rank = rule_rank.get(pair_key(p.id, nodes[static_cast<size_t>(r)].id));
      if (rank) queue->push(MergeEvent2{*rank, event.position});
    }
  }

  // Removed nodes carry id 0; reading starts at the first node that is not.
  int32_t i = 0;
  while (i < static_cast<int32_t>(nodes.size()) && nodes[static_cast<size_t>(i)].id == 0) ++i;
  if (i == static_cast<int32_t>(nodes.size())) return;
  for (; i != -1; i = nodes[static_cast<size_t>(i)].next) {
    uint32_t id = nodes[static_cast<size_t>(i)].id;
    if (id < kFirstUnknownId) {
      const std::string* text = piece_text_.get(id);
      if (text) {
        sink->piece(id, *text);
      } else {
        // The text is a temporary that lives only until the call returns, so a sink that keeps it
        // must copy it.
        sink->piece(id, token2word(spelling.at(id), char_by_id));
      }
    } else {
      const auto& run = unknown[id - kFirstUnknownId];
      std::string& text = scratch->text;
      text.clear();
      for (uint32_t k = run.first; k < run.second; ++k) {
        // A run goes out as one piece, its raw words joined without blanks. The buffer is reused
        // for the next run.
        text += raw_vocab[word[k] - static_cast<uint32_t>(offset)];
      }
      sink->piece(UNKNOWN_PIECE, text);
    }
  }
}

// Cuts the codes at those is_space accepts; several in a row make no empty word. Each word is
// replayed from the cache, or merged and, when possible, recorded.
template <class Queue>
void BaseEncoder::encode_words(const uint32_t* codes, size_t n, Queue* queue, Scratch* scratch,
                               PieceSink* sink) const {
  while (n > 0 && is_space(codes[n - 1])) --n;
  WordCache* cache = scratch->cache.get();
  RecordingSink recorder(sink, piece_text_);
  size_t i = 0;
  while (i < n) {
    while (i < n && is_space(codes[i])) ++i;
    size_t start = i;
    while (i < n && !is_space(codes[i])) ++i;
    if (i == start) continue;
    const uint32_t* word = codes + start;
    size_t length = i - start;
    if (!cache) {
      encode_word(word, length, queue, scratch, sink);
      continue;
    }
    uint64_t h = WordCache::hash(word, length);
    const WordCache::Piece *first, *last;
    if (cache->find(h, word, length, &first, &last)) {
      for (; first != last; ++first) sink->piece(first->first, *first->second);
      continue;
    }
    // A word too long for the cache, or one met when it is full, skips the recorder and is merged
    // each time it occurs.
    if (!cache->has_room(length)) {
      encode_word(word, length, queue, scratch, sink);
      continue;
    }
    recorder.reset();
    encode_word(word, length, queue, scratch, &recorder);
    if (recorder.complete) cache->insert(h, word, length, recorder.pieces);
  }
}

void BaseEncoder::encode_codes(const std::vector<uint32_t>& codes, double dropout,
                               PieceSink* sink) const {
  encode_codes(codes.data(), codes.size(), dropout, sink);
}

void BaseEncoder::encode_codes(const uint32_t* codes, size_t n, double dropout, PieceSink* sink) const {
  Scratch scratch;
  // Only an exact 0 takes this path. With any dropout two equal words may split differently, so
  // reusing the pieces of the first would remove that randomness; hence no cache in the other
  // branch.
  if (dropout == 0.0) {
    scratch.cache = std::make_unique<WordCache>();
    STLQueue queue;
    encode_words(codes, n, &queue, &scratch, sink);
  } else {
    DropoutQueue queue(dropout);
    encode_words(codes, n, &queue, &scratch, sink);
  }
}

namespace {

// Collects pieces into a DecodeResult.
class ResultSink final : public PieceSink {
 public:
  ResultSink(OutputType type, int unk_id, DecodeResult* result)
      : type_(type), unk_id_(unk_id), result_(result) {}
  void piece(uint32_t id, std::string_view text) override {
    if (type_ == OutputType::subwords) {
      result_->pieces.emplace_back(text);
    } else {
      // An unknown run becomes the model's unknown id here, while the subword form above keeps its
      // text.
      result_->ids.push_back(id == UNKNOWN_PIECE ? unk_id_ : static_cast<int>(id));
    }
  }

 private:
  OutputType type_;
  int unk_id_;
  DecodeResult* result_;
};

}  // namespace

DecodeResult BaseEncoder::encode_sentence(const std::string& sentence, const EncodingConfig& config,
                                          OutputType type) const {
  DecodeResult result;
  if (config.add_bos) {
    if (type == OutputType::ids) {
      // Added without a test for -1; encode_parallel makes that test before it calls this method.
      result.ids.push_back(state.special_tokens.bos_id);
    } else {
      result.pieces.push_back(BOS_TOKEN);
    }
  }
  std::vector<uint32_t> codes;
  // Assumes about two bytes per code, as in one-byte words separated by blanks; a wrong guess only
  // costs a reallocation.
  codes.reserve(sentence.size() / 2 + 1);
  append_codes(sentence.data(), sentence.data() + sentence.size(), &codes);
  if (type == OutputType::ids) {
    result.ids.reserve(result.ids.size() + codes.size() / 2 + 1);
  } else {
    result.pieces.reserve(result.pieces.size() + codes.size() / 2 + 1);
  }
  ResultSink sink(type, state.special_tokens.unk_id, &result);
  encode_codes(codes, config.dropout, &sink);
  if (config.add_eos) {
    if (type == OutputType::ids) {
      result.ids.push_back(state.special_tokens.eos_id);
    } else {
      result.pieces.push_back(EOS_TOKEN);
    }
  }
  // Comes last, so the added tokens change ends too: with both requested, a reversed result starts
  // with the end token. Only one of the two lists is filled, and reversing the empty one does
  // nothing.
  if (config.reverse) {
    std::reverse(result.ids.begin(), result.ids.end());
    std::reverse(result.pieces.begin(), result.pieces.end());
  }
  return result;
}

Status BaseEncoder::encode_parallel(const std::vector<std::string>& sentences,
                                    const EncodingConfig& config, OutputType type,
                                    std::vector<DecodeResult>* results) const {
  // Checked before *results is touched, so a refused request leaves the old contents in place.
  if (config.add_bos && state.special_tokens.bos_id == -1) {
    return Status(1, "Can't add <BOS> token. Model was trained without it.");
  }
  if (config.add_eos && state.special_tokens.eos_id == -1) {
    return Status(1, "Can't add <EOS> token. Model was trained without it.");
  }
  const size_t n = sentences.size();
  // All slots exist before a worker starts, and each worker writes only those of its own range. No
  // lock is needed, and results keep the order of the sentences.
  results->assign(n, DecodeResult());
  // Fewer than two workers (0 included) encode on the calling thread, so no
  // thread count leaves the results empty.
  if (n_threads <= 1 || n <= 3 * static_cast<size_t>(n_threads)) {
    for (size_t i = 0; i < n; ++i) (*results)[i] = encode_sentence(sentences[i], config, type);
    return Status();
  }
  // Reached only with more than three sentences per thread. With 4 threads, 12 sentences stay on
  // the calling thread, while 13 are split into [0,4), [4,8), [8,12) and [12,13).
  auto ranges = thread_ranges(n, n_threads);
  std::vector<std::exception_ptr> errors(ranges.size());
  std::vector<std::thread> workers;
  workers.reserve(ranges.size());
  std::exception_ptr start_error;
  for (size_t w = 0; w < ranges.size(); ++w) {
    try {
      // w is captured by value because the loop changes it; everything captured by reference
      // outlives the join below.
      workers.emplace_back([&, w] {
        try {
          for (size_t i = ranges[w].first; i < ranges[w].second; ++i) {
            (*results)[i] = encode_sentence(sentences[i], config, type);
          }
        } catch (...) {
          // An exception that left the thread's function would end the process, so it is kept in
          // the slot of its range and thrown again after the join.
          errors[w] = std::current_exception();
        }
      });
    } catch (...) {
      // When a thread cannot be started, the ones already running must still be joined, because
      // destroying a joinable std::thread ends the process.
      start_error = std::current_exception();
      break;
    }
  }
  for (std::thread& t : workers) t.join();
  // If several workers failed, the one with the lowest range is reported, whichever failed first
  // in time. A worker's error takes precedence over a failed start.
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  if (start_error) std::rethrow_exception(start_error);
  return Status();
}

Status BaseEncoder::encode_as_subwords(const std::vector<std::string>& sentences,
                                       std::vector<std::vector<std::string>>* out, bool add_bos,
                                       bool add_eos, bool reverse, double dropout) const {
  // Restarts the shared interval, so the next time check measures from the start of this call.
  time_check("");
  EncodingConfig config{add_bos, add_eos, reverse, dropout};
  std::vector<DecodeResult> results;
  Status status = encode_parallel(sentences, config, OutputType::subwords, &results);
  // *out is replaced only on success.
  if (!status.ok()) return status;
  out->resize(results.size());
  for (size_t i = 0; i < results.size(); ++i) (*out)[i] = std::move(results[i].pieces);
  return Status();
}

// Works like encode_as_subwords but leaves the shared time stamp alone; *out is unchanged unless
// the status is ok.
Status BaseEncoder::encode_as_ids(const std::vector<std::string>& sentences,
                                  std::vector<std::vector<int>>* out, bool add_bos, bool add_eos,
                                  bool reverse, double dropout) const {
  EncodingConfig config{add_bos, add_eos, reverse, dropout};
  std::vector<DecodeResult> results;
  Status status = encode_parallel(sentences, config, OutputType::ids, &results);
  if (!status.ok()) return status;
  out->resize(results.size());
  for (size_t i = 0; i < results.size(); ++i) (*out)[i] = std::move(results[i].ids);
  return Status();
}

// ---------------------------------------------------------------------------
// Lookups and decoding

int BaseEncoder::vocab_size() const {
  return static_cast<int>(state.alphabet.size() + state.rules.size()) +
         state.special_tokens.n_special_tokens();
}

Status BaseEncoder::id_to_subword(int id, std::string* subword, bool replace_space) const {
  int size = vocab_size();
  if (id < 0 || id >= size) {
    return Status(1, "id must be in the range [0, vocab_size - 1]. Current value: vocab_size = " +
                         std::to_string(size) + "; id=" + std::to_string(id) + ";");
  }
  const SpecialTokens& special = state.special_tokens;
  // A special token the model lacks has the id -1 and cannot match here, since negative ids were
  // refused above.
  if (id == special.unk_id) {
    *subword = UNK_TOKEN;
  } else if (id == special.pad_id) {
    *subword = PAD_TOKEN;
  } else if (id == special.bos_id) {
    *subword = BOS_TOKEN;
  } else if (id == special.eos_id) {
    *subword = EOS_TOKEN;
  } else {
    const std::vector<uint32_t>& seq = spelling.at(static_cast<uint32_t>(id));
    // Only a mark at the front becomes a blank: a piece spelled mark, f, o gives " fo", or "▁fo"
    // when replace_space is false.
    if (replace_space && !seq.empty() && char_by_id.at(seq[0]) == SPACE_TOKEN) {
      *subword = " " + token2word(std::vector<uint32_t>(seq.begin() + 1, seq.end()), char_by_id);
    } else {
      *subword = token2word(seq, char_by_id);
    }
  }
  return Status();
}

// The special names are tested before the pieces, and one the model lacks answers with its stored
// id. Any other text that is not a piece answers unk_id.
int BaseEncoder::subword_to_id(const std::string& subword) const {
  const SpecialTokens& special = state.special_tokens;
  if (subword == UNK_TOKEN) return special.unk_id;
  if (subword == PAD_TOKEN) return special.pad_id;
  if (subword == BOS_TOKEN) return special.bos_id;
  if (subword == EOS_TOKEN) return special.eos_id;
  const uint32_t* id = id_by_text.get(subword);
  return id ? static_cast<int>(*id) : special.unk_id;
}

// Appends to *sentence. When an id is out of range it returns the error, and the pieces before
// that id stay in *sentence.
Status BaseEncoder::decode(const std::vector<int>& ids, std::string* sentence,
                           const std::unordered_set<int>* ignore_ids) const {
  bool first = true;
  for (int id : ids) {
    if (ignore_ids && ignore_ids->count(id)) continue;
    std::string text;
    Status status = id_to_subword(id, &text, true);
    if (!status.ok()) return status;
    sentence->append(text);
    // The first piece that is not ignored loses the blank made from its mark; later blanks
    // separate words. Thus "▁foo" and "▁bar" give "foo bar".
    if (first) {
      first = false;
      if (!sentence->empty() && (*sentence)[0] == ' ') sentence->erase(0, 1);
    }
  }
  return Status();
}

Status BaseEncoder::decode(const std::vector<std::vector<int>>& ids,
                           std::vector<std::string>* sentences,
                           const std::unordered_set<int>* ignore_ids) const {
  for (const std::vector<int>& one : ids) {
    std::string text;
    Status status = decode(one, &text, ignore_ids);
    // Sentences finished before the failing one stay in *sentences.
    if (!status.ok()) return status;
    sentences->push_back(std::move(text));
  }
  return Status();
}

// Each line holds decimal ids separated by white space. Reading stops at the first thing that is
// not an int and drops the rest without an error: "12 7 x 9" gives 12 and 7. An empty line gives
// an empty sentence.
Status BaseEncoder::decode(const std::vector<std::string>& lines,
                           std::vector<std::string>* sentences,
                           const std::unordered_set<int>* ignore_ids) const {
  std::vector<std::vector<int>> ids;
  ids.reserve(lines.size());
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::vector<int> one;
    int id;
    while (in >> id) one.push_back(id);
    ids.push_back(std::move(one));
  }
  return decode(ids, sentences, ignore_ids);
}

std::vector<std::string> BaseEncoder::vocabulary() const {
  int size = vocab_size();
  std::vector<std::string> out(static_cast<size_t>(std::max(0, size)));
  // The range test in id_to_subword cannot fail for these ids, so the status is not looked at. The
  // mark stays visible because replace_space is false.
  for (int i = 0; i < size; ++i) id_to_subword(i, &out[static_cast<size_t>(i)], false);
  return out;
}

}  // namespace subtok
