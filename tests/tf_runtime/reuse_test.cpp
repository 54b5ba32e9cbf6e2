// Reuse of product rows between runs, and constants kept between runs: what
// is reused must equal what is recomputed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/tf_runtime/GraphTestBase.h"
#include "tf_runtime/Graph.h"
#include "tf_runtime/Limits.h"
#include "tf_runtime/Profile.h"
#include "tf_runtime/Plan.h"
#include "tf_runtime/kernels/Gemm.h"
#include "tf_runtime/kernels/RowReuse.h"

namespace tfrt_test {
namespace {

constexpr int64_t kWidth = 12;  // k, the length of a left row
constexpr int64_t kOut = 20;    // n
constexpr double kTolerance = 1e-4;

// Rows of kWidth floats, drawn once per seed.
std::vector<std::vector<float>> rowStream(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<std::vector<float>> rows(count, std::vector<float>(kWidth));
  for (auto& r : rows)
    for (float& x : r) x = dist(rng);
  return rows;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return flat;
}

// Runs `p` with `rows` fed as its one input [rows, kWidth].
tfrt::Status runOnRows(tfrt::Plan& p, const std::vector<std::vector<float>>& rows, std::vector<tfrt::Tensor>* out) {
  tfrt::Tensor x;
  tfrt::Status s = tfrt::Tensor::allocate(TF_FLOAT, {static_cast<int64_t>(rows.size()), kWidth}, &x);
  if (!s.ok()) return s;
  const std::vector<float> a = flatten(rows);
  std::memcpy(x.raw(), a.data(), a.size() * sizeof(float));
  return p.run({&x}, nullptr, tfrt::defaultAllocationLimits(), out);
}

// The largest difference between c and a * w computed in double.
double productError(const std::vector<float>& a, const std::vector<float>& w, const float* c, int64_t m,
                    bool transposedW) {
  double worst = 0;
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < kOut; ++j) {
      double sum = 0;
      for (int64_t t = 0; t < kWidth; ++t)
        sum += double(a[i * kWidth + t]) * (transposedW ? w[j * kWidth + t] : w[t * kOut + j]);
      worst = std::max(worst, std::fabs(sum - c[i * kOut + j]));
    }
  return worst;
}

class RowReuseTest : public ::testing::Test {
 protected:
  RowReuseTest() : budget_(size_t(1) << 20), reuse_(&budget_) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (float& x : w_) x = dist(rng);
  }
  // One product of `rows` through the cache; returns the rows it reused.
  int64_t multiply(const std::vector<std::vector<float>>& rows, const float* w, bool transB = false) {
    const int64_t m = static_cast<int64_t>(rows.size());
    a_ = flatten(rows);
    result_ = prepare(reuse_, a_.data(), w, m, transB);
    EXPECT_TRUE(result_.valid());
    if (!result_.valid()) return -1;
    reuse_.multiply(a_.data(), w, result_.data<float>(), m, kOut, kWidth, transB, nullptr);
    EXPECT_LT(productError(a_, std::vector<float>(w, w + w_.size()), result_.data<float>(), m, transB), kTolerance);
    const int64_t reused = reuse_.lastReusedRows();
    // The plan drops its view of the result after each run.
    result_ = tfrt::Tensor();
    return reused;
  }
  // Where `reuse` puts the product of m rows at a; invalid when it keeps none.
  static tfrt::Tensor prepare(tfrt::RowReuse& reuse, const float* a, const float* w, int64_t m, bool transB = false) {
    tfrt::Tensor out;
    auto allocate = [](tfrt::Tensor& t, const tfrt::Shape& shape) { return t.reallocate(TF_FLOAT, shape); };
    EXPECT_TRUE(reuse.prepare(a, w, m, kOut, kWidth, transB, {m, kOut}, allocate, &out).ok());
    return out;
  }
  const float* w() const { return w_.data(); }

  std::vector<float> w_ = std::vector<float>(kWidth * kOut);
  tfrt::ReuseBudget budget_;
  tfrt::RowReuse reuse_;
  tfrt::Tensor result_;
  std::vector<float> a_;
};

