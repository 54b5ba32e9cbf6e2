#pragma once
// The C interface of the graph runtime: import a frozen GraphDef from memory,
// open a session on it and run it with tensors. Names, types and calling
// conventions are those of the TensorFlow 1.x C interface, so the same client
// code builds against either this runtime or an installed TensorFlow library.
//
// General contracts:
// - Every object made by a TF_New* / TF_Allocate* function is owned by the
//   caller and released with the matching TF_Delete* function. Passing null to
//   a TF_Delete* function does nothing.
// - Functions that take a TF_Status* report failure there (code and message)
//   and leave it TF_OK on success. They never throw.
// - Objects are not locked: one thread at a time per object, except that a
//   TF_Graph may be read by several sessions once imported.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Element types; the values are those of the GraphDef DataType enumeration.
typedef enum TF_DataType {
  TF_FLOAT = 1,
  TF_DOUBLE = 2,
  TF_INT32 = 3,
  TF_UINT8 = 4,
  TF_INT16 = 5,
  TF_INT8 = 6,
  TF_STRING = 7,
  TF_COMPLEX64 = 8,
  TF_COMPLEX = 8,
  TF_INT64 = 9,
  TF_BOOL = 10,
  TF_QINT8 = 11,
  TF_QUINT8 = 12,
  TF_QINT32 = 13,
  TF_BFLOAT16 = 14,
  TF_QINT16 = 15,
  TF_QUINT16 = 16,
  TF_UINT16 = 17,
  TF_COMPLEX128 = 18,
  TF_HALF = 19,
  TF_RESOURCE = 20,
  TF_VARIANT = 21,
  TF_UINT32 = 22,
  TF_UINT64 = 23,
} TF_DataType;

// Size in bytes of one element of `dt`; 0 for types without a fixed size.
size_t TF_DataTypeSize(TF_DataType dt);

// Status codes.
typedef enum TF_Code {
  TF_OK = 0,
  TF_CANCELLED = 1,
  TF_UNKNOWN = 2,
  TF_INVALID_ARGUMENT = 3,
  TF_DEADLINE_EXCEEDED = 4,
  TF_NOT_FOUND = 5,
  TF_ALREADY_EXISTS = 6,
  TF_PERMISSION_DENIED = 7,
  TF_UNAUTHENTICATED = 16,
  TF_RESOURCE_EXHAUSTED = 8,
  TF_FAILED_PRECONDITION = 9,
  TF_ABORTED = 10,
  TF_OUT_OF_RANGE = 11,
  TF_UNIMPLEMENTED = 12,
  TF_INTERNAL = 13,
  TF_UNAVAILABLE = 14,
  TF_DATA_LOSS = 15,
} TF_Code;

// ---------------------------------------------------------------------------
// Version.

// A static, NUL-terminated version text; never freed.
const char* TF_Version(void);

// ---------------------------------------------------------------------------
// Status: a code and a message.

typedef struct TF_Status TF_Status;

// A new status holding TF_OK and an empty message.
TF_Status* TF_NewStatus(void);
void TF_DeleteStatus(TF_Status* s);
// Sets code and message (the text is copied). TF_OK clears the message.
void TF_SetStatus(TF_Status* s, TF_Code code, const char* msg);
TF_Code TF_GetCode(const TF_Status* s);
// The message; valid until the status is changed or deleted. "" when TF_OK.
const char* TF_Message(const TF_Status* s);

// ---------------------------------------------------------------------------
// Buffer: a byte range with an optional deallocator.

typedef struct TF_Buffer {
  const void* data;
  size_t length;
  // Called by TF_DeleteBuffer with (data, length) when not null.
  void (*data_deallocator)(void* data, size_t length);
} TF_Buffer;

// A buffer holding a copy of `proto` (`proto_len` bytes); freed with it.
TF_Buffer* TF_NewBufferFromString(const void* proto, size_t proto_len);
// An empty buffer (data null, no deallocator).
TF_Buffer* TF_NewBuffer(void);
// Runs the buffer's deallocator on its data, then frees the buffer.
void TF_DeleteBuffer(TF_Buffer* buffer);

// ---------------------------------------------------------------------------
// Tensors: a dense array with an element type and a shape.

typedef struct TF_Tensor TF_Tensor;

// A tensor over caller memory: `data` (`len` bytes, row-major) is used in
// place, and `deallocator(data, len, deallocator_arg)` is called once no
// tensor uses it any more (at once when the call fails). Returns null when
// `len` is smaller than the shape needs.
TF_Tensor* TF_NewTensor(TF_DataType dtype, const int64_t* dims, int num_dims, void* data, size_t len,
                        void (*deallocator)(void* data, size_t len, void* arg), void* deallocator_arg);
