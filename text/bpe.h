#pragma once
// The subword (BPE) codec. Its characters are the words of a raw vocabulary:
// a blank-separated word of the input is one character with the code
// 1000 + the word's index in the raw vocabulary. Pieces are spelled back from
// those words.
//
// Raw vocabulary text: words separated by white space, any other bytes. The
// word at position i has index i; a repeated word keeps every position, and
// lookups answer with the first.
//
// Thread safety: a loaded codec is read-only; any number of threads may
// encode and look up at once. Loading is not safe against concurrent use.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text/bpeutf8.h"
#include "text/bpeutils.h"

namespace subtok {

// The code of the raw-vocabulary word at index i is offset + i.
extern int offset;
// The word-start mark U+2581, put in front of every word.
constexpr uint32_t SPACE_TOKEN = 9601;
// Inserted around "<e>" and after the line tags; a separator, never spelled.
constexpr uint32_t SEPARATOR_CODE = 10;
// The largest raw vocabulary whose codes stay below the mark's code.
constexpr size_t MAX_RAW_VOCAB_SIZE = SPACE_TOKEN - 1000;

// Every source file that includes this header has its own copies.
const std::string SPACE_TOKEN_STR = "\xE2\x96\x81";
const std::string UNK_TOKEN = "<UNK>";
const std::string PAD_TOKEN = "<PAD>";
const std::string BOS_TOKEN = "<BOS>";
const std::string EOS_TOKEN = "<EOS>";

// The generator of merge dropout: MT19937 seeded with 5489, never reseeded.
// Draws take rnd_mutex, so dropout encodes may run on several threads.
extern std::mt19937 rnd;
extern std::mutex rnd_mutex;
// Steady-clock nanoseconds of the last time_check.
extern std::atomic<int64_t> last_time_stamp;

// Renews last_time_stamp. With a non-empty label, first writes
// "## time <label> ... <seconds since the last stamp>" to standard error.
void time_check(const std::string& label);
// Seconds since the last stamp; renews the stamp.
double time_check_silent();

struct EncodingConfig {
  bool add_bos = false;
  bool add_eos = false;
  bool reverse = false;
  double dropout = 0.0;  // probability of passing over a candidate merge
};

enum class OutputType { ids, subwords };

// The encoding of one sentence; only the member chosen by the OutputType is
// filled.
struct DecodeResult {
  std::vector<int> ids;
  std::vector<std::string> pieces;
};

// One piece of a word while it is merged; nodes link by index, -1 for none.
// A node removed by a merge has id 0, prev -1 and next -1.
struct MergeNode {
  uint32_t id = 0;
  int32_t prev = -1;
  int32_t next = -1;
};

// A candidate merge of the pair whose left node is at `position`, by the rule
// at index `rank`. Smaller rank first, then smaller position.
struct MergeEvent2 {
  int32_t rank = 0;
  int32_t position = 0;
  bool operator<(const MergeEvent2& other) const {
    return rank != other.rank ? rank < other.rank : position < other.position;
  }
};

// The queue of candidate merges.
class BasePriorityQueue {
 public:
  virtual void push(MergeEvent2 event) = 0;
  // False when nothing is left; otherwise stores the first event in *event.
  virtual bool pop(MergeEvent2* event) = 0;
  virtual ~BasePriorityQueue() = default;
};

// Events in plain order, on a binary heap.
class STLQueue final : public BasePriorityQueue {
 public:
  void push(MergeEvent2 event) override;
  bool pop(MergeEvent2* event) override;
  // Empties the queue, keeping its storage.
  void clear() { heap_.clear(); }

 private:
  std::vector<MergeEvent2> heap_;
};

// Events in plain order, each passed over with probability `dropout`; what was
// passed over comes back once an event is taken or the heap runs dry. Every
// pop from a non-empty heap draws u from two consecutive outputs x1, x2 of rnd
// as u = (x1 + x2 * 2^32) * 2^-64 in double arithmetic, kept below 1; the
// event is passed over when u < dropout.
class DropoutQueue final : public BasePriorityQueue {
 public:
  explicit DropoutQueue(double dropout) : dropout_(dropout) {}
  void push(MergeEvent2 event) override;
  bool pop(MergeEvent2* event) override;
  void clear() {
    heap_.clear();
    skipped_.clear();
  }
  // The next draw of u from rnd (takes rnd_mutex).
  static double draw();

