/*
 * Learns byte-pair merges from text: it validates the settings, loads the input, cuts rare
 * characters, counts distinct words and records where adjacent pairs occur. remove_rare_chars must
 * run between compute_alphabet and compute_word_count, or a cut character makes the lookup there
 * throw. Worker threads then apply one merge after another, each to its own words, visiting the
 * recorded positions of the merged pair instead of rescanning the text. Rules and count changes
 * pass through MergeChannel, and the id that rises by one per merge keeps both sides in step.
 * Finally rename_tokens gives the ids their final values and BPEState::dump stores them.
 */
#include "text/bpe_train.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace subtok {

// ---------------------------------------------------------------------------
// Settings

Status check_config(BpeConfig& config, int vocab_size) {
  const SpecialTokens& s = config.special_tokens;
  std::ostringstream msg;
  // The negated test also rejects NaN, for which every ordering comparison is false; writing it as
  // coverage <= 0 would let NaN through.
  if (!(config.character_coverage > 0) || config.character_coverage > 1) {
    msg << "coverage value must be in the range (0, 1]. Current value of coverage = " << std::fixed
        << std::setprecision(6) << config.character_coverage;
    return Status(1, msg.str());
  }
  // unk_id has no "unused" value, so -1 fails here, while the three ids checked below may be -1.
  if (s.unk_id < 0 || s.unk_id >= vocab_size) {
    msg << "unk_id: must be in the range [0, vocab_size - 1]. Current value of vocab_size = "
        << vocab_size << "; unk_id = " << s.unk_id;
    return Status(1, msg.str());
  }
  if (s.pad_id < -1 || s.pad_id >= vocab_size) {
    msg << "pad_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = "
        << vocab_size << "; pad_id = " << s.pad_id;
    return Status(1, msg.str());
  }
  if (s.bos_id < -1 || s.bos_id >= vocab_size) {
    msg << "bos_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = "
        << vocab_size << "; bos_id = " << s.bos_id;
    return Status(1, msg.str());
  }
  if (s.eos_id < -1 || s.eos_id >= vocab_size) {
    msg << "eos_id must be in the range [-1, vocab_size - 1]. Current value of vocab_size = "
        << vocab_size << " eos_id = " << s.eos_id;
    return Status(1, msg.str());
  }
  // Only ids in use are compared, so several ids set to -1 do not count as duplicates. Sorting
  // puts equal ids side by side, which adjacent_find needs.
  std::vector<int> ids = {s.unk_id};
  for (int id : {s.pad_id, s.bos_id, s.eos_id}) {
    if (id != -1) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return Status(1, "All ids of special tokens must be different.");
  }
  // hardware_concurrency may return 0 when the number is unknown, so the clamp has to come after
  // it. With -1 on a machine of 16 threads the result is 8.
  if (config.n_threads == -1) config.n_threads = static_cast<int>(std::thread::hardware_concurrency());
  config.n_threads = std::min(8, std::max(1, config.n_threads));
  return Status();
}

void print_config(const std::string& input, const std::string& model, int vocab_size, BpeConfig config) {
  const SpecialTokens& s = config.special_tokens;
  std::cerr << "Training parameters" << std::endl;
  std::cerr << "  input: " << input << std::endl;
  std::cerr << "  model: " << model << std::endl;
  std::cerr << "  vocab_size: " << vocab_size << std::endl;
  std::cerr << "  n_threads: " << config.n_threads << std::endl;
  std::cerr << "  character_coverage: " << config.character_coverage << std::endl;
  std::cerr << "  pad: " << s.pad_id << std::endl;
  std::cerr << "  unk: " << s.unk_id << std::endl;
  std::cerr << "  bos: " << s.bos_id << std::endl;
  std::cerr << "  eos: " << s.eos_id << std::endl;
  std::cerr << std::endl;
}

