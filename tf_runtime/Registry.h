#pragma once
// The table of supported ops: one explicit list, in Registry.cpp.
#include <string>

#include "tf_runtime/Kernel.h"

namespace tfrt {

struct OpRegistration {
  const char* op;
  int minInputs;
  int maxInputs;  // -1: any number
  KernelFactory make;
};

// The registration of `op`, or null when the op is not supported.
// Thread-safe (the table is built once, on first use).
const OpRegistration* findOp(const std::string& op);

}  // namespace tfrt
