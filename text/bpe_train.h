#pragma once
// Building blocks of the multi-threaded BPE trainer of the subword codec: the
// training settings, the alphabet with its character-coverage cut, the word
// counts, the run-length node lists of training words with their pair tables,
// the merge worker and its shared channel, and the renaming of the trainer's
// ids onto the ids the special tokens leave free.
//
// Ids during training: the special tokens are set aside; the word-start mark
// gets id n_special_tokens(), the kept characters the next ids, and the piece
// made by the k-th merge (k from 0) gets n_special_tokens() + alphabet size +
// k. rename_tokens moves them onto the final ids.
//
// A pair (left, right) is keyed as left * 2^32 + right (int2comb). A run of n
// equal ids is one node with run_length n; it holds n / 2 disjoint pairs of
// the id with itself (pairsInSeg).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text/bpe.h"

namespace subtok {

// Training settings. n_threads -1 means the machine's hardware concurrency.
struct BpeConfig {
  double character_coverage = 1.0;
  int n_threads = 1;
  SpecialTokens special_tokens;

  BpeConfig() = default;
  BpeConfig(double character_coverage, int n_threads, const SpecialTokens& special_tokens)
      : character_coverage(character_coverage), n_threads(n_threads), special_tokens(special_tokens) {}
};

// Checks the coverage and the special ids against vocab_size; the first
// failing test gives code 1 with its message. On success clamps
// config.n_threads to [1, 8] (-1 first becomes the hardware concurrency).
Status check_config(BpeConfig& config, int vocab_size);

// Writes the settings to standard error, one per line, then an empty line.
void print_config(const std::string& input, const std::string& model, int vocab_size, BpeConfig config);

// Replaces *text with the whole file at path, read in binary mode. Code 1 and
// "Failed to open file: <path>" when it cannot be opened or read.
Status fast_read_file_utf8(const std::string& path, std::string* text);

using Alphabet = HashMap<uint32_t, uint32_t, IntHash>;  // character code -> trainer id
using CodeSet = HashMap<uint32_t, char, IntHash>;       // a set of character codes

// The character-coverage cut. counts maps each character code to its number
// of occurrences; total is the length of the whole training text, separators
// included. Cuts the rarest characters (ascending count, then code) while the
// rest still cover more than total * character_coverage, writes three summary
// lines to standard error, adds the cut codes to *removed and returns the
// alphabet: the mark at n_special_tokens(), the kept characters from the most
// frequent down (descending count, then code) at the following ids.
Alphabet compute_alphabet_helper(const HashMap<uint32_t, uint64_t, IntHash>& counts, uint64_t total,
                                 CodeSet* removed, const BpeConfig& config);
// Counts the codes that are no separators (is_space) and cuts as above.
Alphabet compute_alphabet(const std::vector<uint32_t>& codes, CodeSet* removed, const BpeConfig& config);

// Removes every code of *removed from *codes, keeping the order of the rest.
void remove_rare_chars(std::vector<uint32_t>* codes, const CodeSet& removed);

// One distinct training word: the mark's id, then the id of each character.
struct WordCount {
  std::vector<uint32_t> ids;
  uint64_t count = 0;
};

// A word as a view [begin, end) into the training codes, with its hash: h = 0,
// then h = (h * 726328703 + c) mod 2032191299 for each code c. The codes must
// outlive the segment.
struct VectorSegment {
  const uint32_t* begin = nullptr;
  const uint32_t* end = nullptr;
  uint64_t hash = 0;

  VectorSegment() = default;
  VectorSegment(const uint32_t* begin, const uint32_t* end);
  // Equal when hash, length and codes are equal.
  bool operator==(const VectorSegment& other) const;
};

struct VectorSegmentHash {
  size_t operator()(const VectorSegment& s) const { return IntHash()(s.hash); }
};

// The distinct words of codes (split at separators) with their counts, in the
// counting table's order. Throws std::out_of_range for a code the alphabet
// lacks (run remove_rare_chars first) and when the alphabet has no mark.
std::vector<WordCount> compute_word_count(const std::vector<uint32_t>& codes, const Alphabet& alphabet);

// A node of a training word's list: run_length equal ids kept as one node.
// Nodes link by index (-1 for none). A node joined into another has id 0,
// prev -1, next -1 and run_length 0.
struct NodeEncoder {
  uint32_t id = 0;
  int32_t prev = -1;
  int32_t next = -1;
  int32_t run_length = 0;

