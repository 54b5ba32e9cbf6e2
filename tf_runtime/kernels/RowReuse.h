#pragma once
// Reuse of a product's rows between runs of one plan.
//
// A recurrent model feeds each run a left operand most of whose rows it has
// seen before: the memory rows of a Transformer-XL step are the previous
// step's rows moved up by one, and its position rows repeat whenever the
// length does. When the right operand is the same constant as before, the
// result rows of such repeated left rows are those of the previous run.
// RowReuse keeps the previous run's left operand and result for one product
// node of one plan and copies those rows instead of computing them.
//
// Rows are found by content alone: a row hash picks a candidate row of the
// previous run, and only a byte-for-byte equal row is taken. Nothing depends
// on node names or on where the rows came from, so it holds for any graph
// and after a memory reset. Reused rows equal recomputed ones within float
// rounding (the product of a row does not depend on the other rows, except
// for the order in which the blocked product sums).
//
// Not thread-safe: one run at a time per plan.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tf_runtime/Status.h"

#include "tf_runtime/Tensor.h"
#include "tf_runtime/ThreadPool.h"
#include "tf_runtime/kernels/Quantized.h"

namespace tfrt {

// Bytes the row caches of one plan may hold together; a product whose cache
// would pass it is computed in full.
class ReuseBudget {
 public:
  explicit ReuseBudget(size_t bytes) : left_(bytes) {}
  // Takes `bytes` if that many are left.
  bool take(size_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  void give(size_t bytes) { left_ += bytes; }

 private:
  size_t left_;
};

class RowReuse {
 public:
  // Sizes `t` to `shape` (floats), charged to the run as outputs are.
  using Allocate = std::function<Status(Tensor& t, const Shape& shape)>;

  // `budget` must outlive this object (the plan holds both).
  explicit RowReuse(ReuseBudget* budget) : budget_(budget) {}
  ~RowReuse();
  RowReuse(const RowReuse&) = delete;
  RowReuse& operator=(const RowReuse&) = delete;

  // Matches the rows of A [m, k] against the previous call's and sets *out
  // to where the result C [m, n] of the next multiply goes: a view of this
  // cache's storage, of `shape` (m x n values). When the matched rows are
  // the previous result's rows moved up (a memory that moved on), the view
  // is placed over them, so that they are not copied. *out is left invalid
  // when the plan's budget does not allow caching a product of these sizes,
  // or while the cache rests after calls that found nothing to reuse (then
  // compute it the ordinary way). Fails only as `allocate` fails.
  // With sameRows the caller vouches that A's bytes are those of the
  // previous call's A (its producer's result did not change), and the rows
  // are taken without comparing them.
  // REQUIRES: a and b stay as they are until multiply.
  Status prepare(const float* a, const float* b, int64_t m, int64_t n, int64_t k, bool transB, const Shape& shape,
                 const Allocate& allocate, Tensor* out, bool sameRows = false);

  // C = A * op(B), op(B) = B [k, n], or B [n, k] transposed when transB.
  // Rows of A equal to rows of the previous call's A take their result rows
  // from the previous call when B, n, k and transB are the same, rows equal
  // to an earlier row of A take that row's result, and the others are
  // computed. REQUIRES: B is a constant of the graph (its bytes never change
  // while the plan lives), and the previous result has not been written to
  // since (see forgetIfHolds); c is the data of the tensor prepare gave for
  // the same operands, or else nothing is reused or kept. Returns whether
  // it went through the cache (and keeps this call as the previous one).
  // With `quantized` (8-bit weights made from B), the rows computed are
  // computed on them.
  bool multiply(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k, bool transB,
                ThreadPool* pool, const QuantizedWeights* quantized = nullptr);

  // After a multiply through the cache: rows [0, rows) of its result are
  // byte for byte rows [shift, shift + rows) of the previous call's result
  // (rows 0 when no leading run of rows came over).
  void carried(int64_t* shift, int64_t* rows) const {
    *shift = carriedShift_;
    *rows = carriedRows_;
  }

  // Forgets the previous call when its result lies in `storage` (the holder
  // of a tensor handed out of the plan, whose owner may write to it).
  void forgetIfHolds(const void* storage) {
    if (buffers_[previous_].holder().get() == storage) valid_ = false;
  }
  // Whether `storage` holds the previous call's result, which stays as it
  // is until the next prepare (or a forgetIfHolds of it).
  bool holdsResult(const void* storage) const {
    return valid_ && storage && buffers_[previous_].holder().get() == storage;
  }

  // Rows the last multiply took instead of computing: from the previous
  // call, or from an equal row earlier in the same call (for tests and
  // benchmarks).
  int64_t lastReusedRows() const { return lastReused_; }

 private:
  // Open-addressed table of a call's rows by hash.
  struct Slot {
    uint64_t hash = 0;
    int64_t row = -1;
  };
  // The previous call's row equal to `row`, or -1.
  int64_t findRow(uint64_t hash, const float* row) const;
  // Enters row `row` of `rows` (k floats each) into `table`; returns an
  // earlier row of equal bytes already there, or -1.
  static int64_t addRow(std::vector<Slot>& table, uint64_t hash, const float* rows, int64_t row, int64_t k);
  // Holds `bytes` of the budget in all; false when the budget has too few.
  bool reserve(size_t bytes);
  // Drops everything kept and gives its bytes back.
  void release();
  int64_t rowsOf(const Tensor& t) const { return t.valid() && n_ > 0 ? t.dim(0) : 0; }

  ReuseBudget* budget_;
  size_t held_ = 0;  // bytes taken from the budget
  int64_t carriedShift_ = 0, carriedRows_ = 0;

  // Two buffers of result rows. The previous call's result is rows
  // [start_, start_ + m_) of buffers_[previous_].
  Tensor buffers_[2];
  int previous_ = 0;
  int64_t start_ = 0;
  bool valid_ = false;  // whether the previous call's rows may be used
  // The previous call's A, m_ x k_, from row rowsStart_ of a buffer of
  // rowsCap_ rows: a memory moving up keeps its rows where they lie.
  std::unique_ptr<float[]> rows_;
  int64_t rowsCap_ = 0, rowsStart_ = 0;
  const float* previousRow(int64_t r) const { return rows_.get() + (rowsStart_ + r) * k_; }
  std::vector<uint64_t> hashes_;
  std::vector<Slot> table_;
  int64_t m_ = 0, n_ = 0, k_ = 0;
  const float* b_ = nullptr;
  bool transB_ = false;

  // What prepare found for the next multiply.
  struct Match {
    bool ready = false;
    const float* a = nullptr;
    const float* b = nullptr;
    float* c = nullptr;
    int target = 0;          // buffer of the result
    int64_t start = 0;       // its first row there
    int64_t moveFrom = -1;   // in place: rows to move to `start` first, or -1
    int64_t moveRows = 0;
    bool inPlace = false;    // the reused rows already lie where they belong
    bool usable = false;     // the previous call's rows could be used
    Dims from;  // per row: previous row, or -1
    Dims same;  // per row: earlier equal row of this call, or -1
    std::vector<uint64_t> hashes;
    std::vector<Slot> table;
  } match_;

  int64_t lastReused_ = 0;
  int misses_ = 0;   // calls in a row that could reuse and reused nothing
  int resting_ = 0;  // calls left before caching is tried again
};

}  // namespace tfrt
