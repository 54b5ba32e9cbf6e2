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
  for (Tensor& t : buffers_) t = Tensor();
  rows_.reset();
  rowsCap_ = rowsStart_ = 0;
  hashes_ = std::vector<uint64_t>();
  table_ = std::vector<Slot>();
  valid_ = false;
  budget_->give(held_);
  held_ = 0;
}

Status RowReuse::prepare(const float* a, const float* b, int64_t m, int64_t n, int64_t k, bool transB,
                         const Shape& shape, const Allocate& allocate, Tensor* out, bool sameRows) {
  *out = Tensor();
  lastReused_ = 0;
  match_.ready = false;
  if (resting_ > 0) {
    --resting_;
    return Status();
  }
  // Room for half as many rows again, so that a memory moving up by a row at
  // a time is moved back to the start of its buffer only every m / 2 calls.
  const int64_t capacity = m + m / 2 + 1;
  const size_t need = (2 * static_cast<size_t>(capacity) * n + static_cast<size_t>(capacity) * k) * sizeof(float) +
                      static_cast<size_t>(m) * sizeof(uint64_t) + 2 * tableSize(m) * sizeof(Slot);
  if (!reserve(need)) return Status();

  Match& mt = match_;
  const bool usable = valid_ && b == b_ && n == n_ && k == k_ && transB == transB_ && buffers_[previous_].valid();
  mt.usable = usable;
  mt.from.assign(m, -1);
  mt.same.assign(m, -1);
  mt.hashes.resize(m);
  mt.table.assign(tableSize(m), Slot());
  int64_t candidate = -1;  // the previous row that follows the last one taken
  const bool known = usable && sameRows && m == m_;
  if (known) {
    // The caller knows A holds the previous call's rows: nothing to compare.
    for (int64_t i = 0; i < m; ++i) mt.from[i] = i;
    mt.hashes = hashes_;
    mt.table = table_;
  }
  for (int64_t i = 0; i < m && !known; ++i) {
    const float* row = a + i * k;
    if (usable && candidate >= 0 && candidate < m_ &&
        std::memcmp(previousRow(candidate), row, k * sizeof(float)) == 0) {
      mt.from[i] = candidate;
      mt.hashes[i] = hashes_[candidate];
    } else {
      mt.hashes[i] = rowHash(row, k);
      if (usable) mt.from[i] = findRow(mt.hashes[i], row);
    }
    mt.same[i] = addRow(mt.table, mt.hashes[i], a, i, k);
    candidate = mt.from[i] >= 0 ? mt.from[i] + 1 : -1;
  }

  // In place when the reused rows are a run of the previous rows at the top
  // and every row after them is new: the result then starts over them.
  int64_t run = 0;
  while (run < m && mt.from[run] >= 0 && mt.from[run] == mt.from[0] + run) ++run;
  bool inPlace = usable && run > 0 && buffers_[previous_].holder().use_count() == 1 &&
                 rowsOf(buffers_[previous_]) >= m;
  for (int64_t i = run; inPlace && i < m; ++i) inPlace = mt.from[i] < 0;
  mt.inPlace = inPlace;
  mt.moveFrom = -1;
  if (inPlace) {
    mt.target = previous_;
    mt.start = start_ + mt.from[0];
    if (mt.start + m > rowsOf(buffers_[previous_])) {
      mt.moveFrom = mt.start;
      mt.moveRows = run;
      mt.start = 0;
    }
  } else {
    mt.target = 1 - previous_;
    mt.start = 0;
    Tensor& t = buffers_[mt.target];
    if (rowsOf(t) < m || t.holder().use_count() > 1 || t.dim(1) != n) {
      t = Tensor();
      TFRT_RETURN_IF_ERROR(allocate(t, {capacity, n}));
    }
  }
  Tensor& t = buffers_[mt.target];
  mt.c = t.data<float>() + mt.start * n;
  mt.a = a;
  mt.b = b;
  mt.ready = true;
  *out = Tensor::wrap(TF_FLOAT, shape, t.holder(), mt.c);
  return Status();
}