Status fast_read_file_utf8(const std::string& path, std::string* text) {
  text->clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return Status(1, "Failed to open file: " + path);
  constexpr size_t kChunk = 1000000;
  for (;;) {
    // Each pass grows the string by a full chunk, reads into the new tail and trims it to what
    // arrived. A file of 2,500,000 bytes takes two full reads and one of 500,000, which ends the
    // loop; a size that is an exact multiple of the chunk takes one more read that yields 0 bytes.
    size_t had = text->size();
    text->resize(had + kChunk);
    file.read(&(*text)[had], static_cast<std::streamsize>(kChunk));
    size_t got = static_cast<size_t>(file.gcount());
    text->resize(had + got);
    if (got < kChunk) break;
  }
  // A read error (as opposed to the end of the file) must not pass for a
  // shorter file.
  if (file.bad()) return Status(1, "Failed to open file: " + path);
  return Status();
}

// ---------------------------------------------------------------------------
// Alphabet and words

Alphabet compute_alphabet_helper(const HashMap<uint32_t, uint64_t, IntHash>& counts, uint64_t total,
                                 CodeSet* removed, const BpeConfig& config) {
  // With the count first, the plain ordering of pairs sorts by count and breaks ties by code, so
  // the ids do not depend on the order of the hash table.
  std::vector<std::pair<uint64_t, uint32_t>> chars;  // (count, code)
  chars.reserve(counts.size());
  for (const auto& entry : counts) chars.emplace_back(entry.second, entry.first);
  std::sort(chars.begin(), chars.end());
  // With total 100 and coverage 0.9, covered is 90. If the rarest counts are 3, 4 and 5, the rest
  // falls to 97 and 93, so two characters are cut; 88 would be too little and stops the loop. With
  // coverage 1 the strict comparison cuts nothing.
  const double covered = static_cast<double>(total) * config.character_coverage;
  uint64_t removed_sum = 0;
  size_t cut = 0;
  while (cut < chars.size() &&
         covered < static_cast<double>(total) - static_cast<double>(removed_sum) -
                       static_cast<double>(chars[cut].first)) {
    removed_sum += chars[cut].first;
    ++cut;
  }
  std::cerr << "number of unique characters in the training data: " << chars.size() << std::endl;
  std::cerr << "number of deleted characters: " << cut << std::endl;
  std::cerr << "number of unique characters left: " << chars.size() - cut << std::endl;

  Alphabet alphabet;
  uint32_t next = static_cast<uint32_t>(config.special_tokens.n_special_tokens());
  alphabet[SPACE_TOKEN] = next++;
  // Running i from size down to cut + 1 and indexing with i - 1 keeps the unsigned counter from
  // wrapping when cut is 0.
  for (size_t i = chars.size(); i > cut; --i) alphabet[chars[i - 1].second] = next++;
  for (size_t i = 0; i < cut; ++i) (*removed)[chars[i].second] = 1;
  return alphabet;
}

Alphabet compute_alphabet(const std::vector<uint32_t>& codes, CodeSet* removed, const BpeConfig& config) {
  HashMap<uint32_t, uint64_t, IntHash> counts;
  for (uint32_t c : codes) {
    if (!is_space(c)) ++counts[c];
  }
  // The size includes the separators skipped above, and they count as covered text. For 100 codes
  // with 20 separators and coverage 0.9, fewer than 10 occurrences may be cut, not fewer than 8.
  return compute_alphabet_helper(counts, codes.size(), removed, config);
}

void remove_rare_chars(std::vector<uint32_t>* codes, const CodeSet& removed) {
  if (removed.empty()) return;
  codes->erase(std::remove_if(codes->begin(), codes->end(),
                              [&](uint32_t c) { return removed.get(c) != nullptr; }),
               codes->end());
}

VectorSegment::VectorSegment(const uint32_t* begin_in, const uint32_t* end_in)
    : begin(begin_in), end(end_in) {
  constexpr uint64_t kMul = 726328703;
  constexpr uint64_t kMod = 2032191299;
  // The hash is below kMod before each step, so the product stays under about 1.5e18 and cannot
  // overflow 64 bits.
  for (const uint32_t* p = begin; p < end; ++p) hash = (hash * kMul + *p) % kMod;
}

