// Einsum and the matrix products, checked against a plain loop over every
// assignment of the subscripts.
#include <gtest/gtest.h>

#include <map>

#include "tests/tf_runtime/GraphTestBase.h"

namespace tfrt_test {
namespace {

// Checks the Einsum, MatMul, BatchMatMul and BatchMatMulV2 ops by running each on generated float
// operands and comparing the output with a brute-force reference. The reference, naive(),
// understands only two-operand equations made of letters with an explicit arrow, so the tables
// pair other spellings, and the matrix ops, with an equivalent equation in that form. Two tests
// instead expect an invalid-argument status and look for part of its message. The last one loads a
// graph once per equation and runs it repeatedly with changing shapes.
class EinsumTest : public GraphTest {
 public:
  // Evaluates a letters-only equation "ab,bc->ac" by brute force. A subscript
  // of size 1 in one operand broadcasts against the other.
  static Value naive(const std::string& eq, const Value& a, const Value& b) {
    // Both separators must be present, since the slices below are cut from their positions. In
    // "ij,jk->ik" the comma is at 2 and the arrow at 5, giving "ij", "jk" and "ik".
    size_t comma = eq.find(','), arrow = eq.find("->");
    std::string sub[2] = {eq.substr(0, comma), eq.substr(comma + 1, arrow - comma - 1)};
    std::string out = eq.substr(arrow + 2);
    const Value* ops[2] = {&a, &b};
    // Missing letters start at 0, so taking the maximum records the first size seen and lets a
    // larger one replace a 1. Unequal sizes that are both above 1 are not detected here, so
    // callers must pass shapes that agree.
    std::map<char, int64_t> size;
    for (int i = 0; i < 2; ++i)
      for (size_t k = 0; k < sub[i].size(); ++k) size[sub[i][k]] = std::max(size[sub[i][k]], ops[i]->shape[k]);
    std::string letters;
    for (auto& kv : size) letters.push_back(kv.first);
    Value result;
    result.dtype = TF_FLOAT;
    for (char c : out) result.shape.push_back(size[c]);
    // Starting from 1 gives an equation with an empty output, such as "i,i->", a single element to
    // accumulate into.
    int64_t n = 1;
    for (int64_t d : result.shape) n *= d;
    result.data.assign(n, 0.0);
    std::map<char, int64_t> idx;
    for (char c : letters) idx[c] = 0;
    // A subscript of size 0 leaves nothing to add: the result is zeros.
    for (auto& kv : size)
      if (kv.second == 0) return result;
    while (true) {
      double prod = 1;
      for (int i = 0; i < 2; ++i) {
        // Row-major offset, built one dimension at a time. A dimension of size 1 contributes index
        // 0 whatever its letter currently holds, which is how broadcasting works: for shape
        // {1,3,4} with b=1, i=2, j=3 the offset goes 0, 2, 11.
        int64_t flat = 0;
        for (size_t k = 0; k < sub[i].size(); ++k) {
          int64_t d = ops[i]->shape[k];
          flat = flat * d + (d == 1 ? 0 : idx[sub[i][k]]);
        }
        prod *= ops[i]->data[flat];
      }
      // Letters absent from the output do not enter this offset, so assignments that differ only
      // in those letters add into the same element. That is the summation.
      int64_t o = 0;
      for (size_t k = 0; k < out.size(); ++k) o = o * result.shape[k] + idx[out[k]];
      result.data[o] += prod;
      // Steps the indices like an odometer, with the alphabetically last letter moving fastest.
      // For i, j, k of sizes 3, 4, 5, the state (0,0,4) resets k and carries to (0,1,0). The break
      // leaves only this inner loop.
      size_t k = letters.size();
      for (; k-- > 0;) {
        if (++idx[letters[k]] < size[letters[k]]) break;
        idx[letters[k]] = 0;
      }
      // When every letter has wrapped to zero, the final k-- takes k from 0 to the largest size_t,
      // which marks the end. After an ordinary step k is a valid letter position.
      if (k == static_cast<size_t>(-1)) break;
    }
    return result;
  }
};

TEST_F(EinsumTest, EquationsMatchTheNaiveLoop) {
  struct Case {
    const char* equation;
    const char* naiveEquation;  // the same product in letters only
    std::vector<int64_t> a, b;
  };
  // Without an arrow, the output is the letters that occur once, in alphabetical order, so "ba,ca"
  // is checked as "ba,ca->bc". An ellipsis lines up from the right: {2,1,3,4} with {5,4,2} leaves
  // the second operand only the b batch dimension, and the result is {2,5,3,2}.
  const Case kCases[] = {
      {"ij,jk->ik", "ij,jk->ik", {3, 4}, {4, 5}},
      {"ij,kj->ik", "ij,kj->ik", {3, 4}, {5, 4}},
      {"ji,jk->ik", "ji,jk->ik", {4, 3}, {4, 5}},
      {"ji,kj->ik", "ji,kj->ik", {4, 3}, {5, 4}},
      {"ibnd,jbnd->ijbn", "ibnd,jbnd->ijbn", {5, 1, 2, 3}, {6, 1, 2, 3}},
      {"ijbn,jbnd->ibnd", "ijbn,jbnd->ibnd", {5, 6, 1, 2}, {6, 1, 2, 3}},
      {"ibh,hnd->ibnd", "ibh,hnd->ibnd", {5, 1, 6}, {6, 2, 3}},
      {"ibnd,hnd->ibh", "ibnd,hnd->ibh", {5, 1, 2, 3}, {6, 2, 3}},
      {"ibnd,jnd->ijbn", "ibnd,jnd->ijbn", {5, 1, 2, 3}, {4, 2, 3}},
      // Heads read in place, with more than one b, and the single query row
      // of a step (d of 16 and more takes the vector loop).
      {"ibnd,jbnd->ijbn (b 2)", "ibnd,jbnd->ijbn", {3, 2, 2, 5}, {4, 2, 2, 5}},
      {"ibnd,jnd->ijbn (b 2)", "ibnd,jnd->ijbn", {3, 2, 2, 5}, {4, 2, 5}},
      {"ibnd,jbnd->ijbn (one row)", "ibnd,jbnd->ijbn", {1, 1, 2, 37}, {7, 1, 2, 37}},
      {"bnij,jbnd->ibnd", "bnij,jbnd->ibnd", {1, 2, 3, 4}, {4, 1, 2, 5}},
      {"bnij,jbnd->ibnd (one row)", "bnij,jbnd->ibnd", {1, 2, 1, 4}, {4, 1, 2, 5}},
      {"bij,bjk->bik (nothing contracted)", "bij,bjk->bik", {2, 3, 0}, {2, 0, 4}},
      {"bij,bjk->bik", "bij,bjk->bik", {2, 3, 4}, {2, 4, 5}},
      {"bij,bjk->bik (broadcast b)", "bij,bjk->bik", {1, 3, 4}, {2, 4, 5}},
      {"i,i->", "i,i->", {4}, {4}},
      {"i,j->ij", "i,j->ij", {3}, {4}},
      {"ij,ij->ij", "ij,ij->ij", {2, 3}, {2, 3}},
      {"ij,ij->ji", "ij,ij->ji", {2, 3}, {2, 3}},
      {"ij,jk", "ij,jk->ik", {3, 4}, {4, 2}},
      {"ba,ca", "ba,ca->bc", {3, 4}, {2, 4}},
      {"...ij,...jk->...ik", "abij,bjk->abik", {2, 1, 3, 4}, {5, 4, 2}},
      {"...ij,jk->...ik", "abij,jk->abik", {2, 3, 3, 4}, {4, 2}},
      {"bnij,bnjk->bnik", "bnij,bnjk->bnik", {2, 3, 4, 5}, {2, 3, 5, 2}},
      {"abc,cba->b", "abc,cba->b", {2, 3, 4}, {4, 3, 2}},
  };
  unsigned seed = 7;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.equation);
    std::string eq = c.equation;
    // The parenthesised suffix only tells cases apart in the trace; it has to be cut off before
    // the equation reaches the op.
    if (eq.find(" (") != std::string::npos) eq = eq.substr(0, eq.find(" ("));
    Value a = randomFloats(c.a, seed++), b = randomFloats(c.b, seed++);
    RunResult r = runOp("Einsum", {a, b}, {{"equation", attrString(eq)}});
    // A fatal assertion, because outputs[0] is read next and a failed run may have nothing there.
    // It also ends the whole test, so later cases are not tried.
    ASSERT_EQ(r.code, TF_OK) << r.message;
    expectValue(r.outputs[0], naive(c.naiveEquation, a, b), 1e-5);
  }
}

