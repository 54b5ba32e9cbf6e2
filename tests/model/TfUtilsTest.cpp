/*
 * Tests the thin wrappers around the TensorFlow C API: loading a graph from memory or a file,
 * making tensors, and running a session. The echo graph supplies valid input with known results,
 * and null pointers or mismatched arguments supply the failures. The log is captured because the
 * two loaders differ in whether they write to it.
 */
#include "model/tf_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/model/SessionTestSupport.h"
#include "text/pch.h"

namespace {

class TfUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogStream(log_);
    path_ = ::testing::TempDir() + "tf_utils_test_" + std::to_string(::getpid()) + ".pb";
  }
  void TearDown() override {
    // The log must leave log_ before the fixture that owns it is destroyed.
    SetLogStream(std::cerr);
    std::remove(path_.c_str());
  }
  const std::string& writeFile(const std::string& bytes) {
    // Each call replaces the file's content, and the unnamed stream has closed it by the time the
    // path is returned.
    std::ofstream(path_, std::ios::binary) << bytes;
    return path_;
  }
  // The echo graph with one memory of 3 x 1 x 4.
  static std::string echo() {
    EchoSpec spec;
    spec.n_layer = 1;
    return echoGraph(spec);
  }
  std::string logText() const { return log_.str(); }

 private:
  std::ostringstream log_;
  std::string path_;
};

TEST_F(TfUtilsTest, LoadGraphFromStrImportsOrLogsWhy) {
  std::string good = echo();
  TF_Graph* graph = tf_utils::LoadGraphFromStr(newBytes(good), static_cast<long>(good.size()));
  ASSERT_NE(graph, nullptr);
  EXPECT_NE(TF_GraphOperationByName(graph, "transformer/outputs"), nullptr);
  tf_utils::DeleteGraph(graph);
  EXPECT_EQ(logText(), "");

  std::string bad = "\xff\xff\xff\xff";
  EXPECT_EQ(tf_utils::LoadGraphFromStr(newBytes(bad), static_cast<long>(bad.size())), nullptr);
  std::string log = logText();
  ASSERT_EQ(log.rfind(std::string(TF_Version()) + "\n", 0), 0u) << log;
  // Beyond the version this leaves more than two characters, so the log holds a reason and not
  // just line ends.
  EXPECT_GT(log.size(), std::strlen(TF_Version()) + 2);
}

TEST_F(TfUtilsTest, LoadGraphReadsAFileWithoutLogging) {
  EXPECT_EQ(tf_utils::LoadGraph(nullptr), nullptr);
  EXPECT_EQ(tf_utils::LoadGraph("/nonexistent/graph.pb"), nullptr);
  // Zero bytes are a valid encoding of an empty protobuf message, so the loader has to refuse an
  // empty file explicitly.
  EXPECT_EQ(tf_utils::LoadGraph(writeFile("").c_str()), nullptr);
  EXPECT_EQ(tf_utils::LoadGraph(writeFile("garbage bytes").c_str()), nullptr);
  // None of the failures above may log, unlike those of LoadGraphFromStr; the null result is the
  // only sign.
  EXPECT_EQ(logText(), "");
  TF_Graph* graph = tf_utils::LoadGraph(writeFile(echo()).c_str());
  ASSERT_NE(graph, nullptr);
  EXPECT_NE(TF_GraphOperationByName(graph, "Placeholder_1"), nullptr);
  tf_utils::DeleteGraph(graph);
}