bool VectorSegment::operator==(const VectorSegment& other) const {
  // The hash rejects most unequal words cheaply, but equal hashes prove nothing, so the codes are
  // compared too. The length test must precede std::equal, which reads as many codes from
  // other.begin as this segment has.
  return hash == other.hash && end - begin == other.end - other.begin &&
         std::equal(begin, end, other.begin);
}

std::vector<WordCount> compute_word_count(const std::vector<uint32_t>& codes, const Alphabet& alphabet) {
  // The keys point into codes rather than copying it, so codes must stay unchanged while this
  // table is in use.
  HashMap<VectorSegment, uint64_t, VectorSegmentHash> counts;
  const uint32_t* p = codes.data();
  const uint32_t* end = p + codes.size();
  while (p < end) {
    while (p < end && is_space(*p)) ++p;
    const uint32_t* start = p;
    while (p < end && !is_space(*p)) ++p;
    // After trailing separators start is already at the end, and this test keeps an empty word
    // from being counted.
    if (p > start) ++counts[VectorSegment(start, p)];
  }
  // Looked up ahead of the loop, so a missing mark throws even when the text has no words.
  const uint32_t mark = alphabet.at(SPACE_TOKEN);
  std::vector<WordCount> words;
  words.reserve(counts.size());
  for (const auto& entry : counts) {
    WordCount word;
    word.count = entry.second;
    word.ids.reserve(static_cast<size_t>(entry.first.end - entry.first.begin) + 1);
    word.ids.push_back(mark);
    for (const uint32_t* c = entry.first.begin; c < entry.first.end; ++c) word.ids.push_back(alphabet.at(*c));
    words.push_back(std::move(word));
  }
  return words;
}

bool rule_intersection(BPE_Rule rule, uint32_t new_left, uint32_t new_right) {
  // For example, rule (5, 7) and pair (7, 9) both claim the 7 in the sequence 5 7 9, so applying
  // one takes an occurrence from the other.
  return rule.right == new_left || rule.left == new_right;
}

// ---------------------------------------------------------------------------
// Node lists

namespace {

// Calls add(key, word, node, count) for every pair of every word's new list.
template <class Add>
void build_lists(const std::vector<WordCount>& words, std::vector<std::vector<NodeEncoder>>* lists,
                 Add add) {
  // The ids 4 5 5 5 6 become three nodes with run lengths 1, 3 and 1. They yield (4, 5) at node 0,
  // then (5, 6) and (5, 5) at node 1, the last counted 3 / 2 = 1 time per occurrence of the word.
  lists->clear();
  lists->resize(words.size());
  for (size_t w = 0; w < words.size(); ++w) {
    const std::vector<uint32_t>& ids = words[w].ids;
    std::vector<NodeEncoder>& list = (*lists)[w];
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      // Nodes are appended in word order, so the neighbours are index - 1 and index + 1. This
      // gives the first node prev -1 by itself; the last node's next is corrected after the loop.
      // Taking whole runs also means that adjacent nodes never share an id, a rule the merges keep
      // through join.
      int32_t index = static_cast<int32_t>(list.size());
      list.emplace_back(ids[i], index - 1, index + 1, static_cast<int32_t>(j - i));
      i = j;
    }
    if (!list.empty()) list.back().next = -1;
    const uint64_t count = words[w].count;
    for (size_t k = 0; k < list.size(); ++k) {
      if (k + 1 < list.size()) add(int2comb(list[k].id, list[k + 1].id), w, k, count);
      if (list[k].run_length > 1) {
        add(int2comb(list[k].id, list[k].id), w, k,
            static_cast<uint64_t>(pairsInSeg(list[k].run_length)) * count);
      }
    }
  }
}

}  // namespace

void build_linked_list(const std::vector<WordCount>& words, std::vector<std::vector<NodeEncoder>>* lists,
                       PairPositions* pair2pos, PairCounts* pair2cnt) {
  // Only the lists are replaced. Positions and counts are added to what the tables already hold,
  // so they should be empty if they are to describe just these words.
  build_lists(words, lists, [&](uint64_t key, size_t w, size_t k, uint64_t count) {
    (*pair2pos)[key].emplace_back(w, k);
    (*pair2cnt)[key] += count;
  });
}

