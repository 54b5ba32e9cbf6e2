#pragma once
// Thin helpers over the TensorFlow C API: graph import from memory or a file,
// tensor creation, session creation, running and clean-up.
//
// None of these functions throws. Every pointer returned is owned by the
// caller and released with the matching Delete* helper (or the C API).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tensorflow/c/c_api.h"

// Frees `data` as an array (delete[]). Used as the deallocator of the buffer
// that wraps graph bytes.
void DeallocateBuffer(void* data, size_t length);

namespace tf_utils {

// Imports a serialised GraphDef. Takes ownership of `data` (allocated with
// new[]), which is freed when the import is done, whether it succeeded or not.
// Returns the graph, or null on failure after logging the TF_Version() line
// and the status message line. A negative size is taken as 0.
TF_Graph* LoadGraphFromStr(const char* data, long size);

// Reads the whole file at `path` and imports it as LoadGraphFromStr does, but
// without log lines. Null for a null path, an unreadable or empty file, or a
// failed import.
TF_Graph* LoadGraph(const char* path);

// Allocates a tensor of `len` bytes with the given shape and copies
// min(len, tensor byte size) bytes of `data` into it. Null when dims or data is
// null or the tensor cannot be allocated.
TF_Tensor* CreateTensor(TF_DataType type, const int64_t* dims, size_t ndims, const void* data,
                        size_t len);

// Deletes `tensor` unless it is null.
void DeleteTensor(TF_Tensor* tensor);

// Deletes each non-null tensor of `tensors`.
void DeleteTensors(const std::vector<TF_Tensor*>& tensors);

// Deletes `graph`. No session may still use it.
void DeleteGraph(TF_Graph* graph);

// A session over `graph` with default options, or null when it cannot be
// created (nothing is left allocated then). `graph` must outlive the session.
TF_Session* CreateSession(TF_Graph* graph);

// Closes `session` (a failed close is tried once more) and deletes it. Null is
// ignored.
void DeleteSession(TF_Session* session);

// Runs `session` feeding `inputs` with `inputTensors` (ninputs each) and
// fetching `outputs` into `outputTensors` (noutputs each), without run
// options, targets or metadata. Returns the TF_Code of the run as an int, or 3
// (invalid argument) when the session or any array is missing. The caller owns
// the fetched tensors.
int RunSession(TF_Session* session, const TF_Output* inputs, TF_Tensor* const* inputTensors,
               size_t ninputs, const TF_Output* outputs, TF_Tensor** outputTensors,
               size_t noutputs);

// The same over vectors; `outputTensors` is resized to outputs.size(). Returns
// 3 as well when inputs and inputTensors differ in size.
int RunSession(TF_Session* session, const std::vector<TF_Output>& inputs,
               const std::vector<TF_Tensor*>& inputTensors, const std::vector<TF_Output>& outputs,
               std::vector<TF_Tensor*>& outputTensors);

}  // namespace tf_utils
