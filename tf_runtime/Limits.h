#pragma once
// Ceilings on the memory a graph may ask for, so that a small graph cannot
// request a tensor larger than the machine (a 40 GB Fill is three nodes).
//
// Two ceilings hold: one for any single tensor (constants at import, every
// output and work tensor of a run) and one for the sum of the bytes that the
// operations of one run ask for. Going past either fails the import or the
// run with TF_RESOURCE_EXHAUSTED and a message naming the node and the limit.
//
// The defaults are generous for the models we serve and far below the
// machine's memory: 4 GiB per run (at most a quarter of physical memory) and
// 1 GiB per tensor (at most the run ceiling). The environment variables
// VELLPORT_TF_MAX_RUN_BYTES and VELLPORT_TF_MAX_TENSOR_BYTES set them (a
// positive decimal byte count, optionally followed by K, M or G for KiB, MiB
// or GiB).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tf_runtime/Status.h"

namespace tfrt {

struct AllocationLimits {
  uint64_t tensorBytes = 0;
  uint64_t runBytes = 0;
};

// The built-in defaults for this machine (no environment read).
AllocationLimits defaultAllocationLimits();

// The defaults with the environment's settings applied. Fails, naming the
// variable, when one is set to something other than a positive byte count.
Status allocationLimitsFromEnvironment(AllocationLimits* out);

// Whether the layer products run on 8-bit weights (Quantized.h): the
// environment variable VELLPORT_TF_INT8, "1" on and "0" off, read when a
// session is made; off when it is not set. Fails, naming the variable, on
// any other value.
Status eightBitFromEnvironment(bool* on);

// Parses "123", "64K", "512M", "4G". False for anything else or zero.
bool parseByteCount(const std::string& text, uint64_t* out);

// What one run has asked for so far against its ceilings. Not thread-safe:
// the kernels of a run allocate on the run's thread.
class AllocationBudget {
 public:
  explicit AllocationBudget(AllocationLimits limits) : limits_(limits) {}
  // Counts `bytes` for one tensor; fails with TF_RESOURCE_EXHAUSTED when the
  // tensor or the run would pass its ceiling (nothing is counted then).
  Status charge(uint64_t bytes);
  uint64_t used() const { return used_; }
  const AllocationLimits& limits() const { return limits_; }

 private:
  AllocationLimits limits_;
  uint64_t used_ = 0;
};

// Checks a single tensor of `bytes` against the per-tensor ceiling alone.
Status checkTensorBytes(uint64_t bytes, const AllocationLimits& limits);

}  // namespace tfrt