// Sizes 4 and 5 are used because neither is 1, so broadcasting cannot reconcile them.
TEST_F(EinsumTest, MismatchedSizesFailNamingTheSubscript) {
  RunResult r = runOp("Einsum", {randomFloats({3, 4}, 1), randomFloats({5, 6}, 2)},
                      {{"equation", attrString("ij,jk->ik")}});
  EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
  EXPECT_NE(r.message.find("subscript 'j' has size 4 in operand 0 and 5 in operand 1"), std::string::npos)
      << r.message;
}

TEST_F(EinsumTest, MatMulAndBatchMatMulMatchEinsum) {
  struct Case {
    const char* op;
    std::vector<int64_t> a, b;
    Attrs attrs;
    const char* equation;
  };
  // A transposed operand is written by swapping its two letters, so transpose_a turns "ij" into
  // "ji". Row length 37 splits into 2*16 + 4 + 1 and 19 into 16 + 3, while 64 is an exact multiple
  // of both block sizes.
  const Case kCases[] = {
      {"MatMul", {3, 4}, {4, 5}, {}, "ij,jk->ik"},
      {"MatMul", {4, 3}, {4, 5}, {{"transpose_a", attrBool(true)}}, "ji,jk->ik"},
      {"MatMul", {3, 4}, {5, 4}, {{"transpose_b", attrBool(true)}}, "ij,kj->ik"},
      {"MatMul", {4, 3}, {5, 4}, {{"transpose_a", attrBool(true)}, {"transpose_b", attrBool(true)}}, "ji,kj->ik"},
      {"MatMul", {1, 64}, {64, 300}, {}, "ij,jk->ik"},
      // One row against a transposed matrix, with row lengths that leave
      // tails after blocks of 16 and of 4.
      {"MatMul", {1, 37}, {300, 37}, {{"transpose_b", attrBool(true)}}, "ij,kj->ik"},
      {"MatMul", {1, 64}, {50, 64}, {{"transpose_b", attrBool(true)}}, "ij,kj->ik"},
      {"MatMul", {19, 1}, {7, 19}, {{"transpose_a", attrBool(true)}, {"transpose_b", attrBool(true)}}, "ji,kj->ik"},
      {"BatchMatMul", {2, 3, 4}, {2, 4, 5}, {}, "bij,bjk->bik"},
      {"BatchMatMul", {2, 4, 3}, {2, 5, 4}, {{"adj_x", attrBool(true)}, {"adj_y", attrBool(true)}}, "bji,bkj->bik"},
      {"BatchMatMulV2", {2, 1, 3, 4}, {3, 4, 5}, {}, "abij,bjk->abik"},
      {"BatchMatMulV2", {3, 4}, {2, 4, 5}, {}, "ij,bjk->bik"},
  };
  unsigned seed = 99;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.equation);
    Value a = randomFloats(c.a, seed++), b = randomFloats(c.b, seed++);
    RunResult r = runOp(c.op, {a, b}, c.attrs);
    ASSERT_EQ(r.code, TF_OK) << r.message;
    expectValue(r.outputs[0], naive(c.equation, a, b), 1e-5);
  }
}

