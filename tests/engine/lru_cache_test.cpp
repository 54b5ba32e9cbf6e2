#include "engine/LRUCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class LRUCacheTest : public ::testing::Test {
 protected:
  using Cache = LRUCache<std::string, int>;

  // The keys of `order`, most recent first, joined with blanks.
  static std::string Order(const Cache& cache) {
    std::string out;
    for (const std::string& k : cache.order) out += (out.empty() ? "" : " ") + k;
    return out;
  }

  // Whether key is held by all three structures, and by none when not.
  static bool Held(const Cache& cache, const std::string& key) {
    bool inIndex = cache.index.count(key) > 0;
    bool inValues = cache.values.count(key) > 0;
    EXPECT_EQ(inIndex, inValues) << key;
    return inIndex && inValues;
  }

  // Reads key the way the owners do: a test and a copy.
  static int Read(const Cache& cache, const std::string& key) {
    return cache.index.count(key) > 0 ? cache.values.at(key) : -1;
  }

  // Stores each blank-separated key of `keys`, its value its position.
  static void StoreAll(Cache& cache, const std::vector<std::string>& keys) {
    int v = 0;
    for (const std::string& k : keys) cache.refer(k, v++);
  }
};

TEST_F(LRUCacheTest, ReadingDoesNotRefresh) {
  Cache cache(2);
  cache.refer("a", 1);
  cache.refer("b", 2);
  EXPECT_EQ(Read(cache, "a"), 1);
  cache.refer("c", 3);
  EXPECT_FALSE(Held(cache, "a"));
  EXPECT_TRUE(Held(cache, "b"));
  EXPECT_TRUE(Held(cache, "c"));
  EXPECT_EQ(Order(cache), "c b");
}

TEST_F(LRUCacheTest, StoringAKnownKeyRefreshesAndEvictsNothing) {
  struct Case {
    std::vector<std::string> keys;  // stored in order, values 0, 1, ...
    const char* want;               // order afterwards
    const char* evicted;            // a key that must be gone, or ""
  };
  const Case kCases[] = {
      {{"a", "b", "a"}, "a b", ""},
      {{"a", "b", "a", "c"}, "c a", "b"},
      {{"a", "b", "b", "b"}, "b a", ""},
      {{"a"}, "a", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Cache cache(2);
    StoreAll(cache, c.keys);
    EXPECT_EQ(Order(cache), c.want);
    EXPECT_EQ(cache.index.size(), cache.order.size());
    EXPECT_EQ(cache.values.size(), cache.order.size());
    if (*c.evicted) {
      EXPECT_FALSE(Held(cache, c.evicted));
    }
  }
  Cache cache(2);
  StoreAll(cache, {"a", "b", "a"});
  EXPECT_EQ(Read(cache, "a"), 2);  // the value was replaced
  EXPECT_EQ(Read(cache, "b"), 1);
}

TEST_F(LRUCacheTest, ElevenKeysInTenPlaces) {
  Cache cache(10);
  std::vector<std::string> keys;
  for (int i = 0; i < 11; ++i) keys.push_back("k" + std::to_string(i));
  StoreAll(cache, keys);
  EXPECT_FALSE(Held(cache, "k0"));
  for (const std::string& k : cache.order) EXPECT_NE(k, "k0");
  EXPECT_EQ(cache.order.size(), 10u);
  for (int i = 1; i < 11; ++i) EXPECT_TRUE(Held(cache, keys[i])) << keys[i];
  EXPECT_EQ(cache.order.front(), "k10");
  EXPECT_EQ(cache.order.back(), "k1");
}

TEST_F(LRUCacheTest, CapacityBelowOneHoldsNothing) {
  Cache cache(0);
  cache.refer("a", 1);
  EXPECT_TRUE(cache.order.empty());
  EXPECT_FALSE(Held(cache, "a"));
}

}  // namespace