 private:
  void restore_skipped();
  double dropout_;
  std::vector<MergeEvent2> heap_;
  std::vector<MergeEvent2> skipped_;
};

// Receives the pieces of an encoding in order (see BaseEncoder::encode_codes).
class PieceSink {
 public:
  // id is the piece id, or UNKNOWN_PIECE for a run of characters outside the
  // alphabet; text is the piece's text, valid only during the call.
  virtual void piece(uint32_t id, std::string_view text) = 0;
  virtual ~PieceSink() = default;
};
constexpr uint32_t UNKNOWN_PIECE = 0xFFFFFFFFu;

// The index ranges [begin, end) that encode_parallel gives its workers: chunk
// = ceil(n / n_threads), worker w takes [chunk*w, min(n, chunk*(w+1))), and
// workers whose range would be empty are left out. REQUIRES: n_threads >= 1.
std::vector<std::pair<size_t, size_t>> thread_ranges(size_t n, int n_threads);

class BaseEncoder {
 public:
  BPEState state;
  HashMap<uint32_t, uint32_t, IntHash> char_by_id;               // piece id -> code
  HashMap<uint32_t, std::vector<uint32_t>, IntHash> spelling;    // id -> char ids
  HashMap<std::string, uint32_t> id_by_text;                     // piece text -> id
  HashMap<uint64_t, int32_t, IntHash> rule_rank;                 // left<<32|right -> rule
  int n_threads = 1;
  std::unordered_map<std::string, uint32_t> raw_vocab_index;     // word -> first index
  std::vector<std::string> raw_vocab;                            // index -> word
  std::mutex raw_vocab_mutex;                                    // held while loading it

  // An empty codec: no tables, all special ids -1, n_threads 1.
  BaseEncoder();
  // A codec from a ready state; builds the derived tables at once, before any
  // raw vocabulary exists, so it throws std::out_of_range for a state whose
  // alphabet holds a code other than the mark.
  BaseEncoder(BPEState state, int n_threads);
  BaseEncoder(const BaseEncoder&) = delete;
  BaseEncoder& operator=(const BaseEncoder&) = delete;

  // Builds a codec from the subword model text and the raw vocabulary text.
  // n_threads -1 means the machine's hardware concurrency (at least 1). On
  // success sets *status to success. A malformed model text sets *status to
  // code 1 with its message and throws std::runtime_error with that message.
  // A model that the raw vocabulary cannot spell, or a raw vocabulary too
  // large for the code space, throws (std::out_of_range, std::length_error)
  // with a message saying so. No codec is returned on failure.
  static std::unique_ptr<BaseEncoder> loadFromString(const std::string& model,
                                                     const std::string& raw_vocab_text,
                                                     int n_threads, Status* status);
  // The same from two files. A model file that cannot be read gives code 1
  // "Can not open file with model: <path>" and std::runtime_error; a raw
  // vocabulary file that cannot be read writes "Error read vocab" to standard
  // error and leaves the raw vocabulary empty.
  static std::unique_ptr<BaseEncoder> loadFromFile(const std::string& model_path,
                                                   const std::string& raw_vocab_path,
                                                   int n_threads, Status* status);

  // Read the raw vocabulary, under raw_vocab_mutex; a codec whose raw
  // vocabulary is already filled ignores them (load_vocab then opens no file).
  // A text of more than MAX_RAW_VOCAB_SIZE words throws std::length_error
  // and loads nothing: the word at index 8601 would take the mark's code 9601.
  void load_vocab_from_string(const std::string& text);
  void load_vocab(const char* path);

  // Builds char_by_id, rule_rank, spelling and id_by_text from the state and
  // the raw vocabulary. Throws std::out_of_range when a character code has
  // no raw word, and std::length_error when the rules spell pieces of absurd
  // total length.
  void fill_from_state();

  // The character codes of a text of blank-separated raw words: "▁" yields
  // nothing, "<e>" yields 10, its code, 10, and "<ENTER>", "<START>", "<EOF>"
  // yield their code then 10. A word outside the raw vocabulary writes
  // "token not in raw_vocab: <word>" to standard error and throws
  // std::out_of_range naming the word.
  std::vector<uint32_t> decode_utf8(const std::string& text) const;
  std::vector<uint32_t> decode_utf8(const char* begin, const char* end) const;
  // The words of codes joined without separators ("▁" for 9601). Throws
  // std::out_of_range for a code that is no raw word.
  std::string encode_utf8(const std::vector<uint32_t>& codes) const;
  // The text of a sequence of single-character piece ids. Throws
  // std::out_of_range for an id without a code or a code without a word.
  std::string token2word(const std::vector<uint32_t>& ids,
                         const HashMap<uint32_t, uint32_t, IntHash>& char_by_id) const;

  // Encoding. Each fails with code 1 and "Can't add <BOS> token. Model was
  // trained without it." (or the same for <EOS>) when a missing begin or end
  // token is asked for; a word outside the raw vocabulary throws
  // std::out_of_range out of the call, also from a worker thread.

  // On success out holds the pieces of each sentence; out is left alone on
  // failure.
  Status encode_as_subwords(const std::vector<std::string>& sentences,
                            std::vector<std::vector<std::string>>* out, bool add_bos = false,
                            bool add_eos = false, bool reverse = false,
                            double dropout = 0.0) const;
  // The same with piece ids; unknown runs give unk_id.
  Status encode_as_ids(const std::vector<std::string>& sentences, std::vector<std::vector<int>>* out,
                       bool add_bos = false, bool add_eos = false, bool reverse = false,
                       double dropout = 0.0) const;
  // One result per sentence. Uses n_threads workers when there are more than
  // three sentences per worker; otherwise (and for n_threads below 2) encodes
  // on the calling thread. The first exception of any worker is rethrown
  // after all workers are joined.
  Status encode_parallel(const std::vector<std::string>& sentences, const EncodingConfig& config,
                         OutputType type, std::vector<DecodeResult>* results) const;
  DecodeResult encode_sentence(const std::string& sentence, const EncodingConfig& config,
                               OutputType type) const;

