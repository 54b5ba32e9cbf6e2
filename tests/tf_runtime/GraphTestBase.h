#pragma once
// Test helpers for the runtime: build GraphDefs with the schema classes,
// import and run them through the C interface, and compare tensors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tensorflow/c/c_api.h"
#include "tf_runtime/graph.pb.h"

namespace tfrt_test {

// A tensor as tests write it: every element type is held as double.
struct Value {
  TF_DataType dtype = TF_FLOAT;
  std::vector<int64_t> shape;
  std::vector<double> data;
};

Value floats(std::vector<int64_t> shape, std::vector<double> data);
Value ints(std::vector<int64_t> shape, std::vector<double> data);    // int32
Value longs(std::vector<int64_t> shape, std::vector<double> data);   // int64
Value bools(std::vector<int64_t> shape, std::vector<double> data);
// 0, 1, 2, ... of the given shape.
Value iota(TF_DataType dtype, std::vector<int64_t> shape);
// Deterministic pseudo-random floats in [-1, 1).
Value randomFloats(std::vector<int64_t> shape, unsigned seed);
// n floats drawn uniformly from [-1, 1) by std::mt19937 seeded with `seed`.
std::vector<float> uniformFloats(size_t n, uint32_t seed);

// Sets an environment variable (unsets it for a null value) for the
// object's life, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

using Attrs = std::vector<std::pair<std::string, vellport::tf::AttrValue>>;
vellport::tf::AttrValue attrInt(int64_t v);
vellport::tf::AttrValue attrBool(bool v);
vellport::tf::AttrValue attrType(TF_DataType t);
vellport::tf::AttrValue attrString(const std::string& s);
vellport::tf::AttrValue attrInts(const std::vector<int64_t>& v);
vellport::tf::AttrValue attrShape(const std::vector<int64_t>& dims);

// What a run gave: the fetched values, or the failure.
struct RunResult {
  TF_Code code = TF_OK;
  std::string message;
  std::vector<Value> outputs;
};

class GraphTest : public ::testing::Test {
 public:
  ~GraphTest() override;

  // Node builders; each returns the node's name.
  std::string placeholder(const std::string& name, TF_DataType dtype, const std::vector<int64_t>* shape = nullptr);
  std::string constant(const std::string& name, const Value& v);
  std::string node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                   const Attrs& attrs = {});

  // Imports the GraphDef built so far into a fresh graph and session, whose
  // runs may use `threads` intra-op threads (1 to 127). Returns the import
  // status code; the message goes to importMessage_.
  TF_Code load(int threads = 1);
  // Runs with feeds (node name -> value) and fetches ("name" or "name:k").
  // Loads first when nothing is loaded.
  RunResult run(const std::map<std::string, Value>& feeds, const std::vector<std::string>& fetches);

  // run() with a profile set: `stepTypes` gets the op types of the steps
  // that ran ("AddV2+Mul" for a step the planner made of two nodes).
  RunResult runProfiled(const std::map<std::string, Value>& feeds, const std::vector<std::string>& fetches,
                        std::vector<std::string>* stepTypes);
  // Whether one of `stepTypes` is a step made of several nodes.
  static bool anyFused(const std::vector<std::string>& stepTypes);

  // One op over constant inputs; fetches `numOutputs` outputs.
  RunResult runOp(const std::string& op, const std::vector<Value>& inputs, const Attrs& attrs = {},
                  int numOutputs = 1);

  void expectValue(const Value& got, const Value& want, double tol = 1e-5);

  vellport::tf::GraphDef def_;
  TF_Graph* graph_ = nullptr;
  TF_Session* session_ = nullptr;
  std::string importMessage_;

 private:
  void unload();
};

}  // namespace tfrt_test
