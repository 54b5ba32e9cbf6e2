// The libFuzzer entry of one target; VP_FUZZ_ENTRY names its function (see
// targets/FuzzTargets.h). Built only with VELLPORT_FUZZ.
#include "tests/fuzz/targets/FuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::VP_FUZZ_ENTRY(data, size); }