void build_linked_list(const std::vector<WordCount>& words, std::vector<std::vector<NodeEncoder>>* lists,
                       HashMap<uint64_t, PositionsCnt, IntHash>* pairs) {
  build_lists(words, lists, [&](uint64_t key, size_t w, size_t k, uint64_t count) {
    PositionsCnt& entry = (*pairs)[key];
    entry.positions.emplace_back(w, k);
    entry.count += count;
  });
}

// ---------------------------------------------------------------------------
// The merge worker

MergeChannel::MergeChannel(size_t n_workers)
    : use_flags(n_workers, 0),
      results_ready(new std::atomic<int64_t>[n_workers]),
      errors(n_workers) {
  // Mutexes and condition variables can be neither copied nor moved, hence the pointers. The -1
  // says that no merge is finished yet, and use_flags start at 0, so workers hold back from the
  // words until the flags are set.
  for (size_t w = 0; w < n_workers; ++w) {
    mutexes.push_back(std::make_unique<std::mutex>());
    cvs.push_back(std::make_unique<std::condition_variable>());
    results_ready[w].store(-1);
  }
  // Two sets of tables keep the results for g apart from those for g + 1. The results for g = 10
  // and g = 12 share set 0, so those for 10 must have been read before a worker finishes 12.
  for (int parity = 0; parity < 2; ++parity) {
    left[parity].resize(n_workers);
    right[parity].resize(n_workers);
  }
}

namespace {

// A segment has at most 5 nodes: two merged ones, a neighbour on each side and one node the merge
// may add. Each gives up to two pairs, so 10 entries, which fit the arrays of 2 * kMaxSegment.
constexpr int kMaxSegment = 6;

// A pair held by a node of a segment: key, left node, multiplicity.
struct SegmentPair {
  uint64_t key;
  int32_t node;
  uint64_t times;
};

// Applies one merge rule (x, y) -> g to the words of a worker, keeping its
// pair counts and positions and the change tables of pairs with g.
class Merger {
 public:
  Merger(WorkerShare* share, uint32_t x, uint32_t y, uint32_t g, TokenCounts* left, TokenCounts* right)
      : share_(share), x_(x), y_(y), g_(g), left_(left), right_(right) {}

  // Merges at the position when it still holds the pair (x, y).
  void apply(const Position& pos) {
    word_ = pos.word;
    std::vector<NodeEncoder>& list = share_->lists[word_];
    int32_t i = static_cast<int32_t>(pos.node);
    NodeEncoder& left = list[static_cast<size_t>(i)];
    // Positions go stale when an earlier merge changes or absorbs their node, so the pair is
    // checked again here. A removed node fails whatever x is, since its run_length is 0 and its
    // next is -1.
    if (left.id != x_) return;
    if (x_ == y_) {
      if (left.run_length < 2) return;
    } else if (left.next == -1 || list[static_cast<size_t>(left.next)].id != y_) {
      return;
    }
    count_ = share_->words[word_].count;
    // The segment reaches one node beyond the merged ones on each side, because the pairs across
    // those borders change too. Its bounds are kept as indices: the merge may append to the list,
    // which can move the nodes and leave the reference left dangling.
    int32_t first = left.prev != -1 ? left.prev : i;
    int32_t last = x_ == y_ ? i : left.next;
    if (list[static_cast<size_t>(last)].next != -1) last = list[static_cast<size_t>(last)].next;
    int32_t after = list[static_cast<size_t>(last)].next;  // the node past the segment, unchanged
    int n_old = collect(first, after, old_);
    // All old pairs of the segment are subtracted and all new ones added back, so pairs the merge
    // leaves alone cancel out and no case needs its own bookkeeping.
    for (int k = 0; k < n_old; ++k) change(old_[k].key, old_[k].times, false);

    int32_t g_node = x_ == y_ ? merge_run(i) : merge_pair(i);
    join(g_node);
    // The segment's first node survives: a left neighbour absorbs a g next
    // to it, and i stays when it has none. `after` is never joined: its
    // left neighbour was no g.
    int n_new = collect(first, after, new_);
    for (int k = 0; k < n_new; ++k) {
      change(new_[k].key, new_[k].times, true);
      // A pair that was already at the same node has its position on record; adding it again would
      // only make the position lists grow.
      bool known = false;
      for (int m = 0; m < n_old && !known; ++m) {
        known = old_[m].key == new_[k].key && old_[m].node == new_[k].node;
      }
      if (!known) share_->pair2pos[new_[k].key].emplace_back(word_, static_cast<uint64_t>(new_[k].node));
    }
  }

