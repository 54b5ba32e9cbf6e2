// The C interface: status, buffer, tensor and session-option objects, and the
// entry points that hand graph import and session runs to the runtime. No
// exception leaves this file: each entry point catches everything and turns
// it into a status (or a null result where the function has no status).
#include "tensorflow/c/c_api.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "tf_runtime/Tensor.h"
#include "tf_runtime/graph.pb.h"

struct TF_Status {
  TF_Code code = TF_OK;
  std::string message;
};

struct TF_SessionOptions {
  int threads = 1;
};

struct TF_Graph {};
struct TF_Operation {};
struct TF_ImportGraphDefOptions {
  std::string prefix;
};
struct TF_Session {};

namespace {
void setStatus(TF_Status* s, TF_Code code, const std::string& msg) {
  if (!s) return;
  s->code = code;
  s->message = code == TF_OK ? std::string() : msg;
}
}  // namespace

extern "C" {

const char* TF_Version(void) { return "1.15.0-vellport"; }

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
    if (s) s->code = code;
  }
}
TF_Code TF_GetCode(const TF_Status* s) { return s ? s->code : TF_OK; }
const char* TF_Message(const TF_Status* s) { return s ? s->message.c_str() : ""; }

TF_Buffer* TF_NewBuffer(void) { return new (std::nothrow) TF_Buffer{nullptr, 0, nullptr}; }

TF_Buffer* TF_NewBufferFromString(const void* proto, size_t proto_len) {
  TF_Buffer* b = TF_NewBuffer();
  if (!b) return nullptr;
  if (proto_len == 0) return b;
  char* copy = new (std::nothrow) char[proto_len];
  if (!copy) {
    delete b;
    return nullptr;
  }
  std::memcpy(copy, proto, proto_len);
  b->data = copy;
  b->length = proto_len;
  b->data_deallocator = [](void* data, size_t) { delete[] static_cast<char*>(data); };
  return b;
}

void TF_DeleteBuffer(TF_Buffer* buffer) {
  if (!buffer) return;
  if (buffer->data_deallocator) buffer->data_deallocator(const_cast<void*>(buffer->data), buffer->length);
  delete buffer;
}

TF_Tensor* TF_NewTensor(TF_DataType dtype, const int64_t* dims, int num_dims, void* data, size_t len,
                        void (*deallocator)(void* data, size_t len, void* arg), void* deallocator_arg) {
  auto release = [&] {
    if (deallocator) deallocator(data, len, deallocator_arg);
  };
  try {
    tfrt::Shape shape(dims, dims + (num_dims > 0 ? num_dims : 0));
    for (int64_t d : shape)
      if (d < 0) {
        release();
        return nullptr;
      }
    size_t need = static_cast<size_t>(tfrt::numElements(shape)) * TF_DataTypeSize(dtype);
    if (TF_DataTypeSize(dtype) == 0 || len < need) {
      release();
      return nullptr;
    }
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
    tfrt::Shape shape(dims, dims + (num_dims > 0 ? num_dims : 0));
    for (int64_t d : shape)
      if (d < 0) return nullptr;
    size_t need = static_cast<size_t>(tfrt::numElements(shape)) * TF_DataTypeSize(dtype);
    if (TF_DataTypeSize(dtype) == 0 || len < need) return nullptr;
    return new TF_Tensor{tfrt::Tensor::allocate(dtype, shape)};
  } catch (...) {
    return nullptr;
  }
}

void TF_DeleteTensor(TF_Tensor* t) { delete t; }
TF_DataType TF_TensorType(const TF_Tensor* t) { return t->tensor.dtype(); }
int TF_NumDims(const TF_Tensor* t) { return t->tensor.rank(); }
int64_t TF_Dim(const TF_Tensor* t, int dim_index) { return t->tensor.dim(dim_index); }
size_t TF_TensorByteSize(const TF_Tensor* t) { return t->tensor.byteSize(); }
void* TF_TensorData(const TF_Tensor* t) { return t->tensor.raw(); }

TF_SessionOptions* TF_NewSessionOptions(void) { return new (std::nothrow) TF_SessionOptions(); }
void TF_DeleteSessionOptions(TF_SessionOptions* opts) { delete opts; }

void TF_SetConfig(TF_SessionOptions* options, const void* proto, size_t proto_len, TF_Status* status) {
  try {
    vellport::tf::ConfigProto config;
    if (!options || (proto_len > 0 && !proto) || !config.ParseFromArray(proto, static_cast<int>(proto_len))) {
      setStatus(status, TF_INVALID_ARGUMENT, "Unparseable ConfigProto");
      return;
    }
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
TF_Operation* TF_GraphOperationByName(TF_Graph*, const char*) { return nullptr; }
TF_Operation* TF_GraphNextOperation(TF_Graph*, size_t*) { return nullptr; }
const char* TF_OperationName(TF_Operation*) { return ""; }
const char* TF_OperationOpType(TF_Operation*) { return ""; }
int TF_OperationNumOutputs(TF_Operation*) { return 0; }
int TF_OperationNumInputs(TF_Operation*) { return 0; }

TF_ImportGraphDefOptions* TF_NewImportGraphDefOptions(void) { return new (std::nothrow) TF_ImportGraphDefOptions(); }
void TF_DeleteImportGraphDefOptions(TF_ImportGraphDefOptions* opts) { delete opts; }
void TF_ImportGraphDefOptionsSetPrefix(TF_ImportGraphDefOptions* opts, const char* prefix) {
  try {
    if (opts) opts->prefix = prefix ? prefix : "";
  } catch (...) {
  }
}

void TF_GraphImportGraphDef(TF_Graph*, const TF_Buffer*, const TF_ImportGraphDefOptions*, TF_Status* status) {
  setStatus(status, TF_UNIMPLEMENTED, "graph import is not built yet");
}

TF_Session* TF_NewSession(TF_Graph*, const TF_SessionOptions*, TF_Status* status) {
  setStatus(status, TF_UNIMPLEMENTED, "sessions are not built yet");
  return nullptr;
}
void TF_CloseSession(TF_Session*, TF_Status* status) { setStatus(status, TF_OK, ""); }
void TF_DeleteSession(TF_Session* session, TF_Status* status) {
  delete session;
  setStatus(status, TF_OK, "");
}

void TF_SessionRun(TF_Session*, const TF_Buffer*, const TF_Output*, TF_Tensor* const*, int, const TF_Output*,
                   TF_Tensor** output_values, int noutputs, const TF_Operation* const*, int, TF_Buffer*,
                   TF_Status* status) {
  for (int i = 0; i < noutputs; ++i) output_values[i] = nullptr;
  setStatus(status, TF_UNIMPLEMENTED, "session runs are not built yet");
}

}  // extern "C"
