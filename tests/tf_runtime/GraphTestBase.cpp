/*
 * Builds small graphs for tests, runs them through the TensorFlow C API and compares the results
 * with expected values. Node builders append to def_; load() serializes it, imports the bytes into
 * a new graph and opens a session on it; run() copies feeds into C tensors and fetched tensors
 * back into Value objects. The graph and session are a snapshot of def_, so nodes added after a
 * load take effect only with the next load(). The free functions supply test data, attributes and
 * temporary environment settings.
 */
#include "tests/tf_runtime/GraphTestBase.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "tf_runtime/Profile.h"

namespace tfrt_test {

namespace {
Value make(TF_DataType t, std::vector<int64_t> shape, std::vector<double> data) {
  Value v;
  v.dtype = t;
  v.shape = std::move(shape);
  v.data = std::move(data);
  return v;
}

// An empty shape is a scalar and counts as 1; a zero dimension makes the count 0, so {2, 0} has no
// elements.
int64_t count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// The caller owns the returned tensor. The element count comes from the shape, so v.data must hold
// at least that many values.
TF_Tensor* toTensor(const Value& v) {
  size_t n = static_cast<size_t>(count(v.shape));
  TF_Tensor* t = TF_AllocateTensor(v.dtype, v.shape.data(), static_cast<int>(v.shape.size()), n * TF_DataTypeSize(v.dtype));
  void* p = TF_TensorData(t);
  for (size_t i = 0; i < n; ++i) {
    switch (v.dtype) {
      case TF_FLOAT: static_cast<float*>(p)[i] = static_cast<float>(v.data[i]); break;
      case TF_INT32: static_cast<int32_t*>(p)[i] = static_cast<int32_t>(v.data[i]); break;
      case TF_INT64: static_cast<int64_t*>(p)[i] = static_cast<int64_t>(v.data[i]); break;
      case TF_BOOL: static_cast<bool*>(p)[i] = v.data[i] != 0; break;
      default: break;
    }
  }
  return t;
}

// Copies the elements and leaves t with the caller. Float, int32 and bool fit a double exactly, so
// a zero tolerance in expectValue() really means equality; int64 is exact up to 2^53 in magnitude.
Value fromTensor(const TF_Tensor* t) {
  Value v;
  v.dtype = TF_TensorType(t);
  for (int i = 0; i < TF_NumDims(t); ++i) v.shape.push_back(TF_Dim(t, i));
  size_t n = static_cast<size_t>(count(v.shape));
  const void* p = TF_TensorData(t);
  for (size_t i = 0; i < n; ++i) {
    switch (v.dtype) {
      case TF_FLOAT: v.data.push_back(static_cast<const float*>(p)[i]); break;
      case TF_INT32: v.data.push_back(static_cast<const int32_t*>(p)[i]); break;
      case TF_INT64: v.data.push_back(static_cast<double>(static_cast<const int64_t*>(p)[i])); break;
      case TF_BOOL: v.data.push_back(static_cast<const bool*>(p)[i] ? 1 : 0); break;
      default: break;
    }
  }
  return v;
}
}  // namespace

Value floats(std::vector<int64_t> shape, std::vector<double> data) { return make(TF_FLOAT, shape, data); }
Value ints(std::vector<int64_t> shape, std::vector<double> data) { return make(TF_INT32, shape, data); }
Value longs(std::vector<int64_t> shape, std::vector<double> data) { return make(TF_INT64, shape, data); }
Value bools(std::vector<int64_t> shape, std::vector<double> data) { return make(TF_BOOL, shape, data); }

Value iota(TF_DataType dtype, std::vector<int64_t> shape) {
  std::vector<double> d(count(shape));
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<double>(i);
  return make(dtype, shape, d);
}

// The standard fixes the output of std::mt19937 but not how the distribution maps it, so the same
// seed may give other floats with another standard library.
std::vector<float> uniformFloats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Copied into a string because the setenv or unsetenv below may invalidate the pointer getenv
    // returned. had_ tells a variable that was set to an empty string from one that was not set.
    old_ = old;
    had_ = true;
  }
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

Value randomFloats(std::vector<int64_t> shape, unsigned seed) {
  std::vector<double> d(count(shape));
  // Unsigned 32-bit arithmetic wraps by definition, so a seed gives the same sequence on each
  // platform.
  uint32_t x = seed * 2654435761u + 12345u;
  for (double& v : d) {
    x = x * 1664525u + 1013904223u;
    // The upper 24 bits are scaled to [-1, 1): 0 gives -1, 2^23 gives 0 and 2^24 - 1 gives just
    // under 1. All these values are exact floats.
    v = static_cast<float>((x >> 8) / double(1 << 24) * 2.0 - 1.0);
  }
  return make(TF_FLOAT, shape, d);
}