int64_t RowReuse::findRow(uint64_t hash, const float* row) const {
  const size_t mask = table_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = table_[s];
    if (slot.row < 0) return -1;
    if (slot.hash == hash) {
      // One row per hash value is kept; another row of the same hash is
      // computed, never taken.
      return std::memcmp(previousRow(slot.row), row, k_ * sizeof(float)) == 0 ? slot.row : -1;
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

bool RowReuse::multiply(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k, bool transB,
                        ThreadPool* pool, const QuantizedWeights* quantized) {
  Match& mt = match_;
  carriedShift_ = carriedRows_ = 0;
  auto rows = [&](int64_t from, int64_t count) {
    if (quantized) quantizedProduct(a + from * k, *quantized, c + from * n, count, pool);
    else gemm(a + from * k, b, c + from * n, count, n, k, false, transB, pool);
  };
  if (!mt.ready || mt.c != c || mt.a != a || mt.b != b || static_cast<int64_t>(mt.from.size()) != m) {
    rows(0, m);
    mt.ready = false;
    return false;
  }
  mt.ready = false;
  valid_ = false;
  const float* before = buffers_[previous_].data<float>() + start_ * n;
  if (mt.moveFrom >= 0) {
    // Back to the start of the buffer; the rows may overlap.
    std::memmove(c, buffers_[previous_].data<float>() + mt.moveFrom * n, mt.moveRows * n * sizeof(float));
  }
  int64_t pending = 0;  // first row of the rows still to compute
  auto computeUpTo = [&](int64_t end) {
    if (end > pending) rows(pending, end - pending);
  };
  for (int64_t i = 0; i < m; ++i) {
    if (mt.from[i] < 0 && mt.same[i] < 0) continue;
    computeUpTo(i);
    pending = i + 1;
    ++lastReused_;
    if (mt.from[i] >= 0 && !mt.inPlace) std::memcpy(c + i * n, before + mt.from[i] * n, n * sizeof(float));
  }
  computeUpTo(m);
  // Rows equal to an earlier row of this call (the zero rows of a fresh
  // memory) take its result once that is there.
  for (int64_t i = 0; i < m; ++i)
    if (mt.from[i] < 0 && mt.same[i] >= 0) std::memcpy(c + i * n, c + mt.same[i] * n, n * sizeof(float));
  if (m > 0 && mt.from[0] >= 0) {
    carriedShift_ = mt.from[0];
    while (carriedRows_ < m && mt.from[carriedRows_] == carriedShift_ + carriedRows_) ++carriedRows_;
  }

  misses_ = mt.usable && lastReused_ == 0 ? misses_ + 1 : 0;
  if (misses_ >= kMissesBeforeRest) {
    // Rows of this product do not come back: stop paying for the cache.
    release();
    misses_ = 0;
    resting_ = kRunsAtRest;
    carriedShift_ = carriedRows_ = 0;
    return false;
  }
  // Keep A for the next call. Rows carried over from the previous call are
  // already there: only the rows after them are copied.
  const int64_t capacity = m + m / 2 + 1;
  if (carriedRows_ > 0 && k == k_ && rowsCap_ >= capacity) {
    int64_t start = rowsStart_ + carriedShift_;
    if (start + m > rowsCap_) {
      std::memmove(rows_.get(), rows_.get() + start * k, carriedRows_ * k * sizeof(float));
      start = 0;
    }
    std::memcpy(rows_.get() + (start + carriedRows_) * k, a + carriedRows_ * k,
                (m - carriedRows_) * k * sizeof(float));
    rowsStart_ = start;
  } else {
    if (rowsCap_ < capacity || k != k_) {
      rows_.reset(new float[capacity * k]);
      rowsCap_ = capacity;
    }
    std::memcpy(rows_.get(), a, m * k * sizeof(float));
    rowsStart_ = 0;
  }
  hashes_.swap(mt.hashes);
  table_.swap(mt.table);
  m_ = m;
  n_ = n;
  k_ = k;
  b_ = b;
  transB_ = transB;
  previous_ = mt.target;
  start_ = mt.start;
  valid_ = true;
  return true;
}

}  // namespace tfrt