TEST_F(TfUtilsTest, CreateTensorCopiesAtMostItsSize) {
  const int64_t dims[2] = {1, 3};
  const int32_t values[4] = {7, 8, 9, 10};
  EXPECT_EQ(tf_utils::CreateTensor(TF_INT32, nullptr, 2, values, 12), nullptr);
  EXPECT_EQ(tf_utils::CreateTensor(TF_INT32, dims, 2, nullptr, 12), nullptr);
  // A 1 x 3 tensor of int32 takes 12 bytes, so the fourth value, 10, stays out.
  TF_Tensor* t = tf_utils::CreateTensor(TF_INT32, dims, 2, values, 12);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TF_TensorByteSize(t), 12u);
  EXPECT_EQ(std::memcmp(TF_TensorData(t), values, 12), 0);
  tf_utils::DeleteTensor(t);
  tf_utils::DeleteTensor(nullptr);
}

TEST_F(TfUtilsTest, RunSessionRunsOrReportsTheCode) {
  TF_Graph* graph = tf_utils::LoadGraph(writeFile(echo()).c_str());
  ASSERT_NE(graph, nullptr);
  TF_Session* session = tf_utils::CreateSession(graph);
  ASSERT_NE(session, nullptr);

  const int64_t idDims[2] = {1, 2};
  const int32_t ids[2] = {3, 4};
  const int64_t memDims[3] = {3, 1, 4};
  std::vector<float> memory(12, 0.5f);
  // The same input tensors feed several runs below. RunSession leaves them to the caller, who
  // deletes them once at the end.
  std::vector<TF_Tensor*> in = {tf_utils::CreateTensor(TF_INT32, idDims, 2, ids, sizeof ids),
                                tf_utils::CreateTensor(TF_FLOAT, memDims, 3, memory.data(), 48)};
  std::vector<TF_Output> inputs = {{TF_GraphOperationByName(graph, "Placeholder"), 0},
                                   {TF_GraphOperationByName(graph, "Placeholder_1"), 0}};
  std::vector<TF_Output> outputs = {{TF_GraphOperationByName(graph, "transformer/outputs"), 0},
                                    {TF_GraphOperationByName(graph, "transformer/StopGradient"), 0}};
  std::vector<TF_Tensor*> out;
  ASSERT_EQ(tf_utils::RunSession(session, inputs, in, outputs, out), TF_OK);
  ASSERT_EQ(out.size(), 2u);
  // Two positions of three values each lie one after the other, so index 3 is the start of the
  // second position, which echoes its id 4. In the memory output, index 11 is the last of 12
  // values: 0.5 + 1 = 1.5.
  EXPECT_EQ(static_cast<float*>(TF_TensorData(out[0]))[3], 4.0f);
  EXPECT_EQ(static_cast<float*>(TF_TensorData(out[1]))[11], 1.5f);
  tf_utils::DeleteTensors(out);

  TF_Tensor* fetched[2] = {nullptr, nullptr};
  // 3 is TF_INVALID_ARGUMENT. The wrapper returns it for a null session, input list or output
  // array, and below also when there are fewer tensors than inputs.
  EXPECT_EQ(tf_utils::RunSession(nullptr, inputs.data(), in.data(), 2, outputs.data(), fetched, 2), 3);
  EXPECT_EQ(tf_utils::RunSession(session, nullptr, in.data(), 2, outputs.data(), fetched, 2), 3);
  EXPECT_EQ(tf_utils::RunSession(session, inputs.data(), in.data(), 2, outputs.data(), nullptr, 2), 3);
  std::vector<TF_Tensor*> oneTensor = {in[0]};
  EXPECT_EQ(tf_utils::RunSession(session, inputs, oneTensor, outputs, out), 3);
  // A feed of the wrong rank is the runtime's invalid argument.
  std::vector<TF_Tensor*> swapped = {in[1], in[0]};
  EXPECT_NE(tf_utils::RunSession(session, inputs, swapped, outputs, out), TF_OK);
  tf_utils::DeleteTensors(out);

  tf_utils::DeleteTensors(in);
  tf_utils::DeleteSession(session);
  tf_utils::DeleteSession(nullptr);
  tf_utils::DeleteGraph(graph);
  EXPECT_EQ(tf_utils::CreateSession(nullptr), nullptr);
}

}  // namespace