vellport::tf::AttrValue attrInt(int64_t v) {
  vellport::tf::AttrValue a;
  a.set_i(v);
  return a;
}
vellport::tf::AttrValue attrBool(bool v) {
  vellport::tf::AttrValue a;
  a.set_b(v);
  return a;
}
vellport::tf::AttrValue attrType(TF_DataType t) {
  vellport::tf::AttrValue a;
  // The cast keeps the number, so the schema's enum must number its types as TF_DataType does.
  a.set_type(static_cast<vellport::tf::DataType>(t));
  return a;
}
vellport::tf::AttrValue attrString(const std::string& s) {
  vellport::tf::AttrValue a;
  a.set_s(s);
  return a;
}
vellport::tf::AttrValue attrInts(const std::vector<int64_t>& v) {
  vellport::tf::AttrValue a;
  for (int64_t x : v) a.mutable_list()->add_i(x);
  // The loop never touches the list when v is empty; this call still makes the attribute an empty
  // list instead of one with no value set.
  if (v.empty()) a.mutable_list();
  return a;
}
vellport::tf::AttrValue attrShape(const std::vector<int64_t>& dims) {
  vellport::tf::AttrValue a;
  auto* s = a.mutable_shape();
  for (int64_t d : dims) s->add_dim()->set_size(d);
  return a;
}

GraphTest::~GraphTest() { unload(); }

// The session runs on the graph, so it goes first. Clearing both pointers lets load() and the
// destructor call this in any state.
void GraphTest::unload() {
  TF_Status* s = TF_NewStatus();
  if (session_) {
    TF_CloseSession(session_, s);
    TF_DeleteSession(session_, s);
  }
  TF_DeleteGraph(graph_);
  TF_DeleteStatus(s);
  session_ = nullptr;
  graph_ = nullptr;
}

std::string GraphTest::placeholder(const std::string& name, TF_DataType dtype, const std::vector<int64_t>* shape) {
  Attrs attrs = {{"dtype", attrType(dtype)}};
  // A null shape leaves the attribute out, while a pointer to an empty vector declares a scalar.
  if (shape) attrs.push_back({"shape", attrShape(*shape)});
  return node(name, "Placeholder", {}, attrs);
}

std::string GraphTest::constant(const std::string& name, const Value& v) {
  vellport::tf::AttrValue value;
  auto* t = value.mutable_tensor();
  t->set_dtype(static_cast<vellport::tf::DataType>(v.dtype));
  for (int64_t d : v.shape) t->mutable_tensor_shape()->add_dim()->set_size(d);
  for (double x : v.data) {
    switch (v.dtype) {
      case TF_FLOAT: t->add_float_val(static_cast<float>(x)); break;
      case TF_INT32: t->add_int_val(static_cast<int32_t>(x)); break;
      case TF_INT64: t->add_int64_val(static_cast<int64_t>(x)); break;
      case TF_BOOL: t->add_bool_val(x != 0); break;
      default: break;
    }
  }
  return node(name, "Const", {}, {{"dtype", attrType(v.dtype)}, {"value", value}});
}

std::string GraphTest::node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                            const Attrs& attrs) {
  auto* n = def_.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const auto& in : inputs) n->add_input(in);
  for (const auto& a : attrs) (*n->mutable_attr())[a.first] = a.second;
  return name;
}

TF_Code GraphTest::load(int threads) {
  unload();
  std::string bytes = def_.SerializeAsString();
  graph_ = TF_NewGraph();
  TF_Status* s = TF_NewStatus();
  TF_Buffer* buf = TF_NewBufferFromString(bytes.data(), bytes.size());
  TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph_, buf, opts, s);
  TF_DeleteImportGraphDefOptions(opts);
  TF_DeleteBuffer(buf);
  TF_Code code = TF_GetCode(s);
  // Code and message are copied here because s is reused for the session steps below.
  importMessage_ = TF_Message(s);
  if (code == TF_OK) {
    TF_SessionOptions* so = TF_NewSessionOptions();
    // intra_op_parallelism_threads
    const unsigned char config[] = {0x10, static_cast<unsigned char>(threads)};
    // The thread count is a one-byte protobuf varint, which ends at 127; a larger number would
    // need a second byte.
    TF_SetConfig(so, config, sizeof config, s);
    if (TF_GetCode(s) == TF_OK) session_ = TF_NewSession(graph_, so, s);
    TF_DeleteSessionOptions(so);
    code = TF_GetCode(s);
  }
  TF_DeleteStatus(s);
  return code;
}

