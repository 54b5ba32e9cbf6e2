/*
 * Trains a byte-pair codec: text is decoded to codes with the raw vocabulary, counted as words,
 * and merged pair by pair until the vocabulary is full or no pair is left. MergeDriver splits the
 * words among worker threads; for each step it picks the most frequent pair, posts it as a rule,
 * waits for every worker, and takes the counts of the newly formed pairs back into its heap. The
 * shares belong to the workers while a merge is under way, so the driver reads them just between
 * steps or after the join. The resulting rules are renumbered together with the alphabet and
 * saved.
 */
#include "tools/subword/BpeTrainer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace bpetrain {

using subtok::int2comb;
using subtok::MergeChannel;
using subtok::PairCounts;
using subtok::TokenCounts;

namespace {

// A heap entry: a pair's count when it was pushed. The largest count is on
// top, ties to the smaller key.
struct Candidate {
  uint64_t count;
  uint64_t key;
};
// The standard heap functions put the greatest element on top, so the key comparison is reversed:
// of two entries with count 5 and keys 3 and 9, key 3 comes out first. This makes the choice
// independent of the order in which pairs were pushed.
struct CandidateLess {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return a.count != b.count ? a.count < b.count : a.key > b.key;
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Deals the words out in turn and builds each share's lists and pair counts before a thread
// exists, so no lock is needed. With 3 shares, word 7 becomes the third word of share 1;
// current_words relies on this order.
MergeDriver::MergeDriver(std::vector<WordCount> words, const Alphabet& alphabet, uint32_t vocab_size,
                         const BpeConfig& config)
    : alphabet_(alphabet), vocab_size_(vocab_size), config_(config) {
  // A thread count of zero or less still gives one share, which the modulo below needs.
  const size_t n = static_cast<size_t>(std::max(1, config_.n_threads));
  shares_.resize(n);
  word_worker_.resize(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    word_worker_[i] = i % n;
    shares_[i % n].words.push_back(std::move(words[i]));
  }
  for (subtok::WorkerShare& share : shares_) {
    subtok::build_linked_list(share.words, &share.lists, &share.pair2pos, &share.pair2cnt);
  }
  channel_ = std::make_unique<MergeChannel>(n);
}

// A std::thread destroyed while joinable ends the program, and the workers hold pointers into
// shares_ and channel_, so they must be gone before the members are. After a finished run there is
// nothing left to join.
MergeDriver::~MergeDriver() {
  stop_workers(0);
  join_workers();
}

// Sums the pair over the shares; a share that lacks it adds nothing. It takes no lock, so run
// calls it only when no posted merge is unfinished.
uint64_t MergeDriver::count_of(uint64_t key) const {
  uint64_t total = 0;
  for (const subtok::WorkerShare& share : shares_) {
    if (const uint64_t* c = share.pair2cnt.get(key)) total += *c;
  }
  return total;
}

void MergeDriver::post(const BPE_Rule& rule) {
  {
    // Every worker reads the slot under its own mutex, so the slot is written
    // under all of them (workers never hold two, so the order is safe).
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(shares_.size());
    for (auto& m : channel_->mutexes) locks.emplace_back(*m);
    // Successive rules alternate between the two slots, so rule g leaves the slot of rule g - 1
    // untouched.
    channel_->task_slots[rule.merged % 2] = rule;
    for (char& flag : channel_->use_flags) flag = 1;
  }
  // The locks are released by now, so a woken worker does not have to wait for the driver to let
  // go of its mutex.
  for (auto& cv : channel_->cvs) cv->notify_all();
}

// Blocks until every worker has reported id g, or one has reported failure. A failure ends the
// wait at once, while other workers may still be busy with g.
bool MergeDriver::wait_results(uint32_t g) {
  std::unique_lock<std::mutex> lock(channel_->driver_mutex);
  bool failed = false;
  channel_->driver_cv.wait(lock, [&] {
    bool all = true;
    for (size_t w = 0; w < shares_.size(); ++w) {
      int64_t ready = channel_->results_ready[w].load();
      if (ready == MergeChannel::kWorkerFailed) failed = true;
      if (ready != static_cast<int64_t>(g)) all = false;
    }
    return failed || all;
  });
  return !failed;
}

void MergeDriver::stop_workers(uint32_t final_tokens) {
  if (!channel_) return;
  // The limit can only go down: after run has stopped at 12000, a call with 0 lowers it to 0, and
  // a larger value would change nothing.
  channel_->final_tokens.store(std::min(final_tokens, channel_->final_tokens.load()));
  for (size_t w = 0; w < shares_.size(); ++w) {
    {
      std::lock_guard<std::mutex> lock(*channel_->mutexes[w]);
      channel_->use_flags[w] = 1;
    }
    channel_->cvs[w]->notify_all();
  }
}

void MergeDriver::join_workers() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// Appends one rule for each merge, in order, so the rule's place plus first_id is its id. When a
// worker fails, the rules so far, including the failed one, stay in the vector.
Status MergeDriver::run(std::vector<BPE_Rule>* rules) {
  // Special tokens and the alphabet take the ids below the first merge. With 4 special tokens and
  // 100 characters the merges start at 104, and a vocabulary of 1000 leaves room for 896.
  const uint32_t first_id =
      static_cast<uint32_t>(config_.special_tokens.n_special_tokens() + alphabet_.size());
  // A vocabulary smaller than first_id gives an empty loop, so no merge is made.
  const uint32_t final_tokens = std::max(first_id, vocab_size_);
  channel_->final_tokens.store(final_tokens);
  try {
    for (size_t w = 0; w < shares_.size(); ++w) {
      threads_.emplace_back(subtok::worker_doing_merge, static_cast<uint64_t>(w), &shares_[w],
                            channel_.get(), std::cref(alphabet_), std::cref(config_));
    }
  } catch (const std::exception& e) {
    // Starting a thread can fail after others are already running; those must be stopped and
    // joined before returning.
    stop_workers(0);
    join_workers();
    return Status(1, std::string("cannot start the merge workers: ") + e.what());
  }

  // The heap starts with the total of each pair over all shares; one make_heap over the full list
  // is cheaper than pushing entry by entry.
  std::vector<Candidate> heap;
  {
    PairCounts total;
    for (const subtok::WorkerShare& share : shares_) {
      for (const auto& e : share.pair2cnt) total[e.first] += e.second;
    }
    heap.reserve(total.size());
    for (const auto& e : total) {
      if (e.second) heap.push_back(Candidate{e.second, e.first});
    }
    std::make_heap(heap.begin(), heap.end(), CandidateLess());
  }
  auto push = [&](Candidate c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), CandidateLess());
  };