 private:
  NodeEncoder& node(int32_t i) { return share_->lists[word_][static_cast<size_t>(i)]; }

  // The pairs of the nodes from first up to (not including) after, and the
  // adjacent pair of the segment's last node with `after`.
  int collect(int32_t first, int32_t after, SegmentPair* out) {
    // A run of 3 a's followed by b gives (a, a) once and (a, b) once, both with the a node as
    // their position.
    int n = 0;
    for (int32_t k = first; k != -1 && k != after; k = node(k).next) {
      const NodeEncoder& a = node(k);
      if (a.run_length > 1) {
        out[n++] = SegmentPair{int2comb(a.id, a.id), k, static_cast<uint64_t>(pairsInSeg(a.run_length))};
      }
      if (a.next != -1) out[n++] = SegmentPair{int2comb(a.id, node(a.next).id), k, 1};
    }
    return n;
  }

  void change(uint64_t key, uint64_t times, bool add) {
    uint64_t amount = times * count_;
    uint64_t& total = share_->pair2cnt[key];
    total = add ? total + amount : total - amount;
    // Undoes int2comb: the high 32 bits are the left id, the low 32 bits the right id.
    uint32_t l = static_cast<uint32_t>(key >> 32);
    uint32_t r = static_cast<uint32_t>(key);
    TokenCounts* table = nullptr;
    uint32_t other = 0;
    // The right id is tested first, so the pair (g, g) goes to the left table alone and is not
    // counted twice.
    if (r == g_) {
      table = left_;
      other = l;
    } else if (l == g_) {
      table = right_;
      other = r;
    }
    if (table) {
      uint64_t& v = (*table)[other];
      v = add ? v + amount : v - amount;
    }
  }

  // The slot is blanked but not erased, because recorded positions and links are indices into the
  // list and would shift.
  void remove(int32_t i) { node(i) = NodeEncoder(0, -1, -1, 0); }

  // (x, y) with x != y at left node i: the last x of i's run and the first y
  // of the next node's run become one g. Returns the g node.
  int32_t merge_pair(int32_t i) {
    int32_t j = node(i).next;
    int32_t lx = node(i).run_length;
    int32_t ly = node(j).run_length;
    // Both runs are used up: i turns into g and takes over j's right link before j is blanked.
    if (lx == 1 && ly == 1) {
      int32_t r = node(j).next;
      node(i).id = g_;
      node(i).next = r;
      if (r != -1) node(r).prev = i;
      remove(j);
      return i;
    }
    // The run of x loses its last id and j, a single y, turns into g in place; the links stay as
    // they are.
    if (lx > 1 && ly == 1) {
      node(i).run_length -= 1;
      node(j).id = g_;
      return j;
    }
    // The y run is longer than 1 here, so i turns into g and the run gives up its first id.
    if (lx == 1) {
      node(i).id = g_;
      node(j).run_length -= 1;
      return i;
    }
    // Both runs survive, so g needs a node between them: x x y y y becomes x, g, y y. It is
    // appended at the end of the vector, so after this, index order is no longer word order and
    // only the links tell it.
    node(i).run_length -= 1;
    node(j).run_length -= 1;
    std::vector<NodeEncoder>& list = share_->lists[word_];
    int32_t k = static_cast<int32_t>(list.size());
    list.emplace_back(g_, i, j, 1);
    node(i).next = k;
    node(j).prev = k;
    return k;
  }