  // The building blocks of encode_sentence, for callers that make the codes
  // themselves. append_codes appends decode_utf8 of [begin, end) to *codes;
  // append_byte_codes appends the codes of each byte of [begin, end) as a
  // raw word of its own (white-space bytes give nothing), as decode_utf8 of
  // the bytes written with blanks between them would. Both throw as
  // decode_utf8. encode_codes splits codes into words at separators, merges
  // each word (dropout as in encode_sentence) and hands every piece to sink;
  // it throws std::out_of_range when a word needs the word-start mark and
  // the alphabet lacks it. A run of codes that starts right after a
  // separator gives the pieces its words give within the whole.
  void append_codes(const char* begin, const char* end, std::vector<uint32_t>* codes) const;
  void append_byte_codes(const char* begin, const char* end, std::vector<uint32_t>* codes) const;
  // Throws as append_byte_codes of [begin, end) would, appending nothing.
  void check_byte_codes(const char* begin, const char* end) const;
  void encode_codes(const std::vector<uint32_t>& codes, double dropout, PieceSink* sink) const;
  void encode_codes(const uint32_t* codes, size_t n, double dropout, PieceSink* sink) const;

  // Lookups and decoding.
  // Alphabet size + rule count + the number of special tokens.
  int vocab_size() const;
  // Code 1 with a range message for an id outside [0, vocab_size()); throws
  // std::out_of_range for an id inside the range without a spelling.
  Status id_to_subword(int id, std::string* subword, bool replace_space = false) const;
  // The id of a piece text; unk_id for a text that is no piece.
  int subword_to_id(const std::string& subword) const;
  // Appends the text of ids to *sentence, the word-start marks as blanks (one
  // leading blank dropped). Ids in *ignore_ids are skipped.
  Status decode(const std::vector<int>& ids, std::string* sentence,
                const std::unordered_set<int>* ignore_ids = nullptr) const;
  Status decode(const std::vector<std::vector<int>>& ids, std::vector<std::string>* sentences,
                const std::unordered_set<int>* ignore_ids = nullptr) const;
  // Each line holds white-space-separated ids; reading stops at the first item
  // that is not a number.
  Status decode(const std::vector<std::string>& lines, std::vector<std::string>* sentences,
                const std::unordered_set<int>* ignore_ids = nullptr) const;
  // The text of every id from 0 to vocab_size() - 1.
  std::vector<std::string> vocabulary() const;

  // Command-line front ends (text/bpe_cli.cpp), on the calling thread. Each
  // first unsynchronises the standard streams from C stdio.
  // Lists "id<TAB>text" for every id up to the largest spelled or special
  // id on standard output; verbose adds "=left+right", padding and the two
  // ids to merged pieces.
  void vocab_cli(bool verbose) const;
  // Encodes standard input line by line to standard output: ids when
  // output_type is exactly "id", piece texts otherwise, each followed by a
  // blank, one line per input line. stream flushes after every line; batch
  // mode reads 10 MiB batches and reports progress on standard error. Returns
  // the first failing status; a word outside the raw vocabulary throws.
  Status encode_cli(const std::string& output_type, bool stream, bool add_bos = false,
                    bool add_eos = false, bool reverse = false, double dropout = 0.0) const;
  // Decodes each line of standard input (white-space-separated ids) to one
  // line of text on standard output; the first failing line's status is
  // returned.
  Status decode_cli(const std::unordered_set<int>* ignore_ids) const;

 private:
  struct Scratch;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  // How decode_utf8 expands a raw word.
  enum WordKind : unsigned char { kPlain = 0, kEndMark = 1, kLineTag = 2 };

  // Reads the raw vocabulary from text. REQUIRES: raw_vocab_mutex held and
  // raw_vocab empty.
  void fill_raw_vocab(const std::string& text);
  [[noreturn]] static void unknown_word(const char* begin, const char* end);
  // The alphabet id of a code, or kNone.
  uint32_t piece_of_code(uint32_t code) const;
  template <class Queue>
  void encode_words(const uint32_t* codes, size_t n, Queue* queue, Scratch* scratch,
                    PieceSink* sink) const;
  template <class Queue>
  void encode_word(const uint32_t* word, size_t n, Queue* queue, Scratch* scratch,
                   PieceSink* sink) const;

  // Filled with the raw vocabulary: the code of each one-byte word (kNone
  // when absent), and the expansion kind of each index.
  uint32_t byte_code_[256];
  std::vector<unsigned char> word_kind_;
  // Filled by fill_from_state: alphabet ids of raw-word codes (by index), the
  // mark's id (kNone when absent) and the text of every spelled piece.
  std::vector<uint32_t> code_piece_;
  uint32_t mark_piece_ = kNone;
  HashMap<uint32_t, std::string, IntHash> piece_text_;
};

}  // namespace subtok
