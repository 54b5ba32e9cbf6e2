// The graph runtime over any GraphDef: import through the C interface, then
// one run per operation fetching all of its outputs, every placeholder of a
// supported type fed with a small tensor of its declared shape (unknown
// sizes are 2). Imports and runs may fail; they must fail with a status.
#include <cstring>
#include <map>

#include "tensorflow/c/c_api.h"
#include "tests/fuzz/targets/FuzzTargets.h"
#include "tf_runtime/graph.pb.h"

namespace fuzz {

namespace {

struct Feed {
  std::string name;
  TF_DataType dtype;
  std::vector<int64_t> dims;
};

// The placeholders worth feeding: a supported element type, a known rank up
// to 6 and at most 256 elements.
std::vector<Feed> placeholders(const vellport::tf::GraphDef& def) {
  std::vector<Feed> feeds;
  for (const auto& node : def.node()) {
    if (node.op() != "Placeholder") continue;
    auto type = node.attr().find("dtype");
    if (type == node.attr().end()) continue;
    const int t = type->second.type();
    if (t != TF_FLOAT && t != TF_INT32 && t != TF_INT64 && t != TF_BOOL) continue;
    Feed f{node.name(), static_cast<TF_DataType>(t), {}};
    auto shape = node.attr().find("shape");
    int64_t count = 1;
    if (shape != node.attr().end() && !shape->second.shape().unknown_rank()) {
      if (shape->second.shape().dim_size() > 6) continue;
      for (const auto& d : shape->second.shape().dim()) {
        const int64_t size = d.size() < 0 ? 2 : d.size();
        f.dims.push_back(size);
        count = size > 256 ? 257 : count * size;
        if (count > 256) break;
      }
    } else {
      f.dims.push_back(2);
    }
    if (count > 256) continue;
    feeds.push_back(std::move(f));
  }
  return feeds;
}

// Small values that reach the interesting cases: zero, one, negatives and
// the type's limits.
TF_Tensor* feedTensor(const Feed& f, unsigned seed) {
  size_t n = 1;
  for (int64_t d : f.dims) n *= static_cast<size_t>(d);
  const size_t es = TF_DataTypeSize(f.dtype);
  TF_Tensor* t = TF_AllocateTensor(f.dtype, f.dims.data(), static_cast<int>(f.dims.size()), n * es);
  if (!t) return nullptr;
  char* p = static_cast<char*>(TF_TensorData(t));
  static const int64_t kValues[] = {0, 1, 2, -1, 3, INT32_MAX, INT32_MIN, 7};
  for (size_t i = 0; i < n; ++i) {
    const int64_t v = kValues[(seed + i) % 8];
    switch (f.dtype) {
      case TF_FLOAT: { float x = static_cast<float>(v) * 0.5f; std::memcpy(p + i * es, &x, es); break; }
      case TF_INT32: { int32_t x = static_cast<int32_t>(v); std::memcpy(p + i * es, &x, es); break; }
      case TF_INT64: std::memcpy(p + i * es, &v, es); break;
      default: p[i] = v & 1; break;
    }
  }
  return t;
}

}  // namespace

int graphInput(const uint8_t* data, size_t size) {
  vellport::tf::GraphDef def;
  if (!def.ParseFromArray(data, static_cast<int>(size))) return 0;
  TF_Graph* graph = TF_NewGraph();
  TF_Status* status = TF_NewStatus();
  TF_Buffer* buffer = TF_NewBufferFromString(data, size);
  TF_GraphImportGraphDef(graph, buffer, nullptr, status);
  TF_DeleteBuffer(buffer);
  TF_Session* session = nullptr;
  if (TF_GetCode(status) == TF_OK) {
    TF_SessionOptions* options = TF_NewSessionOptions();
    session = TF_NewSession(graph, options, status);
    TF_DeleteSessionOptions(options);
  }
  if (session) {
    std::vector<TF_Output> inputs;
    std::vector<TF_Tensor*> values;
    unsigned seed = 0;
    for (const Feed& f : placeholders(def)) {
      TF_Operation* op = TF_GraphOperationByName(graph, f.name.c_str());
      TF_Tensor* t = op ? feedTensor(f, seed++) : nullptr;
      if (!t) continue;
      inputs.push_back({op, 0});
      values.push_back(t);
    }
    size_t pos = 0;
    // Runs stop after 64 operations so that a large graph stays quick.
    for (int runs = 0; runs < 64; ++runs) {
      TF_Operation* op = TF_GraphNextOperation(graph, &pos);
      if (!op) break;
      std::vector<TF_Output> fetches;
      for (int k = 0; k < TF_OperationNumOutputs(op); ++k) fetches.push_back({op, k});
      std::vector<TF_Tensor*> outputs(fetches.size(), nullptr);
      const TF_Operation* target = op;
      TF_SessionRun(session, nullptr, inputs.data(), values.data(), static_cast<int>(inputs.size()), fetches.data(),
                    outputs.data(), static_cast<int>(fetches.size()), fetches.empty() ? &target : nullptr,
                    fetches.empty() ? 1 : 0, nullptr, status);
      for (TF_Tensor* t : outputs) {
        if (t && TF_TensorByteSize(t) > 0 && !TF_TensorData(t)) __builtin_trap();
        TF_DeleteTensor(t);
      }
    }
    for (TF_Tensor* t : values) TF_DeleteTensor(t);
    TF_CloseSession(session, status);
    TF_DeleteSession(session, status);
  }
  TF_DeleteStatus(status);
  TF_DeleteGraph(graph);
  return 0;
}

}  // namespace fuzz
