#pragma once
// The runtime's internal failure value: a TF_Code and a message. Kernels and
// the planner return it; the C interface copies it into a TF_Status.
#include <string>
#include <utility>

#include "tensorflow/c/c_api.h"

namespace tfrt {

struct [[nodiscard]] Status {
  TF_Code code = TF_OK;
  std::string message;

  Status() = default;
  Status(TF_Code c, std::string m) : code(c), message(std::move(m)) {}
  bool ok() const { return code == TF_OK; }
};

inline Status invalidArgument(std::string m) { return Status(TF_INVALID_ARGUMENT, std::move(m)); }
inline Status unimplemented(std::string m) { return Status(TF_UNIMPLEMENTED, std::move(m)); }
inline Status internalError(std::string m) { return Status(TF_INTERNAL, std::move(m)); }

}  // namespace tfrt

// Evaluates `expr` (a Status) and returns it from the calling function when it failed.
#define TFRT_RETURN_IF_ERROR(expr)        \
  do {                                    \
    ::tfrt::Status tfrt_status_ = (expr); \
    if (!tfrt_status_.ok()) return tfrt_status_; \
  } while (0)
