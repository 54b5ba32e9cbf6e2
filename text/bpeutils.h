#pragma once
// Shared records of the subword codec: the result record, the model state and
// its text format, and the open-addressing hash map the codec's tables use.
//
// Subword model text (read by BPEState::loadString / BPEState::load): decimal
// integers separated by white space; line breaks carry no meaning.
//   n_chars n_rules                      header
//   code id            (n_chars times)   one single-character piece each
//   left right merged  (n_rules times)   merge rules, highest priority first
//   unk_id pad_id bos_id eos_id          special ids, -1 = absent
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace subtok {

// The result of a codec operation. code 0 is success (message empty), 1 error.
struct Status {
  int code = 0;
  std::string message;

  Status() = default;
  Status(int code, std::string message) : code(code), message(std::move(message)) {}

  bool ok() const { return code == 0; }
  const std::string& error_message() const { return message; }
};

// An open-addressing hash map with linear probing, for the codec's lookup
// tables. Keys are never erased (tables are built once, then read). Iteration
// order is the slot order, which depends on the keys and the capacity only.
// Not thread-safe for writers; any number of readers may share a const map.
template <class K, class V, class Hash = std::hash<K>>
class HashMap {
 public:
  using value_type = std::pair<K, V>;

  template <bool Const>
  class Iter {
   public:
    using Owner = std::conditional_t<Const, const HashMap, HashMap>;
    using Ref = std::conditional_t<Const, const value_type&, value_type&>;
    using Ptr = std::conditional_t<Const, const value_type*, value_type*>;
    Iter(Owner* m, size_t i) : m_(m), i_(i) { skip(); }
    Ref operator*() const { return m_->slots_[i_]; }
    Ptr operator->() const { return &m_->slots_[i_]; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }
    bool operator!=(const Iter& o) const { return i_ != o.i_; }

   private:
    void skip() {
      while (i_ < m_->used_.size() && !m_->used_[i_]) ++i_;
    }
    Owner* m_;
    size_t i_;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    used_.clear();
    size_ = 0;
  }
  // Makes room for n keys without rehashing.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap * 3 < n * 4 + 4) cap *= 2;
    if (cap > used_.size()) rehash(cap);
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, used_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, used_.size()); }

  // The value of key, or nullptr. The pointer stays valid until the next insert.
  const V* get(const K& key) const {
    size_t i = slot(key);
    return i == kNone ? nullptr : &slots_[i].second;
  }
  iterator find(const K& key) {
    size_t i = slot(key);
    return i == kNone ? end() : iterator(this, i);
  }
  const_iterator find(const K& key) const {
    size_t i = slot(key);
    return i == kNone ? end() : const_iterator(this, i);
  }
  size_t count(const K& key) const { return slot(key) == kNone ? 0 : 1; }
  // Throws std::out_of_range when key is absent.
  const V& at(const K& key) const {
    const V* v = get(key);
    if (!v) throw std::out_of_range("Argument passed to at() was not in the map.");
    return *v;
  }
  V& at(const K& key) { return const_cast<V&>(static_cast<const HashMap*>(this)->at(key)); }
  // Inserts a default value when key is absent.
  V& operator[](const K& key) {
    if ((size_ + 1) * 4 > used_.size() * 3) rehash(used_.empty() ? 16 : used_.size() * 2);
    size_t mask = used_.size() - 1;
    size_t i = Hash()(key) & mask;
    for (; used_[i]; i = (i + 1) & mask) {
      if (slots_[i].first == key) return slots_[i].second;
    }
    used_[i] = 1;
    slots_[i] = value_type(key, V());
    ++size_;
    return slots_[i].second;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t slot(const K& key) const {
    if (used_.empty()) return kNone;
    size_t mask = used_.size() - 1;
    for (size_t i = Hash()(key) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) return kNone;
      if (slots_[i].first == key) return i;
    }
  }
  void rehash(size_t cap) {
    std::vector<value_type> old_slots(cap);
    std::vector<unsigned char> old_used(cap, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    size_t mask = cap - 1;
    for (size_t j = 0; j < old_used.size(); ++j) {
      if (!old_used[j]) continue;
      size_t i = Hash()(old_slots[j].first) & mask;
      while (used_[i]) i = (i + 1) & mask;
      used_[i] = 1;
      slots_[i] = std::move(old_slots[j]);
    }
  }

  std::vector<value_type> slots_;
  std::vector<unsigned char> used_;
  size_t size_ = 0;
};

// Hash of integer keys: a multiplicative mix whose high bits are folded down,
// so that keys that differ only in high bits (pair keys) spread over the table.
struct IntHash {
  size_t operator()(uint64_t x) const {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

// The adjacent pair (left, right) becomes the piece `merged`.
struct BPE_Rule {
  uint32_t left = 0;
  uint32_t right = 0;
  uint32_t merged = 0;

  BPE_Rule() = default;
  BPE_Rule(uint32_t left, uint32_t right, uint32_t merged) : left(left), right(right), merged(merged) {}
  bool operator==(const BPE_Rule& other) const {
    return left == other.left && right == other.right && merged == other.merged;
  }
};

// The four special piece ids; -1 means absent.
struct SpecialTokens {
  int pad_id = -1;
  int unk_id = -1;
  int bos_id = -1;
  int eos_id = -1;

  SpecialTokens() = default;
  SpecialTokens(int pad_id, int unk_id, int bos_id, int eos_id)
      : pad_id(pad_id), unk_id(unk_id), bos_id(bos_id), eos_id(eos_id) {}

  // How many of the four are present.
  int n_special_tokens() const;
  // The largest of the four, at least 0.
  int max_id() const;
  // True when id equals any of the four.
  bool taken_id(int id) const;
  // Writes "unk pad bos eos" and std::endl.
  void dump(std::ostream& out) const;
  // Reads four integers in the order unk, pad, bos, eos. A failed read leaves
  // the stream's fail bit set.
  void load(std::istream& in);
};

// A trained model: single-character pieces and merge rules in priority order.
struct BPEState {
  HashMap<uint32_t, uint32_t, IntHash> alphabet;  // character code -> piece id
  std::vector<BPE_Rule> rules;                    // index 0 merges first
  SpecialTokens special_tokens;

  // Reads the subword model text (format at the top of this file). On
  // failure returns code 1 with a message naming what is wrong and where;
  // the alphabet and rules are then left empty. Fails on a missing or
  // non-numeric field, a number out of its field's range, a negative count,
  // and piece ids at or above 1,000,000,000 (those are reserved for runs of
  // unknown characters during encoding). Counts never drive an allocation
  // larger than the text itself can fill, so absurd counts fail fast.
  Status loadString(const std::string& text);
  // The same from the file at path; "Can not open file with model: <path>"
  // when the file cannot be read.
  Status load(const std::string& path);
  // Writes the model text to the file at path: the header, one line per
  // alphabet entry in the table's order, one per rule, then the special ids.
  // A file that cannot be opened or written gives "Can't open file: <path>"
  // on standard error and code 1 with the same message.
  Status dump(const std::string& path) const;
};

// a followed by b.
template <class T>
std::vector<T> concat_vectors(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace subtok