  // (x, x) at the run node i: pairs from the left become g, an odd x is left
  // behind the run of g. Returns the g node.
  int32_t merge_run(int32_t i) {
    // A run of 5 becomes g with run_length 2, followed by a new node with one x. A run of 4
    // becomes just g with run_length 2.
    int32_t n = node(i).run_length;
    node(i).id = g_;
    node(i).run_length = n / 2;
    if (n % 2 == 1) {
      std::vector<NodeEncoder>& list = share_->lists[word_];
      int32_t k = static_cast<int32_t>(list.size());
      // The old right neighbour is read before i is linked to the new node, which takes its place
      // between the two.
      int32_t r = list[static_cast<size_t>(i)].next;
      list.emplace_back(x_, i, r, 1);
      node(i).next = k;
      if (r != -1) node(r).prev = k;
    }
    return i;
  }

  // Joins the g node with neighbours that carry g; the left neighbour
  // absorbs it, and it absorbs the right one. Returns the surviving g node.
  int32_t join(int32_t gi) {
    // Two adjacent nodes with g would hide their pairs from the run count, so they become one.
    // Runs of 2, 1 and 3 end as a single node with run_length 6.
    int32_t p = node(gi).prev;
    if (p != -1 && node(p).id == g_) {
      node(p).run_length += node(gi).run_length;
      int32_t r = node(gi).next;
      node(p).next = r;
      if (r != -1) node(r).prev = p;
      remove(gi);
      gi = p;
    }
    int32_t r = node(gi).next;
    if (r != -1 && node(r).id == g_) {
      node(gi).run_length += node(r).run_length;
      int32_t rr = node(r).next;
      node(gi).next = rr;
      if (rr != -1) node(rr).prev = gi;
      remove(r);
    }
    return gi;
  }

  WorkerShare* share_;
  uint32_t x_, y_, g_;
  TokenCounts* left_;
  TokenCounts* right_;
  // Set by apply for each position; node and change depend on them.
  uint64_t word_ = 0;
  uint64_t count_ = 0;
  SegmentPair old_[2 * kMaxSegment];
  SegmentPair new_[2 * kMaxSegment];
};

}  // namespace