  NodeEncoder() = default;
  NodeEncoder(uint32_t id, int32_t prev, int32_t next, int32_t run_length)
      : id(id), prev(prev), next(next), run_length(run_length) {}
};

// An occurrence of a pair: the word and the pair's left node.
struct Position {
  uint64_t word = 0;
  uint64_t node = 0;
  Position() = default;
  Position(uint64_t word, uint64_t node) : word(word), node(node) {}
};

// The positions of one pair and its count.
struct PositionsCnt {
  std::vector<Position> positions;
  uint64_t count = 0;
};

using PairPositions = HashMap<uint64_t, std::vector<Position>, IntHash>;
using PairCounts = HashMap<uint64_t, uint64_t, IntHash>;

inline uint64_t int2comb(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
inline int pairsInSeg(int n) { return n / 2; }

// True when rule's right id is new_left or rule's left id is new_right: a
// merge of (new_left, new_right) may then meet pieces that rule makes.
bool rule_intersection(BPE_Rule rule, uint32_t new_left, uint32_t new_right);

// Builds one node list per word into *lists (replacing it) and records every
// adjacent pair and every run pair with its position and count (the word's
// count; n / 2 times it for a run of n).
void build_linked_list(const std::vector<WordCount>& words, std::vector<std::vector<NodeEncoder>>* lists,
                       PairPositions* pair2pos, PairCounts* pair2cnt);
void build_linked_list(const std::vector<WordCount>& words, std::vector<std::vector<NodeEncoder>>* lists,
                       HashMap<uint64_t, PositionsCnt, IntHash>* pairs);

// The words of one merge worker with their node lists and pair tables. Only
// its worker touches it while the worker runs a merge; the driver reads it
// between merges (see MergeChannel).
struct WorkerShare {
  std::vector<WordCount> words;
  std::vector<std::vector<NodeEncoder>> lists;
  PairPositions pair2pos;
  PairCounts pair2cnt;
};

// The counts of new pairs one worker publishes for a merge into g: left maps
// each id t found left of g to the count of (t, g) (t == g: the run pair),
// right each id t right of g to the count of (g, t).
using TokenCounts = HashMap<uint32_t, uint64_t, IntHash>;

// What the driver and the merge workers share.
//
// Protocol: the driver writes rule g into task_slots[g % 2] and sets the use
// flags while holding every worker mutex, then notifies every worker. A
// worker waits under its own mutex until the slot of its next id g holds a
// rule merging into g, or g reaches final_tokens. It applies the rule to its
// words (each position waits for its use flag), fills left/right[worker][g %
// 2] under its own mutex, then stores g in results_ready[worker] under
// driver_mutex and notifies driver_cv. To stop the workers the driver lowers
// final_tokens, sets every use flag and notifies every worker.
//
// A worker that fails stores its exception in errors[worker] and
// results_ready[worker] = kWorkerFailed, notifies the driver and ends.
struct MergeChannel {
  static constexpr int64_t kWorkerFailed = -2;

  explicit MergeChannel(size_t n_workers);

  std::vector<std::unique_ptr<std::mutex>> mutexes;                 // one per worker
  std::vector<std::unique_ptr<std::condition_variable>> cvs;       // one per worker
  BPE_Rule task_slots[2];                                           // guarded by all worker mutexes
  std::vector<char> use_flags;                                      // [worker], under its mutex
  std::vector<TokenCounts> left[2];                                 // [parity][worker], under its mutex
  std::vector<TokenCounts> right[2];                                // [parity][worker], under its mutex
  std::atomic<uint32_t> final_tokens{0};                            // ids the run will reach
  std::unique_ptr<std::atomic<int64_t>[]> results_ready;           // [worker], -1 before the first
  std::vector<std::exception_ptr> errors;                           // [worker], under driver_mutex
  std::mutex driver_mutex;
  std::condition_variable driver_cv;
};

// One merge worker (run it on a thread of its own; it catches everything).
// alphabet and config are read only. Returns when its next id reaches
// channel->final_tokens, or after a failure.
void worker_doing_merge(uint64_t thread, WorkerShare* share, MergeChannel* channel,
                        const Alphabet& alphabet, const BpeConfig& config);

// Moves the trainer's ids (consecutive from n_special_tokens()) onto the ids
// from 0 to vocab_size - 1 that special leaves free, in order, in *alphabet and
// every rule. Throws std::invalid_argument when the free ids run out.
void rename_tokens(Alphabet* alphabet, std::vector<BPE_Rule>* rules, const SpecialTokens& special,
                   uint32_t vocab_size);

// Reads whole lines from standard input while *processed is below
// batch_limit, adding each line's length (without its line end) to
// *processed; stops early at the end of input.
std::vector<std::string> read_lines_from_stdin(uint64_t batch_limit, uint64_t* processed);

}  // namespace subtok
