// StridedSlice over x = 0, 1, ..., 23 of shape [2,3,4], with every mask.
#include <gtest/gtest.h>

#include "tests/tf_runtime/GraphTestBase.h"

namespace tfrt_test {
namespace {

// Runs single StridedSlice nodes over one fixed input and compares the results with hand-worked
// NumPy slices. The fixture's helper turns a slice spec into operands and attributes, and the
// tests are tables of specs that go through it. One table holds specs that must succeed, with
// their shapes and elements, and the other holds specs that must be refused, with part of the
// message. The element at [i,j,k] is 12i + 4j + k, so a wrong axis, start or step shows up in the
// values.
class StridedSliceTest : public GraphTest {
 public:
  // Bit i of each mask applies to entry i of the spec, not to dimension i of x. The two drift
  // apart once an ellipsis or a new axis is present.
  RunResult slice(const std::vector<double>& begin, const std::vector<double>& end, const std::vector<double>& strides,
                  int beginMask, int endMask, int ellipsisMask, int newAxisMask, int shrinkMask) {
    // The operands all take their length from begin, so end and strides must have as many entries.
    const int64_t n = static_cast<int64_t>(begin.size());
    return runOp("StridedSlice",
                 {iota(TF_FLOAT, {2, 3, 4}), ints({n}, begin), ints({n}, end), ints({n}, strides)},
                 {{"begin_mask", attrInt(beginMask)},
                  {"end_mask", attrInt(endMask)},
                  {"ellipsis_mask", attrInt(ellipsisMask)},
                  {"new_axis_mask", attrInt(newAxisMask)},
                  {"shrink_axis_mask", attrInt(shrinkMask)}});
  }
};

TEST_F(StridedSliceTest, MasksSelectTheNumPyRegion) {
  struct Case {
    const char* python;
    std::vector<double> begin, end, strides;
    int beginMask, endMask, ellipsisMask, newAxisMask, shrinkMask;
    std::vector<int64_t> shape;
    std::vector<double> want;
  };
  // In x[::-1, ::2, 3:0:-2], mask 3 drops the bounds of entries 0 and 1, and the last entry picks
  // 3 and 1. The first element is therefore [1,0,3] = 12 + 0 + 3 = 15. In x[:, newaxis, -1], the
  // new axis uses up no dimension, so -1 means index 2 of the size-3 dimension.
  const Case kCases[] = {
      {"x[1]", {1}, {2}, {1}, 0, 0, 0, 0, 1, {3, 4}, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"x[:, 1:3]", {0, 1}, {0, 3}, {1, 1}, 1, 1, 0, 0, 0, {2, 2, 4},
       {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"x[..., 0]", {0, 0}, {0, 1}, {1, 1}, 0, 0, 1, 0, 2, {2, 3}, {0, 4, 8, 12, 16, 20}},
      {"x[:, newaxis, -1]", {0, 0, -1}, {0, 0, 0}, {1, 1, 1}, 1, 1, 0, 2, 4, {2, 1, 4},
       {8, 9, 10, 11, 20, 21, 22, 23}},
      {"x[::-1, ::2, 3:0:-2]", {0, 0, 3}, {0, 0, 0}, {-1, 2, -2}, 3, 3, 0, 0, 0, {2, 2, 2},
       {15, 13, 23, 21, 3, 1, 11, 9}},
      {"x[0, 1:100]", {0, 1}, {1, 100}, {1, 1}, 0, 0, 0, 0, 1, {2, 4}, {4, 5, 6, 7, 8, 9, 10, 11}},
      {"x[-1, -2:]", {-1, -2}, {0, 0}, {1, 1}, 0, 2, 0, 0, 1, {2, 4}, {16, 17, 18, 19, 20, 21, 22, 23}},
      {"x[:, 2:1]", {0, 2}, {0, 1}, {1, 1}, 1, 1, 0, 0, 0, {2, 0, 4}, {}},
      {"x[0, ..., 1:3]", {0, 0, 1}, {1, 0, 3}, {1, 1, 1}, 0, 0, 2, 0, 1, {3, 2}, {1, 2, 5, 6, 9, 10}},
      {"x[newaxis, ..., 3]", {0, 0, 3}, {0, 0, 4}, {1, 1, 1}, 0, 0, 2, 1, 4, {1, 2, 3},
       {3, 7, 11, 15, 19, 23}},
      {"x[1, 2, 3]", {1, 2, 3}, {2, 3, 4}, {1, 1, 1}, 0, 0, 0, 0, 7, {}, {23}},
      {"x[-5:1, :, ::-3]", {-5, 0, 0}, {1, 0, 0}, {1, 1, -3}, 6, 6, 0, 0, 0, {1, 3, 2},
       {3, 0, 7, 4, 11, 8}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.python);
    RunResult r = slice(c.begin, c.end, c.strides, c.beginMask, c.endMask, c.ellipsisMask, c.newAxisMask,
                        c.shrinkMask);
    ASSERT_EQ(r.code, TF_OK) << r.message;
    expectValue(r.outputs[0], floats(c.shape, c.want), 0);
  }
}

TEST_F(StridedSliceTest, BadSpecsFail) {
  struct Case {
    const char* python;
    std::vector<double> begin, end, strides;
    int ellipsisMask, shrinkMask;
    const char* wantInMessage;
  };
  // A shrunk index must exist, whereas range bounds are clamped, as 1:100 is in the table above.
  // Ellipsis mask 3 sets bits 0 and 1, which makes two ellipses.
  const Case kCases[] = {
      {"x[2]", {2}, {3}, {1}, 0, 1, "index 2 out of bounds"},
      {"x[-3]", {-3}, {-2}, {1}, 0, 1, "index -3 out of bounds"},
      {"x[::0]", {0}, {1}, {0}, 0, 0, "stride 0 is 0"},
      {"x[0,0,0,0]", {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, 0, 0, "index spec of 4 dimensions"},
      {"x[..., ...]", {0, 0}, {0, 0}, {1, 1}, 3, 0, "more than one ellipsis"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.python);
    RunResult r = slice(c.begin, c.end, c.strides, 0, 0, c.ellipsisMask, 0, c.shrinkMask);
    EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
    EXPECT_NE(r.message.find("Node 'op' (op 'StridedSlice'): "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(c.wantInMessage), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace tfrt_test