// Batches of 1 and 2 would broadcast under BatchMatMulV2, so this pair separates the two ops.
TEST_F(EinsumTest, BatchMatMulWithoutBroadcastRefusesUnequalBatches) {
  RunResult r = runOp("BatchMatMul", {randomFloats({1, 3, 4}, 1), randomFloats({2, 4, 5}, 2)});
  EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
  EXPECT_NE(r.message.find("batch dimensions differ"), std::string::npos) << r.message;
}

// One plan whose operands change shape from run to run (a step, a chunk, a
// step again): each run's layout is that of its own shapes, whatever the
// run before worked out.
TEST_F(EinsumTest, APlanFollowsItsOperandsShapesFromRunToRun) {
  struct Round { std::vector<int64_t> a, b; };
  struct Case { const char* equation; std::vector<Round> rounds; };
  // Each list returns to an earlier shape after a different one, so a layout kept from the
  // previous run would show up. In the first, i goes 1, 3, 1, 3, 1 and j changes from 4 to 6 and
  // back.
  const Case kCases[] = {
      {"ij,jk->ik", {{{1, 4}, {4, 5}}, {{3, 4}, {4, 5}}, {{1, 4}, {4, 5}}, {{3, 6}, {6, 5}}, {{1, 4}, {4, 5}}}},
      {"ibnd,jbnd->ijbn",
       {{{1, 1, 2, 3}, {6, 1, 2, 3}}, {{5, 1, 2, 3}, {6, 1, 2, 3}}, {{1, 1, 2, 3}, {7, 1, 2, 3}},
        {{1, 1, 2, 3}, {6, 1, 2, 3}}}},
  };
  unsigned seed = 41;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.equation);
    // Empties the graph definition so that the names a, b and op can be declared again for the
    // next equation.
    def_.Clear();
    placeholder("a", TF_FLOAT);
    placeholder("b", TF_FLOAT);
    node("op", "Einsum", {"a", "b"}, {{"equation", attrString(c.equation)}});
    // Loading stays outside the rounds loop: all rounds of an equation must run on the same loaded
    // graph, or nothing could carry over between shapes and the test would lose its point.
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      SCOPED_TRACE(i);
      const Value a = randomFloats(c.rounds[i].a, seed++), b = randomFloats(c.rounds[i].b, seed++);
      RunResult r = run({{"a", a}, {"b", b}}, {"op"});
      ASSERT_EQ(r.code, TF_OK) << r.message;
      expectValue(r.outputs[0], naive(c.equation, a, b), 1e-5);
    }
  }
}

}  // namespace
}  // namespace tfrt_test
