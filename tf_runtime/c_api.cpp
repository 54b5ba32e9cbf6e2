// The C interface: status, buffer, tensor and session-option objects, and the
// entry points that hand graph import and session runs to the runtime. No
// exception leaves this file: each entry point catches everything and turns
// it into a status (or a null result where the function has no status).
#include "tensorflow/c/c_api.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tf_runtime/Graph.h"
#include "tf_runtime/Limits.h"
#include "tf_runtime/Plan.h"
#include "tf_runtime/Tensor.h"
#include "tf_runtime/graph.pb.h"

// The message is kept only for failures: setStatus empties it whenever the code is TF_OK, so a
// status reused after an error does not carry the old text.
struct TF_Status {
  TF_Code code = TF_OK;
  std::string message;
};

struct TF_SessionOptions {
  // Counts the calling thread, so 1 means a session without a pool. TF_SetConfig stores nothing
  // below 1.
  int threads = 1;
};

// Borrows its graph and owns everything else. Plans point into the graph's operations, so the
// graph must outlive the session's runs. Members are destroyed in reverse order, so the plans go
// before the pool.
struct TF_Session {
  TF_Graph* graph = nullptr;
  // Workers for the products, when the options ask for more than one thread.
  std::unique_ptr<tfrt::ThreadPool> pool;
  tfrt::AllocationLimits limits;
  // Read once when the session is made and handed to Plan::build, so it shapes a plan only when
  // that plan is first built.
  bool eightBit = false;  // layer products on 8-bit weights (VELLPORT_TF_INT8)
  bool closed = false;
  // One plan per run signature (feeds, fetches, targets).
  std::unordered_map<std::string, std::unique_ptr<tfrt::Plan>> plans;
};

namespace {
// A null status is allowed, and the result is then dropped. The code is stored before the message,
// so it is already in place if copying the text throws.
void setStatus(TF_Status* s, TF_Code code, const std::string& msg) {
  if (!s) return;
  s->code = code;
  s->message = code == TF_OK ? std::string() : msg;
}

void setStatus(TF_Status* s, const tfrt::Status& st) { setStatus(s, st.code, st.message); }

// Runs `body` (returning a tfrt::Status) and stores its result in `status`;
// exceptions become statuses.
template <class Body>
void guarded(TF_Status* status, Body&& body) {
  // The body runs inside the try, and so does storing its result, so running out of memory while
  // copying the message is caught too. The handler for bad_alloc must come before the one for
  // std::exception, its base class, or memory failures would be reported as TF_INTERNAL.
  try {
    setStatus(status, body());
  } catch (const std::bad_alloc&) {
    setStatus(status, TF_RESOURCE_EXHAUSTED, "out of memory");
  } catch (const std::exception& e) {
    setStatus(status, TF_INTERNAL, e.what());
  } catch (...) {
    setStatus(status, TF_INTERNAL, "unknown failure");
  }
}

// Appends the raw bytes of the pointer and the index. Each entry has the same width (12 bytes with
// 8-byte pointers and 4-byte ints), so entries need no separator between them. The key identifies
// operations by address and means nothing outside this process.
void appendKey(std::string* key, const void* op, int index) {
  key->append(reinterpret_cast<const char*>(&op), sizeof op);
  key->append(reinterpret_cast<const char*>(&index), sizeof index);
}
}  // namespace