RunResult GraphTest::run(const std::map<std::string, Value>& feeds, const std::vector<std::string>& fetches) {
  RunResult r;
  // An existing session is used as it is, even if def_ has changed since.
  if (!session_ && load() != TF_OK) {
    r.code = TF_INVALID_ARGUMENT;
    r.message = importMessage_;
    return r;
  }
  std::vector<TF_Output> ins, outs;
  std::vector<TF_Tensor*> inValues;
  for (const auto& f : feeds) {
    // Feeds go to output 0 of the node. ins and inValues grow together, so equal indices belong
    // together.
    ins.push_back({TF_GraphOperationByName(graph_, f.first.c_str()), 0});
    inValues.push_back(toTensor(f.second));
  }
  for (const std::string& f : fetches) {
    // "op:1" splits into "op" and 1; "probs" has no colon, so substr keeps the whole name and the
    // index is 0.
    size_t colon = f.find(':');
    std::string name = f.substr(0, colon);
    int index = colon == std::string::npos ? 0 : std::stoi(f.substr(colon + 1));
    outs.push_back({TF_GraphOperationByName(graph_, name.c_str()), index});
  }
  std::vector<TF_Tensor*> outValues(outs.size(), nullptr);
  TF_Status* s = TF_NewStatus();
  TF_SessionRun(session_, nullptr, ins.data(), inValues.data(), static_cast<int>(ins.size()), outs.data(),
                outValues.data(), static_cast<int>(outs.size()), nullptr, 0, nullptr, s);
  r.code = TF_GetCode(s);
  r.message = TF_Message(s);
  TF_DeleteStatus(s);
  // The session run does not take over the input tensors, so they are freed here whether it
  // succeeded or not.
  for (TF_Tensor* t : inValues) TF_DeleteTensor(t);
  for (TF_Tensor* t : outValues) {
    // Entries start as null and stay so when a run yields nothing, so outputs line up with fetches
    // only after a successful run.
    if (t) r.outputs.push_back(fromTensor(t));
    TF_DeleteTensor(t);
  }
  return r;
}

RunResult GraphTest::runProfiled(const std::map<std::string, Value>& feeds, const std::vector<std::string>& fetches,
                                 std::vector<std::string>* stepTypes) {
  tfrt::RunProfile profile;
  tfrt::setRunProfile(&profile);
  RunResult r = run(feeds, fetches);
  // profile lives on this stack frame, so the runtime must drop the pointer before the function
  // returns.
  tfrt::setRunProfile(nullptr);
  // Appends without clearing, so a vector reused over several calls gathers the types of all of
  // them, failed runs included.
  for (const auto& e : profile.byType) stepTypes->push_back(e.first);
  return r;
}

bool GraphTest::anyFused(const std::vector<std::string>& stepTypes) {
  for (const std::string& t : stepTypes)
    if (t.find('+') != std::string::npos) return true;
  return false;
}

RunResult GraphTest::runOp(const std::string& op, const std::vector<Value>& inputs, const Attrs& attrs,
                           int numOutputs) {
  def_.Clear();
  std::vector<std::string> names;
  for (size_t i = 0; i < inputs.size(); ++i) names.push_back(constant("in" + std::to_string(i), inputs[i]));
  node("op", op, names, attrs);
  std::vector<std::string> fetches;
  for (int i = 0; i < numOutputs; ++i) fetches.push_back("op:" + std::to_string(i));
  // Loads explicitly because run() would keep using a session left by an earlier runOp().
  if (load() != TF_OK) {
    RunResult r;
    r.code = TF_INVALID_ARGUMENT;
    r.message = importMessage_;
    return r;
  }
  return run({}, fetches);
}

void GraphTest::expectValue(const Value& got, const Value& want, double tol) {
  EXPECT_EQ(got.dtype, want.dtype);
  // A fatal mismatch returns from this function only, before the loop could index past the end of
  // got.data; the calling test goes on.
  ASSERT_EQ(got.shape, want.shape);
  ASSERT_EQ(got.data.size(), want.data.size());
  for (size_t i = 0; i < want.data.size(); ++i) {
    // The tolerance is absolute up to magnitude 1 and relative above: with tol 1e-5, a wanted 0.1
    // allows 1e-5 and a wanted 200 allows 2e-3.
    double scale = std::max(1.0, std::fabs(want.data[i]));
    EXPECT_NEAR(got.data[i], want.data[i], tol * scale) << "element " << i;
  }
}

}  // namespace tfrt_test
