#pragma once
// The training driver of the subword codec: from a text in the codec's input
// form (blank-separated raw-vocabulary words, see text/bpe.h) to a model
// state and a raw vocabulary that BaseEncoder loads.
//
// Steps: check the settings; make the raw vocabulary (given, or the distinct
// words of the text in order of first appearance); turn the text into
// character codes (BaseEncoder::decode_utf8); cut rare characters; count the
// words; share them out to the merge workers (text/bpe_train.h); run the
// merge loop; rename the ids onto those the special tokens leave free.
//
// Merge choice: the pair with the largest count over all words, ties to the
// smaller pair key (left id, then right id); training stops when the ids
// reach vocab_size or no pair occurs any more. The result does not depend on
// the number of workers.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "text/bpe.h"
#include "text/bpe_train.h"

namespace bpetrain {

using subtok::Alphabet;
using subtok::BPE_Rule;
using subtok::BPEState;
using subtok::BpeConfig;
using subtok::Status;
using subtok::WordCount;

// Runs the merge workers and the merge loop over a set of counted words.
// Not thread-safe; one run per object.
class MergeDriver {
 public:
  // words: the distinct words (trainer ids); alphabet: code -> trainer id;
  // the run ends at vocab_size ids. REQUIRES: config.n_threads >= 1.
  MergeDriver(std::vector<WordCount> words, const Alphabet& alphabet, uint32_t vocab_size,
              const BpeConfig& config);
  // Stops and joins any worker still running.
  ~MergeDriver();
  MergeDriver(const MergeDriver&) = delete;
  MergeDriver& operator=(const MergeDriver&) = delete;

  // Starts the workers, chooses and posts every merge, and joins the
  // workers. Appends the rules (trainer ids) to *rules. A worker's failure
  // stops the run and is returned as code 1 with its message; the workers
  // are joined in every case.
  Status run(std::vector<BPE_Rule>* rules);

  // After run: the pair counts summed over the workers (pairs of count 0
  // left out), and every word with its ids as the workers' lists now spell
  // them (runs written out), in the order the words were given.
  subtok::PairCounts pair_counts() const;
  std::vector<WordCount> current_words() const;

 private:
  uint64_t count_of(uint64_t key) const;
  void post(const BPE_Rule& rule);
  // Waits until every worker has published id g; false when one failed.
  bool wait_results(uint32_t g);
  void stop_workers(uint32_t final_tokens);
  void join_workers();

  Alphabet alphabet_;
  uint32_t vocab_size_;
  BpeConfig config_;
  std::vector<size_t> word_worker_;  // word index -> worker
  std::vector<subtok::WorkerShare> shares_;
  std::unique_ptr<subtok::MergeChannel> channel_;
  std::vector<std::thread> threads_;
};

// The raw vocabulary text of a training text: its distinct words in order of
// first appearance, one per line. With all_bytes, every byte from 1 to 255
// that is no white space is added as a word of its own when missing (so
// that any text can be written byte by byte).
std::string raw_vocab_of(const std::string& text, bool all_bytes);

// Trains a model on text (codec input form) over the raw vocabulary
// raw_vocab_text, which must hold every word of text. vocab_size counts
// the special tokens. On success *state holds the model with final ids.
// Fails (code 1) on bad settings, a word outside the raw vocabulary, a text
// without words, and a vocab_size too small for the alphabet. Logs its
// progress to standard error.
Status train_bpe(const std::string& text, const std::string& raw_vocab_text, int vocab_size,
                 BpeConfig config, BPEState* state);

// The training tool's job: reads input_path, trains, writes the model text to
// model_path and the raw vocabulary to raw_vocab_path. raw_vocab_in, when
// not empty, names the raw vocabulary to use instead of the text's words.
struct TrainFiles {
  std::string input_path;
  std::string model_path;
  std::string raw_vocab_path;
  std::string raw_vocab_in;
  bool all_bytes = false;
};
Status train_bpe_files(const TrainFiles& files, int vocab_size, BpeConfig config);

}  // namespace bpetrain