void worker_doing_merge(uint64_t thread, WorkerShare* share, MergeChannel* channel,
                        const Alphabet& alphabet, const BpeConfig& config) {
  const size_t w = static_cast<size_t>(thread);
  std::mutex& mutex = *channel->mutexes[w];
  std::condition_variable& cv = *channel->cvs[w];
  // The first merge makes the id right after the alphabet. Each worker counts on from here by
  // itself, so it must see every rule, even one whose pair its words lack.
  uint32_t g = static_cast<uint32_t>(config.special_tokens.n_special_tokens() + alphabet.size());
  try {
    TokenCounts left, right;
    for (;;) {
      BPE_Rule rule;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A slot is reused every second id: for g = 12 it may still hold the rule for 10, which
        // the test on merged rejects.
        cv.wait(lock, [&] {
          return g >= channel->final_tokens.load() || channel->task_slots[g % 2].merged == g;
        });
        if (g >= channel->final_tokens.load()) return;
        // Copied under the lock, so the worker does not read the slot while the driver writes it.
        rule = channel->task_slots[g % 2];
      }
      left.clear();
      right.clear();
      const uint64_t key = int2comb(rule.left, rule.right);
      Merger merger(share, rule.left, rule.right, g, &left, &right);
      // A merge records new positions only for pairs that did not hold at
      // their node before; (x, y) never is one, so its list is complete.
      if (share->pair2pos.get(key)) {
        // Every listed position is used up or stale after this merge.
        std::vector<Position> positions = std::move(share->pair2pos[key]);
        // Merger appends to pair2pos while the loop runs. Iterating over the moved-out local list
        // keeps those insertions from invalidating it.
        share->pair2pos[key] = std::vector<Position>();
        for (const Position& pos : positions) {
          {
            // The lock is released before apply, so a flag that is cleared meanwhile takes effect
            // at the next position, never in the middle of a merge.
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return channel->use_flags[w] != 0; });
          }
          merger.apply(pos);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        TokenCounts& out_left = channel->left[g % 2][w];
        TokenCounts& out_right = channel->right[g % 2][w];
        // These tables still hold the results of the merge two ids earlier.
        out_left.clear();
        out_right.clear();
        for (const auto& e : left) {
          if (e.second) out_left[e.first] = e.second;
        }
        // Zeros arise when a pair with g is made and then consumed. In the word 1 2 1 2 with (1,
        // 2) -> 9, the first position adds (9, 1) and the second removes it again, leaving
        // right[1] at 0 and (9, 9) in left.
        for (const auto& e : right) {
          if (e.second) out_right[e.first] = e.second;
        }
      }
      {
        // The tables are filled before the id is published, so whoever sees g there finds them
        // complete. Storing under driver_mutex keeps the notification from slipping between the
        // driver's check and its sleep.
        std::lock_guard<std::mutex> lock(channel->driver_mutex);
        channel->results_ready[w].store(g);
      }
      channel->driver_cv.notify_all();
      ++g;
    }
  } catch (...) {
    {
      // An exception leaving the thread function would end the whole process, so it is handed over
      // through the channel, stored before the failure mark that announces it.
      std::lock_guard<std::mutex> lock(channel->driver_mutex);
      channel->errors[w] = std::current_exception();
      channel->results_ready[w].store(MergeChannel::kWorkerFailed);
    }
    channel->driver_cv.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Renaming

void rename_tokens(Alphabet* alphabet, std::vector<BPE_Rule>* rules, const SpecialTokens& special,
                   uint32_t vocab_size) {
  const uint32_t first = static_cast<uint32_t>(special.n_special_tokens());
  const size_t n_ids = alphabet->size() + rules->size();
  std::vector<uint32_t> partner;
  partner.reserve(n_ids);
  // partner[k] is the k-th free id. If the specials take 0 and 3 and first is 2, the free ids are
  // 1, 2, 4, 5, so trainer ids 2, 3 and 4 become 1, 2 and 4.
  for (uint32_t id = 0; id < vocab_size && partner.size() < n_ids; ++id) {
    if (!special.taken_id(static_cast<int>(id))) partner.push_back(id);
  }
  if (partner.size() < n_ids) {
    throw std::invalid_argument("rename_tokens: " + std::to_string(n_ids) + " pieces do not fit into " +
                                std::to_string(vocab_size) + " ids beside the special tokens");
  }
  auto rename = [&](uint32_t id) {
    // id < first is tested before the subtraction, which would otherwise wrap around.
    if (id < first || id - first >= n_ids) {
      throw std::invalid_argument("rename_tokens: " + std::to_string(id) + " is no trainer id");
    }
    return partner[id - first];
  };
  for (auto& entry : *alphabet) entry.second = rename(entry.second);
  for (BPE_Rule& r : *rules) r = BPE_Rule(rename(r.left), rename(r.right), rename(r.merged));
}

// ---------------------------------------------------------------------------
// Standard input

std::vector<std::string> read_lines_from_stdin(uint64_t batch_limit, uint64_t* processed) {
  std::vector<std::string> lines;
  std::string line;
  // The limit is tested before a line is read, so the last line may exceed it: with a limit of 10,
  // lines of 8 and 7 bytes are both returned and *processed ends at 15. The counter is not reset
  // here, and empty lines add nothing to it.
  while (*processed < batch_limit && std::getline(std::cin, line)) {
    *processed += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace subtok

namespace subtok {

Status BPEState::dump(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    // The two sizes come first because the alphabet and rule lines follow without any divider.
    out << static_cast<uint64_t>(alphabet.size()) << " " << static_cast<uint64_t>(rules.size()) << "\n";
    for (const auto& entry : alphabet) out << entry.first << " " << entry.second << "\n";
    for (const BPE_Rule& r : rules) out << r.left << " " << r.right << " " << r.merged << "\n";
    special_tokens.dump(out);
    // Closing flushes the buffer, so a failed write shows in the test below; left to the
    // destructor, it would go unnoticed.
    out.close();
  }
  if (!out) {
    std::cerr << "Can't open file: " << path << std::endl;
    return Status(1, "Can't open file: " + path);
  }
  return Status();
}

}  // namespace subtok
