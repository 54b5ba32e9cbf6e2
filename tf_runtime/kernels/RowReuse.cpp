#include "tf_runtime/kernels/RowReuse.h"

#include <cstring>
#include <utility>

#include "tf_runtime/kernels/Gemm.h"

namespace tfrt {

namespace {

// A product that reused nothing this many times in a row stops caching, and
// tries again after this many more runs.
constexpr int kMissesBeforeRest = 4;
constexpr int kRunsAtRest = 64;

uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

// A hash of the row's bytes: four independent lanes over 8-byte words.
uint64_t rowHash(const float* row, int64_t k) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(row);
  const size_t bytes = static_cast<size_t>(k) * sizeof(float);
  uint64_t h[4] = {0x243F6A8885A308D3ull ^ bytes, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                   0x082EFA98EC4E6C89ull};
  size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    for (int l = 0; l < 4; ++l) h[l] = mix(h[l], w[l]);
  }
  for (int l = 0; i < bytes; i += 4, l = (l + 1) & 3) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    h[l] = mix(h[l], w);
  }
  return mix(mix(h[0], h[1]), mix(h[2], h[3]));
}

size_t tableSize(int64_t rows) {
  size_t size = 16;
  while (size < static_cast<size_t>(rows) * 2) size *= 2;
  return size;
}

}  // namespace

RowReuse::~RowReuse() { budget_->give(held_); }

bool RowReuse::reserve(size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void RowReuse::release() {
  for (Tensor& t : results_) t = Tensor();
  rows_ = std::vector<float>();
  hashes_ = std::vector<uint64_t>();
  table_ = std::vector<Slot>();
  valid_ = false;
  budget_->give(held_);
  held_ = 0;
}

Tensor* RowReuse::nextResult(int64_t m, int64_t n, int64_t k) {
  lastReused_ = 0;
  if (resting_ > 0) {
    --resting_;
    return nullptr;
  }
  const size_t need = (2 * static_cast<size_t>(m) * n + static_cast<size_t>(m) * k) * sizeof(float) +
                      static_cast<size_t>(m) * sizeof(uint64_t) + tableSize(m) * sizeof(Slot);
  if (!reserve(need)) return nullptr;
  return &results_[1 - previous_];
}

int64_t RowReuse::findRow(uint64_t hash, const float* row) const {
  const size_t mask = table_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = table_[s];
    if (slot.row < 0) return -1;
    if (slot.hash == hash) {
      // One row per hash value is kept; another row of the same hash is
      // computed, never taken.
      return std::memcmp(&rows_[slot.row * k_], row, k_ * sizeof(float)) == 0 ? slot.row : -1;
    }
  }
}

int64_t RowReuse::addRow(std::vector<Slot>& table, uint64_t hash, const float* rows, int64_t row, int64_t k) {
  const size_t mask = table.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    Slot& slot = table[s];
    if (slot.row < 0) {
      slot = Slot{hash, row};
      return -1;
    }
    if (slot.hash == hash) {
      return std::memcmp(rows + slot.row * k, rows + row * k, k * sizeof(float)) == 0 ? slot.row : -1;
    }
  }
}

void RowReuse::multiply(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k, bool transB,
                        int threads) {
  lastReused_ = 0;
  Tensor& next = results_[1 - previous_];
  if (!next.valid() || next.raw() != c || next.numElements() != m * n) {
    gemm(a, b, c, m, n, k, false, transB, threads);
    return;
  }
  const Tensor& prev = results_[previous_];
  const bool usable = valid_ && b == b_ && n == n_ && k == k_ && transB == transB_ && prev.valid();
  valid_ = false;
  const float* before = usable ? prev.data<float>() : nullptr;

  std::vector<uint64_t> hashes(m);
  std::vector<Slot> table(tableSize(m));  // this call's rows, for the next call
  std::vector<std::pair<int64_t, int64_t>> copies;  // row i takes the result of the earlier row j
  int64_t candidate = -1;  // the previous row that follows the last one taken
  int64_t pending = 0;     // first row of the rows still to compute
  auto computeUpTo = [&](int64_t end) {
    if (end > pending) gemm(a + pending * k, b, c + pending * n, end - pending, n, k, false, transB, threads);
  };
  // Row i is taken, not computed: the rows before it are computed first.
  auto take = [&](int64_t i) {
    computeUpTo(i);
    pending = i + 1;
    ++lastReused_;
  };
  for (int64_t i = 0; i < m; ++i) {
    const float* row = a + i * k;
    int64_t from = -1;
    if (usable && candidate >= 0 && candidate < m_ &&
        std::memcmp(&rows_[candidate * k], row, k * sizeof(float)) == 0) {
      from = candidate;
      hashes[i] = hashes_[from];
    } else {
      hashes[i] = rowHash(row, k);
      if (usable) from = findRow(hashes[i], row);
    }
    const int64_t same = addRow(table, hashes[i], a, i, k);
    candidate = -1;
    if (from >= 0) {
      take(i);
      std::memcpy(c + i * n, before + from * n, n * sizeof(float));
      candidate = from + 1;
    } else if (same >= 0) {
      // A row seen earlier in this call (the zero rows of a fresh memory).
      take(i);
      copies.emplace_back(i, same);
    }
  }
  computeUpTo(m);
  for (const auto& [i, j] : copies) std::memcpy(c + i * n, c + j * n, n * sizeof(float));

  misses_ = usable && lastReused_ == 0 ? misses_ + 1 : 0;
  if (misses_ >= kMissesBeforeRest) {
    // Rows of this product do not come back: stop paying for the cache.
    release();
    misses_ = 0;
    resting_ = kRunsAtRest;
    return;
  }
  rows_.assign(a, a + m * k);
  hashes_ = std::move(hashes);
  table_ = std::move(table);
  m_ = m;
  n_ = n;
  k_ = k;
  b_ = b;
  transB_ = transB;
  previous_ = 1 - previous_;
  valid_ = true;
}

}  // namespace tfrt