  uint32_t g = first_id;
  std::string failure;
  while (g < final_tokens) {
    // Counts never grow once a pair exists, so an entry whose count still
    // holds is the largest.
    bool found = false;
    Candidate best{0, 0};
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), CandidateLess());
      Candidate top = heap.back();
      heap.pop_back();
      // Entries are not updated when a merge lowers a count; they are checked here instead. A pair
      // pushed with 10 that now counts 7 goes back with 7 and competes again, and one down to 0 is
      // dropped.
      uint64_t now = count_of(top.key);
      if (now == 0) continue;
      if (now != top.count) {
        push(Candidate{now, top.key});
        continue;
      }
      best = top;
      found = true;
      break;
    }
    if (!found) break;
    // The upper half of the key is the left id and the lower half the right id, the order in which
    // int2comb is called below.
    BPE_Rule rule(static_cast<uint32_t>(best.key >> 32), static_cast<uint32_t>(best.key), g);
    post(rule);
    rules->push_back(rule);
    if (!wait_results(g)) {
      // Only the first stored exception is reported; rethrowing it is the way to get at its text.
      std::lock_guard<std::mutex> lock(channel_->driver_mutex);
      for (const std::exception_ptr& e : channel_->errors) {
        if (!e) continue;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure = ex.what();
        } catch (...) {
          failure = "unknown failure";
        }
        break;
      }
      break;
    }
    // Only pairs containing g can be new. The left lists give pairs (x, g), the right lists (g,
    // x), and the sums run over all workers. The check on popping corrects a count that is too
    // high, but one too low could leave the pair buried in the heap.
    PairCounts fresh;
    for (size_t w = 0; w < shares_.size(); ++w) {
      std::lock_guard<std::mutex> lock(*channel_->mutexes[w]);
      for (const auto& e : channel_->left[g % 2][w]) fresh[int2comb(e.first, g)] += e.second;
      for (const auto& e : channel_->right[g % 2][w]) fresh[int2comb(g, e.first)] += e.second;
    }
    for (const auto& e : fresh) push(Candidate{e.second, e.first});
    ++g;
  }
  stop_workers(g);
  // After the join the shares can be read without locks, as pair_counts and current_words do.
  join_workers();
  if (!failure.empty()) return Status(1, "merge worker failed: " + failure);
  return Status();
}

PairCounts MergeDriver::pair_counts() const {
  PairCounts total;
  for (const subtok::WorkerShare& share : shares_) {
    for (const auto& e : share.pair2cnt) {
      if (e.second) total[e.first] += e.second;
    }
  }
  return total;
}

// Gives the words back in the order the constructor received them, each as its present ids. It
// replays the dealing: with 2 shares, word 2 is the second word of share 0.
std::vector<WordCount> MergeDriver::current_words() const {
  std::vector<WordCount> out(word_worker_.size());
  std::vector<size_t> next(shares_.size(), 0);
  for (size_t i = 0; i < word_worker_.size(); ++i) {
    const subtok::WorkerShare& share = shares_[word_worker_[i]];
    size_t local = next[word_worker_[i]]++;
    const auto& list = share.lists[local];
    out[i].count = share.words[local].count;
    int32_t k = 0;
    while (k < static_cast<int32_t>(list.size()) && list[static_cast<size_t>(k)].id == 0) ++k;
    for (; k != -1 && k < static_cast<int32_t>(list.size()); k = list[static_cast<size_t>(k)].next) {
      const subtok::NodeEncoder& node = list[static_cast<size_t>(k)];
      // A node stands for a run of equal ids, so id 5 with run length 3 is written out as 5 5 5.
      out[i].ids.insert(out[i].ids.end(), static_cast<size_t>(node.run_length), node.id);
    }
  }
  return out;
}