TEST_F(RowReuseTest, RepeatedRowsAreTakenAndNewOnesComputed) {
  const auto s = rowStream(40, 1);
  auto window = [&](size_t from, size_t n) { return std::vector<std::vector<float>>(s.begin() + from, s.begin() + from + n); };
  std::vector<std::vector<float>> changed = window(3, 8);
  changed[4][7] += 0.5f;
  std::vector<std::vector<float>> zeros(6, std::vector<float>(kWidth, 0.0f));
  std::vector<std::vector<float>> zerosThenRows = zeros;
  zerosThenRows.push_back(s[30]);
  struct Case {
    const char* what;
    std::vector<std::vector<float>> rows;
    int64_t reused;
  };
  const Case kCases[] = {
      {"first call", window(0, 8), 0},
      {"moved up by one", window(1, 8), 7},
      {"the same rows", window(1, 8), 8},
      {"moved up by two, longer", window(3, 9), 6},
      {"one row in the middle changed", changed, 7},
      {"back to unchanged rows", window(3, 8), 7},
      {"only new rows", window(20, 5), 0},
      {"shorter, all seen", window(21, 3), 3},
      {"rows seen out of order", {s[22], s[21], s[23]}, 3},
      {"a memory after a reset: its zero rows are computed once", zerosThenRows, 5},
      {"the reset memory moved up", [&] { auto r = zerosThenRows; r.erase(r.begin()); r.push_back(s[31]); return r; }(), 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(multiply(c.rows, w()), c.reused);
  }
}

TEST_F(RowReuseTest, NothingIsReusedAcrossAnotherRightOperandOrAResultHandedOut) {
  const auto s = rowStream(10, 2);
  std::vector<std::vector<float>> rows(s.begin(), s.begin() + 6);
  EXPECT_EQ(multiply(rows, w()), 0);
  EXPECT_EQ(multiply(rows, w()), 6);
  std::vector<float> other(w_.begin(), w_.end());
  other[5] += 1;
  EXPECT_EQ(multiply(rows, other.data()), 0);
  EXPECT_EQ(multiply(rows, w(), true), 0);  // same bytes read transposed
  EXPECT_EQ(multiply(rows, w()), 0);
  EXPECT_EQ(multiply(rows, w()), 6);

  // A result handed out of the plan may have been written to.
  const int64_t m = 6;
  std::vector<float> a = flatten(rows);
  tfrt::Tensor held = prepare(reuse_, a.data(), w(), m);
  reuse_.multiply(a.data(), w(), held.data<float>(), m, kOut, kWidth, false, nullptr);
  reuse_.forgetIfHolds(held.holder().get());
  held.data<float>()[0] = 1e6f;
  held = tfrt::Tensor();
  EXPECT_EQ(multiply(rows, w()), 0);
  EXPECT_EQ(multiply(rows, w()), 6);
}

TEST_F(RowReuseTest, ABudgetTooSmallMeansNoCache) {
  tfrt::ReuseBudget small(100);
  tfrt::RowReuse reuse(&small);
  std::vector<float> a(8 * kWidth, 1.0f);
  EXPECT_FALSE(prepare(reuse, a.data(), w(), 8).valid());
}

TEST_F(RowReuseTest, RowsThatNeverComeBackStopTheCacheForAWhile) {
  const auto s = rowStream(400, 4);
  // Nothing repeats: after a few calls the cache rests and hands out no
  // storage, so the product is computed the ordinary way.
  int rested = 0;
  for (size_t t = 0; t < 20; ++t) {
    std::vector<float> a = flatten(std::vector<std::vector<float>>(s.begin() + 4 * t, s.begin() + 4 * t + 4));
    tfrt::Tensor r = prepare(reuse_, a.data(), w(), 4);
    if (!r.valid()) {
      ++rested;
      continue;
    }
    reuse_.multiply(a.data(), w(), r.data<float>(), 4, kOut, kWidth, false, nullptr);
    EXPECT_LT(productError(a, w_, r.data<float>(), 4, false), kTolerance);
  }
  EXPECT_GT(rested, 10);
}

// Plans over one graph: products of a fed left operand and a constant right
// one, in each form that lowers to one matrix product.
class PlanReuseTest : public GraphTest {
 protected:
  void SetUp() override {
    std::vector<int64_t> shape = {-1, kWidth};
    placeholder("x", TF_FLOAT, &shape);
    constant("w", randomFloats({kWidth, kOut}, 5));
    node("w_read", "Identity", {"w"});
    constant("axis", ints({}, {0}));
    node("x3", "ExpandDims", {"x", "axis"});
    node("mm", "MatMul", {"x", "w_read"});
    node("bmm", "BatchMatMulV2", {"x3", "w"});
    node("ein", "Einsum", {"x", "w"}, {{"equation", attrString("ij,jk->ik")}});
    // What is fetched is handed out and never reused, so the products are
    // fetched through an op with storage of its own.
    for (const char* name : {"mm", "bmm", "ein"}) node(std::string(name) + "_neg", "Neg", {name});
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    w_ = randomFloats({kWidth, kOut}, 5).data;
  }
  // A plan fetching the products' negations, or with `direct` the products.
  std::unique_ptr<tfrt::Plan> plan(bool direct = false) {
    std::unique_ptr<tfrt::Plan> p;
    std::vector<tfrt::Edge> fetches;
    for (std::string name : {"mm", "bmm", "ein"}) {
      fetches.push_back({TF_GraphOperationByName(graph_, (direct ? name : name + "_neg").c_str()), 0});
    }
    tfrt::Status s = tfrt::Plan::build({{TF_GraphOperationByName(graph_, "x"), 0}}, fetches, {}, &p);
    EXPECT_TRUE(s.ok()) << s.message;
    direct_ = direct;
    return p;
  }
  // Runs `p` on `rows`; checks every product against the product in double
  // and returns the rows the run reused.
  int64_t run(tfrt::Plan& p, const std::vector<std::vector<float>>& rows, std::vector<tfrt::Tensor>* kept = nullptr) {
    const int64_t m = static_cast<int64_t>(rows.size());
    const std::vector<float> a = flatten(rows);
    std::vector<tfrt::Tensor> out;
    tfrt::Status s = runOnRows(p, rows, &out);
    EXPECT_TRUE(s.ok()) << s.message;
    if (!s.ok()) return -1;
    const std::vector<float> w(w_.begin(), w_.end());
    for (const tfrt::Tensor& c : out) {
      EXPECT_EQ(c.numElements(), m * kOut);
      std::vector<float> product(c.data<float>(), c.data<float>() + c.numElements());
      if (!direct_)
        for (float& v : product) v = -v;
      EXPECT_LT(productError(a, w, product.data(), m, false), kTolerance);
    }
    if (kept) *kept = out;
    return p.reusedRows();
  }

  std::vector<double> w_;
  bool direct_ = false;
};

TEST_F(PlanReuseTest, FiftyRunsOverAMovingWindowMatchRecomputation) {
  const auto s = rowStream(80, 6);
  auto p = plan();
  int64_t reused = 0;
  for (size_t t = 0; t < 50; ++t) {
    SCOPED_TRACE(t);
    std::vector<std::vector<float>> rows(s.begin() + t, s.begin() + t + 9);
    if (t == 25) rows[4][0] = 7;  // a feed whose rows change in the middle
    const int64_t r = run(*p, rows);
    if (t > 0 && t != 25 && t != 26) {
      EXPECT_EQ(r, 3 * 8);
    }
    reused += r;
  }
  EXPECT_GT(reused, 0);
}

TEST_F(PlanReuseTest, AMemoryResetAndTwoPlansOnOneGraph) {
  const auto s = rowStream(80, 7), other = rowStream(80, 8);
  auto first = plan(), second = plan();
  const std::vector<std::vector<float>> zeros(8, std::vector<float>(kWidth, 0.0f));
  std::vector<std::vector<float>> a = zeros, b(other.begin(), other.begin() + 9);
  for (size_t t = 0; t < 30; ++t) {
    SCOPED_TRACE(t);
    if (t == 15) a = zeros;  // the memory is reset
    a.erase(a.begin());
    a.push_back(s[t]);
    b.erase(b.begin());
    b.push_back(other[t + 9]);
    // Interleaved: each plan reuses only its own previous run.
    const int64_t ra = run(*first, a), rb = run(*second, b);
    if (t > 0 && t != 15) {
      EXPECT_EQ(ra, 3 * 7);
    }
    if (t > 0) {
      EXPECT_EQ(rb, 3 * 8);
    }
  }
}

TEST_F(PlanReuseTest, FetchedProductsAreNeverReused) {
  const auto s = rowStream(20, 9);
  auto p = plan(true);
  for (size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    std::vector<tfrt::Tensor> out;
    EXPECT_EQ(run(*p, std::vector<std::vector<float>>(s.begin(), s.begin() + 6), &out), 0);
    // The fetched products are the caller's to write to.
    for (tfrt::Tensor& c : out) std::fill_n(c.data<float>(), c.numElements(), 1e6f);
  }
}

// A split of a product's result along its last axis, read by nothing else,
// keeps its parts between runs and takes the rows the product carried over:
// the parts must still equal the product's columns, whatever the window does.
class SplitCarryTest : public GraphTest {
 protected:
  void SetUp() override {
    std::vector<int64_t> shape = {-1, kWidth};
    placeholder("x", TF_FLOAT, &shape);
    constant("w", randomFloats({kWidth, kOut}, 11));
    constant("axis", ints({}, {1}));
    node("mm", "MatMul", {"x", "w"});
    node("parts", "Split", {"axis", "mm"}, {{"num_split", attrInt(2)}});
    node("first", "Neg", {"parts:0"});
    node("second", "Neg", {"parts:1"});
    constant("flat", ints({1}, {-1}));
    node("second_flat", "Reshape", {"parts:1", "flat"});
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    w_ = randomFloats({kWidth, kOut}, 11).data;
  }
  // With `handOut` the second part is fetched through a view of it, so the
  // caller holds the split's storage.
  std::unique_ptr<tfrt::Plan> plan(bool handOut) {
    auto op = [&](const char* name) { return TF_GraphOperationByName(graph_, name); };
    std::unique_ptr<tfrt::Plan> p;
    std::vector<tfrt::Edge> fetches = {{op("first"), 0}, {op(handOut ? "second_flat" : "second"), 0}};
    tfrt::Status s = tfrt::Plan::build({{op("x"), 0}}, fetches, {}, &p);
    EXPECT_TRUE(s.ok()) << s.message;
    return p;
  }
  // Runs `p` on `rows` and checks both parts against the product in double;
  // with `scribble` the caller then writes over the second part it holds.
  void run(tfrt::Plan& p, const std::vector<std::vector<float>>& rows, bool handOut, bool scribble = false) {
    const int64_t m = static_cast<int64_t>(rows.size()), half = kOut / 2;
    const std::vector<float> a = flatten(rows);
    std::vector<tfrt::Tensor> out;
    tfrt::Status s = runOnRows(p, rows, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(out.size(), 2u);
    double worst = 0;
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < kOut; ++j) {
        double sum = 0;
        for (int64_t t = 0; t < kWidth; ++t) sum += double(a[i * kWidth + t]) * w_[t * kOut + j];
        const tfrt::Tensor& part = out[j < half ? 0 : 1];
        const float got = part.data<float>()[i * half + j % half];
        worst = std::max(worst, std::fabs(sum - (j < half || !handOut ? -got : got)));
      }
    EXPECT_LT(worst, kTolerance);
    if (scribble) std::fill_n(out[1].data<float>(), out[1].numElements(), 1e6f);
  }
  std::vector<double> w_;
};

TEST_F(SplitCarryTest, PartsFollowAMovingWindowAResetAndChangedRows) {
  const auto s = rowStream(120, 12);
  const std::vector<std::vector<float>> zeros(9, std::vector<float>(kWidth, 0.0f));
  auto p = plan(false);
  std::vector<std::vector<float>> window(s.begin(), s.begin() + 9);
  size_t next = 9;
  for (int t = 0; t < 60; ++t) {
    SCOPED_TRACE(t);
    if (t == 20) {
      window[4][0] = 7;  // a row changes in the middle
    } else if (t == 30) {
      window = zeros;  // the memory is reset
    } else if (t == 40) {
      window.resize(5);  // a shorter window, then back
    } else if (t == 41) {
      window.assign(s.begin() + 50, s.begin() + 59);
    } else if (t % 7 == 3) {
      window.erase(window.begin(), window.begin() + 2);  // moved on by two rows
      window.push_back(s[next++ % s.size()]);
      window.push_back(s[next++ % s.size()]);
    } else {
      window.erase(window.begin());
      window.push_back(s[next++ % s.size()]);
    }
    run(*p, window, false);
  }
  EXPECT_GT(p->reusedRows(), 0);
}

TEST_F(SplitCarryTest, PartsHandedOutAreNotTakenAgain) {
  const auto s = rowStream(40, 13);
  auto p = plan(true);
  std::vector<std::vector<float>> window(s.begin(), s.begin() + 9);
  for (size_t t = 0; t < 20; ++t) {
    SCOPED_TRACE(t);
    window.erase(window.begin());
    window.push_back(s[(9 + t) % s.size()]);
    run(*p, window, true, true);
  }
}

// Operations whose inputs are those of the run before are not computed
// again: here the positions made from the length of a fed vector. What they
// give must stay right when the length changes, when the caller writes to a
// result it was handed, and after a run that failed part-way.
class UnchangedInputsTest : public GraphTest {
 protected:
  void SetUp() override {
    placeholder("x", TF_FLOAT);
    placeholder("i", TF_INT32);
    constant("table", floats({3}, {0.5, 2, -3}));
    constant("zero", floats({}, {0}));
    constant("one", floats({}, {1}));
    constant("axis", ints({}, {0}));
    node("n", "Size", {"x"});
    node("nf", "Cast", {"n"}, {{"DstT", attrType(TF_FLOAT)}});
    node("r", "Range", {"zero", "nf", "one"});
    node("sin", "Sin", {"r"});
    node("g", "GatherV2", {"table", "i", "axis"});  // fails on an index out of range
    node("y", "Mul", {"sin", "g"});
    node("scaled", "Mul", {"x", "y"});
    node("out1", "Neg", {"scaled"});
    node("cos", "Cos", {"r"});  // after the gather in the plan's order
    node("out2", "Neg", {"cos"});
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    auto op = [&](const char* name) { return TF_GraphOperationByName(graph_, name); };
    ASSERT_TRUE(tfrt::Plan::build({{op("x"), 0}, {op("i"), 0}}, {{op("out1"), 0}, {op("out2"), 0}}, {}, &plan_).ok());
  }
  // Runs the plan on x and index i; on success checks both outputs against
  // their formulas and returns the operations the run left as they were.
  int64_t run(const std::vector<float>& x, int32_t i, bool expectOk = true) {
    tfrt::Tensor xt, it;
    EXPECT_TRUE(tfrt::Tensor::allocate(TF_FLOAT, {static_cast<int64_t>(x.size())}, &xt).ok());
    EXPECT_TRUE(tfrt::Tensor::allocate(TF_INT32, {1}, &it).ok());
    std::copy(x.begin(), x.end(), xt.data<float>());
    *it.data<int32_t>() = i;
    tfrt::Status s = plan_->run({&xt, &it}, nullptr, tfrt::defaultAllocationLimits(), &out_);
    EXPECT_EQ(s.ok(), expectOk) << s.message;
    if (!s.ok()) return -1;
    const double table[3] = {0.5, 2, -3};
    EXPECT_EQ(out_[0].numElements(), static_cast<int64_t>(x.size()));
    EXPECT_EQ(out_[1].numElements(), static_cast<int64_t>(x.size()));
    for (size_t k = 0; k < x.size() && out_[0].numElements() == static_cast<int64_t>(x.size()) &&
                       out_[1].numElements() == static_cast<int64_t>(x.size());
         ++k) {
      EXPECT_NEAR(out_[0].data<float>()[k], -x[k] * std::sin(double(k)) * table[i], 1e-5) << k;
      EXPECT_NEAR(out_[1].data<float>()[k], -std::cos(double(k)), 1e-5) << k;
    }
    return plan_->skippedSteps();
  }
  std::unique_ptr<tfrt::Plan> plan_;
  std::vector<tfrt::Tensor> out_;
};

TEST_F(UnchangedInputsTest, LengthChangesHandedOutResultsAndAFailedRun) {
  EXPECT_EQ(run({1, 2, 3, 4}, 1), 0);
  // Same length, other values: the positions are left as they were.
  EXPECT_GT(run({5, 6, 7, 8}, 2), 0);
  // The caller writes over what it was handed.
  for (tfrt::Tensor& t : out_) std::fill_n(t.data<float>(), t.numElements(), 1e6f);
  run({5, 6, 7, 8}, 2);
  run({1, 2, 3, 4, 5, 6}, 0);  // a longer vector
  run({1, 2}, 7, false);       // fails at the gather, after the positions for 2
  run({1, 2}, 1);              // cos was last computed for 6
  run({3, 4}, 0);
}

// A product whose inputs are those of the run before (the positions' row
// projection of a step of the same length) is not computed again: its
// result stays in its row cache for the nodes that read it. Once the
// length changes, or the result was handed out, it is computed again.
class UnchangedProductTest : public GraphTest {
 protected:
  // Positions 0 .. n-1 of a fed vector x of n values, times w [1, 4] by
  // `op`, times x: out[k, j] = -(k w[j]) x[k]; `pe` is the product.
  void build(const char* op, const Attrs& attrs) {
    def_.Clear();
    placeholder("x", TF_FLOAT);
    constant("zero", floats({}, {0}));
    constant("one", floats({}, {1}));
    constant("axis", ints({}, {1}));
    constant("w", floats({1, 4}, {0.5, -1, 2, 0.25}));
    node("n", "Size", {"x"});
    node("nf", "Cast", {"n"}, {{"DstT", attrType(TF_FLOAT)}});
    node("r", "Range", {"zero", "nf", "one"});
    node("rows", "ExpandDims", {"r", "axis"});
    node("pe", op, {"rows", "w"}, attrs);
    node("xs", "ExpandDims", {"x", "axis"});
    node("y", "Mul", {"pe", "xs"});
    node("out", "Neg", {"y"});
    ASSERT_EQ(load(), TF_OK) << importMessage_;
  }
  std::unique_ptr<tfrt::Plan> plan(const std::vector<const char*>& fetches) {
    std::vector<tfrt::Edge> edges;
    for (const char* f : fetches) edges.push_back({TF_GraphOperationByName(graph_, f), 0});
    std::unique_ptr<tfrt::Plan> p;
    tfrt::Status s = tfrt::Plan::build({{TF_GraphOperationByName(graph_, "x"), 0}}, edges, {}, &p);
    EXPECT_TRUE(s.ok()) << s.message;
    return p;
  }
  // Runs `p` on x, checks `out` (and `pe` when fetched second) and returns
  // whether the product was computed.
  bool run(tfrt::Plan& p, const std::vector<float>& x, const char* op, std::vector<tfrt::Tensor>* out) {
    tfrt::Tensor xt;
    EXPECT_TRUE(tfrt::Tensor::allocate(TF_FLOAT, {static_cast<int64_t>(x.size())}, &xt).ok());
    std::copy(x.begin(), x.end(), xt.data<float>());
    tfrt::RunProfile profile;
    tfrt::setRunProfile(&profile);
    tfrt::Status s = p.run({&xt}, nullptr, tfrt::defaultAllocationLimits(), out);
    tfrt::setRunProfile(nullptr);
    EXPECT_TRUE(s.ok()) << s.message;
    if (!s.ok()) return false;
    const float w[4] = {0.5f, -1, 2, 0.25f};
    for (size_t f = 0; f < out->size(); ++f) {
      const tfrt::Tensor& t = (*out)[f];
      EXPECT_EQ(t.numElements(), static_cast<int64_t>(4 * x.size()));
      if (t.numElements() != static_cast<int64_t>(4 * x.size())) continue;
      for (size_t k = 0; k < x.size(); ++k)
        for (int j = 0; j < 4; ++j) {
          const float pe = static_cast<float>(k) * w[j];
          EXPECT_EQ(t.data<float>()[k * 4 + j], f == 0 ? -(pe * x[k]) : pe) << "fetch " << f << " at " << k << ", " << j;
        }
    }
    return profile.byType.count(op) > 0;
  }
};

TEST_F(UnchangedProductTest, ItRunsAgainOnlyForOtherRowsOrAfterItWasHandedOut) {
  struct Form {
    const char* op;
    Attrs attrs;
  };
  const std::vector<Form> forms = {
      {"MatMul", {}}, {"BatchMatMulV2", {}}, {"Einsum", {{"equation", attrString("ij,jk->ik")}}}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.op);
    build(f.op, f.attrs);
    std::vector<tfrt::Tensor> out;
    auto p = plan({"out"});
    EXPECT_TRUE(run(*p, {1, 2, 3, 4}, f.op, &out));
    EXPECT_FALSE(run(*p, {5, 6, 7, 8}, f.op, &out));  // same length: left as it was
    EXPECT_FALSE(run(*p, {-1, 0, 2, 9}, f.op, &out));
    EXPECT_TRUE(run(*p, {5, 6, 7, 8, 9, 10}, f.op, &out));  // a longer vector
    EXPECT_FALSE(run(*p, {1, 2, 3, 4, 5, 6}, f.op, &out));
    EXPECT_TRUE(run(*p, {1, 2, 3, 4}, f.op, &out));
    // Handed out, the product is the caller's to write to.
    auto handed = plan({"out", "pe"});
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(run(*handed, {3, 4, 5, 6}, f.op, &out));
      for (tfrt::Tensor& t : out) std::fill_n(t.data<float>(), t.numElements(), 1e6f);
    }
    EXPECT_FALSE(run(*p, {1, 2, 3, 4}, f.op, &out));
  }
}