// A tensor with `len` bytes of fresh, uninitialised, aligned storage. Returns
// null when `len` is smaller than the shape needs or storage cannot be had.
TF_Tensor* TF_AllocateTensor(TF_DataType dtype, const int64_t* dims, int num_dims, size_t len);
void TF_DeleteTensor(TF_Tensor* t);
TF_DataType TF_TensorType(const TF_Tensor* t);
int TF_NumDims(const TF_Tensor* t);
// Size of dimension `dim_index`; REQUIRES: 0 <= dim_index < TF_NumDims(t).
int64_t TF_Dim(const TF_Tensor* t, int dim_index);
size_t TF_TensorByteSize(const TF_Tensor* t);
// The element storage; owned by the tensor, valid while it lives.
void* TF_TensorData(const TF_Tensor* t);

// ---------------------------------------------------------------------------
// Graphs and operations.

typedef struct TF_Graph TF_Graph;
typedef struct TF_Operation TF_Operation;
typedef struct TF_ImportGraphDefOptions TF_ImportGraphDefOptions;

// One output of an operation.
typedef struct TF_Output {
  TF_Operation* oper;
  int index;
} TF_Output;

// A new, empty graph.
TF_Graph* TF_NewGraph(void);
// Frees the graph and its operations. REQUIRES: no session still uses it.
void TF_DeleteGraph(TF_Graph* g);
// The operation named `oper_name`, or null. The operation is owned by the graph.
TF_Operation* TF_GraphOperationByName(TF_Graph* graph, const char* oper_name);
// Iterates over the operations: start with *pos = 0; returns null at the end.
TF_Operation* TF_GraphNextOperation(TF_Graph* graph, size_t* pos);
// The operation's name and op type; owned by the graph.
const char* TF_OperationName(TF_Operation* oper);
const char* TF_OperationOpType(TF_Operation* oper);
int TF_OperationNumOutputs(TF_Operation* oper);
int TF_OperationNumInputs(TF_Operation* oper);

TF_ImportGraphDefOptions* TF_NewImportGraphDefOptions(void);
void TF_DeleteImportGraphDefOptions(TF_ImportGraphDefOptions* opts);
// Prefix prepended to every imported name ("" by default); copied.
void TF_ImportGraphDefOptionsSetPrefix(TF_ImportGraphDefOptions* opts, const char* prefix);

// Parses the serialised GraphDef in `graph_def` and adds its nodes to
// `graph`. Unknown ops, inputs naming no node or output, and missing or
// ill-typed attributes fail the import with a status naming the node and its
// op; on failure the graph is left as it was.
void TF_GraphImportGraphDef(TF_Graph* graph, const TF_Buffer* graph_def, const TF_ImportGraphDefOptions* options,
                            TF_Status* status);

// ---------------------------------------------------------------------------
// Sessions.

typedef struct TF_SessionOptions TF_SessionOptions;
typedef struct TF_Session TF_Session;

TF_SessionOptions* TF_NewSessionOptions(void);
void TF_DeleteSessionOptions(TF_SessionOptions* opts);
// Reads a serialised ConfigProto. Of its fields this runtime uses
// intra_op_parallelism_threads (the threads a run may use; 1 when unset)
// and ignores the others. Bytes that do not parse fail with
// TF_INVALID_ARGUMENT and leave the options unchanged.
void TF_SetConfig(TF_SessionOptions* options, const void* proto, size_t proto_len, TF_Status* status);

// A session over `graph`, which must outlive it. Returns null on failure.
TF_Session* TF_NewSession(TF_Graph* graph, const TF_SessionOptions* opts, TF_Status* status);
// Ends the session's use of its graph; a closed session refuses to run.
void TF_CloseSession(TF_Session* session, TF_Status* status);
void TF_DeleteSession(TF_Session* session, TF_Status* status);

// Runs the graph: feeds `input_values[i]` as the value of `inputs[i]`,
// evaluates only what the fetched `outputs` need, and stores a new tensor per
// fetched output in `output_values` (owned by the caller; null on failure).
// The input tensors stay owned by the caller. `target_opers` are evaluated
// too. run_options and run_metadata may be null and are not used. Failures
// (an unfed placeholder that is needed, a feed whose type or rank does not
// match its placeholder, a kernel error) are reported in `status` with a
// message naming the node.
void TF_SessionRun(TF_Session* session, const TF_Buffer* run_options, const TF_Output* inputs,
                   TF_Tensor* const* input_values, int ninputs, const TF_Output* outputs, TF_Tensor** output_values,
                   int noutputs, const TF_Operation* const* target_opers, int ntargets, TF_Buffer* run_metadata,
                   TF_Status* status);

#ifdef __cplusplus
}  // extern "C"
#endif