// Lists the distinct blank-separated words in order of first appearance, one a line: "b a b" gives
// b, then a. With all_bytes, single bytes not yet seen follow, so every nonzero, non-blank byte is
// a raw word.
std::string raw_vocab_of(const std::string& text, bool all_bytes) {
  std::unordered_set<std::string> seen;
  std::string out;
  auto add = [&](std::string word) {
    if (seen.insert(word).second) {
      out += word;
      out += '\n';
    }
  };
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !blank(static_cast<unsigned char>(text[i]))) ++i;
    // The mark is no raw word: the codec reads it as nothing.
    if (i > start && text.compare(start, i - start, subtok::SPACE_TOKEN_STR) != 0) {
      add(text.substr(start, i - start));
    }
  }
  if (all_bytes) {
    // Zero is left out, and blanks are skipped because they separate words and could not be read
    // back as one.
    for (int c = 1; c < 256; ++c) {
      if (!blank(static_cast<unsigned char>(c))) add(std::string(1, static_cast<char>(c)));
    }
  }
  return out;
}

// Fills state only when all steps succeed; on an error it is left as it was.
Status train_bpe(const std::string& text, const std::string& raw_vocab_text, int vocab_size,
                 BpeConfig config, BPEState* state) {
  Status status = subtok::check_config(config, vocab_size);
  if (!status.ok()) return status;
  auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> codes;
  try {
    subtok::BaseEncoder layer;
    layer.load_vocab_from_string(raw_vocab_text);
    codes = layer.decode_utf8(text);
  } catch (const std::exception& e) {
    return Status(1, e.what());
  }
  subtok::CodeSet removed;
  // This call also collects the characters to drop, so it has to come before remove_rare_chars,
  // and the words are counted after both.
  Alphabet alphabet = subtok::compute_alphabet(codes, &removed, config);
  subtok::remove_rare_chars(&codes, removed);
  const uint64_t needed = static_cast<uint64_t>(config.special_tokens.n_special_tokens()) + alphabet.size();
  if (needed > static_cast<uint64_t>(vocab_size)) {
    return Status(1, "vocab_size " + std::to_string(vocab_size) + " is too small: the special tokens and " +
                         "the alphabet take " + std::to_string(needed) + " ids");
  }
  std::vector<WordCount> words = subtok::compute_word_count(codes, alphabet);
  // Swapping with an empty vector frees the memory before training, which clear() would not do.
  std::vector<uint32_t>().swap(codes);
  if (words.empty()) return Status(1, "the training text holds no words");
  std::cerr << "distinct words: " << words.size() << "; prepared in " << seconds_since(start) << " s"
            << std::endl;

  std::vector<BPE_Rule> rules;
  {
    // The block ends the driver, its threads and its shares before rename_tokens changes the
    // alphabet they were given.
    MergeDriver driver(std::move(words), alphabet, static_cast<uint32_t>(vocab_size), config);
    status = driver.run(&rules);
    if (!status.ok()) return status;
  }
  std::cerr << "merges: " << rules.size() << "; trained in " << seconds_since(start) << " s" << std::endl;
  subtok::rename_tokens(&alphabet, &rules, config.special_tokens, static_cast<uint32_t>(vocab_size));
  state->alphabet = std::move(alphabet);
  state->rules = std::move(rules);
  state->special_tokens = config.special_tokens;
  return Status();
}

// A given raw vocabulary goes through raw_vocab_of as well, so repeated words are dropped and
// all_bytes applies to it too. The list written at the end is the very one the model was trained
// with.
Status train_bpe_files(const TrainFiles& files, int vocab_size, BpeConfig config) {
  std::string text;
  Status status = subtok::fast_read_file_utf8(files.input_path, &text);
  if (!status.ok()) return status;
  std::string raw_vocab;
  if (files.raw_vocab_in.empty()) {
    raw_vocab = raw_vocab_of(text, files.all_bytes);
  } else {
    std::string given;
    status = subtok::fast_read_file_utf8(files.raw_vocab_in, &given);
    if (!status.ok()) return status;
    raw_vocab = raw_vocab_of(given, files.all_bytes);
  }
  status = subtok::check_config(config, vocab_size);
  if (!status.ok()) return status;
  subtok::print_config(files.input_path, files.model_path, vocab_size, config);
  BPEState state;
  status = train_bpe(text, raw_vocab, vocab_size, config, &state);
  if (!status.ok()) return status;
  status = state.dump(files.model_path);
  if (!status.ok()) return status;
  std::ofstream out(files.raw_vocab_path, std::ios::binary | std::ios::trunc);
  out << raw_vocab;
  // Closing flushes the buffer, so the test below also sees late write errors. The model file has
  // already been written by then.
  out.close();
  if (!out) return Status(1, "Can't open file: " + files.raw_vocab_path);
  return Status();
}

}  // namespace bpetrain
