// Crafted graphs that ask for impossible sizes or carry numbers outside their
// types: each fails the import or the run with a status naming the node,
// never with a crash or a wrapped size. Also the allocation ceilings and how
// they are set, and the integer edge cases of Range, Cast and arithmetic.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <limits>

#include "tests/tf_runtime/GraphTestBase.h"
#include "tf_runtime/Limits.h"

namespace tfrt_test {
namespace {

// Pushes sizes, type numbers and integer values to the edge of what their types hold and checks
// either the exact status or the exact result. Tables of single-node cases go through two fixture
// helpers, one for failures and one for results, while malformed constants and types are built by
// hand and must fail at load. The ceilings are set through environment variables held by scoped
// objects, so the order of scopes decides which limit is in force for a run. This constant builds
// most of the extreme sizes, since test values are written as doubles.
constexpr double k2to62 = 4611686018427387904.0;  // 2^62, exact as a double

// The code and message are read when a failure is expected; cases that should succeed fill them
// with placeholders. The message is a bare pointer, so a string it comes from must outlive the
// call that uses the case.
struct CraftCase {
  const char* what;
  const char* op;
  std::vector<Value> inputs;  // constants
  Attrs attrs;
  TF_Code code;
  const char* message;  // a fragment of the status message
};

// Sets an environment variable for the life of the object.
class LimitsTest : public GraphTest {
 public:
  // The single node is expected under the name 'op', followed by its op type. Status code, node
  // name and reason are checked separately, and a mismatch does not stop the remaining cases.
  void expectFailures(const std::vector<CraftCase>& cases) {
    for (const CraftCase& c : cases) {
      SCOPED_TRACE(c.what);
      RunResult r = runOp(c.op, c.inputs, c.attrs);
      EXPECT_EQ(r.code, c.code) << r.message;
      EXPECT_NE(r.message.find("Node 'op' (op '" + std::string(c.op) + "')"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
  }
  // Matches cases[i] with want[i] by position and compares the first output with a tolerance of 0,
  // as integer edges have to be exact.
  void expectResults(const std::vector<CraftCase>& cases, const std::vector<Value>& want) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      RunResult r = runOp(cases[i].op, cases[i].inputs, cases[i].attrs);
      ASSERT_EQ(r.code, TF_OK) << r.message;
      expectValue(r.outputs[0], want[i], 0);
    }
  }
  // A node of `op` whose attribute `key` holds the raw type number `type`.
  static vellport::tf::AttrValue rawType(int type) {
    vellport::tf::AttrValue v;
    // The cast lets the attribute carry a number that the enum does not name, which the typed
    // helper for attributes is not meant to express.
    v.set_type(static_cast<vellport::tf::DataType>(type));
    return v;
  }
};

TEST_F(LimitsTest, OverflowingShapesFailNamingTheNode) {
  // Kept in a named string because the cases hold a pointer into it. The product 2^62 * 4 is 2^64,
  // which wraps to 0 in 64 bits and would look like an empty tensor. A zero elsewhere in the shape
  // does not excuse the overflow, whichever side of the large dimensions it is on. Tiling 2
  // elements 2^62 times gives 2^63, one more than the largest int64.
  const std::string overflow = "more elements than fit in 64 bits";
  expectFailures({
      {"Fill with int64 dims [2^62, 4]", "Fill", {longs({2}, {k2to62, 4}), floats({}, {1})}, {},
       TF_INVALID_ARGUMENT, overflow.c_str()},
      {"Fill with a zero hiding an overflow", "Fill", {longs({3}, {0, k2to62, 4}), floats({}, {1})}, {},
       TF_INVALID_ARGUMENT, overflow.c_str()},
      {"Reshape of nothing to [2^62, 4, 0]", "Reshape", {floats({0}, {}), longs({3}, {k2to62, 4, 0})}, {},
       TF_INVALID_ARGUMENT, overflow.c_str()},
      {"Tile past 64 bits", "Tile", {floats({2}, {1, 2}), longs({1}, {k2to62})}, {}, TF_INVALID_ARGUMENT,
       "tiled dimension 0 does not fit"},
      {"Pad past 64 bits", "Pad", {floats({1}, {1}), longs({1, 2}, {k2to62, k2to62})}, {}, TF_INVALID_ARGUMENT,
       "padded dimension 0 does not fit"},
      {"Slice size past the end", "Slice", {floats({3}, {1, 2, 3}), longs({1}, {1}), longs({1}, {k2to62 * 1.99})}, {},
       TF_INVALID_ARGUMENT, "out of dimension 0"},
      {"Slice begin far below zero with size -1", "Slice", {floats({3}, {1, 2, 3}), longs({1}, {-k2to62 * 1.99}),
       longs({1}, {-1})}, {}, TF_INVALID_ARGUMENT, "out of dimension 0"},
      {"GatherV2 output past 64 bits", "GatherV2", {floats({0, 1LL << 61}, {}), ints({4}, {0, 0, 0, 0}), ints({}, {0})},
       {}, TF_INVALID_ARGUMENT, overflow.c_str()},
  });
}

TEST_F(LimitsTest, OverflowingConstantsFailTheImport) {
  struct Case {
    const char* what;
    std::vector<int64_t> dims;
    const char* message;
  };
  // Each case reaches a different check: the element count overflows, the count fits but 2^61 * 4
  // = 2^63 bytes do not, or the 2^31 * 4 bytes fit and are stopped by the ceiling.
  const Case kCases[] = {
      {"[2^62, 4] wraps to 0", {int64_t(1) << 62, 4}, "more elements than fit in 64 bits"},
      {"[2^31, 2^31, 0]", {int64_t(1) << 31, int64_t(1) << 31, int64_t(1) << 31, 0}, "more elements than fit"},
      {"2^61 floats", {int64_t(1) << 61}, "more bytes than fit in 63 bits"},
      {"8 GiB of floats", {int64_t(1) << 31}, "exceeds the limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    vellport::tf::AttrValue value;
    value.mutable_tensor()->set_dtype(vellport::tf::DT_FLOAT);
    // Just the dimensions are filled in and no values, so the tiny message claims a huge tensor
    // and has to be refused on its shape.
    for (int64_t d : c.dims) value.mutable_tensor()->mutable_tensor_shape()->add_dim()->set_size(d);
    node("c", "Const", {}, {{"dtype", attrType(TF_FLOAT)}, {"value", value}});
    EXPECT_NE(load(), TF_OK);
    EXPECT_NE(importMessage_.find("Node 'c' (op 'Const')"), std::string::npos) << importMessage_;
    EXPECT_NE(importMessage_.find(c.message), std::string::npos) << importMessage_;
  }
}

TEST_F(LimitsTest, TypeNumbersOutsideTheEnumFailTheImport) {
  struct Case {
    const char* what;
    const char* op;
    const char* key;
    int type;
  };
  const Case kCases[] = {
      {"placeholder dtype 99", "Placeholder", "dtype", 99},
      {"placeholder dtype -5", "Placeholder", "dtype", -5},
      {"Cast DstT 1000", "Cast", "DstT", 1000},
      {"Shape out_type 24", "Shape", "out_type", 24},
      {"Size out_type 0x7fffffff", "Size", "out_type", 0x7fffffff},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    placeholder("x", TF_FLOAT);
    // A placeholder takes no inputs, while the other ops read x; giving each its proper inputs
    // leaves the type number as the thing to refuse.
    node("n", c.op, std::string(c.op) == "Placeholder" ? std::vector<std::string>{} : std::vector<std::string>{"x"},
         {{c.key, rawType(c.type)}});
    EXPECT_EQ(load(), TF_INVALID_ARGUMENT);
    EXPECT_NE(importMessage_.find("Node 'n'"), std::string::npos) << importMessage_;
    EXPECT_NE(importMessage_.find("type number " + std::to_string(c.type) + ", which names no type"),
              std::string::npos)
        << importMessage_;
  }
  // A constant's own element type.
  def_.Clear();
  vellport::tf::AttrValue value;
  value.mutable_tensor()->set_dtype(static_cast<vellport::tf::DataType>(77));
  node("c", "Const", {}, {{"value", value}});
  EXPECT_EQ(load(), TF_INVALID_ARGUMENT);
  EXPECT_NE(importMessage_.find("constant of type number 77, which names no type"), std::string::npos)
      << importMessage_;
}

// The code tells two situations apart. A size that can be computed but is too large exhausts a
// resource: the int32 range has 2^32 - 1 values of 4 bytes, 17179869180 in all. A size that cannot
// be expressed is an invalid argument, as with 2^62 values of 8 bytes.
TEST_F(LimitsTest, HugeRequestsFailAgainstTheCeilings) {
  expectFailures({
      {"a 40 GB Fill", "Fill", {longs({1}, {1e10}), floats({}, {1})}, {}, TF_RESOURCE_EXHAUSTED,
       "tensor of 40000000000 bytes exceeds the limit"},
      {"a full-range int32 Range (16 GiB)", "Range", {ints({}, {INT32_MIN}), ints({}, {INT32_MAX}), ints({}, {1})}, {},
       TF_RESOURCE_EXHAUSTED, "tensor of 17179869180 bytes exceeds the limit"},
      {"an int64 Range of 2^62 values", "Range", {longs({}, {0}), longs({}, {k2to62}), longs({}, {1})}, {},
       TF_INVALID_ARGUMENT, "more bytes than fit in 63 bits"},
      {"a full-range int64 Range", "Range", {longs({}, {-k2to62 * 2}), longs({}, {k2to62 * 1.99}), longs({}, {1})}, {},
       TF_INVALID_ARGUMENT, "range of 18400627213525277696 values"},
  });
}

TEST_F(LimitsTest, TheCeilingsAreSetFromTheEnvironment) {
  {
    // The inner block ends this setting before the limit per run is tested. The ceiling is
    // inclusive: 256 floats are exactly 1024 bytes and pass, 257 are 1028 and fail.
    ScopedEnv tensorCeiling("VELLPORT_TF_MAX_TENSOR_BYTES", "1K");
    expectFailures({{"257 floats", "Fill", {ints({1}, {257}), floats({}, {1})}, {}, TF_RESOURCE_EXHAUSTED,
                     "tensor of 1028 bytes exceeds the limit of 1024 bytes per tensor"}});
    expectResults({{"256 floats", "Fill", {ints({1}, {256}), floats({}, {1})}, {}, TF_OK, ""}},
                  {floats({256}, std::vector<double>(256, 1))});
  }
  ScopedEnv runCeiling("VELLPORT_TF_MAX_RUN_BYTES", "1000");
  // Three tensors of 400 bytes: the third takes the run past 1000 bytes.
  def_.Clear();
  constant("dims", ints({1}, {100}));
  constant("one", floats({}, {1}));
  node("a", "Fill", {"dims", "one"});
  node("b", "Neg", {"a"});
  node("c", "Neg", {"b"});
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  // Fetching b needs a and b, 800 bytes in total; fetching c adds 400 more and reaches 1200.
  RunResult two = run({}, {"b"});
  EXPECT_EQ(two.code, TF_OK) << two.message;
  RunResult three = run({}, {"c"});
  EXPECT_EQ(three.code, TF_RESOURCE_EXHAUSTED);
  EXPECT_NE(three.message.find("Node 'c' (op 'Neg'): tensor of 400 bytes takes the run past its limit of 1000 bytes"),
            std::string::npos)
      << three.message;
  // Each run counts afresh.
  EXPECT_EQ(run({}, {"b"}).code, TF_OK);
}

TEST_F(LimitsTest, BadCeilingSettingsRefuseTheSession) {
  // Covers empty text, zero, a sign, an unknown suffix, a fraction and digits beyond 64 bits. In
  // the last one the digits fit, but multiplying by 2^30 does not.
  for (const char* bad : {"", "0", "-1", "12Q", "1.5G", "99999999999999999999", "20000000000G"}) {
    SCOPED_TRACE(bad);
    ScopedEnv env("VELLPORT_TF_MAX_RUN_BYTES", bad);
    TF_Graph* g = TF_NewGraph();
    TF_Status* s = TF_NewStatus();
    TF_SessionOptions* o = TF_NewSessionOptions();
    // The setting is judged when the session is created. Nothing is returned on failure, so the
    // options, status and graph are all that is left to free.
    TF_Session* session = TF_NewSession(g, o, s);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(TF_GetCode(s), TF_INVALID_ARGUMENT);
    EXPECT_NE(std::string(TF_Message(s)).find("VELLPORT_TF_MAX_RUN_BYTES must be a positive byte count"),
              std::string::npos)
        << TF_Message(s);
    TF_DeleteSessionOptions(o);
    TF_DeleteStatus(s);
    TF_DeleteGraph(g);
  }
}

TEST(ByteCountTest, ParsesCountsWithSuffixes) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  };
  // The upper edge is tested from both sides: 2^64 - 1 is accepted and 2^64 refused, and
  // 17179869184G is 2^34 * 2^30, again 2^64. Suffixes are a single capital letter with nothing
  // after it.
  const Case kCases[] = {
      {"1", true, 1}, {"4096", true, 4096}, {"64K", true, 64 << 10}, {"512M", true, uint64_t(512) << 20},
      {"2G", true, uint64_t(2) << 30}, {"0", false, 0}, {"", false, 0}, {"K", false, 0}, {"1k", false, 0},
      {"1KB", false, 0}, {" 1", false, 0}, {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0}, {"17179869184G", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    uint64_t got = 0;
    EXPECT_EQ(tfrt::parseByteCount(c.text, &got), c.ok);
    // The parsed value is compared for accepted text alone; what a refusal leaves in it is not
    // part of the test.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ByteCountTest, DefaultsStayFarBelowTheMachine) {
  tfrt::AllocationLimits l = tfrt::defaultAllocationLimits();
  EXPECT_GT(l.tensorBytes, uint64_t(64) << 20);
  // A single tensor may use up the whole allowance of a run but not more, so the first limit must
  // not exceed the second.
  EXPECT_LE(l.tensorBytes, l.runBytes);
  EXPECT_LE(l.runBytes, uint64_t(4) << 30);
}

TEST_F(LimitsTest, IntegerEdgesAreExact) {
  // Both limits are exact as doubles, so no case loses its edge on the way in.
  const double i32min = INT32_MIN, i32max = INT32_MAX;
  // From the int32 minimum in steps of 2^30 the values are -2^31, -2^30, 0 and 2^30; the next
  // would be 2^31, which int32 cannot hold, so the range has to stop at four without wrapping.
  // Casts clamp huge floats to the nearest limit and turn NaN into 0. Arithmetic wraps: 65536 *
  // 65536 is 2^32 and leaves 0, and the negated minimum is itself.
  expectResults(
      {
          {"int32 Range whose last step passes int32", "Range",
           {ints({}, {i32min}), ints({}, {i32max}), ints({}, {1 << 30})}, {}, TF_OK, ""},
          {"int32 Range down across the whole type", "Range",
           {ints({}, {i32max}), ints({}, {i32min}), ints({}, {-(1 << 30)})}, {}, TF_OK, ""},
          {"int64 Range over more than half the type", "Range",
           {longs({}, {-k2to62 * 2}), longs({}, {k2to62 * 1.5}), longs({}, {k2to62})}, {}, TF_OK, ""},
          {"Cast of NaN and huge floats to int32", "Cast",
           {floats({4}, {NAN, 1e20, -1e20, -3.9})}, {{"DstT", attrType(TF_INT32)}}, TF_OK, ""},
          {"int32 Add wraps around", "Add", {ints({2}, {i32max, i32min}), ints({2}, {1, -1})}, {}, TF_OK, ""},
          {"int32 Mul wraps around", "Mul", {ints({1}, {65536}), ints({1}, {65536})}, {}, TF_OK, ""},
          {"int32 Neg of the minimum", "Neg", {ints({1}, {i32min})}, {}, TF_OK, ""},
      },
      {
          ints({4}, {i32min, -(1 << 30), 0, 1 << 30}),
          ints({4}, {i32max, i32max - (1 << 30), i32max - 2.0 * (1 << 30), i32max - 3.0 * (1 << 30)}),
          longs({4}, {-k2to62 * 2, -k2to62, 0, k2to62}),
          ints({4}, {0, i32max, i32min, -3}),
          ints({2}, {i32min, i32max}),
          ints({1}, {0}),
          ints({1}, {i32min}),
      });
}

}  // namespace
}  // namespace tfrt_test
