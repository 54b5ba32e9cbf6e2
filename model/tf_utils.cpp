/*
 * Wraps the TensorFlow C API for importing graphs, creating tensors, and opening, running and
 * closing sessions. Failures come back as null or as a status code, and both graph loaders share
 * importGraph, which takes over the bytes it is given. Graphs, tensors and sessions returned from
 * here belong to the caller, who releases them with the matching Delete function.
 */
#include "model/tf_utils.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "text/pch.h"

// Uses delete[] on char, so a buffer given this deallocator must hold an array from new char[].
void DeallocateBuffer(void* data, size_t) { delete[] static_cast<char*>(data); }

namespace tf_utils {

namespace {

struct StatusDeleter {
  void operator()(TF_Status* s) const { TF_DeleteStatus(s); }
};
using StatusPtr = std::unique_ptr<TF_Status, StatusDeleter>;

// Imports `data` (owned, freed by the buffer's deallocator). On failure logs
// the version and the message when `logFailure` is set.
TF_Graph* importGraph(const char* data, size_t size, bool logFailure) {
  TF_Buffer* buffer = TF_NewBuffer();
  buffer->data = data;
  buffer->length = size;
  buffer->data_deallocator = DeallocateBuffer;
  TF_Graph* graph = TF_NewGraph();
  StatusPtr status(TF_NewStatus());
  TF_ImportGraphDefOptions* options = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, buffer, options, status.get());
  TF_DeleteImportGraphDefOptions(options);
  // Deleting the buffer calls its deallocator, so the bytes are freed here on success and on
  // failure alike. The import has finished by then and the graph no longer needs them.
  TF_DeleteBuffer(buffer);
  if (TF_GetCode(status.get()) != TF_OK) {
    if (logFailure) {
      *mylogStream << TF_Version() << std::endl;
      *mylogStream << TF_Message(status.get()) << std::endl;
    }
    TF_DeleteGraph(graph);
    return nullptr;
  }
  return graph;
}

}  // namespace

TF_Graph* LoadGraphFromStr(const char* data, long size) {
  // A negative size becomes 0, since a plain cast would turn -1 into the largest size_t.
  return importGraph(data, size < 0 ? 0 : static_cast<size_t>(size), true);
}

TF_Graph* LoadGraph(const char* path) {
  if (path == nullptr) return nullptr;
  // Opening at the end makes tellg report the file size; the seek below returns to the start for
  // reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return nullptr;
  std::streamoff size = in.tellg();
  // Covers an empty file as well as the -1 that tellg gives when it fails.
  if (size <= 0) return nullptr;
  in.seekg(0);
  std::unique_ptr<char[]> data(new char[static_cast<size_t>(size)]);
  if (!in.read(data.get(), size)) return nullptr;
  return importGraph(data.release(), static_cast<size_t>(size), false);
}

// Copies data into a tensor of its own, so the caller may free or change the source afterwards.
// Null dims or data, or a failed allocation, gives null.
TF_Tensor* CreateTensor(TF_DataType type, const int64_t* dims, size_t ndims, const void* data,
                        size_t len) {
  if (dims == nullptr || data == nullptr) return nullptr;
  TF_Tensor* tensor = TF_AllocateTensor(type, dims, static_cast<int>(ndims), len);
  if (tensor == nullptr) return nullptr;
  void* target = TF_TensorData(tensor);
  if (target == nullptr) {
    TF_DeleteTensor(tensor);
    return nullptr;
  }
  // Taking the smaller size keeps the copy from reading past len bytes of data or writing past the
  // end of the tensor.
  std::memcpy(target, data, std::min(len, TF_TensorByteSize(tensor)));
  return tensor;
}

void DeleteTensor(TF_Tensor* tensor) {
  if (tensor != nullptr) TF_DeleteTensor(tensor);
}

void DeleteTensors(const std::vector<TF_Tensor*>& tensors) {
  for (TF_Tensor* t : tensors) DeleteTensor(t);
}

void DeleteGraph(TF_Graph* graph) { TF_DeleteGraph(graph); }

TF_Session* CreateSession(TF_Graph* graph) {
  if (graph == nullptr) return nullptr;
  StatusPtr status(TF_NewStatus());
  TF_SessionOptions* options = TF_NewSessionOptions();
  TF_Session* session = TF_NewSession(graph, options, status.get());
  TF_DeleteSessionOptions(options);
  if (TF_GetCode(status.get()) != TF_OK) {
    // An error status may still come with a session, which is deleted under a separate status
    // before null is returned.
    if (session != nullptr) {
      TF_Status* ignored = TF_NewStatus();
      TF_DeleteSession(session, ignored);
      TF_DeleteStatus(ignored);
    }
    return nullptr;
  }
  return session;
}

void DeleteSession(TF_Session* session) {
  if (session == nullptr) return;
  StatusPtr status(TF_NewStatus());
  TF_CloseSession(session, status.get());
  // A failed close is tried once more, and the session is deleted whatever the second attempt
  // reports.
  if (TF_GetCode(status.get()) != TF_OK) TF_CloseSession(session, status.get());
  // Deleting is done once only: the session is gone after the first call even
  // when it reports an error, so a second call would free it twice.
  TF_DeleteSession(session, status.get());
}

// Returns the TF_Code as an int, 0 for success. A null pointer argument is answered with
// TF_INVALID_ARGUMENT before anything runs.
int RunSession(TF_Session* session, const TF_Output* inputs, TF_Tensor* const* inputTensors,
               size_t ninputs, const TF_Output* outputs, TF_Tensor** outputTensors,
               size_t noutputs) {
  if (session == nullptr || inputs == nullptr || inputTensors == nullptr || outputs == nullptr ||
      outputTensors == nullptr) {
    return TF_INVALID_ARGUMENT;
  }
  StatusPtr status(TF_NewStatus());
  TF_SessionRun(session, nullptr, inputs, inputTensors, static_cast<int>(ninputs), outputs,
                outputTensors, static_cast<int>(noutputs), nullptr, 0, nullptr, status.get());
  return static_cast<int>(TF_GetCode(status.get()));
}

int RunSession(TF_Session* session, const std::vector<TF_Output>& inputs,
               const std::vector<TF_Tensor*>& inputTensors, const std::vector<TF_Output>& outputs,
               std::vector<TF_Tensor*>& outputTensors) {
  // The call below passes one count for both lists, so they must be equally long.
  if (inputs.size() != inputTensors.size()) return TF_INVALID_ARGUMENT;
  // Pointers already in outputTensors are overwritten without being deleted, so the caller
  // releases them first. The tensors of the new run are the caller's to delete.
  outputTensors.assign(outputs.size(), nullptr);
  return RunSession(session, inputs.data(), inputTensors.data(), inputs.size(), outputs.data(),
                    outputTensors.data(), outputs.size());
}

}  // namespace tf_utils
