/*
 * Derives byte ceilings from physical memory and environment variables, and holds a run's
 * allocations against them. Defaults are computed first and a variable overwrites its own field
 * only when set. AllocationBudget::charge then applies the per-tensor check before the running
 * total, which only grows, so releasing a tensor gives nothing back. The 8-bit switch is read
 * separately from the limits.
 */
#include "tf_runtime/Limits.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tfrt {

namespace {
constexpr uint64_t kGiB = uint64_t(1) << 30;

// Returns 0 when sysconf cannot tell, which makes the caller keep its fixed default.
uint64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

// An unset variable leaves *value as it was; one set to an empty string is an error, since
// parseByteCount rejects empty text.
Status readVariable(const char* name, uint64_t* value) {
  const char* text = std::getenv(name);
  if (!text) return Status();
  if (!parseByteCount(text, value))
    return invalidArgument(std::string(name) + " must be a positive byte count (like 512M or 2G), is '" + text + "'");
  return Status();
}
}  // namespace

AllocationLimits defaultAllocationLimits() {
  AllocationLimits l;
  l.runBytes = 4 * kGiB;
  uint64_t phys = physicalMemory();
  // With 8 GiB this gives 2 GiB; from 16 GiB up the 4 GiB cap holds, and below 256 MiB the 64 MiB
  // floor does.
  if (phys > 0) l.runBytes = std::min(l.runBytes, std::max<uint64_t>(phys / 4, 64 << 20));
  l.tensorBytes = std::min<uint64_t>(kGiB, l.runBytes);
  return l;
}

bool parseByteCount(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a small value.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (i == 0) return false;
  int shift = 0;
  // Exactly one character may follow the digits, so "512MB" fails below.
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return false;
    }
  } else if (i != text.size()) {
    return false;
  }
  // Keeps the shift from losing high bits: with G, v may be at most 2^34 - 1.
  if (v == 0 || v > (UINT64_MAX >> shift)) return false;
  *out = v << shift;
  return true;
}

Status allocationLimitsFromEnvironment(AllocationLimits* out) {
  AllocationLimits l = defaultAllocationLimits();
  // Noted separately because the value alone cannot tell an explicit setting from the default.
  bool tensorSet = std::getenv("VELLPORT_TF_MAX_TENSOR_BYTES") != nullptr;
  TFRT_RETURN_IF_ERROR(readVariable("VELLPORT_TF_MAX_RUN_BYTES", &l.runBytes));
  TFRT_RETURN_IF_ERROR(readVariable("VELLPORT_TF_MAX_TENSOR_BYTES", &l.tensorBytes));
  // A lowered run ceiling lowers the default tensor ceiling with it.
  if (!tensorSet) l.tensorBytes = std::min(l.tensorBytes, l.runBytes);
  *out = l;
  return Status();
}

Status eightBitFromEnvironment(bool* on) {
  const char* text = std::getenv("VELLPORT_TF_INT8");
  *on = false;
  if (!text) return Status();
  const std::string value = text;
  if (value != "1" && value != "0")
    return invalidArgument("VELLPORT_TF_INT8 must be 1 (8-bit layer products) or 0 (float), is '" + value + "'");
  *on = value == "1";
  return Status();
}

Status checkTensorBytes(uint64_t bytes, const AllocationLimits& limits) {
  if (bytes > limits.tensorBytes)
    return Status(TF_RESOURCE_EXHAUSTED, "tensor of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                                             std::to_string(limits.tensorBytes) +
                                             " bytes per tensor (VELLPORT_TF_MAX_TENSOR_BYTES)");
  return Status();
}

Status AllocationBudget::charge(uint64_t bytes) {
  TFRT_RETURN_IF_ERROR(checkTensorBytes(bytes, limits_));
  // Subtracting avoids overflow in used_ + bytes: with a limit of 100 and 70 used, 30 passes and
  // 31 fails.
  if (bytes > limits_.runBytes - std::min(used_, limits_.runBytes))
    return Status(TF_RESOURCE_EXHAUSTED, "tensor of " + std::to_string(bytes) +
                                             " bytes takes the run past its limit of " +
                                             std::to_string(limits_.runBytes) + " bytes (" + std::to_string(used_) +
                                             " already asked for; VELLPORT_TF_MAX_RUN_BYTES)");
  used_ += bytes;
  return Status();
}

}  // namespace tfrt
