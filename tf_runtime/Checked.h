#pragma once
// Overflow-checked integer arithmetic for sizes, offsets and shape values
// computed from graph data. Each returns false (leaving *out unspecified)
// when the exact result does not fit in int64_t.
#include <cstdint>

namespace tfrt {

inline bool checkedAdd(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool checkedSub(int64_t a, int64_t b, int64_t* out) { return !__builtin_sub_overflow(a, b, out); }
inline bool checkedMul(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace tfrt
