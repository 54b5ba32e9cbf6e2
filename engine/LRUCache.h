#pragma once
// A small bounded map that forgets the key stored longest ago when it is full.
//
// Recency is the time of the last refer() of a key: reading never refreshes
// an entry, so the key evicted first is the one stored (or stored again)
// longest ago however often it was read since. There is no lookup operation:
// owners test `index` or `values` for a key and copy the value out of
// `values` themselves.
//
// Ownership: the cache owns copies of its keys and values.
// Thread safety: none. Each instance is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

template <typename K, typename V>
class LRUCache {
 public:
  // REQUIRES: capacity >= 1. A cache created with a capacity below 1 never
  // holds anything: refer() stores nothing.
  explicit LRUCache(int32_t capacity) : capacity(capacity) {}

  // Stores a copy of value under key and makes key the most recent one. A key
  // already held is moved to the front with its value replaced, and nothing is
  // evicted; a new key evicts the least recent key first when the cache is
  // full.
  void refer(const K& key, const V& value) {
    if (capacity < 1) return;
    auto held = index.find(key);
    if (held != index.end()) {
      order.erase(held->second);
    } else if (order.size() >= static_cast<size_t>(capacity)) {
      const K& oldest = order.back();
      index.erase(oldest);
      values.erase(oldest);
      order.pop_back();
    }
    order.push_front(key);
    index[key] = order.begin();
    values[key] = value;
  }

  // The stored keys, the most recently stored first.
  std::list<K> order;
  // Where each stored key sits in `order`.
  std::unordered_map<K, typename std::list<K>::iterator> index;
  // The value stored under each key.
  std::unordered_map<K, V> values;
  // The largest number of keys held; fixed at construction.
  const int32_t capacity;
};