extern "C" {

const char* TF_Version(void) { return "1.15.0-vellport"; }

// Returns 0 for a type without a fixed element size, which byteSizeOf refuses. Tensor::byteSize
// multiplies by this value, so a wrong entry would misstate the size of every tensor of that type.
size_t TF_DataTypeSize(TF_DataType dt) {
  switch (dt) {
    case TF_FLOAT: case TF_INT32: case TF_QINT32: case TF_UINT32: return 4;
    case TF_DOUBLE: case TF_INT64: case TF_UINT64: case TF_COMPLEX64: return 8;
    case TF_UINT8: case TF_INT8: case TF_BOOL: case TF_QINT8: case TF_QUINT8: return 1;
    case TF_INT16: case TF_UINT16: case TF_QINT16: case TF_QUINT16: case TF_BFLOAT16: case TF_HALF: return 2;
    case TF_COMPLEX128: return 16;
    default: return 0;
  }
}

TF_Status* TF_NewStatus(void) { return new (std::nothrow) TF_Status(); }
void TF_DeleteStatus(TF_Status* s) { delete s; }
void TF_SetStatus(TF_Status* s, TF_Code code, const char* msg) {
  try {
    setStatus(s, code, msg ? msg : "");
  } catch (...) {
    // Only building or copying the text can throw here; the code is still recorded.
    if (s) s->code = code;
  }
}
TF_Code TF_GetCode(const TF_Status* s) { return s ? s->code : TF_OK; }
// The text belongs to the status: the pointer holds only until the status is changed or deleted.
const char* TF_Message(const TF_Status* s) { return s ? s->message.c_str() : ""; }

TF_Buffer* TF_NewBuffer(void) { return new (std::nothrow) TF_Buffer{nullptr, 0, nullptr}; }

TF_Buffer* TF_NewBufferFromString(const void* proto, size_t proto_len) {
  TF_Buffer* b = TF_NewBuffer();
  if (!b) return nullptr;
  // An empty buffer keeps null data and no deallocator, so TF_DeleteBuffer frees just the struct.
  if (proto_len == 0) return b;
  char* copy = new (std::nothrow) char[proto_len];
  if (!copy) {
    delete b;
    return nullptr;
  }
  std::memcpy(copy, proto, proto_len);
  b->data = copy;
  b->length = proto_len;
  // The bytes came from new char[], so they must go back through delete[] on a char pointer. The
  // lambda captures nothing, which lets it convert to the plain function pointer the C struct
  // holds.
  b->data_deallocator = [](void* data, size_t) { delete[] static_cast<char*>(data); };
  return b;
}

void TF_DeleteBuffer(TF_Buffer* buffer) {
  if (!buffer) return;
  // Data without a deallocator stays the property of whoever supplied it.
  if (buffer->data_deallocator) buffer->data_deallocator(const_cast<void*>(buffer->data), buffer->length);
  delete buffer;
}

// Wraps the caller's memory without copying it. The deallocator runs at once when the shape, type
// or length is refused, and otherwise when the last tensor sharing the storage goes, which can be
// later than TF_DeleteTensor.
TF_Tensor* TF_NewTensor(TF_DataType dtype, const int64_t* dims, int num_dims, void* data, size_t len,
                        void (*deallocator)(void* data, size_t len, void* arg), void* deallocator_arg) {
  auto release = [&] {
    if (deallocator) deallocator(data, len, deallocator_arg);
  };
  try {
    // A null dims or a count of zero or less gives an empty shape, which is a scalar of one
    // element.
    tfrt::Shape shape(dims, dims + (num_dims > 0 && dims ? num_dims : 0));
    uint64_t need;
    // len may exceed the need but not fall short: a float tensor of [2,3] needs 6 * 4 = 24 bytes,
    // so 32 is accepted and 20 refused.
    if (!tfrt::byteSizeOf(dtype, shape, &need).ok() || len < need) {
      release();
      return nullptr;
    }
    // If the shared_ptr cannot allocate its control block, it calls this deleter itself before
    // throwing, so releasing the data again for that failure would free it twice.
    std::shared_ptr<void> holder(data, [deallocator, len, deallocator_arg](void* p) {
      if (deallocator) deallocator(p, len, deallocator_arg);
    });
    return new TF_Tensor{tfrt::Tensor::wrap(dtype, std::move(shape), std::move(holder), data)};
  } catch (...) {
    return nullptr;
  }
}

TF_Tensor* TF_AllocateTensor(TF_DataType dtype, const int64_t* dims, int num_dims, size_t len) {
  try {
    tfrt::Shape shape(dims, dims + (num_dims > 0 && dims ? num_dims : 0));
    uint64_t need;
    // len is only checked against the need; the storage is sized from the shape. For int64 [3], a
    // len of 100 passes, and TF_TensorByteSize still reports 24.
    if (!tfrt::byteSizeOf(dtype, shape, &need).ok() || len < need) return nullptr;
    auto made = std::make_unique<TF_Tensor>();
    if (!tfrt::Tensor::allocate(dtype, shape, &made->tensor).ok()) return nullptr;
    return made.release();
  } catch (...) {
    return nullptr;
  }
}

void TF_DeleteTensor(TF_Tensor* t) { delete t; }
TF_DataType TF_TensorType(const TF_Tensor* t) { return t->tensor.dtype(); }
int TF_NumDims(const TF_Tensor* t) { return t->tensor.rank(); }
int64_t TF_Dim(const TF_Tensor* t, int dim_index) { return t->tensor.dim(dim_index); }
// Computed from shape and type, so it can be smaller than the len given to TF_NewTensor.
size_t TF_TensorByteSize(const TF_Tensor* t) { return t->tensor.byteSize(); }
void* TF_TensorData(const TF_Tensor* t) { return t->tensor.raw(); }

TF_SessionOptions* TF_NewSessionOptions(void) { return new (std::nothrow) TF_SessionOptions(); }
void TF_DeleteSessionOptions(TF_SessionOptions* opts) { delete opts; }

void TF_SetConfig(TF_SessionOptions* options, const void* proto, size_t proto_len, TF_Status* status) {
  try {
    vellport::tf::ConfigProto config;
    // A null proto of length zero is accepted and parses as a message with all defaults. On a
    // parse failure the options keep their earlier thread count.
    if (!options || (proto_len > 0 && !proto) || !config.ParseFromArray(proto, static_cast<int>(proto_len))) {
      setStatus(status, TF_INVALID_ARGUMENT, "Unparseable ConfigProto");
      return;
    }
    // An unset or negative count becomes 1; the other fields of the config are not used.
    options->threads = config.intra_op_parallelism_threads() > 0 ? config.intra_op_parallelism_threads() : 1;
    setStatus(status, TF_OK, "");
  } catch (const std::exception& e) {
    setStatus(status, TF_INTERNAL, e.what());
  } catch (...) {
    setStatus(status, TF_INTERNAL, "unknown failure");
  }
}

TF_Graph* TF_NewGraph(void) { return new (std::nothrow) TF_Graph(); }
void TF_DeleteGraph(TF_Graph* g) { delete g; }

TF_Operation* TF_GraphOperationByName(TF_Graph* graph, const char* oper_name) {
  if (!graph || !oper_name) return nullptr;
  try {
    auto it = graph->byName.find(oper_name);
    return it == graph->byName.end() ? nullptr : it->second;
  } catch (...) {
    return nullptr;
  }
}

// Steps through the operations by index. The caller starts *pos at 0; with two operations, the
// calls return the first, the second, then null with *pos left at 2. The graph keeps ownership of
// what is returned.
TF_Operation* TF_GraphNextOperation(TF_Graph* graph, size_t* pos) {
  if (!graph || !pos || *pos >= graph->ops.size()) return nullptr;
  return graph->ops[(*pos)++].get();
}

const char* TF_OperationName(TF_Operation* oper) { return oper->name.c_str(); }
const char* TF_OperationOpType(TF_Operation* oper) { return oper->op.c_str(); }
int TF_OperationNumOutputs(TF_Operation* oper) { return oper->numOutputs; }
int TF_OperationNumInputs(TF_Operation* oper) { return static_cast<int>(oper->inputs.size()); }

TF_ImportGraphDefOptions* TF_NewImportGraphDefOptions(void) { return new (std::nothrow) TF_ImportGraphDefOptions(); }
void TF_DeleteImportGraphDefOptions(TF_ImportGraphDefOptions* opts) { delete opts; }
void TF_ImportGraphDefOptionsSetPrefix(TF_ImportGraphDefOptions* opts, const char* prefix) {
  try {
    // A null prefix clears the one set before.
    if (opts) opts->prefix = prefix ? prefix : "";
  } catch (...) {
  }
}

void TF_GraphImportGraphDef(TF_Graph* graph, const TF_Buffer* graph_def, const TF_ImportGraphDefOptions* options,
                            TF_Status* status) {
  guarded(status, [&] {
    if (!graph || !graph_def) return tfrt::invalidArgument("import without a graph or GraphDef buffer");
    return tfrt::importGraphDef(graph, graph_def->data, graph_def->length, options ? options->prefix : "");
  });
}

TF_Session* TF_NewSession(TF_Graph* graph, const TF_SessionOptions* opts, TF_Status* status) {
  TF_Session* session = nullptr;
  guarded(status, [&] {
    if (!graph) return tfrt::invalidArgument("session without a graph");
    auto made = std::make_unique<TF_Session>();
    made->graph = graph;
    // No more threads than the machine runs at once, whatever the options
    // ask: more only take turns.
    const int threads = std::min<int>(opts ? opts->threads : 1,
                                      std::max(1u, std::thread::hardware_concurrency()));
    // The pool counts the calling thread, so asking for 8 on a machine that runs 4 at once starts
    // 3 workers. hardware_concurrency may return 0 when unknown; the floor of 1 then leaves the
    // session without a pool.
    if (threads > 1) made->pool = std::make_unique<tfrt::ThreadPool>(threads);
    // A failure here or in the next step fails the creation of the session: `made` is destroyed on
    // return, which joins any workers already started, and the caller gets null.
    TFRT_RETURN_IF_ERROR(tfrt::allocationLimitsFromEnvironment(&made->limits));
    TFRT_RETURN_IF_ERROR(tfrt::eightBitFromEnvironment(&made->eightBit));
    session = made.release();
    return tfrt::Status();
  });
  return session;
}

void TF_CloseSession(TF_Session* session, TF_Status* status) {
  guarded(status, [&] {
    if (!session) return tfrt::invalidArgument("no session");
    session->closed = true;
    // Frees the tensors and row caches the plans keep between runs. The session object itself
    // remains until TF_DeleteSession.
    session->plans.clear();
    return tfrt::Status();
  });
}

void TF_DeleteSession(TF_Session* session, TF_Status* status) {
  delete session;
  setStatus(status, TF_OK, "");
}

// Finds or builds the plan for this signature, runs it and hands the results over as new tensors
// that the caller must delete. Runs of one session must not overlap, since the plan map and the
// plans are used without a lock.
void TF_SessionRun(TF_Session* session, const TF_Buffer* run_options, const TF_Output* inputs,
                   TF_Tensor* const* input_values, int ninputs, const TF_Output* outputs, TF_Tensor** output_values,
                   int noutputs, const TF_Operation* const* target_opers, int ntargets, TF_Buffer* run_metadata,
                   TF_Status* status) {
  // Cleared before any check, so that after a failure the caller finds nulls and not stale
  // pointers.
  if (output_values)
    for (int i = 0; i < noutputs; ++i) output_values[i] = nullptr;
  guarded(status, [&] {
    if (!session) return tfrt::invalidArgument("run without a session");
    if (session->closed) return tfrt::Status(TF_FAILED_PRECONDITION, "Session has been closed");
    if ((ninputs > 0 && (!inputs || !input_values)) || (noutputs > 0 && (!outputs || !output_values)) ||
        (ntargets > 0 && !target_opers) || ninputs < 0 || noutputs < 0 || ntargets < 0)
      return tfrt::invalidArgument("run with missing input, output or target arrays");

    std::string key;
    std::vector<tfrt::Edge> feeds, fetches;
    std::vector<TF_Operation*> targets;
    std::vector<const tfrt::Tensor*> values;
    for (int i = 0; i < ninputs; ++i) {
      if (!input_values[i]) return tfrt::invalidArgument("input tensor " + std::to_string(i) + " is null");
      feeds.push_back(tfrt::Edge{inputs[i].oper, inputs[i].index});
      // Borrowed from the caller's handle for this run; the order must match `feeds`, because the
      // plan pairs them by position.
      values.push_back(&input_values[i]->tensor);
      appendKey(&key, inputs[i].oper, inputs[i].index);
    }
    // Marks where feeds end and fetches begin. Without it, feeding A and fetching B, C would give
    // the same bytes as feeding A, B and fetching C. Order counts as well: the same feeds in
    // another order get a plan of their own. Shapes are not part of the key, so one plan serves
    // runs of differing shapes.
    key.push_back('|');
    for (int i = 0; i < noutputs; ++i) {
      fetches.push_back(tfrt::Edge{outputs[i].oper, outputs[i].index});
      appendKey(&key, outputs[i].oper, outputs[i].index);
    }
    key.push_back('|');
    for (int i = 0; i < ntargets; ++i) {
      targets.push_back(const_cast<TF_Operation*>(target_opers[i]));
      // A target is a whole operation, not one of its outputs, so the index is a fixed 0.
      appendKey(&key, target_opers[i], 0);
    }

    auto it = session->plans.find(key);
    if (it == session->plans.end()) {
      std::unique_ptr<tfrt::Plan> plan;
      // A failed build returns before anything is stored, so the same signature is built afresh on
      // the next call.
      TFRT_RETURN_IF_ERROR(tfrt::Plan::build(feeds, fetches, targets, &plan, session->eightBit));
      it = session->plans.emplace(key, std::move(plan)).first;
    }
    std::vector<tfrt::Tensor> fetched;
    TFRT_RETURN_IF_ERROR(it->second->run(values, session->pool.get(), session->limits, &fetched));
    // All handles are made before any is handed over. Making one can throw, while the release loop
    // below cannot, so the caller gets either every output or none.
    std::vector<std::unique_ptr<TF_Tensor>> made;
    for (tfrt::Tensor& t : fetched) made.push_back(std::make_unique<TF_Tensor>(TF_Tensor{std::move(t)}));
    for (int i = 0; i < noutputs; ++i) output_values[i] = made[i].release();
    return tfrt::Status();
  });
}

}  // extern "C"