// What is computed from constants alone is kept between runs, unless the
// caller holds it and may have written to it.
class KeptConstantTest : public GraphTest {};

TEST_F(KeptConstantTest, AConstantResultStaysRightAfterTheCallerWritesToIt) {
  placeholder("x", TF_FLOAT);
  constant("a", floats({3}, {1, 2, 3}));
  constant("b", floats({3}, {10, 20, 30}));
  node("sum", "AddV2", {"a", "b"});
  node("y", "Mul", {"x", "sum"});
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  std::unique_ptr<tfrt::Plan> p;
  auto op = [&](const char* name) { return TF_GraphOperationByName(graph_, name); };
  ASSERT_TRUE(tfrt::Plan::build({{op("x"), 0}}, {{op("y"), 0}, {op("sum"), 0}}, {}, &p).ok());
  tfrt::Tensor x;
  ASSERT_TRUE(tfrt::Tensor::allocate(TF_FLOAT, {}, &x).ok());
  for (float scale : {1.0f, 2.0f, 3.0f}) {
    SCOPED_TRACE(scale);
    *x.data<float>() = scale;
    std::vector<tfrt::Tensor> out;
    ASSERT_TRUE(p->run({&x}, nullptr, tfrt::defaultAllocationLimits(), &out).ok());
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(out[0].data<float>()[i], scale * 11 * (i + 1));
      EXPECT_FLOAT_EQ(out[1].data<float>()[i], 11 * (i + 1));
    }
    // The fetched constant sum is the caller's to scribble on.
    std::fill_n(out[1].data<float>(), 3, -1.0f);
  }
}

}  // namespace
}  // namespace tfrt_test
