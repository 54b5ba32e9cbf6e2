// Session runs: pruning to the fetches, feed checks, plan reuse, failures.
#include <gtest/gtest.h>

#include "tests/tf_runtime/GraphTestBase.h"

namespace tfrt_test {
namespace {

class RunTest : public GraphTest {
 public:
  // y = x * w + b, and a branch "bad" that would fail if it ran.
  void affine() {
    std::vector<int64_t> shape = {-1, 2};
    placeholder("x", TF_FLOAT, &shape);
    constant("w", floats({2, 2}, {1, 2, 3, 4}));
    constant("b", floats({2}, {10, 20}));
    node("xw", "MatMul", {"x", "w"});
    node("y", "BiasAdd", {"xw", "b"});
    placeholder("other", TF_FLOAT);
    node("bad", "MatMul", {"other", "w"});
  }
};

TEST_F(RunTest, EvaluatesOnlyWhatTheFetchesNeed) {
  affine();
  RunResult r = run({{"x", floats({1, 2}, {1, 1})}}, {"y"});
  ASSERT_EQ(r.code, TF_OK) << r.message;
  expectValue(r.outputs[0], floats({1, 2}, {14, 26}));
}

TEST_F(RunTest, ReusesThePlanWithNewValuesAndShapes) {
  affine();
  struct Case { Value x; Value want; };
  const Case kCases[] = {
      {floats({1, 2}, {1, 0}), floats({1, 2}, {11, 22})},
      {floats({2, 2}, {0, 1, 1, 1}), floats({2, 2}, {13, 24, 14, 26})},
      {floats({1, 2}, {1, 0}), floats({1, 2}, {11, 22})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x.shape[0]);
    RunResult r = run({{"x", c.x}}, {"y", "xw"});
    ASSERT_EQ(r.code, TF_OK) << r.message;
    expectValue(r.outputs[0], c.want);
  }
}

TEST_F(RunTest, FeedingAnInnerOutputCutsItsInputsOff) {
  affine();
  // "xw" is fed, so placeholder "x" is not needed.
  RunResult r = run({{"xw", floats({1, 2}, {1, 2})}}, {"y"});
  ASSERT_EQ(r.code, TF_OK) << r.message;
  expectValue(r.outputs[0], floats({1, 2}, {11, 22}));
}

TEST_F(RunTest, FailuresNameTheNode) {
  affine();
  struct Case {
    const char* what;
    std::map<std::string, Value> feeds;
    std::vector<std::string> fetches;
    const char* wantInMessage;
  };
  const Case kCases[] = {
      {"unfed placeholder", {}, {"y"}, "Node 'x' (op 'Placeholder'): You must feed"},
      {"wrong dtype", {{"x", ints({1, 2}, {1, 1})}}, {"y"}, "Node 'x' (op 'Placeholder'): fed a int32 tensor"},
      {"wrong rank", {{"x", floats({2}, {1, 1})}}, {"y"}, "Node 'x' (op 'Placeholder'): fed a tensor of rank 1"},
      {"wrong known size", {{"x", floats({1, 3}, {1, 1, 1})}}, {"y"}, "does not match [-1,2]"},
      {"kernel failure", {{"other", floats({1, 3}, {1, 1, 1})}}, {"bad"}, "Node 'bad' (op 'MatMul'): inner sizes"},
      {"missing output", {{"x", floats({1, 2}, {1, 1})}}, {"y:3"}, "Node 'y' (op 'BiasAdd'): fetch of output 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunResult r = run(c.feeds, c.fetches);
    EXPECT_NE(r.code, TF_OK);
    EXPECT_NE(r.message.find(c.wantInMessage), std::string::npos) << r.message;
    EXPECT_TRUE(r.outputs.empty());
  }
  // The session still works after the failures.
  RunResult r = run({{"x", floats({1, 2}, {1, 1})}}, {"y"});
  EXPECT_EQ(r.code, TF_OK) << r.message;
}

TEST_F(RunTest, RefusesCycles) {
  constant("one", floats({}, {1}));
  node("a", "Add", {"one", "b"});
  node("b", "Add", {"one", "a"});
  RunResult r = run({}, {"a"});
  EXPECT_EQ(r.code, TF_INVALID_ARGUMENT);
  EXPECT_NE(r.message.find("cycle"), std::string::npos) << r.message;
}

TEST_F(RunTest, OutputsOutliveTheNextRun) {
  // The caller's output tensor must not be overwritten by a later run that
  // reuses the plan's storage.
  placeholder("x", TF_FLOAT);
  node("y", "Neg", {"x"});
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  TF_Operation* x = TF_GraphOperationByName(graph_, "x");
  TF_Operation* y = TF_GraphOperationByName(graph_, "y");
  TF_Output in{x, 0}, out{y, 0};
  TF_Status* s = TF_NewStatus();
  float first = 1, second = 2;
  const int64_t dims[] = {1};
  TF_Tensor* results[2];
  for (int i = 0; i < 2; ++i) {
    TF_Tensor* t = TF_AllocateTensor(TF_FLOAT, dims, 1, 4);
    *static_cast<float*>(TF_TensorData(t)) = i == 0 ? first : second;
    TF_SessionRun(session_, nullptr, &in, &t, 1, &out, &results[i], 1, nullptr, 0, nullptr, s);
    ASSERT_EQ(TF_GetCode(s), TF_OK) << TF_Message(s);
    TF_DeleteTensor(t);
  }
  EXPECT_EQ(*static_cast<float*>(TF_TensorData(results[0])), -first);
  EXPECT_EQ(*static_cast<float*>(TF_TensorData(results[1])), -second);
  TF_DeleteTensor(results[0]);
  TF_DeleteTensor(results[1]);
  TF_DeleteStatus(s);
}

TEST_F(RunTest, TwoSessionsShareOneGraph) {
  affine();
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  TF_Status* s = TF_NewStatus();
  TF_SessionOptions* so = TF_NewSessionOptions();
  TF_Session* second = TF_NewSession(graph_, so, s);
  ASSERT_EQ(TF_GetCode(s), TF_OK);
  TF_Output in{TF_GraphOperationByName(graph_, "x"), 0}, out{TF_GraphOperationByName(graph_, "y"), 0};
  const int64_t dims[] = {1, 2};
  TF_Tensor* x = TF_AllocateTensor(TF_FLOAT, dims, 2, 8);
  static_cast<float*>(TF_TensorData(x))[0] = 0;
  static_cast<float*>(TF_TensorData(x))[1] = 1;
  TF_Tensor* y = nullptr;
  TF_SessionRun(second, nullptr, &in, &x, 1, &out, &y, 1, nullptr, 0, nullptr, s);
  ASSERT_EQ(TF_GetCode(s), TF_OK) << TF_Message(s);
  EXPECT_EQ(static_cast<float*>(TF_TensorData(y))[1], 24);
  RunResult r = run({{"x", floats({1, 2}, {1, 0})}}, {"y"});
  ASSERT_EQ(r.code, TF_OK) << r.message;
  expectValue(r.outputs[0], floats({1, 2}, {11, 22}));
  TF_DeleteTensor(x);
  TF_DeleteTensor(y);
  TF_CloseSession(second, s);
  TF_DeleteSession(second, s);
  TF_DeleteSessionOptions(so);
  TF_DeleteStatus(s);
}

TEST_F(RunTest, MissingArraysAreRefused) {
  affine();
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  TF_Status* s = TF_NewStatus();
  TF_Tensor* y = reinterpret_cast<TF_Tensor*>(&y);
  TF_Output out{TF_GraphOperationByName(graph_, "y"), 0};
  TF_SessionRun(session_, nullptr, nullptr, nullptr, 1, &out, &y, 1, nullptr, 0, nullptr, s);
  EXPECT_EQ(TF_GetCode(s), TF_INVALID_ARGUMENT);
  EXPECT_EQ(y, nullptr);
  TF_SessionRun(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, s);
  EXPECT_EQ(TF_GetCode(s), TF_INVALID_ARGUMENT);
  TF_DeleteStatus(s);
}

TEST_F(RunTest, ClosedSessionRefusesToRun) {
  affine();
  ASSERT_EQ(load(), TF_OK);
  TF_Status* s = TF_NewStatus();
  TF_CloseSession(session_, s);
  RunResult r = run({{"x", floats({1, 2}, {1, 1})}}, {"y"});
  EXPECT_EQ(r.code, TF_FAILED_PRECONDITION);
  TF_DeleteStatus(s);
}

TEST_F(RunTest, MoreThreadsGiveTheSameProducts) {
  // Products large enough to be shared out: by rows, and (a single row
  // against a transposed matrix) by columns.
  Value a = randomFloats({64, 96}, 1), b = randomFloats({96, 80}, 2);
  Value row = randomFloats({1, 64}, 3), wide = randomFloats({5000, 64}, 4);
  constant("a", a);
  constant("b", b);
  constant("row", row);
  constant("wide", wide);
  node("c", "MatMul", {"a", "b"});
  node("d", "MatMul", {"row", "wide"}, {{"transpose_b", attrBool(true)}});
  RunResult one = run({}, {"c", "d"});
  ASSERT_EQ(one.code, TF_OK) << one.message;
  // Same graph, a session with four threads.
  ASSERT_EQ(load(4), TF_OK);
  RunResult four = run({}, {"c", "d"});
  ASSERT_EQ(four.code, TF_OK) << four.message;
  expectValue(four.outputs[0], one.outputs[0], 1e-6);
  expectValue(four.outputs[1], one.outputs[1], 1e-6);
}


TEST_F(RunTest, AResultWrittenOverIsComputedAgain) {
  // "p" is read only by a node that writes its result over p's storage (a
  // softmax, a fused chain, a relative shift), which is read by one more node, so that no
  // storage is handed out; p's own input comes out unchanged in the second
  // run (a small output equal to the last), so p would be skipped if it
  // still counted as holding its result.
  struct Node {
    const char* name;
    const char* op;
    std::vector<std::string> inputs;
  };
  struct Case {
    const char* what;
    std::vector<Node> readers;  // the nodes after p, the last one "v"
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"softmax", {{"v", "Softmax", {"p"}}}, {-0.5, -0.5, -0.26894142, -0.73105858}},
      {"fused chain", {{"sum", "AddV2", {"p", "c"}}, {"v", "Mul", {"sum", "c"}}}, {-6, -6, -6, -8}},
      // p's shape is read as well, which reads none of its elements.
      {"relative shift",
       {{"pshape", "Shape", {"p"}},
        {"padded", "Pad", {"p", "paddings"}},
        {"swapped", "Reshape", {"padded", "swap"}},
        {"rows", "Slice", {"swapped", "begin", "size"}},
        {"v", "Reshape", {"rows", "pshape"}}},
       {-1, 0, -1, -2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    def_.Clear();
    placeholder("x", TF_FLOAT);
    constant("c", floats({}, {2}));
    constant("paddings", ints({2, 2}, {0, 0, 1, 0}));
    constant("swap", ints({2}, {3, 2}));
    constant("begin", ints({2}, {1, 0}));
    constant("size", ints({2}, {-1, -1}));
    node("s", "Neg", {"x"});
    node("p", "Neg", {"s"});
    for (const Node& n : c.readers) node(n.name, n.op, n.inputs);
    node("out", "Neg", {"v"});
    ASSERT_EQ(load(), TF_OK) << importMessage_;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      RunResult r = run({{"x", floats({2, 2}, {1, 1, 1, 2})}}, {"out"});
      ASSERT_EQ(r.code, TF_OK) << r.message;
      expectValue(r.outputs[0], floats({2, 2}, c.want), 1e-6);
    }
  }
}

}  // namespace
}  // namespace tfrt_test
